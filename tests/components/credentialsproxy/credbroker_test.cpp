// The credentials proxy's start as the daemon runs it: Sysparts -runAs=credbroker, a real
// process whose FATAL descriptor (5) is collected apart from the other levels' descriptors.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_program.h"
#include "support/ports.h"

namespace {

struct Outcome {
  int status = -1;
  std::string fatal;  // what reached the FATAL descriptor
  std::string other;  // what reached the other levels' descriptors
};

Outcome RunCredbroker(std::vector<std::string> env) {
  env.push_back("TZ=UTC");
  fg::testing::ChildOptions options;
  options.environment = env;
  options.mergeErr = false;
  // The shell only lays the level descriptors out before it becomes Sysparts.
  const auto ran = fg::testing::RunProgram(
      {"/bin/sh", "-c", R"(exec "$0" -runAs=credbroker 5>&1 1>&2 3>&2 4>&2 6>&2)", FG_BIN_DIR "/Sysparts"}, options,
      std::chrono::seconds(30));
  return {ran.status, ran.out, ran.err};
}

TEST(CredbrokerStart, LogsItsSettingsAndEndsAtFatalWithoutAUsableOne) {
  // Nothing listens on this port, so the key server cannot be reached.
  const std::string noDaemon = "FG_DAEMON_PORT=" + std::to_string(fg::testing::FreePort());
  struct Case {
    std::vector<std::string> env;
    std::string fatal;
  } cases[] = {
      {{"FG_HTTP_TIMEOUT=10"}, "Environment variable needs to be set for the endpoint: ZANTH_FG_HTTP_ENDPOINT"},
      {{"ZANTH_FG_HTTP_ENDPOINT=cloud.example:8443"}, "Unable to parse http timeout: "},
      {{"ZANTH_FG_HTTP_ENDPOINT=cloud.example:8443", "FG_HTTP_TIMEOUT=-1"}, "Unable to parse http timeout: "},
      {{"ZANTH_FG_HTTP_ENDPOINT=cloud.example:8443", "FG_HTTP_TIMEOUT=4294967296"}, "Unable to parse http timeout: "},
      {{"ZANTH_FG_HTTP_ENDPOINT=cloud.example:8443", "FG_HTTP_TIMEOUT=10", noDaemon}, "Fatal Error happened: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatal);
    const Outcome o = RunCredbroker(c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.other.rfind("---- Lumo runtime configuration ----\nZANTH_FG_HTTP_ENDPOINT: ", 0), 0u) << o.other;
    EXPECT_NE(o.other.find("\nFG_HTTP_TIMEOUT: "), std::string::npos) << o.other;
    EXPECT_EQ(o.fatal.rfind(c.fatal, 0), 0u) << o.fatal;
  }
}

}  // namespace
