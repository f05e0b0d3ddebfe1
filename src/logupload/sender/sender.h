#pragma once
// One send of an attempt and what follows from the service's answer: the sequence token to use
// next, whether the attempt wants another send, the group and stream created when the service
// says they are missing, the token looked up when the service refuses the one given.
//
// The calls run on the caller's thread and end early when stop fires (a drain's deadline).
#include <optional>
#include <stop_token>
#include <string>

#include "cloudsdk/logs/shapes.h"
#include "commons/error.h"
#include "logupload/sender/attempt.h"

namespace fg::cloudsdk::logs {
class SkylogsAPI;
}  // namespace fg::cloudsdk::logs

namespace fg::logupload::sender {

struct Handled {
  // Set when the send failed in a way worth another send: the caller counts it with
  // PutAttemptToRetry (with retryCause). Otherwise the attempt is completed already.
  bool retry = false;
  // Set when the service did not answer or said it cannot take anything now (no connection, a
  // time-out, throttling, unavailable, a server fault): the batch is kept as it is, uncounted,
  // for a send once the service answers again (with retryCause). The attempt is not completed.
  bool keep = false;
  std::optional<Error> retryCause;
  // The token for the stream's next send (none for a stream never written or unknown).
  std::optional<std::string> token;
  // Logged by the caller at WARN "failed to send to ZANTH Skylog"; the caller then keeps its
  // previous token instead of token.
  std::optional<Error> err;
  // The service has the batch (taken now, or already before).
  bool accepted = false;
};

// Sends a with token and reads the answer (see the table in sender.cpp).
Handled HandleAttempt(cloudsdk::logs::SkylogsAPI& client, Attempt& a, const std::optional<std::string>& token,
                      std::stop_token stop = {});

// The upload sequence token of the batch's stream, looked up by its exact name.
Result<std::optional<std::string>> GetSequenceToken(cloudsdk::logs::SkylogsAPI& client,
                                                    const cloudsdk::logs::PutLogEventsInput& batch,
                                                    std::stop_token stop = {});

// Creates the batch's log group, then its stream; "already exists" counts as done.
Status AutovivifySkylog(cloudsdk::logs::SkylogsAPI& client, const cloudsdk::logs::PutLogEventsInput& batch,
                        std::stop_token stop = {});

}  // namespace fg::logupload::sender
