#pragma once
// Invoking another function until it takes the work: the attempt of lumo's Client::Invoke run
// under the retry routine, deciding per attempt whether another one is worth making.
//
// Retried: a post the daemon refuses with 429 (its work-item pool for the target is full) and a
// function error other than "Handled" (such as "Unhandled" for an invocation that timed out),
// as "invoke received function error <word> with payload: <payload>".
// Final at once: every other IPC error (403 forbidden, 404 unknown function, transport and
// encoding errors), returned with its own text, and "Handled", as
// "handled function error: <payload>". A lost connection ends the process in the IPC client.
//
// The settings mean what they mean for retry::Retry; each caller picks its own.
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "commons/error.h"
#include "componentruntime/client.h"

namespace fg::componentruntime {

// The last attempt's output (after a function error it still holds the target's payload; after
// an IPC error it is empty) and the final error.
struct InvokeRetryResult {
  InvokeOutput Output;
  Status Err;
};

// At most maxAttempts attempts and totalWait of waiting; giving up is the retry routine's
// time-out error listing every attempt's error.
InvokeRetryResult InvokeRetry(Client& client, const InvokeInput& input, std::chrono::nanoseconds unit,
                              double multiplier, double backoffCoefficient, double cap, uint32_t maxAttempts,
                              std::chrono::nanoseconds totalWait, bool jitter, std::stop_token st = {});

// Without limits: returns on success, on a final error, or (with the last error) on a stop
// request.
InvokeRetryResult InvokeRetryNoExpire(Client& client, const InvokeInput& input, std::chrono::nanoseconds unit,
                                      double multiplier, double backoffCoefficient, double cap, bool jitter,
                                      std::stop_token st = {});

}  // namespace fg::componentruntime
