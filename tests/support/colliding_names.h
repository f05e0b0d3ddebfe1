#pragma once
// Names that all share one std::hash<std::string_view>, as a sender who knows the C++ library's
// hash can compute them offline in any number: it is a 64-bit MurmurHash2 with a fixed seed,
// every step of which can be undone. No GoogleTest here: the benchmarks use it too.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fg::testing {

// count distinct names of 16 printable ASCII characters, none of them '"' or '\' (so each stands
// in JSON text as written) nor one of avoid, whose std::hash<std::string_view> are all equal.
// Throws std::runtime_error when this library's std::hash is not the one undone here.
std::vector<std::string> NamesOfOneStdHash(std::size_t count, std::string_view avoid = {});

}  // namespace fg::testing
