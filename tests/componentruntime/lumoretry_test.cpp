// Invoking with retries against a scripted daemon side: which refusals and function errors are
// tried again, the limits, the final texts, and the end of the process on a lost connection.
#include "componentruntime/invoke_retry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipcclient/daemon_fixture.h"
#include "componentruntime/scripted_daemon.h"
#include "retry/retry.h"
#include "support/log_capture.h"
#include "commons/uuid.h"

namespace fg::componentruntime {
namespace {

using namespace std::chrono_literals;
using ipcwire::RequestMethodType;
using componentruntime::testing::DaemonResult;
using componentruntime::testing::ScriptedDaemon;

// Drives InvokeRetry and InvokeRetryNoExpire and counts the attempts they make. Most tests go
// through connect(), a real IPC client talking to a scripted daemon, and count the PostWorkItem
// requests that arrive; FailingClient replaces both where one fixed error is enough, and counts
// its own calls. Waits are a few milliseconds, so the back-off runs for real without slowing the
// tests. The lost connection is tried in a forked child, because it ends the process that suffers
// it.
constexpr std::string_view kCaller = "zrn:zanth:lumo:::function:FGTestCaller:1";
constexpr std::string_view kToken = "5f1e2d3c-4b5a-4968-8776-655443322110";
constexpr std::string_view kTarget = "zrn:zanth:lumo:::function:FGTarget:1";
// Counts the first try as well: four posts in all, not one plus four retries.
constexpr uint32_t kMaxAttempts = 4;

// The tests of this file log as kCaller; the other tests of the program run as another function,
// so the variable is set around each of these tests only.
class CallerEnv : public ::testing::EmptyTestEventListener {
  // Matches by suite name, so a new suite in this file runs as kCaller only once its name is added
  // here.
  static bool mine(const ::testing::TestInfo& t) {
    const std::string_view suite = t.test_suite_name();
    return suite == "InvokeRetryTest" || suite == "InvokeRetryNoExpireTest" || suite == "LostConnectionTest";
  }
  void OnTestStart(const ::testing::TestInfo& t) override {
    if (!mine(t)) return;
    const char* v = std::getenv("MY_FUNCTION_ZRN");
    // Copied, because the setenv that follows may invalidate the pointer from getenv. nullopt
    // keeps "was not set" apart from "was set to empty", so that OnTestEnd can restore either.
    previous_ = v ? std::optional<std::string>(v) : std::nullopt;
    ::setenv("MY_FUNCTION_ZRN", std::string(kCaller).c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo& t) override {
    if (!mine(t)) return;
    previous_ ? ::setenv("MY_FUNCTION_ZRN", previous_->c_str(), 1) : ::unsetenv("MY_FUNCTION_ZRN");
  }
  std::optional<std::string> previous_;
};
// The initializer exists for its side effect: it registers the listener during static
// initialization, before any test starts. The comma expression only supplies a value for the bool,
// and the listener list takes ownership of the object.
const bool gCallerEnv = (::testing::UnitTest::GetInstance()->listeners().Append(new CallerEnv), true);

// An EXPECT cannot stop the calling test, so a failed connection is recorded here and returned as
// nullptr; callers must assert on the pointer before using it.
std::shared_ptr<Client> connect(const ScriptedDaemon& d) {
  auto ipc = ipcclient::NewDsClient(d.path(), commons::UUIDToBytes(kToken).value());
  EXPECT_TRUE(ipc.has_value()) << ipc.error().Message();
  return ipc ? NewClient(*ipc) : nullptr;
}

InvokeInput input() { return {"", std::string(kTarget), "RequestResponse", "in"}; }

// Waits of 1 ms, 2 ms, 4 ms ... capped at 8 ms: short, but a real back-off.
InvokeRetryResult bounded(Client& c, uint32_t maxAttempts = kMaxAttempts) {
  // Four attempts need only 1 + 2 + 4 = 7 ms of waiting between them, far below the 10 s total, so
  // it is the attempt limit that ends these retries.
  return InvokeRetry(c, input(), 1ms, 1, 2, 8, maxAttempts, 10s, false);
}

std::string refused(int code) { return fmt::format("[{}]: response status code: {}", kTarget, code); }

TEST(InvokeRetryTest, RetriesWhatIsWorthIt) {
  const std::string unhandled = "invoke received function error Unhandled with payload: late";
  struct Case {
    std::string name;
    // The last entry of posts and of results is expected to serve again once the list is used up:
    // {429} refuses all four attempts, and {200} accepts each post. Only an accepted post uses up
    // a result.
    std::vector<int> posts;
    std::vector<DaemonResult> results;
    size_t wantPosts;
    // "timeout" is a marker, not a message: it selects the checks for exhausted limits below.
    // Other non-empty values are compared as the full error text.
    std::string wantErr;                  // empty: success
    std::vector<std::string> wantErrors;  // the attempts' errors when the limits ran out
    // Checked on failure too: a function error leaves its output in the result, even when the
    // limits run out, while a refused post leaves it empty.
    InvokeOutput wantOut;
  };
  const std::vector<Case> cases = {
      {"accepted at once", {200}, {{"", "out"}}, 1, "", {}, {"", "out"}},
      {"pool full twice, then accepted", {429, 429, 200}, {{"", "third"}}, 3, "", {}, {"", "third"}},
      {"pool full until the limit", {429}, {{"", "never"}}, kMaxAttempts, "timeout",
       std::vector<std::string>(kMaxAttempts, refused(429)), {}},
      {"forbidden", {403}, {{"", "never"}}, 1, refused(403), {}, {}},
      {"unknown function", {404}, {{"", "never"}}, 1, refused(404), {}, {}},
      {"server error", {500}, {{"", "never"}}, 1, refused(500), {}, {}},
      {"handled function error", {200}, {{"Handled", "boom"}}, 1, "handled function error: boom", {},
       {"Handled", "boom"}},
      {"unhandled, then a result", {200}, {{"Unhandled", "late"}, {"", "fine"}}, 2, "", {}, {"", "fine"}},
      {"unhandled until the limit", {200}, {{"Unhandled", "late"}}, kMaxAttempts, "timeout",
       std::vector<std::string>(kMaxAttempts, unhandled), {"Unhandled", "late"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fg::testing::LogCapture log(kCaller);
    ScriptedDaemon d(tc.posts, tc.results);
    auto client = connect(d);
    ASSERT_TRUE(client);
    auto got = bounded(*client);
    EXPECT_EQ(d.Count(RequestMethodType::PostWorkItem), tc.wantPosts);
    EXPECT_EQ(got.Output.FunctionError, tc.wantOut.FunctionError);
    EXPECT_EQ(got.Output.Payload, tc.wantOut.Payload);
    if (tc.wantErr.empty()) {
      EXPECT_TRUE(got.Err.has_value()) << got.Err.error().Message();
      EXPECT_TRUE(log.appender().Contains("Function has been invoked."));
      continue;
    }
    ASSERT_FALSE(got.Err.has_value());
    const Error& err = got.Err.error();
    if (tc.wantErr == "timeout") {
      EXPECT_TRUE(err.Is(retry::kRetryTimeoutError));
      // Only the start is compared; the attempts' own errors are checked one by one through
      // Group().
      EXPECT_TRUE(err.Message().starts_with(fmt::format(
          "the requested task has timed out, taskName: invoke message with guaranteed delivery but with max "
          "attempts, haveTried: {} out of {}, ",
          kMaxAttempts, kMaxAttempts)))
          << err.Message();
      // The group must hold one error per attempt, in order, so four refusals give four equal
      // texts and not one.
      std::vector<std::string> texts;
      for (const auto& e : err.Group()) texts.push_back(e.Message());
      EXPECT_EQ(texts, tc.wantErrors);
    } else {
      EXPECT_EQ(err.Message(), tc.wantErr);
      // A final error comes back as itself, without the timeout wrapping, so callers can tell
      // "gave up" from "was told no".
      EXPECT_FALSE(err.Is(retry::kRetryTimeoutError));
    }
    EXPECT_TRUE(log.appender().Contains("Failed to invoke function after retries."));
  }
}

TEST(InvokeRetryTest, AttemptsAreLogged) {
  fg::testing::LogCapture log(kCaller);
  // Three attempts: the 429 is refused, the first 200 brings the Unhandled error, and the repeated
  // 200 brings "ok".
  ScriptedDaemon d({429, 200}, {{"Unhandled", "late"}, {"", "ok"}});
  auto client = connect(d);
  ASSERT_TRUE(client);
  auto got = bounded(*client);
  ASSERT_TRUE(got.Err.has_value()) << got.Err.error().Message();
  // Comparing whole lists shows that the Unhandled attempt adds no Debug line; it appears once, as
  // the Warn line below. The doubled braces are fmt escapes for single ones.
  EXPECT_EQ(log.appender().Messages(logging::LogLevel::Debug),
            (std::vector<std::string>{
                fmt::format("Invoke attempt returned error.\t{{\"errorString\": \"{}\", \"FunctionName\": \"{}\"}}",
                            refused(429), kTarget),
                fmt::format("Function has been invoked.\t{{\"FunctionName\": \"{}\"}}", kTarget)}));
  EXPECT_EQ(log.appender().Messages(logging::LogLevel::Warn),
            std::vector<std::string>{"Invoke received function error\t{\"function_error\": \"Unhandled\", \"err\": \"late\"}"});
}

// A client whose every invoke fails with the same error, as a transport or encoding failure would.
class FailingClient final : public Client {
 public:
  explicit FailingClient(Error err) : err_(std::move(err)) {}
  Result<InvokeOutput> Invoke(const InvokeInput&) override {
    ++calls;
    return Fail(err_);
  }
  // Atomic because the stop test reads it from another thread while the retries are running.
  std::atomic<int> calls{0};

 private:
  Error err_;
};

TEST(InvokeRetryTest, ErrorsOtherThanAFullPoolAreFinal) {
  const std::vector<Error> errs = {
      Error::Wrap("Error in sending request", Error("broken pipe")),
      Error("Error in marshal ipc message: too big"),
      // A refusal further down a wrapped chain still carries its status.
      Error::Wrap("posting", ipcclient::NewResponseError(kTarget, 429)),
  };
  // Paired with errs by index. Only the third is retried, up to the limit, since the 429 is found
  // through the wrapping.
  const std::vector<int> wantCalls = {1, 1, static_cast<int>(kMaxAttempts)};
  for (size_t i = 0; i < errs.size(); ++i) {
    SCOPED_TRACE(errs[i].Message());
    FailingClient c(errs[i]);
    auto got = bounded(c);
    ASSERT_FALSE(got.Err.has_value());
    EXPECT_EQ(c.calls.load(), wantCalls[i]);
    // The retried case ends in the timeout error instead, so only the final errors must come back
    // unchanged.
    if (wantCalls[i] == 1) {
      EXPECT_EQ(got.Err.error().Message(), errs[i].Message());
    }
  }
}

TEST(InvokeRetryTest, TheTotalWaitEndsTheRetriesBeforeTheAttemptLimit) {
  FailingClient c(ipcclient::NewResponseError(kTarget, 429));
  // Waits of 1 and 2 ms fit in 5 ms; the 4 ms after them does not.
  auto got = InvokeRetry(c, input(), 1ms, 1, 2, 8, 100, 5ms, false);
  ASSERT_FALSE(got.Err.has_value());
  // The calls come after waits totalling 0, 1 and 3 ms; a fourth would need 7 ms, over the 5 ms
  // allowed.
  EXPECT_EQ(c.calls.load(), 3);
  EXPECT_TRUE(got.Err.error().Message().find("haveTried: 3 out of 100") != std::string::npos)
      << got.Err.error().Message();
}

TEST(InvokeRetryNoExpireTest, KeepsTryingUntilTheTargetAccepts) {
  fg::testing::LogCapture log(kCaller);
  // Far more refusals than any bounded caller would sit through at these settings.
  std::vector<int> posts(40, 429);
  posts.push_back(200);
  ScriptedDaemon d(posts, {{"", "at last"}});
  auto client = connect(d);
  ASSERT_TRUE(client);
  // A growth factor of 1 holds each wait at 1 ms, so the 40 refusals cost little time.
  auto got = InvokeRetryNoExpire(*client, input(), 1ms, 1, 1, 1, false);
  ASSERT_TRUE(got.Err.has_value()) << got.Err.error().Message();
  EXPECT_EQ(got.Output.Payload, "at last");
  EXPECT_EQ(d.Count(RequestMethodType::PostWorkItem), 41u);
}

TEST(InvokeRetryNoExpireTest, StopsAtOnceOnAFinalError) {
  ScriptedDaemon d({429, 403}, {{"", "never"}});
  auto client = connect(d);
  ASSERT_TRUE(client);
  auto got = InvokeRetryNoExpire(*client, input(), 1ms, 1, 1, 1, false);
  ASSERT_FALSE(got.Err.has_value());
  EXPECT_EQ(got.Err.error().Message(), refused(403));
  // The 429 is retried and the 403 is final: two posts.
  EXPECT_EQ(d.Count(RequestMethodType::PostWorkItem), 2u);
}

TEST(InvokeRetryNoExpireTest, AStopRequestEndsTheRoutineWithTheLastError) {
  FailingClient c(ipcclient::NewResponseError(kTarget, 429));
  std::stop_source stop;
  // Waiting for the third call makes sure the stop arrives amid the retries, when there is a last
  // error to return. The thread finishes only if the routine gets that far.
  std::thread stopper([&] {
    while (c.calls.load() < 3) std::this_thread::yield();
    stop.request_stop();
  });
  auto got = InvokeRetryNoExpire(c, input(), 1ms, 1, 1, 1, false, stop.get_token());
  // Joined before the assertions: an ASSERT that fails returns from the test, and destroying a
  // joinable thread would terminate the program.
  stopper.join();
  ASSERT_FALSE(got.Err.has_value());
  EXPECT_EQ(got.Err.error().Message(), refused(429));
}

TEST(LostConnectionTest, EndsTheProcessInsteadOfRetrying) {
  // The daemon side reads the first request and closes the connection.
  ipcclient::testing::FakeDaemon d([](int fd) {
    (void)ipcwire::ReadRequest(fd);
    ::shutdown(fd, SHUT_RDWR);
  });
  // The child reports through its exit status: 3 for no connection, 4 if InvokeRetry returned, 1
  // for the expected end. It leaves by _exit so that it never runs on into the parent's remaining
  // tests.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    auto ipc = ipcclient::NewDsClient(d.path(), commons::UUIDToBytes(kToken).value());
    if (!ipc) ::_exit(3);
    auto client = NewClient(*ipc);
    (void)InvokeRetry(*client, input(), 1ms, 1, 1, 1, 1000, 10s, false);
    ::_exit(4);  // not reached: the loss ends the process first
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that hangs is killed by its 20 s alarm and fails here, since it then ended by a signal
  // and not by an exit.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace fg::componentruntime
