/*
 * Repeats one invoke under the retry routines and hands back the last output with the final
 * status. Each public function owns one InvokeOutput, which attempt overwrites on every try and
 * finish moves into the result after logging the outcome. attempt steers the loop through the
 * error it returns: one marked WithRetry(false) ends it, while others leave the routine free to
 * try again.
 */
#include "componentruntime/invoke_retry.h"

#include <fmt/format.h>

#include "ipcclient/client.h"
#include "logging/logging.h"
#include "retry/retry.h"

namespace fg::componentruntime {

namespace {

using logging::String;

constexpr std::string_view kMaxAttemptsTask = "invoke message with guaranteed delivery but with max attempts";
constexpr std::string_view kNoExpireTask = "invoke message with guaranteed delivery, no expire";
constexpr int kPoolFull = 429;

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

// An error that stops the retry routine at once; its text stays the error's own.
Error simpleRetryChecker(const Error& err) { return err.WithRetry(false); }

Status attempt(Client& client, const InvokeInput& input, InvokeOutput& out) {
  auto got = client.Invoke(input);
  if (!got) {
    // Drops what an earlier attempt left: if a timed-out invocation is followed by a refused post,
    // the old payload must not appear beside the new error.
    out = {};
    const Error& err = got.error();
    Logger().Debugf("Invoke attempt returned error.", String("errorString", err.Message()),
                    String("FunctionName", input.FunctionName));
    // A 429 goes back as the client gave it, so another attempt can follow; a 404 is marked final
    // and ends the loop here.
    if (ipcclient::ResponseErrorCode(err) == kPoolFull) return Fail(err);
    return Fail(simpleRetryChecker(err));
  }
  out = std::move(*got);
  // Tested before the general case below, which would also match "Handled" and return it without
  // the final mark.
  if (out.FunctionError == "Handled") {
    return Fail(simpleRetryChecker(Error(fmt::format("handled function error: {}", out.Payload))));
  }
  if (!out.FunctionError.empty()) {
    Logger().Warnf("Invoke received function error", String("function_error", out.FunctionError),
                   String("err", out.Payload));
    return Failf("invoke received function error {} with payload: {}", out.FunctionError, out.Payload);
  }
  return Ok();
}

InvokeRetryResult finish(const InvokeInput& input, InvokeOutput out, Status st) {
  if (!st) {
    Logger().Errorf("Failed to invoke function after retries.", String("errorString", st.error().Message()),
                    String("FunctionName", input.FunctionName));
  } else {
    Logger().Debugf("Function has been invoked.", String("FunctionName", input.FunctionName));
  }
  return {std::move(out), std::move(st)};
}

}  // namespace

InvokeRetryResult InvokeRetry(Client& client, const InvokeInput& input, std::chrono::nanoseconds unit,
                              double multiplier, double backoffCoefficient, double cap, uint32_t maxAttempts,
                              std::chrono::nanoseconds totalWait, bool jitter, std::stop_token st) {
  InvokeOutput out;
  // The lambda writes to out by reference, so out is moved only once the routine has returned.
  Status s = retry::Retry(
      kMaxAttemptsTask, unit, multiplier, backoffCoefficient, cap, maxAttempts, totalWait, jitter,
      [&]() -> Status { return attempt(client, input, out); }, st);
  return finish(input, std::move(out), std::move(s));
}

InvokeRetryResult InvokeRetryNoExpire(Client& client, const InvokeInput& input, std::chrono::nanoseconds unit,
                                      double multiplier, double backoffCoefficient, double cap, bool jitter,
                                      std::stop_token st) {
  InvokeOutput out;
  Status s = retry::RetryNoExpire(
      kNoExpireTask, unit, multiplier, backoffCoefficient, cap, jitter,
      [&]() -> Status { return attempt(client, input, out); }, st);
  return finish(input, std::move(out), std::move(s));
}

}  // namespace fg::componentruntime
