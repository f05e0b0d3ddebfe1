#pragma once
// What the JSON reader keeps to itself, open to its tests.
#include <cstddef>
#include <string>
#include <string_view>

namespace fg::commons::json_internal {

// The slot of a member name in the reader's index of a large object's members, a table of
// slotCount slots (a power of two): the low bits of the name's keyed hash (commons/name_hash.h),
// since a document's names are chosen by whoever sent it.
std::size_t MemberSlot(std::string_view name, std::size_t slotCount);

// How much of a text the document chose (a path through member names, a number, a name) an
// error shows.
inline constexpr std::size_t kMaxShownText = 1024;
// That text as an error shows it: escaped and cut by the one cutter (commons::CutText), so that
// no member name or value a peer sent reaches an error raw.
std::string Shown(std::string_view text, std::string_view what);

}  // namespace fg::commons::json_internal
