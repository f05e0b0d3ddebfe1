// The INI parser against its edge table: each input parses to exactly the sections and typed
// values listed, or fails the whole file with the listed message.
#include "cloudsdk/ini/ini.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/errors/errors.h"
#include "commons/file.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::ini {
namespace {

// One value a case must yield. The test checks all three number fields on every row, so a default
// left in place is a claim too: for "k = 10" Int gives 10, while Bool must give false and Float64
// must give 0.
struct Expect {
  std::string section;
  std::string key;
  ValueType type;
  std::string text;  // StringValue
  std::int64_t integer = 0;
  bool boolean = false;
  double decimal = 0;
};

// One row of the table. With an error set, the test stops after checking the error, so sections,
// values and absent count only for inputs that parse.
struct Case {
  std::string name;
  std::string input;
  std::string error;                  // a prefix of the parse error's message; empty: parses
  std::vector<std::string> sections;  // every section name, in order
  std::vector<Expect> values;
  std::vector<std::pair<std::string, std::string>> absent;  // section, key
};

using VT = ValueType;

// Keys before any header land in the section named "". The type is settled with trailing blanks
// still in place: "k = 10" is an INT, but "k = 10 " is a STRING whose text is the trimmed "10" and
// whose Int is 0. Indented lines go with the line above: after "k =" the lines "  x = 1" and "\ty"
// vanish together with k, and parsing resumes at "next" in the first column.
std::vector<Case> Cases() {
  // Twenty nines are just under 10^20, while the largest signed 64-bit integer is
  // 9223372036854775807, about 9.2 * 10^18. The value therefore falls back to text instead of
  // wrapping or being clamped.
  const std::string nines(20, '9');
  // Rows are filled by position, so a field added to the middle of Case or Expect shifts them all.
  // The backslash row holds a, two backslashes and n between its quotes: the pair becomes one
  // backslash, which then joins the n to make a newline. Sections are listed by byte value, which
  // puts "B" (0x42) ahead of "a" (0x61).
  return {
      {"empty file", "", "", {}, {}, {}},
      {"blank lines, white space and comments", "\n  \n# c\n; d\n\t\n   # e", "", {}, {}, {}},
      {"key before any header", "key = value\n", "", {""}, {{"", "key", VT::STRING, "value"}}, {}},
      {"header name keeps inner runs", "[ profile  dev ]\nk = v\n", "", {"profile  dev"}, {{"profile  dev", "k", VT::STRING, "v"}}, {}},
      {"header name with = and :", "[a=b:c]\n", "", {"a=b:c"}, {}, {}},
      {"colon assigns", "[d]\nkey: value\n", "", {"d"}, {{"d", "key", VT::STRING, "value"}}, {}},
      {"no blanks around =", "[d]\nkey=value\n", "", {"d"}, {{"d", "key", VT::STRING, "value"}}, {}},
      {"key with a blank", "[d]\nmy key = v\n", "", {"d"}, {{"d", "my key", VT::STRING, "v"}}, {}},
      {"decimal integer", "k = 10\n", "", {""}, {{"", "k", VT::INT, "10", 10}}, {}},
      {"integer with a trailing blank is text", "k = 10 \n", "", {""}, {{"", "k", VT::STRING, "10", 0}}, {}},
      {"hex integer", "k = 0x1F\n", "", {""}, {{"", "k", VT::INT, "0x1F", 31}}, {}},
      {"binary integer", "k = 0b101\n", "", {""}, {{"", "k", VT::INT, "0b101", 5}}, {}},
      {"octal integer", "k = 0o17\n", "", {""}, {{"", "k", VT::INT, "0o17", 15}}, {}},
      {"exponent", "k = 2e2\n", "", {""}, {{"", "k", VT::FLOAT, "2e2", 0, false, 200}}, {}},
      {"decimal point", "k = 1.5\n", "", {""}, {{"", "k", VT::FLOAT, "1.5", 0, false, 1.5}}, {}},
      {"exponent with sign", "k = 1e-2\n", "", {""}, {{"", "k", VT::FLOAT, "1e-2", 0, false, 0.01}}, {}},
      {"point and exponent is text", "k = 1.5e3\n", "", {""}, {{"", "k", VT::STRING, "1.5e3"}}, {}},
      {"hex with e is text", "k = 0x1e\n", "", {""}, {{"", "k", VT::STRING, "0x1e"}}, {}},
      {"digits then letters are text", "k = 12abc\n", "", {""}, {{"", "k", VT::STRING, "12abc"}}, {}},
      {"digits with a comma are text", "k = 1,2\n", "", {""}, {{"", "k", VT::STRING, "1,2"}}, {}},
      {"difference is text", "k = 5-3\n", "", {""}, {{"", "k", VT::STRING, "5-3"}}, {}},
      {"lone exponent marker is text", "k = 1e\n", "", {""}, {{"", "k", VT::STRING, "1e"}}, {}},
      {"integer beyond 64 bits is text", "k = " + nines + "\n", "", {""}, {{"", "k", VT::STRING, nines}}, {}},
      {"hex beyond 64 bits is text", "k = 0x7fffffffffffffffff\n", "", {""}, {{"", "k", VT::STRING, "0x7fffffffffffffffff"}}, {}},
      {"float beyond range is text", "k = 1e999\n", "", {""}, {{"", "k", VT::STRING, "1e999"}}, {}},
      {"negative number fails", "k = -5\n", "invalid digit value", {}, {}, {}},
      {"leading point fails", "k = .5\n", "invalid digit value", {}, {}, {}},
      {"leading exponent fails", "k = e5\n", "invalid digit value", {}, {}, {}},
      {"base letter late fails", "k = 12x5\n", "incorrect base format found x at 2 index", {}, {}, {}},
      {"binary letter late fails", "k = 10b1\n", "incorrect base format found b at 2 index", {}, {}, {}},
      {"true", "k = true\n", "", {""}, {{"", "k", VT::BOOL, "true", 0, true}}, {}},
      {"false", "k = false\n", "", {""}, {{"", "k", VT::BOOL, "false", 0, false}}, {}},
      {"True is text", "k = True\n", "", {""}, {{"", "k", VT::STRING, "True"}}, {}},
      {"trueish is text", "k = trueish\n", "", {""}, {{"", "k", VT::STRING, "trueish"}}, {}},
      {"true with a trailing blank is text", "k = true \n", "", {""}, {{"", "k", VT::STRING, "true", 0, false}}, {}},
      {"words and blanks run to the line's end", "k = a b  c\n", "", {""}, {{"", "k", VT::STRING, "a b  c"}}, {}},
      {"comment after a value", "k = a ; note\n", "", {""}, {{"", "k", VT::STRING, "a"}}, {}},
      {"semicolon inside a value", "k = a;b\n", "", {""}, {{"", "k", VT::STRING, "a;b"}}, {}},
      {"comma inside a value", "k = a, b\n", "", {""}, {{"", "k", VT::STRING, "a, b"}}, {}},
      {"equals inside a value", "k = a=b\n", "", {""}, {{"", "k", VT::STRING, "a=b"}}, {}},
      {"colons inside a value", "u = http://h:80/p\n", "", {""}, {{"", "u", VT::STRING, "http://h:80/p"}}, {}},
      {"tab inside a value", "k = a\tb\n", "", {""}, {{"", "k", VT::STRING, "a\tb"}}, {}},
      {"single quotes are text", "k = 'x'\n", "", {""}, {{"", "k", VT::STRING, "'x'"}}, {}},
      {"comma after a blank drops the key", "k = a ,b\nnext = 1\n", "", {""}, {{"", "next", VT::INT, "1", 1}}, {{"", "k"}}},
      {"empty value drops the key and the indented lines", "k =\n  x = 1\n\ty\nnext = 2\n", "", {""},
       {{"", "next", VT::INT, "2", 2}}, {{"", "k"}, {"", "x"}}},
      {"comment after = fails", "k = # note\n", "invalid state with ASTKind", {}, {}, {}},
      {"bare word line is dropped with its indented lines", "word\n  x = 1\nnext = 3\n", "", {""},
       {{"", "next", VT::INT, "3", 3}}, {{"", "x"}}},
      {"bare word at the end fails", "word", "unsupported expression", {}, {}, {}},
      {"bare word before a comment fails", "word # c\n", "unsupported expression", {}, {}, {}},
      {"quoted value drops what follows", "k = \"a b\" rest\n", "", {""}, {{"", "k", VT::QUOTED_STRING, "a b"}}, {}},
      {"escaped quote inside a quoted value", "k = \"a\\\"b\"\n", "", {""}, {{"", "k", VT::QUOTED_STRING, "a\"b"}}, {}},
      {"escapes in a quoted value", "k = \"t\\tn\\nq\\'\"\n", "", {""}, {{"", "k", VT::QUOTED_STRING, "t\tn\nq'"}}, {}},
      {"a replaced backslash escapes the next letter", "k = \"a\\\\n\"\n", "", {""}, {{"", "k", VT::QUOTED_STRING, "a\n"}}, {}},
      {"other backslashes stay", "k = \"c:\\dir\"\n", "", {""}, {{"", "k", VT::QUOTED_STRING, "c:\\dir"}}, {}},
      {"quoted value over two lines", "k = \"one\ntwo\"\n", "", {""}, {{"", "k", VT::QUOTED_STRING, "one\ntwo"}}, {}},
      {"unterminated quote fails", "k = \"abc\n", "missing '\"' in string value", {}, {}, {}},
      {"later key wins", "[a]\nk = 1\nk = 2\n", "", {"a"}, {{"a", "k", VT::INT, "2", 2}}, {}},
      {"repeated header keeps only the later keys", "[a]\nx = 1\n[a]\ny = 2\n", "", {"a"},
       {{"a", "y", VT::INT, "2", 2}}, {{"a", "x"}}},
      {"header and key on one line", "[a] key = v\n", "", {"a"}, {{"a", "key", VT::STRING, "v"}}, {}},
      {"carriage return line breaks", "[a]\r\nk = v\r\nn = 7\r\n", "", {"a"},
       {{"a", "k", VT::STRING, "v"}, {"a", "n", VT::INT, "7", 7}}, {}},
      {"invalid UTF-8 reads as replacement characters", "k = a\xff" "b\n", "", {""}, {{"", "k", VT::STRING, "a\xEF\xBF\xBD" "b"}}, {}},
      {"several sections in byte order", "[b]\n[a]\n[B]\n", "", {"B", "a", "b"}, {}, {}},
      {"closing bracket opening a line fails", "]\n", "expected '['", {}, {}, {}},
      {"closing bracket after a header fails", "[a]]\n", "expected '['", {}, {}, {}},
      {"bracket inside a header fails", "[[a]]\n", "expected ']'", {}, {}, {}},
      {"open bracket ending a header name fails", "[a[\n", "expected ']'", {}, {}, {}},
      {"line opening with = fails", "= v\n", "invalid state with ASTKind", {}, {}, {}},
      {"line opening with : fails", ": v\n", "invalid state with ASTKind", {}, {}, {}},
      {"line opening with , fails", ", v\n", "invalid state with ASTKind", {}, {}, {}},
      {"comma right after = fails", "k = ,x\n", "invalid state with ASTKind", {}, {}, {}},
      {"comment after a header name fails", "[a # c]\n", "invalid state with ASTKind", {}, {}, {}},
      {"input ending inside a header fails", "[a", "invalid state with ASTKind", {}, {}, {}},
      {"empty header fails", "[]\n", "unsupported child statement: ", {}, {}, {}},
      {"open bracket at the end fails", "[\n", "unsupported statement: stmt", {}, {}, {}},
      {"open bracket before a comment fails", "[ # c\n", "unsupported statement: stmt", {}, {}, {}},
  };
}

TEST(IniParser, ParsesEachEdgeInputExactly) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.input);
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so the rows after a failing one are not run; an EXPECT
      // lets the loop go on.
      ASSERT_FALSE(got) << "parsed";
      EXPECT_TRUE(got.error().Is(kParseError)) << got.error().Message();
      EXPECT_EQ(errors::Code(got.error()), "") << "a parse error is not an SDK error";
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // table gives just the beginning because the message may go on to describe the nodes that
      // were found.
      EXPECT_EQ(ParseErrorMessage(got.error()).rfind(c.error, 0), 0u) << got.error().Message();
      EXPECT_EQ(got.error().Message().rfind("INIParseError: ", 0), 0u) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Comparing the whole list also catches sections that should not be there, such as a ""
    // section made for a file with only comments.
    EXPECT_EQ(got->List(), c.sections);
    for (const Expect& e : c.values) {
      SCOPED_TRACE(e.key);
      const Section* s = got->GetSection(e.section);
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(s->Has(e.key));
      // The second half of the pair is true for a key that is present.
      EXPECT_EQ(s->ValueTypeOf(e.key), std::make_pair(e.type, true));
      EXPECT_EQ(s->String(e.key), e.text);
      // Reading must leave the stored value alone. If String unescaped it in place, a second read
      // could unescape once more and give a different text.
      EXPECT_EQ(s->String(e.key), e.text) << "a second read gives the same text";
      EXPECT_EQ(s->Int(e.key), e.integer);
      EXPECT_EQ(s->Bool(e.key), e.boolean);
      EXPECT_DOUBLE_EQ(s->Float64(e.key), e.decimal);
    }
    for (const auto& [section, key] : c.absent) {
      const Section* s = got->GetSection(section);
      // A section that does not exist has no keys either, so a null here also counts as absent.
      if (s) {
        EXPECT_FALSE(s->Has(key)) << key;
      }
    }
  }
}

TEST(IniParser, SectionNamesAreCaseSensitive) {
  auto got = Parse("[Default]\nk = v\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetSection("default"), nullptr);
  EXPECT_NE(got->GetSection("Default"), nullptr);
}

TEST(IniParser, ValuesRenderByType) {
  auto got = Parse("i = 3\nf = 2e2\ns = x y\nq = \"z\"\nb = true\n");
  ASSERT_TRUE(got) << got.error().Message();
  // This reference points into the parsed result, so got has to outlive it.
  const Section& s = *got->GetSection("");
  EXPECT_EQ(s.values.at("i").Text(), "integer: 3");
  // Text prints decimals with six places, so 2e2 reads 200.000000 and not as it was written.
  EXPECT_EQ(s.values.at("f").Text(), "decimal: 200.000000");
  EXPECT_EQ(s.values.at("s").Text(), "string: x y");
  // Text keeps the quotes around a quoted value, while String gives the value without them.
  EXPECT_EQ(s.values.at("q").Text(), "quoted string: \"z\"");
  EXPECT_EQ(s.values.at("b").Text(), "bool: true");
  // A Value built without any parsing has no type set, and Text says so instead of showing an
  // empty string.
  EXPECT_EQ(Value().Text(), "union not set");
}

TEST(IniParser, UnreadableFilesAreFailedReadErrors) {
  testing::TempDir dir("ini");
  auto missing = OpenFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::Code(missing.error()), kErrCodeUnableToReadFile);
  EXPECT_EQ(errors::MessageOf(missing.error()), "unable to open file");

  auto directory = OpenFile(dir.path());
  // A missing file and a directory share one code, so a caller can treat them alike; only the
  // message tells a failed open from a failed read.
  ASSERT_FALSE(directory);
  EXPECT_EQ(errors::Code(directory.error()), kErrCodeUnableToReadFile);
  EXPECT_EQ(errors::MessageOf(directory.error()), "unable to read file");

  testing::WriteFile(dir / "ok", "[p]\nk = v\n");
  auto ok = OpenFile(dir / "ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->GetSection("p")->String("k"), "v");
}

// What stands at the path is never waited on nor read without end: a FIFO (no writer will
// come) and a link to a device that never ends are passed over like a directory.
TEST(IniParser, OnlyRegularFilesAreRead) {
  testing::TempDir dir("ini");
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The device yields zero bytes without an end, so reading until end of file would never finish.
  // Going through a link means the check has to look at the target and not at the link itself.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  for (const std::string name : {"fifo", "zero"}) {
    auto got = OpenFile(dir / name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(errors::Code(got.error()), kErrCodeUnableToReadFile) << name;
    EXPECT_NE(got.error().Message().find("is not a regular file"), std::string::npos) << got.error().Message();
  }
}

TEST(IniParser, FilesAboveTheCapAreRefusedWithAClearError) {
  testing::TempDir dir("ini");
  // Dense lines at exactly the cap parse; one byte more is refused before any parsing.
  std::string full;
  while (full.size() + 4 <= kMaxFileBytes) full += "a=b\n";
  // Pads to the exact cap when it is no multiple of the four bytes in "a=b\n". At 2097152 bytes
  // the loop already fills it with 524288 lines and this adds nothing. Blank lines would not
  // change the result in any case.
  full.append(kMaxFileBytes - full.size(), '\n');
  testing::WriteFile(dir / "full", full);
  auto atCap = OpenFile(dir / "full");
  ASSERT_TRUE(atCap) << atCap.error().Message();
  EXPECT_EQ(atCap->GetSection("")->String("a"), "b");

  // The extra byte is a blank line, harmless to the grammar, so size is the only possible reason
  // for the refusal.
  testing::WriteFile(dir / "over", full + "\n");
  auto over = OpenFile(dir / "over");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(commons::kFileTooLarge));
  // Unlike a missing file or a FIFO, an oversized one must not carry the code that lets a caller
  // move on without it.
  EXPECT_NE(errors::Code(over.error()), kErrCodeUnableToReadFile) << "an oversized file is reported, not passed over";
  // The number is spelled out, so a change to kMaxFileBytes has to be made here as well.
  EXPECT_EQ(over.error().Message(), (dir / "over") + " is larger than 2097152 bytes");
  // The cap holds in Parse too, for text that did not come through OpenFile.
  EXPECT_TRUE(Parse(full + "\n").error().Is(commons::kFileTooLarge));
}

// A line that does not parse may hold a secret (a key whose "=" was lost): the error names the
// kinds of what it found, never its text.
TEST(IniParser, ParseErrorsNeverQuoteTheInput) {
  // The word SECRET in the middle serves as a marker: the search below also finds a partial quote,
  // as long as it includes that word.
  const std::string secret = "wJalSECRETxKEY0123456789";
  // Each row puts the secret where a different mistake leaves it: after a key that lost its "=",
  // alone before a comment, before a stray comma, and inside a key whose value is only a comment.
  const std::pair<std::string, std::string> cases[] = {
      {"[default]\nzanth_secret_access_key " + secret, "unsupported expression "},
      {"[default]\n" + secret + " # note\n", "unsupported expression "},
      {"[default]\n" + secret + " ,x\n", "invalid state with ASTKind "},
      {"[default]\nk " + secret + " = # note\n", "invalid state with ASTKind "},
  };
  for (const auto& [input, prefix] : cases) {
    auto got = Parse(input);
    ASSERT_FALSE(got) << input;
    const std::string msg = ParseErrorMessage(got.error());
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    // Searches the full Message() and not just the parser's part, so a leak through added context
    // would show up as well.
    EXPECT_EQ(got.error().Message().find("SECRET"), std::string::npos) << got.error().Message();
  }
  // The error names the kind, a literal of type STRING, where the input had "word".
  EXPECT_EQ(ParseErrorMessage(Parse("word").error()), "unsupported expression {expr {literal STRING} true []}");
}

// Random bytes and cut files end in sections or an error, never in a crash or a hang.
TEST(IniParser, SurvivesRandomAndTruncatedInput) {
  // Packs many forms into a few lines, among them headers, an escaped quote, hex and exponent
  // numbers, a comment, a dropped key and an indented line, so that the cuts below end inside each
  // of them.
  const std::string sample =
      "[profile dev]\nregion = eu-west-1\nk = \"a\\\"b\"\nn = 0x1F\n# c\n[x] y = 1e5\nz = a ,b\n  cont\n";
  // Runs from the empty prefix to the whole sample, hence <=. The results are thrown away because
  // returning at all is what is tested.
  for (std::size_t cut = 0; cut <= sample.size(); ++cut) (void)Parse(sample.substr(0, cut));
  // A fixed seed gives the same 2000 inputs on every run, so an input that crashes the parser can
  // be produced again.
  std::uint32_t seed = 12345;
  // Mostly characters the grammar gives a meaning to, so that short random strings reach deep into
  // the parser. The last byte, 0xff, is never valid in UTF-8 and brings in the replacement path.
  const std::string alphabet = "[]=:,;#\"\\ \t\r\n0123456789abexoTtrue-.\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int i = 0; i < 40; ++i) {
      // A linear congruential step that relies on wrapping at 2^32, which is well defined because
      // seed is unsigned; a signed type would make the overflow undefined.
      seed = seed * 1664525u + 1013904223u;
      // Uses the upper 16 bits because the low bits of such a generator repeat quickly: multiplier
      // and increment are both odd, so the lowest bit merely alternates between 0 and 1.
      in.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    (void)Parse(in);
  }
}

}  // namespace
}  // namespace fg::cloudsdk::ini
