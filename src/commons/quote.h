#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace fg::commons {

// s in double quotes, safe to print on one line: quote and backslash escaped, \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 bytes as \xNN, non-printable code points as \uNNNN,
// printable UTF-8 kept as it is.
std::string Quote(std::string_view s);

// text as an error or a log line holds what another party chose: escaped as Quote escapes it
// (without the quotes, so no control byte stays raw), up to max bytes of that, and when it is
// longer, a line "[<what> cut at <max> bytes]" after them. A cut falls between characters.
std::string CutText(std::string_view text, std::size_t max, std::string_view what);
// The same text in quotes on one line: the note of a cut follows an escaped "\n" inside them.
std::string QuoteCut(std::string_view text, std::size_t max, std::string_view what);

// A long text of our own (an error that repeats what a peer chose) as a log line holds it: its
// first head and last tail bytes, with a line "[<n> bytes of <what> cut]" between them, so that
// both what was being done and the final cause show. Cuts fall between UTF-8 characters.
std::string CutMiddle(std::string_view text, std::size_t head, std::size_t tail, std::string_view what);

}  // namespace fg::commons
