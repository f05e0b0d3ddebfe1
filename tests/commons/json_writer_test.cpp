/*
 * Checks the text made by JsonString and AppendJsonString, by FormatJsonDouble and
 * FormatJsonFloat, and by JsonWriter. The number formatters return a Result, since NaN and the
 * infinities have no JSON form. JsonWriter's calls chain and report nothing as they go: a number
 * that cannot be written or a call out of place comes out when Finish is called, which otherwise
 * hands over the document. One test parses written strings again to show that reader and writer
 * agree.
 */
#include "commons/json_writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "commons/json.h"

namespace fg::commons {
namespace {

struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonWriter, StringEscapes) {
  // The length is given for the text with \x00 because a plain literal would end at its first zero
  // byte.
  const StringCase cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\n\r\t\\\"/", R"("\n\r\t\\\"/")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      // U+2028 and U+2029 are escaped; other valid UTF-8 (U+FFFD included) is kept as it is.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
      // Every byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.want) << c.in;
    std::string appended = "prefix:";
    AppendJsonString(appended, c.in);
    EXPECT_EQ(appended, "prefix:" + c.want);
  }
}

// Log lines keep markup as it is, but escape every control, DEL, the line and paragraph
// separators and the characters that hide or reorder text, as the cutter does; printable text of
// any script stays.
TEST(JsonWriter, LogLineEscapesKeepMarkupButNoControl) {
  // U+E0001 lies above FFFF and so needs two escapes: less 10000 it is D0001 in hexadecimal, whose
  // upper bits 340 make db40 and whose lower ten bits 1 make dc01. C2 A1 lies just above the
  // controls U+0080 to U+009F and stays.
  const StringCase cases[] = {
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\x7f", R"("\u007f")"},
      {"\xC2\x80\xC2\x9B\xC2\x9F", R"("\u0080\u009b\u009f")"},
      {"\xE2\x80\xAE\xE2\x81\xA6\xE2\x80\x8F\xD8\x9C\xEF\xBB\xBF", R"("\u202e\u2066\u200f\u061c\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\udb40\udc01")"},
      {"\xC2\xA1\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", "\"\xC2\xA1\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80\""},
      {"\n\r\t\\\"/", R"("\n\r\t\\\"/")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in, JsonEscapes::LogLine);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, WrittenStringsReadBack) {
  const std::string samples[] = {"<&>", "line\nbreak", std::string("nul\0byte", 8), "\xE2\x80\xA8",
                                 "\xF0\x9F\x98\x80 \xC3\xA9", "tab\tand\\slash\"quote"};
  for (const auto& s : samples) {
    auto v = json::Parse(JsonString(s));
    ASSERT_TRUE(v.has_value()) << s;
    EXPECT_EQ(v->As<std::string>().value(), s);
  }
}

struct DoubleCase {
  double in;
  std::string want;
};

TEST(JsonWriter, DoublesInShortestForm) {
  // Plain digits serve from 1e-6 up to, but not including, 1e21, and an exponent outside that
  // range: 0.000001 but 9.99e-7. The digits are the fewest that read back as the same double, with
  // zeros filling the places after them, as in 123456789012345680000.
  const DoubleCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {2.0 / 3.0, "0.6666666666666666"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1e-10, "1e-10"},
      {1.2345e-100, "1.2345e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonDouble(c.in).value(), c.want) << c.want;
  }
}

// 0.1f widened to double is about 0.10000000149, so a float must be shortened at its own precision
// to give 0.1.
TEST(JsonWriter, FloatsUseTheirOwnShortestDigits) {
  EXPECT_EQ(FormatJsonFloat(0.1f).value(), "0.1");
  EXPECT_EQ(FormatJsonFloat(16777216.0f).value(), "16777216");
  EXPECT_EQ(FormatJsonFloat(1e21f).value(), "1e+21");
  EXPECT_EQ(FormatJsonFloat(std::numeric_limits<float>::max()).value(), "3.4028235e+38");
  EXPECT_EQ(FormatJsonFloat(1e-7f).value(), "1e-7");
}

TEST(JsonWriter, NonFiniteNumbersFail) {
  EXPECT_EQ(FormatJsonDouble(std::nan("")).error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatJsonDouble(HUGE_VAL).error().Message(), "json: unsupported value: +Inf");
  EXPECT_EQ(FormatJsonFloat(-HUGE_VALF).error().Message(), "json: unsupported value: -Inf");
  JsonWriter w;
  // The NaN stands in the middle of the chain: EndArray is still called after it, and the error is
  // kept for Finish.
  w.BeginArray().Double(1).Double(std::nan("")).EndArray();
  EXPECT_EQ(w.Finish().error().Message(), "json: unsupported value: NaN");
}

TEST(JsonWriter, DocumentsKeepMemberOrder) {
  JsonWriter w;
  // The writer sets commas and colons itself. Raw text goes in as it is, so its inner spaces and
  // 2.50 survive, and the uint64 maximum keeps all its digits, more than a double could hold
  // exactly.
  w.BeginObject()
      .Member("zeta", "last<first")
      .Member("alpha", int64_t{-42})
      .Member("big", std::numeric_limits<uint64_t>::max())
      .Member("ratio", 0.5)
      .Member("on", true)
      .Key("nothing").Null()
      .Key("list").BeginArray().Int(1).String("two").BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("raw").Raw(R"({"kept" : [1, 2.50]})")
      .Key("empty").BeginObject().EndObject()
      .EndObject();
  EXPECT_EQ(w.Finish().value(),
            R"({"zeta":"last\u003cfirst","alpha":-42,"big":18446744073709551615,"ratio":0.5,"on":true,)"
            R"("nothing":null,"list":[1,"two",{},[]],"raw":{"kept" : [1, 2.50]},"empty":{}})");

  JsonWriter scalar;
  scalar.String("alone");
  EXPECT_EQ(scalar.Finish().value(), R"("alone")");
}

TEST(JsonWriter, IndentPutsMembersAndElementsOnLinesOfTheirOwn) {
  auto write = [](std::string_view indent) {
    JsonWriter w(indent);
    // Each open container adds one indent, so the elements of list get two. Empty containers stay
    // closed on one line, and Raw text is not laid out anew.
    w.BeginObject()
        .Member("a<b", "x\ty: z")
        .Key("n").Int(-1)
        .Key("empty").BeginObject().EndObject()
        .Key("none").BeginArray().EndArray()
        .Key("list").BeginArray().Int(1).BeginObject().Member("k", true).EndObject().BeginArray().EndArray().EndArray()
        .Key("raw").Raw(R"({"kept":[1]})")
        .EndObject();
    return w.Finish().value();
  };
  EXPECT_EQ(write("\t"),
            "{\n"
            "\t\"a\\u003cb\": \"x\\ty: z\",\n"
            "\t\"n\": -1,\n"
            "\t\"empty\": {},\n"
            "\t\"none\": [],\n"
            "\t\"list\": [\n"
            "\t\t1,\n"
            "\t\t{\n"
            "\t\t\t\"k\": true\n"
            "\t\t},\n"
            "\t\t[]\n"
            "\t],\n"
            "\t\"raw\": {\"kept\":[1]}\n"
            "}");
  // Spaces as well; without an indent the text stays compact.
  const std::string spaced = "{\n  \"a\\u003cb\": \"x\\ty: z\",\n  \"n\": -1,\n";
  EXPECT_EQ(write("  ").substr(0, spaced.size()), spaced);
  EXPECT_EQ(write(""), R"({"a\u003cb":"x\ty: z","n":-1,"empty":{},"none":[],"list":[1,{"k":true},[]],"raw":{"kept":[1]}})");

  JsonWriter scalar("\t");
  scalar.String("alone");
  EXPECT_EQ(scalar.Finish().value(), R"("alone")");
  JsonWriter emptyList("\t");
  emptyList.BeginArray().EndArray();
  EXPECT_EQ(emptyList.Finish().value(), "[]");
}

// Finish must fail where the chained calls said nothing. Inside an object a key has to precede
// each value, an array takes no keys, containers must be closed by their own kind of end, and a
// document is exactly one value.
TEST(JsonWriter, MisuseIsReportedByFinish) {
  JsonWriter noKey;
  noKey.BeginObject().String("v").EndObject();
  EXPECT_FALSE(noKey.Finish().has_value());

  JsonWriter mismatched;
  mismatched.BeginObject().EndArray();
  EXPECT_FALSE(mismatched.Finish().has_value());

  JsonWriter open;
  open.BeginArray().Int(1);
  EXPECT_FALSE(open.Finish().has_value());

  JsonWriter dangling;
  dangling.BeginObject().Key("k");
  EXPECT_FALSE(dangling.Finish().has_value());

  JsonWriter twice;
  twice.Int(1).Int(2);
  EXPECT_FALSE(twice.Finish().has_value());

  JsonWriter keyInArray;
  keyInArray.BeginArray().Key("k").EndArray();
  EXPECT_FALSE(keyInArray.Finish().has_value());

  EXPECT_FALSE(JsonWriter().Finish().has_value());
}

}  // namespace
}  // namespace fg::commons
