/*
 * Settles what becomes of an upload attempt after a send: another try, or an end that all its
 * merged requests hear of. PutAttemptToRetry counts the failure and either offers the attempt for
 * another send or ends it through CompleteWithErr. Only the warning there is rate limited, by
 * state shared across all attempts and kept per log group; the results to waiting requests are
 * not.
 */
#include "logupload/sender/attempt.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::logupload::sender {
namespace {

logging::Logger& logger() { return logging::GetLogger("nearlog"); }

constexpr std::size_t kIdsShown = 8;

// An ended attempt's error is said once a minute per log group at most: while the service
// refuses a group's batches, each would otherwise add its own lines (the error's text runs over
// several) and rotate the pipeline's log away.
std::optional<uint64_t> admitFailure(const std::string& group) {
  // Shared by all threads that end attempts. A group's limiter is made at its first failure and
  // stays for the life of the process, as dropping it would forget the count of suppressed errors.
  static std::mutex mu;
  static auto* limiters = new std::map<std::string, logging::RepeatLimiter, std::less<>>;
  std::lock_guard lk(mu);
  auto it = limiters->find(group);
  if (it == limiters->end()) {
    it = limiters->emplace(std::piecewise_construct, std::forward_as_tuple(group),
                           std::forward_as_tuple(1, kFailureReportWindow))
             .first;
  }
  return it->second.Admit();
}

}  // namespace

std::string Summary(const cloudsdk::logs::PutLogEventsInput& in) {
  const std::size_t n = in.LogEvents ? in.LogEvents->size() : 0;
  // Doubled braces print as single ones; a missing name shows as empty quotes.
  return fmt::format("{{LogGroupName: \"{}\", LogStreamName: \"{}\", LogEvents: {} events}}",
                     in.LogGroupName.value_or(""), in.LogStreamName.value_or(""), n);
}

std::string IdsText(const std::vector<std::string>& ids) {
  std::string out = "[";
  // Ten ids print the first eight and then " ... (10 in all)"; no ids print "[]".
  for (std::size_t i = 0; i < ids.size() && i < kIdsShown; ++i) {
    if (i) out += ' ';
    out += ids[i];
  }
  if (ids.size() > kIdsShown) out += fmt::format(" ... ({} in all)", ids.size());
  out += ']';
  return out;
}

void Attempt::CompleteWithErr(const std::optional<Error>& err) {
  if (err) {
    const std::string group = Request ? Request->LogGroupName.value_or("") : std::string();
    // No value means this error stays unlogged; a number above 0 tells how many were held back
    // before it.
    if (auto suppressed = admitFailure(group)) {
      if (*suppressed > 0) {
        logger().Warnf(err->Message(), logging::Uint("suppressed", *suppressed));
      } else {
        logger().Warnf(err->Message());
      }
    }
  }
  for (std::size_t i = 0; i < doneChans.size(); ++i) {
    // A null entry is a request nobody waits on; it is skipped, but its index still counts, which
    // keeps ids and queues paired.
    if (!doneChans[i]) continue;
    (void)doneChans[i]->TrySend(storage::LogResult{i < RequestIds.size() ? RequestIds[i] : std::string(), err});
  }
  if (!err) {
    for (const auto& id : RequestIds)
      logger().Tracef("successfully sent log events to ZANTH Skylog", logging::String("requestId", id),
                      logging::String("logGroup", Request ? Request->LogGroupName.value_or("") : ""));
  }
}

void PutAttemptToRetry(Attempt& a, const Error& err, const std::function<bool(Attempt&)>& offer) {
  logger().Debugf("retry the error", logging::String("errorString", err.Message()));
  ++a.Count;
  const std::string what = a.Request ? Summary(*a.Request) : std::string("{}");
  // Count already includes this failure, so failures one to four are offered again and the fifth
  // ends the attempt.
  if (a.Count >= kMaxSends) {
    a.CompleteWithErr(
        Error::Wrap(fmt::format("failed all retries for request, requestIds: {}, request: {}", IdsText(a.RequestIds), what),
                    err));
    return;
  }
  // Once offer returns true the attempt may have been moved away, so a is not touched after that.
  // When it returns false, a must still be whole, since its ids and queues are used to end it.
  if (!offer(a)) {
    a.CompleteWithErr(Error::Wrap(fmt::format("failed to retry attempt because retry channel is full, requestIds: {}, "
                                              "request: {}",
                                              IdsText(a.RequestIds), what),
                                  err));
  }
}

}  // namespace fg::logupload::sender
