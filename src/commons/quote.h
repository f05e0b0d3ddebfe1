#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace fg::commons {

// s in double quotes, safe to print on one line: quote and backslash escaped, \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 bytes as \xNN, non-printable code points as \uNNNN,
// printable UTF-8 kept as it is.
std::string Quote(std::string_view s);

// text as an error or a log line holds what another party chose: up to max bytes, and when text is
// longer, a line "[<what> cut at <max> bytes]" after them.
std::string CutText(std::string_view text, std::size_t max, std::string_view what);

}  // namespace fg::commons
