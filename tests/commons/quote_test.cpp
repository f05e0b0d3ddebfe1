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

// Characters that show nothing or reorder the text around them are escaped, so that no text
// another party chose can hide or turn part of a line; printable characters, format marks that
// show a sign of their own among them, stay as they are.
TEST(Quote, EscapesInvisibleAndDirectionControls) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"zero-width space", "a\u200b" "b", "a\\u200bb"},
      {"zero-width joiners", "\u200c\u200d", "\\u200c\\u200d"},
      {"direction marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      {"embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"line and paragraph separators", "\u2028\u2029", "\\u2028\\u2029"},
      {"byte order mark", "\ufeff", "\\ufeff"},
      {"word joiner and invisible operators", "\u2060\u2064", "\\u2060\\u2064"},
      {"deprecated format controls", "\u206a\u206f", "\\u206a\\u206f"},
      {"Mongolian vowel separator", "\u180e", "\\u180e"},
      {"interlinear annotation", "\ufff9\ufffb", "\\ufff9\\ufffb"},
      {"tag characters, beyond U+FFFF", "\U000e0001\U000e0041\U000e007f", "\\U000e0001\\U000e0041\\U000e007f"},
      {"an override turning a word", "ok \u202eDEGROF", "ok \\u202eDEGROF"},
      {"printable neighbours", "\u200a\u2010\u2070\u0600\u06dd\ufffc\U0001f600",
       "\u200a\u2010\u2070\u0600\u06dd\ufffc\U0001f600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quote(c.text), "\"" + c.shown + "\"");
    EXPECT_EQ(CutText(c.text, 100, "text"), c.shown);
  }
}

// A text shown outside quotes (a body) keeps its quote marks and backslashes, so that a JSON body
// reads as sent; everything else is escaped and cut as CutText does, between characters.
TEST(ShowUnquoted, EscapesAllButQuoteMarksAndBackslashes) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    std::string shown;
    bool whole;
  } cases[] = {
      {"a JSON body", R"({"message":"a \"b\" \\ c"})", 100, R"({"message":"a \"b\" \\ c"})", true},
      {"control bytes and a line break", std::string("a\0\r\nb\x1b", 6), 100, "a\\x00\\r\\nb\\x1b", true},
      {"invalid UTF-8", "a\xff\xc3", 100, "a\\xff\\xc3", true},
      {"an override", "a\u202e" "b", 100, "a\\u202eb", true},
      {"cut between characters", "ab\xc3\xa9", 3, "ab", false},
      {"cut before an escape", "ab\x01", 4, "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool whole = !c.whole;
    EXPECT_EQ(ShowUnquoted(c.text, c.max, whole), c.shown);
    EXPECT_EQ(whole, c.whole);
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

// Any text on one line: escaped, whole when it fits, else its start and its end with the count of
// bytes cut between them; no cut splits a character or an escape.
TEST(CutToLine, ShowsAnyTextOnOneLineWithItsStartAndEnd) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t head, tail;
    std::string shown;
  } cases[] = {
      {"fits, marks kept", "a\"b\\c", 4, 4, "a\"b\\c"},
      {"fits once escaped", "a\r\nb", 3, 3, "a\\r\\nb"},
      {"long", "abc0123456789xyz", 3, 3, "abc [10 bytes of text cut] xyz"},
      {"escapes at both ends", "\x1b" "0123456789\n", 4, 2, "\\x1b [10 bytes of text cut] \\n"},
      {"a character at both cuts", "ab\xc3\xa9-----\xc3\xa9yz", 3, 3, "ab [9 bytes of text cut] yz"},
      {"invalid bytes", "\xff\xfe-------\xff", 4, 4, "\\xff [8 bytes of text cut] \\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CutToLine(c.text, c.head, c.tail, "text"), c.shown);
  }
  // 2 MiB costs what its ends cost, and the result holds no control byte.
  const std::string huge(std::size_t{2} << 20, '\n');
  const std::string shown = CutToLine(huge, 64, 32, "text");
  EXPECT_LE(shown.size(), 64u + 32u + 40u);
  EXPECT_EQ(shown.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace fg::commons
