#pragma once
// What an error that shows a text another party chose must hold of it: the text's head as the
// one cutter escapes it (commons/quote.h), cut between characters. An error that dropped the text,
// or kept it raw, does not hold it. Header only, in fg_testing_base.
#include <cstddef>
#include <string>
#include <string_view>

#include "commons/quote.h"

namespace fg::testing {

// At most max bytes of the escaped text (without quotes and without the note of a cut): short
// enough to lie within any bound an error cuts such a text at.
inline std::string EscapedHead(std::string_view text, std::size_t max = 256) {
  std::string shown = commons::CutText(text, max, "head");
  if (const auto note = shown.rfind("\n[head cut at "); note != std::string::npos) shown.resize(note);
  return shown;
}

}  // namespace fg::testing
