#pragma once
// Hash tables keyed by text, hashed with NameHash: the one form for every table whose names a
// deployment, a function's request, a device or another peer chooses. scripts/check-hashes
// refuses any other text-keyed hash table in src/ that its allow-list does not name.
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "commons/name_hash.h"

namespace fg::commons {

// With std::equal_to<> a std::string_view finds without a copy.
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHasher, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHasher, std::equal_to<>>;

// The hash the shared containers (Counter, Set, LRU) take for a key: NameHasher for text, the
// standard one otherwise.
template <class K>
struct HashFor {
  using type = std::hash<K>;
};
template <>
struct HashFor<std::string> {
  using type = NameHasher;
};

}  // namespace fg::commons
