// The external-process provider running real commands through sh: the document it reads, the
// ways a command fails (exit status, time-out, a background process that keeps the output
// open, too much output), and that nothing the command started outlives its retrieval.
#include "cloudsdk/processcreds/provider.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cloudsdk/errors/errors.h"
#include "commons/parse_int.h"
#include "process/reaper.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::cloudsdk::processcreds {
namespace {

class ProcessProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProcessProvider> Provider(std::string command, commons::Duration timeout = std::chrono::seconds(20)) {
    return NewProcessProvider(std::move(command), {[this, timeout](ProcessProvider& p) {
                                p.Reaper = reaper_;
                                p.Timeout = timeout;
                              }});
  }
  // A command printing the document.
  static std::string Print(const std::string& doc) { return "printf '%s' '" + doc + "'"; }

  // The pid a command wrote to the file, once it is there.
  int PidIn(const std::string& file) {
    int pid = 0;
    fg::testing::WaitUntil([&] {
      std::ifstream in(file);
      std::string text;
      std::getline(in, text);
      auto v = commons::ParseInt(text, 10, 32);
      if (v && *v > 0) pid = static_cast<int>(*v);
      return pid > 0;
    });
    return pid;
  }
  static bool Gone(int pid) { return ::kill(pid, 0) != 0; }

  std::shared_ptr<process::Reaper> reaper_ = process::NewReaper();
  fg::testing::TempDir dir_;
};

TEST_F(ProcessProviderTest, ADocumentWithoutExpirationGivesStaticCredentials) {
  auto p = Provider(Print(R"(  {"Version":1,"accesskeyid":"ZKIDFGTEST00000001","SecretAccessKey":"secret","SessionToken":"tok","X":1}
)"));
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AccessKeyID, "ZKIDFGTEST00000001");
  EXPECT_EQ(v->SecretAccessKey, "secret");
  EXPECT_EQ(v->SessionToken, "tok");
  EXPECT_EQ(v->ProviderName, "ProcessProvider");
  EXPECT_FALSE(p->IsExpired());
}

TEST_F(ProcessProviderTest, AnExpirationInThePastIsExpiredAtOnce) {
  auto p = Provider(Print(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2000-01-02T03:04:05Z"})"));
  ASSERT_TRUE(p->Retrieve());
  EXPECT_TRUE(p->IsExpired());
  EXPECT_EQ(p->ExpiresAt(), commons::WallTime(std::chrono::seconds(946782245)));
}

TEST_F(ProcessProviderTest, TheCommandSeesTheEnvironmentAndItsStandardErrorIsLeftAlone) {
  ::setenv("FG_TEST_SECRET_KEY", "from-env", 1);
  auto p = Provider(R"(echo noise >&2; printf '{"Version":1,"AccessKeyId":"A","SecretAccessKey":"%s"}' "$FG_TEST_SECRET_KEY")");
  auto v = p->Retrieve();
  ::unsetenv("FG_TEST_SECRET_KEY");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->SecretAccessKey, "from-env");
}

TEST_F(ProcessProviderTest, BadOutputAndFailedCommandsAreRefused) {
  const std::string valid = R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})";
  struct Case {
    std::string name;
    std::string command;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"exit status 1 after a valid document", Print(valid) + "; exit 1", "ProcessProviderExecutionError",
       "error in credential_process"},
      {"killed by a signal", Print(valid) + "; kill -9 $$", "ProcessProviderExecutionError", "error in credential_process"},
      {"no such program", "/nonexistent/credential-helper", "ProcessProviderExecutionError", "error in credential_process"},
      {"not JSON", "echo not json", "ProcessProviderParseError", "parse failed of credential_process output"},
      {"two documents", Print(valid + valid), "ProcessProviderParseError", "parse failed of credential_process output"},
      {"version as text", Print(R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"S"})"), "ProcessProviderParseError",
       "parse failed of credential_process output"},
      {"version 2", Print(R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"S"})"), "ProcessProviderVersionError",
       "wrong version in process output (not 1)"},
      {"no version", Print(R"({"AccessKeyId":"A","SecretAccessKey":"S"})"), "ProcessProviderVersionError",
       "wrong version in process output (not 1)"},
      {"no key id", Print(R"({"Version":1,"SecretAccessKey":"S"})"), "ProcessProviderRequiredError",
       "missing AccessKeyId in process output"},
      {"no secret", Print(R"({"Version":1,"AccessKeyId":"A"})"), "ProcessProviderRequiredError",
       "missing SecretAccessKey in process output"},
      {"bad expiration", Print(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"})"),
       "ProcessProviderParseError", "parse failed of credential_process output"},
      // 8192 bytes is the most taken: a valid document padded beyond it is refused.
      {"output over the cap", Print(valid) + "; head -c 8200 /dev/zero | tr '\\0' ' '", "ProcessProviderExecutionError",
       "error in credential_process"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = Provider(tc.command);
    auto v = p->Retrieve();
    ASSERT_FALSE(v);
    EXPECT_EQ(errors::Code(v.error()), tc.code);
    EXPECT_EQ(errors::MessageOf(v.error()), tc.message);
    EXPECT_EQ(credentials::ProviderNameOf(v.error()), "ProcessProvider");
    // The secret never reaches the error's text.
    EXPECT_EQ(v.error().Message().find("\"S\""), std::string::npos);
    EXPECT_TRUE(p->IsExpired());  // nothing recorded
  }
}

TEST_F(ProcessProviderTest, OutputUpToTheCapIsRead) {
  // A valid document followed by white space up to exactly 8192 bytes.
  const std::string valid = R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})";
  auto p = Provider(Print(valid) + "; head -c " + std::to_string(8192 - valid.size()) + " /dev/zero | tr '\\0' ' '");
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
}

TEST_F(ProcessProviderTest, AnEmptyCommandFailsEveryTimeAndRunsNothing) {
  for (const std::string command : {"", "  \t\n"}) {
    auto p = Provider(command);
    for (int i = 0; i < 2; ++i) {
      auto v = p->Retrieve();
      ASSERT_FALSE(v);
      EXPECT_EQ(errors::Code(v.error()), "ProcessProviderExecutionError");
      EXPECT_EQ(errors::MessageOf(v.error()), "failed to prepare command: command must not be empty");
    }
  }
}

TEST_F(ProcessProviderTest, ACommandThatOutlivesTheTimeoutIsKilledWithItsGroup) {
  struct Case {
    std::string name;
    std::string command;  // writes the pid of what must be killed to the file named $1... see below
  };
  const std::string valid = R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})";
  const Case cases[] = {
      // Sleeps before it prints anything.
      {"slow", "echo $$ > " + (dir_ / "slow.pid") + "; exec sleep 600"},
      // Prints a valid document and exits, leaving a background process that holds the output.
      {"background holds the output", Print(valid) + "; sleep 600 & echo $! > " + (dir_ / "background.pid")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = Provider(tc.command, std::chrono::milliseconds(500));
    auto v = p->Retrieve();
    ASSERT_FALSE(v);
    EXPECT_EQ(errors::Code(v.error()), "ProcessProviderExecutionError");
    EXPECT_EQ(errors::MessageOf(v.error()), "credential process timed out");
  }
  for (const char* file : {"slow.pid", "background.pid"}) {
    SCOPED_TRACE(file);
    const int pid = PidIn(dir_ / file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fg::testing::WaitUntil([&] { return Gone(pid); }, std::chrono::seconds(10)));
  }
}

// Processes that leave the command's process group, or its session, or their parent, are still
// the command's: none outlives the retrieval.
TEST_F(ProcessProviderTest, NothingTheCommandStartedOutlivesTheRetrieval) {
  const std::string valid = R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})";
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  // A process in a session of its own whose parent has already ended (a double fork); the
  // command goes on once the process's pid is in the file.
  auto detached = [&](const std::string& name) {
    const std::string fifo = dir_ / (name + ".fifo");
    return "mkfifo " + fifo + "; (setsid sh -c 'sleep 600 & echo $! > " + fifo + "'" + quiet + " &); read pid < " +
           fifo + "; echo $pid > " + (dir_ / (name + ".pid")) + "; ";
  };
  struct Case {
    std::string name;
    std::string command;
    bool succeeds;
    std::string pidFile;  // names a process that must be gone afterwards
  };
  const Case cases[] = {
      {"a session of its own, then a time-out",
       "setsid sleep 600" + quiet + " & echo $! > " + (dir_ / "setsid.pid") + "; exec sleep 600", false, "setsid.pid"},
      {"detached from its parent, then a time-out", detached("detached") + "exec sleep 600", false, "detached.pid"},
      {"a session of its own, after a clean end",
       "setsid sleep 600" + quiet + " & echo $! > " + (dir_ / "after.pid") + "; " + Print(valid), true, "after.pid"},
      {"detached from its parent, after a clean end", detached("orphan") + Print(valid), true, "orphan.pid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = Provider(tc.command, std::chrono::milliseconds(tc.succeeds ? 20000 : 1000));
    auto v = p->Retrieve();
    if (tc.succeeds) {
      ASSERT_TRUE(v) << v.error().Message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(errors::MessageOf(v.error()), "credential process timed out");
    }
    const int pid = PidIn(dir_ / tc.pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fg::testing::WaitUntil([&] { return Gone(pid); }, std::chrono::seconds(10)));
  }
}

TEST_F(ProcessProviderTest, TheCacheRunsTheCommandAgainOnlyWhenExpired) {
  const std::string counter = dir_ / "runs";
  auto creds = credentials::NewCredentials(Provider(
      "echo run >> " + counter + "; " + Print(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})")));
  ASSERT_TRUE(creds->Get());
  ASSERT_TRUE(creds->Get());
  creds->Expire();
  ASSERT_TRUE(creds->Get());
  std::ifstream in(counter);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace fg::cloudsdk::processcreds
