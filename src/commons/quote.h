#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace fg::commons {

// s in double quotes, safe to print on one line: quote and backslash escaped, \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 bytes as \xNN, non-printable code points as \uNNNN
// (\UNNNNNNNN above U+FFFF), printable UTF-8 kept as it is. Non-printable are the C1 controls,
// the no-break space, the line and paragraph separators and the format characters that show
// nothing or change the direction or layout of what follows (zero-width characters, direction
// marks, embeddings, overrides and isolates, the byte order mark, tag characters ...).
std::string Quote(std::string_view s);

// Whether the code point (a valid one above U+007F) shows as itself in the forms below, rather
// than as an escape: false for the non-printable ones named above. Other escaping writers (the
// log layer's JSON strings) use it, so that a text shows the same characters raw everywhere.
bool PrintableNonAscii(char32_t r);

// text as an error or a log line holds what another party chose: escaped as Quote escapes it
// (without the quotes, so no control byte stays raw), up to max bytes of that, and when it is
// longer, a line "[<what> cut at <max> bytes]" after them. A cut falls between characters.
std::string CutText(std::string_view text, std::size_t max, std::string_view what);
// The same text in quotes on one line: the note of a cut follows an escaped "\n" inside them.
std::string QuoteCut(std::string_view text, std::size_t max, std::string_view what);

// text shown as it is rather than between quotes (a reply's body after a colon): escaped as
// CutText escapes it but with quote marks and backslashes kept, so that a JSON body reads as it
// was sent, up to max bytes of that; whole tells whether all of it fit. No note is added: the
// caller says how it was cut.
std::string ShowUnquoted(std::string_view text, std::size_t max, bool& whole);
// The same, with taken set to how many bytes of text the result shows (text.size() when whole),
// for a caller that counts what it leaves out.
std::string ShowUnquoted(std::string_view text, std::size_t max, bool& whole, std::size_t& taken);

// A long text of our own (an error that repeats what a peer chose) as a log line holds it: its
// first head and last tail bytes, with a line "[<n> bytes of <what> cut]" between them, so that
// both what was being done and the final cause show. Cuts fall between UTF-8 characters.
std::string CutMiddle(std::string_view text, std::size_t head, std::size_t tail, std::string_view what);

// Any text, however long and whoever chose it, as one log line holds it: escaped as ShowUnquoted
// escapes it (no control byte raw, quote marks and backslashes kept), whole when that fits in
// head + tail bytes; otherwise the first head bytes and the last tail bytes of that, with
// " [<n> bytes of <what> cut] " between them. The cost follows head + tail, not the text's size.
std::string CutToLine(std::string_view text, std::size_t head, std::size_t tail, std::string_view what);

}  // namespace fg::commons
