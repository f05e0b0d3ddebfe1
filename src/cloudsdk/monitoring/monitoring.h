#pragma once
// Client-side monitoring: every API call and every attempt of a call reported as one small JSON
// datagram over UDP to a local monitoring agent. One reporter per process, made by the first
// Start and kept for the life of the process; two named handlers put the metrics on its queue
// (at most 100 waiting) and one sender task writes them out. A call never waits on the
// reporter: a metric that finds the queue full or paused is dropped, and a send error is
// ignored. Secret keys and session tokens are never sent; the access key id is.
//
// Locks: Start, Pause and Continue hold the package's one lock; the handlers take none (the
// queue's own lock only for a put that never waits).
#include <memory>
#include <string>
#include <string_view>

#include "cloudsdk/request/handlers.h"
#include "commons/error.h"

namespace fg::cloudsdk::monitoring {

inline constexpr std::string_view kAPICallMetricHandlerName = "zanthcsm.SendAPICallMetric";
inline constexpr std::string_view kAPICallAttemptMetricHandlerName = "zanthcsm.SendAPICallAttemptMetric";
inline constexpr std::size_t kMetricQueueSize = 100;

// host ":" port; an empty host or "localhost" (any case) is "127.0.0.1", an empty port "31000";
// a host with ":" in square brackets.
std::string AddressWithDefaults(std::string_view host, std::string_view port);

class Reporter {
 public:
  virtual ~Reporter() = default;
  // "zanthcsm.SendAPICallMetric" first in Complete, "zanthcsm.SendAPICallAttemptMetric" first
  // in CompleteAttempt.
  virtual void InjectHandlers(request::Handlers& handlers) = 0;
  // Stops the sender and drops later metrics.
  virtual void Pause() = 0;
  // Takes metrics again; the next Start starts a sender.
  virtual void Continue() = 0;
};

// The process-wide reporter, connected to the address (a UDP socket). A second call must name
// the same client id and address ("inconsistent client IDs. %q was expected, but received %q",
// "inconsistent URLs. ..." otherwise, nothing changed); it reconnects the socket and starts a
// sender when none runs. A socket that cannot be opened is the SDK error "UDPError" "Could not
// connect", and no reporter is kept.
Result<std::shared_ptr<Reporter>> Start(std::string_view clientID, std::string_view address);

}  // namespace fg::cloudsdk::monitoring
