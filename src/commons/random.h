#pragma once
// Random bytes straight from the kernel, for tokens and secret keys: never from a seeded
// generator, whose output can be foretold.
#include <cstdint>
#include <span>

namespace fg::commons {

// Fills buf from getrandom, which blocks only until the kernel's pool is first initialised;
// should it be missing, /dev/urandom is the same source. Without either there is no safe value
// to give, and the process ends (abort) with a line on standard error.
void KernelRandom(std::span<uint8_t> buf);

}  // namespace fg::commons
