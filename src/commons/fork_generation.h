#pragma once
// State a thread or the process keeps for itself (a writer thread, a block of random bytes) is
// wrong in a child forked from the process: the threads did not come along, and two processes
// must not hand out the same bytes. Such state records the generation it was made in and is
// dropped when the generation has moved on.
#include <cstdint>
#include <optional>

namespace fg::commons {

// How many forks the calling process is removed from the one that first asked: 0 there, one
// more in each child forked after that first call. Nothing when forks cannot be watched (the
// system refused the fork handler): callers then keep no such state.
std::optional<uint64_t> ForkGeneration();

}  // namespace fg::commons
