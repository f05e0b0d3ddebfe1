#pragma once
// Splitting a text into words as a POSIX shell does, without expansions: blanks (space, tab,
// line feed) separate words; '...' keeps everything literally; "..." keeps everything but
// lets a backslash escape $ ` " \ and a line feed; outside quotes a backslash takes the next
// character literally (a backslash before a line feed joins the lines). Quotes may be part of a
// word (a"b c"d is one word) and an empty pair makes an empty word.
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::components::streammanager {

// Errors: "unclosed single quote", "unclosed double quote", "backslash at the end of the text".
Result<std::vector<std::string>> SplitShellWords(std::string_view text);

}  // namespace fg::components::streammanager
