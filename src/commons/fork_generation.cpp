/*
 * A pthread_atfork child handler adds one to a process-wide counter.
 */
#include "commons/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace fg::commons {

namespace {

std::atomic<uint64_t> generation{0};

}  // namespace

std::optional<uint64_t> ForkGeneration() {
  // Registered once, by the static's initialiser: a second handler would count each fork twice.
  static const bool watched = ::pthread_atfork(nullptr, nullptr, [] {
    generation.fetch_add(1, std::memory_order_relaxed);
  }) == 0;
  if (!watched) return std::nullopt;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace fg::commons
