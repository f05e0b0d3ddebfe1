#pragma once
// A request's target or method as an error, a reply's text or a log line shows it: the caller
// chose it, so it goes through the one cutter (escaped, on one line, its start and end kept, at
// most kMaxShownTarget bytes and the cut's note).
#include <cstddef>
#include <string>
#include <string_view>

#include "commons/quote.h"

namespace fg::httproutes {

inline constexpr std::size_t kMaxShownTarget = 512;

inline std::string ShownTarget(std::string_view target) {
  return commons::CutToLine(target, kMaxShownTarget - kMaxShownTarget / 4, kMaxShownTarget / 4, "the request target");
}

}  // namespace fg::httproutes
