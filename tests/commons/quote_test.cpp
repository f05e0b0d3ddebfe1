#include "commons/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace fg::commons {
namespace {

// Text another party chose reaches an error or a log line with no raw control byte: each one is
// escaped as Quote escapes it, whether or not the text is cut.
TEST(CutText, EscapesEveryControlByteAsQuoteDoes) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"ESC", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"CR", "a\rb", "a\\rb"},
      {"LF", "a\nb", "a\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"DEL", "a\x7f" "b", "a\\x7fb"},
      {"a C1 control", "a\xc2\x85" "b", "a\\u0085b"},
      {"a byte that is no UTF-8", "a\xff" "b", "a\\xffb"},
      {"quote and backslash", R"(a"\b)", R"(a\"\\b)"},
      {"printable UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CutText(c.text, 100, "text"), c.shown);
    EXPECT_EQ(Quote(c.text), "\"" + c.shown + "\"");
    const std::string cut = CutText(std::string(200, 'x') + c.text, 100, "text");
    EXPECT_EQ(cut, std::string(100, 'x') + "\n[text cut at 100 bytes]");
  }
}

// The bound counts the escaped bytes; a cut falls between characters, never inside an escape or
// a UTF-8 sequence.
TEST(CutText, CutsTheEscapedTextBetweenCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"fits exactly", "ab\x1b", 6, "ab\\x1b"},
      {"an escape that would cross the bound", "ab\x1b", 5, "ab\n[code cut at 5 bytes]"},
      {"escapes make a short text long", std::string(4, '\0'), 8, "\\x00\\x00\n[code cut at 8 bytes]"},
      {"a two-byte character at the bound", "a\xc3\xa9", 2, "a\n[code cut at 2 bytes]"},
      {"nothing fits", "\r", 1, "\n[code cut at 1 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CutText(c.text, c.max, "code"), c.shown);
  }
}

// A quoted cut stays on one line: the note of the cut follows an escaped line feed.
TEST(QuoteCut, KeepsTheNoteInsideTheQuotesOnOneLine) {
  EXPECT_EQ(QuoteCut("a\"b\x01", 100, "URL"), "\"a\\\"b\\x01\"");
  EXPECT_EQ(QuoteCut("ab\x01" "cd", 4, "URL"), "\"ab\\n[URL cut at 4 bytes]\"");
}

// A long error keeps both ends, what was being done and its final cause; the cuts fall between
// UTF-8 characters.
TEST(CutMiddle, KeepsBothEndsOfALongText) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t head, tail;
    std::string shown;
  } cases[] = {
      {"short enough", "abcdef", 3, 3, "abcdef"},
      {"long", "abc0123456789xyz", 3, 6, "abc\n[7 bytes of text cut]\n789xyz"},
      {"characters at both cuts", "ab\xc3\xa9-----\xc3\xa9yz", 3, 3, "ab\n[9 bytes of text cut]\nyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CutMiddle(c.text, c.head, c.tail, "text"), c.shown);
  }
}

}  // namespace
}  // namespace fg::commons
