/*
 * Turns the requests into one JSON array, has the reference script judge them all in a single
 * child process, and matches its verdicts to the requests by index. The input file lives in a
 * TempDir that goes when the function returns.
 */
#include "support/signatures.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::testing {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
const std::string kReference = std::string(FG_SOURCE_DIR) + "/tests/cloudsdk/signer/v4_reference.py";
}  // namespace

void ExpectSignaturesVerify(const std::vector<SignedRequest>& requests) {
  if (requests.empty() || access(kPython, X_OK) != 0) return;
  using Json = nlohmann::json;
  Json in = Json::array();
  for (const auto& r : requests) {
    std::string hex;
    // Hex, because a body may hold bytes that are not UTF-8, which dump() refuses. Read as
    // unsigned, byte 0xff gives "ff" and not a negative number.
    for (unsigned char c : r.body) hex += fmt::format("{:02x}", c);
    Json headers = Json::array();
    for (const auto& [n, v] : r.headers) headers.push_back({n, v});
    in.push_back({{"method", r.method},
                  {"target", r.target},
                  {"headers", headers},
                  {"body_hex", hex},
                  {"secret_key", r.secretKey}});
  }
  TempDir dir("signatures");
  WriteFile(dir / "in.json", in.dump());
  ChildOptions opts;
  // Standard error stays apart so that run.out holds JSON alone.
  opts.mergeErr = false;
  auto run = RunProgram({kPython, kReference, "verify", dir / "in.json"}, opts);
  ASSERT_EQ(run.status, 0) << run.err;
  Json out = Json::parse(run.out);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i].at("ok").get<bool>()) << i << ": " << out[i].dump();
}

}  // namespace fg::testing
