#pragma once
// What the JSON reader keeps to itself, open to its tests.
#include <cstddef>
#include <string_view>

namespace fg::commons::json_internal {

// The slot of a member name in the reader's index of a large object's members, a table of
// slotCount slots (a power of two): the low bits of the name's keyed hash (commons/name_hash.h),
// since a document's names are chosen by whoever sent it.
std::size_t MemberSlot(std::string_view name, std::size_t slotCount);

}  // namespace fg::commons::json_internal
