/*
 * Pins the exact bytes that EncodeMessage gives for a record: the escaped message, then, only if
 * some field writes something, a tab and an object of the fields, and a line feed at the end. Most
 * tests are tables of cases run through Encode or EncodeOne and compared with the whole line, so a
 * changed space or comma fails them too. Message and fields are escaped by different rules, which
 * the last test sets side by side; it also sends each text through a captured logger and checks
 * the resulting lines with recordFault.
 */
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/json_writer.h"
#include "commons/quote.h"
#include "commons/utf8.h"
#include "logging/logging.h"
#include "logging/test_env.h"
#include "support/log_capture.h"
#include "support/peer_text.h"

namespace fg::logging {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// The span only views the list's array, which lives until the caller's full expression ends; the
// result is a string of its own, so nothing refers to the fields afterwards.
std::string Encode(std::string_view message, std::initializer_list<Field> fields) {
  return EncodeMessage(message, std::span<const Field>(fields.begin(), fields.size()));
}

std::string EncodeOne(const Field& f) { return Encode("m", {f}); }

// A skipped field leaves neither a member nor a comma, and a record with only skipped fields has
// no tab or braces. A tab in the message becomes a backslash and a t, which leaves the raw tab
// free to mark where the fields start.
TEST(Encoder, FieldsObjectOnlyWhenAFieldWritesSomething) {
  const Error* none = nullptr;
  EXPECT_EQ(Encode("no fields", {}), "no fields\n");
  EXPECT_EQ(Encode("only skipped", {Field{}, NamedErrorString("errorString", none)}), "only skipped\n");
  EXPECT_EQ(Encode("tab\tin message \"kept\"", {}), "tab\\tin message \"kept\"\n");
  EXPECT_EQ(Encode("ordered", {String("a", "x"), Field{}, Int("b", 1), Bool("c", false)}),
            "ordered\t{\"a\": \"x\", \"b\": 1, \"c\": false}\n");
}

// Fields encoded once and reused in several records give the bytes the fields themselves give.
TEST(Encoder, FieldsEncodedOnceReadAsTheFieldsThemselves) {
  // The quote mark is escaped when the members are encoded; escaping it again when they are reused
  // would give different bytes.
  const std::string list = "a\"b, <c>";
  const Field shared[] = {String("subject", "t/1"), Field{}, String("destinations", list)};
  // The members come without braces, so that they can stand between other fields of a record.
  const std::string members = EncodeFields(shared);
  EXPECT_EQ(members, R"("subject": "t/1", "destinations": "a\"b, <c>")");
  struct Case {
    std::string name, got, want;
  };
  // The wanted side may leave out shared[1], since an empty Field writes nothing. The empty cases
  // check that no stray comma or empty object appears.
  const Case cases[] = {
      {"alone", Encode("m", {Encoded(members)}), Encode("m", {shared[0], shared[1], shared[2]})},
      {"between", Encode("m", {Int("n", 1), Encoded(members), Bool("b", true)}),
       Encode("m", {Int("n", 1), shared[0], shared[2], Bool("b", true)})},
      {"empty writes nothing", Encode("m", {Encoded(""), Int("n", 1)}), Encode("m", {Int("n", 1)})},
      {"only empty", Encode("m", {Encoded("")}), "m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Encoder, TextValuesAreJsonStrings) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the JSON string, quotes included
  };
  // The controls case passes its length because a plain literal would end at its first NUL.
  // "a\xff" "b" is split because a hex escape would otherwise take the b as one more digit.
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "n\nr\rt\t", R"("n\nr\rt\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"delete escaped, html stays", "\x7f<>&/", R"("\u007f<>&/")"},
      {"valid multi-byte", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"replacement char itself is valid", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"stray byte", "a\xff" "b", R"("a\ufffdb")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"cut short at end", "a\xc3", R"("a\ufffd")"},
      {"cut short three-byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"cut short before ascii", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeOne(String("k", c.in)), "m\t{\"k\": " + c.want + "}\n") << c.name;
  }
  // Keys are escaped like values; a raw quote mark in one would end the key early.
  EXPECT_EQ(EncodeOne(String("we\"ird", "v")), "m\t{\"we\\\"ird\": \"v\"}\n");
}

// Texts that need no escape are copied several bytes at a time; a byte that needs one, wherever
// it sits in a longer text (in a whole word, in the tail, in the key), reads as the escaping
// writer writes it.
TEST(Encoder, LongTextsReadAsTheEscapingWriterWritesThem) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The NUL is built by count, since a literal would give an empty string. The last entries, a
  // valid two-byte character, < and the space, need no escape and must come through unchanged.
  const std::string odd[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xff", "<", " "};
  // The lengths lie just below, at and above 8 and 16, where copying by whole words gives way to
  // the tail; 36 takes the whole base.
  for (std::size_t len : {7u, 8u, 9u, 15u, 16u, 17u, 36u}) {
    // The upper end is included: at == len puts the odd byte after the last character.
    for (std::size_t at = 0; at <= len; ++at) {
      for (const std::string& b : odd) {
        const std::string text = base.substr(0, at) + b + base.substr(at, len - at);
        // The same text serves as value and as key, so one record checks both paths against
        // AppendJsonString.
        std::string want = "m\t{\"k\": ";
        commons::AppendJsonString(want, text, commons::JsonEscapes::LogLine);
        want += ", ";
        commons::AppendJsonString(want, text, commons::JsonEscapes::LogLine);
        want += ": 1}\n";
        EXPECT_EQ(Encode("m", {String("k", text), Int(text, 1)}), want) << len << " " << at;
      }
    }
  }
}

TEST(Encoder, NumbersBooleansAndDurations) {
  struct Case {
    Field field;
    std::string value;
  };
  // Durations are seconds in plain decimals without trailing zeros or an exponent: 1500ms gives
  // 1.5, 2s gives 2, and 1ns gives 0.000000001. The 64-bit limits are there because a detour
  // through double would lose their last digits.
  const Case cases[] = {
      {Int("v", -42), "-42"},
      {Int("v", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Uint("v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Bool("v", true), "true"},
      {Bool("v", false), "false"},
      {Duration("v", 1500ms), "1.5"},
      {Duration("v", 2s), "2"},
      {Duration("v", 0s), "0"},
      {Duration("v", 1ns), "0.000000001"},
      {Duration("v", -250ms), "-0.25"},
      {Duration("v", 90min), "5400"},
      {Duration("v", 123456789ns), "0.123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeOne(c.field), "m\t{\"v\": " + c.value + "}\n");
}

TEST(Encoder, TimesAreIso8601LocalWithMilliseconds) {
  // In a POSIX TZ string the sign counts west of UTC: XST-1 is one hour ahead and prints +0100,
  // while XST+5:30 is behind, so 05:06 UTC becomes 23:36 of the day before. Microseconds are cut,
  // not rounded: 089 ms plus 999 us still prints .089.
  const auto at = std::chrono::system_clock::time_point(1614834367089ms);
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", at, "2021-03-04T05:06:07.089Z"},
      {"XST-1", at, "2021-03-04T06:06:07.089+0100"},
      {"XST+5:30", at, "2021-03-03T23:36:07.089-0530"},
      {"UTC0", std::chrono::system_clock::time_point(1614834367000ms), "2021-03-04T05:06:07.000Z"},
      {"UTC0", at + 999us, "2021-03-04T05:06:07.089Z"},
  };
  for (const auto& c : cases) {
    // The zone changes between cases within one process, so an offset remembered from an earlier
    // record would fail the next case.
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(EncodeOne(Time("at", c.t)), "m\t{\"at\": \"" + c.want + "\"}\n") << c.tz;
  }
}

// An empty list still writes its member, as [], unlike an absent error, which writes none.
TEST(Encoder, ListsOfText) {
  const std::vector<std::string> two = {"a", "b\"c"};
  const std::vector<std::string> none;
  EXPECT_EQ(EncodeOne(Strings("ids", two)), "m\t{\"ids\": [\"a\", \"b\\\"c\"]}\n");
  EXPECT_EQ(EncodeOne(Strings("ids", none)), "m\t{\"ids\": []}\n");
}

// One error field can write several members, whose names are built from its key: with the key
// cause, the detailed form goes under causeVerbose. That form is left out when it equals the
// message, and the causes are left out when the group has a single error.
TEST(Encoder, ErrorFields) {
  const Error plain("disk full");
  const Error verbose = Error("disk full").WithVerbose("disk full\n  at writeRecord");
  const Error sameVerbose = Error("disk full").WithVerbose("disk full");
  const Error grouped = Error("multiple errors:\nA\nB").WithGroup({Error("A"), Error("B")});
  const Error single = Error("A").WithGroup({Error("A")});
  struct Case {
    std::string name;
    Field field;
    std::string members;
  };
  // In these raw strings \n is a backslash and an n, the escaped form expected in the output,
  // while the errors above hold real line feeds.
  const Case cases[] = {
      {"message only", Err(plain), R"("error": "disk full")"},
      {"detailed form", Err(verbose), R"("error": "disk full", "errorVerbose": "disk full\n  at writeRecord")"},
      {"detailed form equal to message", Err(sameVerbose), R"("error": "disk full")"},
      {"own key", Err("cause", verbose), R"("cause": "disk full", "causeVerbose": "disk full\n  at writeRecord")"},
      {"group", Err(grouped), R"("error": "multiple errors:\nA\nB", "errorCauses": ["A", "B"])"},
      {"group of one", Err(single), R"("error": "A")"},
      {"named error string", NamedErrorString("errorString", plain), R"("errorString": "disk full")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeOne(c.field), "m\t{" + c.members + "}\n") << c.name;
}

// What keeps a record's line one record: a line feed only at its end, at most one raw tab (the
// one before the fields), no other C0 control, DEL, C1, direction or invisible character, and
// valid UTF-8. Empty when the line is fit; else what is wrong.
std::string recordFault(std::string_view line) {
  if (!line.ends_with('\n')) return "no line feed at the end";
  // With the closing line feed taken off, any other one found is a fault.
  line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return "a raw line feed inside the record";
  const std::size_t tab = line.find('\t');
  if (tab != std::string_view::npos) {
    // A tab as the very last byte gives an empty substr here rather than an exception, and so
    // counts as a fault.
    if (line.substr(tab + 1, 1) != "{") return "a raw tab that does not start the fields";
    if (line.find('\t', tab + 1) != std::string_view::npos) return "a second raw tab";
  }
  std::string rest(line);
  // The one permitted tab is blanked in a copy, because UnfitText would report it as a control
  // byte. The copy's own size is passed as the bound, so length is never the fault.
  if (tab != std::string_view::npos) rest[tab] = ' ';
  return testing::UnfitText(rest, rest.size());
}

// Everything a caller may send to split a record, forge one, or hide or reorder part of a line,
// wherever it stands (the message, formatted or not, a field's text, a key, a long text the
// cutter shows the start and end of): escaped, so that the line stays one record; a text needing
// none stays as it is. A field's text still reads back whole from its JSON string.
TEST(Encoder, EveryTextIsEscapedWhateverItsLength) {
  struct Case {
    std::string name;
    std::string raw;
    std::string message;  // as the message shows it
    std::string json;     // as a field's JSON string shows it, between its quotes
  };
  const Case cases[] = {
      {"a line feed and a forged record", "a\n[2030-01-01T00:00:00Z][ERROR]-FORGED",
       "a\\n[2030-01-01T00:00:00Z][ERROR]-FORGED", "a\\n[2030-01-01T00:00:00Z][ERROR]-FORGED"},
      {"a carriage return", "a\rb", "a\\rb", "a\\rb"},
      {"a tab and forged fields", "a\t{\"level\": 1}", "a\\t{\"level\": 1}", "a\\t{\\\"level\\\": 1}"},
      {"an escape sequence", "\x1b[2J", "\\x1b[2J", "\\u001b[2J"},
      {"a NUL", std::string("a\0b", 3), "a\\x00b", "a\\u0000b"},
      {"DEL", "a\x7f" "b", "a\\x7fb", "a\\u007fb"},
      {"C1 control sequence introducer", "a\xc2\x9b" "31m", "a\\u009b31m", "a\\u009b31m"},
      {"C1 next line", "a\xc2\x85" "b", "a\\u0085b", "a\\u0085b"},
      {"right-to-left override", "a\xe2\x80\xae" "DEGROF", "a\\u202eDEGROF", "a\\u202eDEGROF"},
      {"left-to-right embedding", "\xe2\x80\xaa" "x", "\\u202ax", "\\u202ax"},
      {"isolates", "\xe2\x81\xa6" "x\xe2\x81\xa9", "\\u2066x\\u2069", "\\u2066x\\u2069"},
      {"direction marks", "\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f", "\\u200e\\u200f"},
      {"Arabic letter mark", "\xd8\x9c", "\\u061c", "\\u061c"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b", "a\\u2028b"},
      {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\u2029b", "a\\u2029b"},
      {"a tag character", "\xf3\xa0\x81\x81", "\\U000e0041", "\\udb40\\udc41"},
      {"the cutter's own note", commons::CutText("abcdefgh", 4, "function name"),
       "abcd\\n[function name cut at 4 bytes]", "abcd\\n[function name cut at 4 bytes]"},
      {"printable text of any script stays", "caf\xc3\xa9 \xe2\x9c\x93 \xd7\xa9 \xf0\x9f\x98\x80 <&>",
       "caf\xc3\xa9 \xe2\x9c\x93 \xd7\xa9 \xf0\x9f\x98\x80 <&>", "caf\xc3\xa9 \xe2\x9c\x93 \xd7\xa9 \xf0\x9f\x98\x80 <&>"},
  };
  // Three times the bound, so a text with this in its middle is certain to be cut.
  const std::string filler(3 * kMaxLogText, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short: the exact forms.
    EXPECT_EQ(Encode(c.raw, {}), c.message + "\n");
    EXPECT_EQ(Encode("m", {String("k", c.raw)}), "m\t{\"k\": \"" + c.json + "\"}\n");
    EXPECT_EQ(Encode("m", {String(c.raw, "v")}), "m\t{\"" + c.json + "\": \"v\"}\n");
    // substr(2) drops the "m" and the tab; the parser accepts the final line feed as white space.
    EXPECT_EQ(nlohmann::json::parse(Encode("m", {String("k", c.raw)}).substr(2))["k"], c.raw);
    {
      // Here the raw text arrives as a format argument, so the escaping has to cover the formatted
      // result and not just the format string.
      testing::LogCapture capture("log-escape-test");
      capture.logger().Error("refused {} at {}", c.raw, 7);
      const auto lines = capture.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(recordFault(lines[0]), "");
      EXPECT_EQ(capture.Messages()[0], "refused " + c.message + " at 7");
    }
    // Long: the start and the end the cutter shows are escaped too.
    const std::string long_ = c.raw + filler + c.raw;
    // Short and long texts are mixed in the message, the detailed form and the causes, so that
    // each place is tried.
    const Error err = Error(long_).WithVerbose(c.raw).WithGroup({Error(c.raw), Error(long_)});
    const std::vector<std::string> list = {c.raw, long_};
    const std::string lines[] = {
        Encode(long_, {}),
        Encode(c.raw, {String("k", long_), String(long_, "v"), Strings("list", list), Err(err)}),
    };
    for (const auto& line : lines) EXPECT_EQ(recordFault(line), "") << line.substr(0, 200);
    // The start that the cutter keeps must hold the case's whole text, already escaped.
    EXPECT_TRUE(Encode(long_, {}).starts_with(c.message)) << Encode(long_, {}).substr(0, 200);
  }
  // Since backslashes stay as they are, a message holding a real line feed and one holding a
  // backslash and an n read the same; only a field's JSON string tells them apart.
  EXPECT_EQ(Encode("\"quoted\" and C:\\path", {}), "\"quoted\" and C:\\path\n") << "quote marks and backslashes stay";
}

}  // namespace
}  // namespace fg::logging
