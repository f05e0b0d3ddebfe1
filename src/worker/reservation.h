#pragma once
// Reserving, starting and restarting workers (the operations themselves are members of the
// worker table in manager.h): how many start attempts a pinned worker gets, how many restarts in
// a row each reason allows, and how far apart those attempts and restarts are spaced.
//
// Spacing: the k-th retry in a row waits min(100 ms * 2^(k-1), 5 s) on the manager's clock. A
// pinned worker's start attempts are its first try and two retries (100 ms, then 200 ms), so one
// passing fork failure no longer uses up all three within a few milliseconds. Restarts of one
// worker in a row: the first goes at once, then 100 ms, 200 ms, 400 ms ... up to 5 s, so a
// function that crashes at once is restarted about once every 5 s instead of several times a
// second. A run of restarts ends with a completed work item, or once the worker has had no
// restart for 60 s. TearDown cuts every such wait short.
#include <chrono>
#include <optional>

#include "registry/function_config.h"
#include "worker/worker_model.h"

namespace fg::worker {

// A pinned worker whose process does not start is tried this many times in all, under one id.
inline constexpr int kStartAttempts = 3;

inline constexpr std::chrono::milliseconds kRetryBackoffBase{100};
inline constexpr std::chrono::milliseconds kRetryBackoffCap{5000};
// A worker without a restart for this long starts its next run of restarts afresh.
inline constexpr std::chrono::seconds kRestartRunQuietPeriod{60};

// The wait before the retry-th retry in a row: nothing for 0 (the first try), then doubling from
// kRetryBackoffBase up to kRetryBackoffCap.
std::chrono::milliseconds RetryBackoff(int retry);

// Restarts allowed in a row for the reason and function; nothing when they are not counted.
// "StartupTimeout" 2; "Killed" 3 for a system function; no limit otherwise.
std::optional<int> RestartLimit(RestartReason reason, const registry::FunctionConfig& config);

}  // namespace fg::worker
