#pragma once
// Reserving, starting and restarting workers (the operations themselves are members of the
// worker table in manager.h): how many start attempts a pinned worker gets and how many
// restarts in a row each reason allows.
#include <optional>

#include "registry/function_config.h"
#include "worker/worker_model.h"

namespace fg::worker {

// A pinned worker whose process does not start is tried this many times in all, under one id.
inline constexpr int kStartAttempts = 3;

// Restarts allowed in a row for the reason and function; nothing when they are not counted.
// "StartupTimeout" 2; "Killed" 3 for a system function; no limit otherwise.
std::optional<int> RestartLimit(RestartReason reason, const registry::FunctionConfig& config);

}  // namespace fg::worker
