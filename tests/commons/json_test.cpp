/*
 * Feeds JSON texts to json::Parse and json::KeepTopMembers and compares what comes back with
 * expected values or exact error messages. A parsed text is a JsonValue that is walked with Get,
 * Items and Members and read with typed getters returning a Result, so a wrong type shows up at
 * the read. Syntax and nesting faults show up at the parse. Tables of cases hold the expected
 * outcome as one string, which show makes from a value or an error alike. The last test ties the
 * two entry points together by parsing both a whole text and what the scan kept of it.
 */
#include "commons/json.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commons/json_internal.h"
#include "support/colliding_names.h"

namespace fg::commons {
namespace {

// A refused text marks the running test as failed but does not stop it: the caller goes on with a
// default-constructed JsonValue. Tests that expect a refusal call json::Parse themselves, since
// this helper would count it as a failure.
JsonValue parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Message());
  return v ? *v : JsonValue();
}

// Folds both outcomes of a read into one string, so that a table needs a single column for values
// and errors. Text comes back unchanged; numbers go through std::to_string, which gives
// floating-point values six decimals, so the double 1 becomes "1.000000".
template <class T>
std::string show(const Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  if constexpr (std::is_same_v<T, std::string>) return *r;
  else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) return std::to_string(int(*r));
  else return std::to_string(*r);
}

struct MemberCase {
  std::string doc;
  std::string name;
  std::string want;
};

// An exact match wins wherever it stands: in {"caPath":"exact","CAPATH":"other"} the later,
// inexact member does not replace it. Position decides only among matches of the same rank, where
// the last one counts.
TEST(JsonRead, MembersMatchWithoutRegardToCaseAndExactWins) {
  const MemberCase cases[] = {
      {R"({"caPath":"a"})", "caPath", "a"},
      {R"({"CAPATH":"a"})", "caPath", "a"},
      {R"({"capath":"a"})", "CaPath", "a"},
      {R"({"CaPath":"other","caPath":"exact"})", "caPath", "exact"},
      {R"({"caPath":"exact","CAPATH":"other"})", "caPath", "exact"},
      // Several inexact matches: the last in the document.
      {R"({"CAPATH":"first","capath":"last"})", "caPath", "last"},
      // Unknown members are ignored, whatever their type.
      {R"({"unknown":[1,{"x":null}],"caPath":"a","more":true})", "caPath", "a"},
      // Absent and null read as the zero value.
      {R"({"other":"a"})", "caPath", ""},
      {R"({"caPath":null})", "caPath", ""},
      // A repeated name: the last value counts.
      {R"({"caPath":"one","caPath":"two"})", "caPath", "two"},
      // Folding is for letters only.
      {R"({"ca_path":"a"})", "caPath", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parse(c.doc).GetString(c.name)), c.want) << c.doc;
  }
}

// GetOptional keeps a difference that GetString and GetInt drop: they give the zero value for a
// null member, while here std::nullopt means missing or null, and a contained 0 or false means the
// value was written.
TEST(JsonRead, NullAndAbsentAreEmptyOptionals) {
  auto doc = parse(R"({"a":null,"b":"x","n":0,"f":false})");
  EXPECT_EQ(doc.GetOptional<std::string>("a").value(), std::nullopt);
  EXPECT_EQ(doc.GetOptional<std::string>("missing").value(), std::nullopt);
  EXPECT_EQ(doc.GetOptional<std::string>("B").value(), "x");
  // Zero values that were written are not absent.
  EXPECT_EQ(doc.GetOptional<int32_t>("n").value(), 0);
  EXPECT_EQ(doc.GetOptional<bool>("f").value(), false);
  // Has is false for a member written as null, so it cannot tell whether the name occurs in the
  // text. IsNull and IsAbsent below separate the two cases.
  EXPECT_FALSE(doc.Has("a"));
  EXPECT_FALSE(doc.Has("missing"));
  EXPECT_TRUE(doc.Has("n"));
  EXPECT_TRUE(doc.Get("a").IsNull());
  EXPECT_TRUE(doc.Get("missing").IsAbsent());
  // Looking inside null or absent objects and lists finds nothing and is no error.
  EXPECT_EQ(doc.Get("a").Get("deeper").GetString("x").value(), "");
  EXPECT_TRUE(doc.Get("missing").Items().value().empty());
  EXPECT_TRUE(doc.Get("a").Members().value().empty());
  EXPECT_EQ(doc.GetOptional<bool>("a").value(), std::nullopt);
}

struct NumberCase {
  std::string type;
  std::string text;
  std::string want;  // the value, or the error text
};

// Wraps the text as member v, which is why the expected errors say "field v". The text is pasted
// in unquoted, so a case can hold a string or an array as well as a number. A label not listed
// here yields "unknown type", which no case expects, so a misspelt row fails instead of passing
// unnoticed.
std::string readAs(const std::string& type, const std::string& text) {
  auto doc = parse(R"({"v":)" + text + "}");
  if (type == "int8") return show(doc.GetInt<int8_t>("v"));
  if (type == "int16") return show(doc.GetInt<int16_t>("v"));
  if (type == "int32") return show(doc.GetInt<int32_t>("v"));
  if (type == "int64") return show(doc.GetInt<int64_t>("v"));
  if (type == "uint8") return show(doc.GetInt<uint8_t>("v"));
  if (type == "uint16") return show(doc.GetInt<uint16_t>("v"));
  if (type == "uint32") return show(doc.GetInt<uint32_t>("v"));
  if (type == "uint64") return show(doc.GetInt<uint64_t>("v"));
  if (type == "float64") return show(doc.GetDouble("v"));
  if (type == "float32") return show(doc.Get("v").As<float>());
  return "unknown type";
}

// Many rows sit on a type's limit or one past it: int8 takes 127 and refuses 128. For uint32 the
// sign itself is refused, so -0 fails although int64 reads it as 0. For integers the form of a
// number counts, not its value: 1.0 and 1e2 are whole, yet are refused.
TEST(JsonRead, IntegerWidthsAreChecked) {
  const NumberCase cases[] = {
      {"int8", "127", "127"},
      {"int8", "-128", "-128"},
      {"int8", "128", "error: json: field v of type 8-bit integer cannot hold the number 128"},
      {"int8", "-129", "error: json: field v of type 8-bit integer cannot hold the number -129"},
      {"int16", "-32768", "-32768"},
      {"int16", "32768", "error: json: field v of type 16-bit integer cannot hold the number 32768"},
      {"int32", "2147483647", "2147483647"},
      {"int32", "-2147483649", "error: json: field v of type 32-bit integer cannot hold the number -2147483649"},
      {"int64", "9223372036854775807", "9223372036854775807"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "9223372036854775808",
       "error: json: field v of type 64-bit integer cannot hold the number 9223372036854775808"},
      {"int64", "-0", "0"},
      {"uint8", "255", "255"},
      {"uint8", "256", "error: json: field v of type unsigned 8-bit integer cannot hold the number 256"},
      {"uint16", "65535", "65535"},
      {"uint32", "4294967295", "4294967295"},
      {"uint32", "-1", "error: json: field v of type unsigned 32-bit integer cannot hold the number -1"},
      {"uint32", "-0", "error: json: field v of type unsigned 32-bit integer cannot hold the number -0"},
      {"uint64", "18446744073709551615", "18446744073709551615"},
      {"uint64", "18446744073709551616",
       "error: json: field v of type unsigned 64-bit integer cannot hold the number 18446744073709551616"},
      // Fractions and exponents are never integers, not even when the value is whole.
      {"int32", "1.5", "error: json: field v of type 32-bit integer cannot hold the number 1.5"},
      {"int32", "1.0", "error: json: field v of type 32-bit integer cannot hold the number 1.0"},
      {"int64", "1e2", "error: json: field v of type 64-bit integer cannot hold the number 1e2"},
      {"uint64", "2E0", "error: json: field v of type unsigned 64-bit integer cannot hold the number 2E0"},
      // Other JSON types.
      {"int32", R"("5")", "error: json: field v of type 32-bit integer cannot hold a JSON string"},
      {"uint32", "true", "error: json: field v of type unsigned 32-bit integer cannot hold a JSON boolean"},
      {"int64", "[1]", "error: json: field v of type 64-bit integer cannot hold a JSON array"},
      {"int64", "null", "0"},
      // Floating-point fields take any number that fits.
      {"float64", "1", "1.000000"},
      {"float64", "-2.5e3", "-2500.000000"},
      {"float64", "18446744073709551616", "18446744073709551616.000000"},
      {"float64", R"("1")", "error: json: field v of type double cannot hold a JSON string"},
      {"float32", "3.4028234663852886e38", "340282346638528859811704183484516925440.000000"},
      {"float32", "1e39", "error: json: field v of type float cannot hold the number 1e39"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAs(c.type, c.text), c.want) << c.type << " " << c.text;
  }
}

// A value carries the path of the lookups that led to it, with dots between member names and
// brackets around array positions, and a failed read puts that path in its message.
TEST(JsonRead, WrongTypeNamesTheField) {
  auto doc = parse(R"({"coreThing":{"ivrelMqttPort":"8883","thingZrn":5},"runtime":"x",
                      "Content":[{"Id":"a"},{"Id":7}],"list":{"a":1}})");
  EXPECT_EQ(doc.Get("coreThing").GetInt<int32_t>("ivrelMqttPort").error().Message(),
            "json: field coreThing.ivrelMqttPort of type 32-bit integer cannot hold a JSON string");
  // The path repeats the spelling asked for, not the one in the document: CORETHING finds
  // coreThing, but the error says CORETHING.thingZrn.
  EXPECT_EQ(doc.Get("CORETHING").GetString("thingZrn").error().Message(),
            "json: field CORETHING.thingZrn of type text cannot hold a JSON number");
  EXPECT_EQ(doc.GetBool("runtime").error().Message(),
            "json: field runtime of type boolean cannot hold a JSON string");

  // A member looked up in a value that is no object carries the error to every getter.
  auto cgroup = doc.Get("runtime").Get("cgroup");
  // The error blames runtime, the string that was treated as an object, not cgroup or the member
  // sought below it. The reads that follow pass it on unchanged; only Has, which returns a plain
  // bool, cannot report it and answers false.
  const std::string notObject = "json: field runtime of type object cannot hold a JSON string";
  EXPECT_EQ(cgroup.GetString("useSystemd").error().Message(), notObject);
  EXPECT_EQ(cgroup.GetOptional<std::string>("useSystemd").error().Message(), notObject);
  EXPECT_EQ(cgroup.Check().error().Message(), notObject);
  EXPECT_EQ(cgroup.Items().error().Message(), notObject);
  EXPECT_FALSE(cgroup.Has("useSystemd"));

  auto items = doc.Get("content").Items();
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].GetString("id").value(), "a");
  EXPECT_EQ((*items)[1].GetString("Id").error().Message(),
            "json: field content[1].Id of type text cannot hold a JSON number");
  EXPECT_EQ(doc.Get("list").Items().error().Message(), "json: field list of type array cannot hold a JSON object");
  EXPECT_EQ(doc.Get("Content").Members().error().Message(),
            "json: field Content of type object cannot hold a JSON array");

  // At the root no lookup has been made yet, so the message says "the value" where others name a
  // field.
  auto root = parse(R"(["not","an","object"])");
  EXPECT_EQ(root.GetString("x").error().Message(), "json: the value of type object cannot hold a JSON array");
}

TEST(JsonRead, IteratesArraysAndMembersInDocumentOrder) {
  auto doc = parse(R"({"z":1,"a":[true,null,"s"],"m":2,"z":3})");
  auto members = doc.Members();
  ASSERT_TRUE(members.has_value());
  std::vector<std::string> names;
  for (const auto& [name, v] : *members) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ((*members)[0].second.As<int32_t>().value(), 3);  // the repeated name's last value

  auto items = doc.Get("a").Items();
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].As<bool>().value(), true);
  EXPECT_TRUE((*items)[1].IsNull());
  EXPECT_EQ((*items)[2].As<std::string>().value(), "s");
  EXPECT_EQ((*items)[2].Path(), "a[2]");
}

TEST(JsonRead, ObjectsOfAnySizeKeepFirstPlacesAndLastValuesOfRepeatedNames) {
  // Small objects and ones far past the size where names are found through an index, each with
  // its first, a middle and its last name repeated at the end, one of them twice, and a name
  // that differs from another only in case.
  for (int n : {2, 15, 16, 17, 40, 5000}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += fmt::format(R"("k{}":{},)", i, i);
    // With n = 2 the middle and the last name are both k1: it is written as 1, then "r1", then
    // {"x":[1]}, and the last counts. The choice of want below therefore has to test i == n - 1
    // before i == n / 2.
    text += fmt::format(R"("k0":"r0","k{}":"r1","k{}":{{"x":[1]}},"K0":"upper","k0":"r2"}})", n / 2, n - 1);
    auto doc = parse(text);
    auto members = doc.Members();
    ASSERT_TRUE(members.has_value()) << n;
    // These are the n distinct names plus K0, which is a member of its own because only an
    // identical name counts as a repeat.
    ASSERT_EQ(members->size(), static_cast<size_t>(n + 1)) << n;
    for (int i = 0; i < n; ++i) {
      const auto& [name, value] = (*members)[static_cast<size_t>(i)];
      ASSERT_EQ(name, fmt::format("k{}", i)) << n;
      std::string want = std::to_string(i);
      if (i == 0) want = R"("r2")";
      else if (i == n - 1) want = R"({"x":[1]})";
      else if (i == n / 2) want = R"("r1")";
      EXPECT_EQ(value.Raw(), want) << n << " k" << i;
    }
    EXPECT_EQ((*members)[static_cast<size_t>(n)].first, "K0") << n;
    EXPECT_EQ(doc.GetString("K0").value(), "upper") << n;
    EXPECT_EQ(doc.GetString("k0").value(), "r2") << n;
    // No member is spelt with a capital K and this number, so the lookup falls back to ignoring
    // case and must still land on the last value.
    EXPECT_EQ(doc.Get(fmt::format("K{}", n - 1)).Get("x").Raw(), "[1]") << n;
    EXPECT_EQ(doc.Raw(), text) << n;
  }
}

// Names computed offline to share one std::hash, which an index slotted by that hash would
// stack in one slot (a search of all of them for each new name), spread over the index's slots
// as ordinary names do, at each size the index takes; and the document reads as any other.
TEST(JsonRead, NamesChosenToCollideUnderStdHashSpreadOverTheMemberIndex) {
  const std::vector<std::string> names = fg::testing::NamesOfOneStdHash(1000);
  // The rest of the test proves little unless the names truly share one hash in the standard
  // library in use, so this is checked first and is fatal.
  ASSERT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::string& n) {
                            return std::hash<std::string_view>{}(n) == std::hash<std::string_view>{}(names[0]);
                          }),
            1000);
  // The index has at least four slots per member: at 1,000 members 4,096. Keyed, some slot holds
  // more than 8 of these names less than once in 10^7 runs.
  for (size_t slots : {64, 256, 4096}) {
    // A quarter of the slots is the fullest the index gets at that size: 16 names in 64 slots, 64
    // in 256, and for 4096 the whole 1,000, since 1,024 would be more than there are.
    const size_t members = std::min(names.size(), slots / 4);
    std::vector<size_t> load(slots);
    // Counts the names that land in each slot. Slotting by the shared hash would put all of them
    // in one, at least 16 even at the smallest size, well over the limit of 8.
    for (size_t i = 0; i < members; ++i) ++load[json_internal::MemberSlot(names[i], slots)];
    EXPECT_LE(*std::max_element(load.begin(), load.end()), 8u) << slots << " slots, " << members << " names";
  }

  std::string text = "{";
  for (size_t i = 0; i < names.size(); ++i) text += fmt::format(R"("{}":{},)", names[i], i);
  // Repeats one name from the middle, so that finding an existing member among the colliding names
  // is tested as well as adding new ones. Entry 500 must keep its place and take the new value.
  text += fmt::format(R"("{}":"again"}})", names[500]);
  auto doc = parse(text);
  auto members = doc.Members();
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ((*members)[i].first, names[i]) << i;
    EXPECT_EQ((*members)[i].second.Raw(), i == 500 ? R"("again")" : std::to_string(i)) << i;
  }
}

TEST(JsonRead, RawKeepsTheTextAsWritten) {
  const std::string text = " {\"a\" : [1, 2.50 ,{\"b\":\"\\u00e9\\/\"}\n] , \"n\":1e2,\"s\":\"x\\\"y\",\"t\":true,"
                           "\"o\":{ },\"a2\":[],\"d\":{\"k\":1},\"d\":{\"k\" :2}} ";
  auto doc = parse(text);
  // The value's text runs from its first brace to its last: the one space on either side is cut
  // off, while the spaces and the line break inside stay.
  EXPECT_EQ(doc.Raw(), text.substr(1, text.size() - 2));
  EXPECT_EQ(doc.Get("a").Raw(), "[1, 2.50 ,{\"b\":\"\\u00e9\\/\"}\n]");
  auto items = doc.Get("a").Items().value();
  EXPECT_EQ(items[0].Raw(), "1");
  EXPECT_EQ(items[1].Raw(), "2.50");
  EXPECT_EQ(items[2].Raw(), "{\"b\":\"\\u00e9\\/\"}");
  EXPECT_EQ(items[2].GetString("b").value(), "\xC3\xA9/");
  EXPECT_EQ(doc.Get("n").Raw(), "1e2");
  EXPECT_EQ(doc.Get("s").Raw(), "\"x\\\"y\"");
  EXPECT_EQ(doc.Get("t").Raw(), "true");
  EXPECT_EQ(doc.Get("o").Raw(), "{ }");
  EXPECT_EQ(doc.Get("a2").Raw(), "[]");
  EXPECT_EQ(doc.Get("d").Raw(), "{\"k\" :2}");
  EXPECT_EQ(doc.Get("d").Get("k").Raw(), "2");
  EXPECT_EQ(doc.Get("missing").Raw(), "");

  // A copy outlives the value it came from: the document stays alive.
  JsonValue kept;
  {
    auto other = parse(R"({"keep":{"x":[1,2]}})");
    kept = other.Get("keep");
  }
  EXPECT_EQ(kept.Raw(), R"({"x":[1,2]})");
}

// Pairs a text with one expected string: the error message in the test of syntax errors, the
// decoded string value in the test of invalid UTF-8.
struct SyntaxCase {
  std::string text;
  std::string want;
};

// Offsets count bytes from zero and point at the first byte that cannot continue the value: in
// [1,] that is the bracket at 3, in 01 the 1 after a complete 0. Input that merely stops, such as
// tru, gets the message about its end, while trux is blamed on its x.
TEST(JsonRead, SyntaxErrorsNameTheCharacterAndItsOffset) {
  // Control bytes are shown as escapes, \x01 or \n. The first byte of a byte-order mark, EF, is
  // shown as the character U+00EF, which is why C3 AF stands in the expected message.
  const SyntaxCase cases[] = {
      {"", "json: input ends before the value is complete"},
      {"  \n", "json: input ends before the value is complete"},
      {"{", "json: input ends before the value is complete"},
      {R"({"a":)", "json: input ends before the value is complete"},
      {"[1", "json: input ends before the value is complete"},
      {"tru", "json: input ends before the value is complete"},
      {R"("abc)", "json: input ends before the value is complete"},
      {"[1,]", "json: unexpected character ']' at offset 3"},
      {R"({"a":x})", "json: unexpected character 'x' at offset 5"},
      {R"({"a":1,})", "json: unexpected character '}' at offset 7"},
      {"{1:2}", "json: unexpected character '1' at offset 1"},
      {R"({"a" 1})", "json: unexpected character '1' at offset 5"},
      {R"({"a" tx})", "json: unexpected character 't' at offset 5"},
      {R"({"a":1 "b":2})", "json: unexpected character '\"' at offset 7"},
      {"[1 2]", "json: unexpected character '2' at offset 3"},
      {"{} x", "json: unexpected character 'x' at offset 3"},
      {"01", "json: unexpected character '1' at offset 1"},
      {"1.5.3", "json: unexpected character '.' at offset 3"},
      {"trux", "json: unexpected character 'x' at offset 3"},
      {"[nul]", "json: unexpected character ']' at offset 4"},
      {R"("a\x")", "json: unexpected character 'x' at offset 3"},
      {R"("\u12g4")", "json: unexpected character 'g' at offset 5"},
      {"[\"a\x01\"]", "json: unexpected character '\\x01' at offset 3"},
      {"\"a\nb\"", "json: unexpected character '\\n' at offset 2"},
      {"-x", "json: unexpected character 'x' at offset 1"},
      {"1.x", "json: unexpected character 'x' at offset 2"},
      {"1ex", "json: unexpected character 'x' at offset 2"},
      {"\xEF\xBB\xBF{}", "json: unexpected character '\xC3\xAF' at offset 0"},
      {"{\"a\":1}\x01", "json: unexpected character '\\x01' at offset 7"},
      {"[1,,2]", "json: unexpected character ',' at offset 3"},
      {R"({"a":1,2})", "json: unexpected character '2' at offset 7"},
      {R"({"a" "b"})", "json: unexpected character '\"' at offset 5"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

// Parsing checks a number's form but does not fail on its size; that happens in the getter. One
// oversized number therefore costs only the read that asks for it, and its neighbours and its own
// text remain available.
TEST(JsonRead, NumbersBeyondADoubleFailOnlyTheFieldThatAsksForThem) {
  const std::string big = "1" + std::string(400, '0');
  auto doc = parse(R"({"logStreams":[{"storedBytes":1e400,"name":"s"}],"neg":-2.5E+999,"big":)" + big +
                   R"(,"text":"1e400","ok":7})");
  EXPECT_EQ(doc.GetInt<int32_t>("ok").value(), 7);
  EXPECT_EQ(doc.GetString("text").value(), "1e400");
  // Copies the element, because the list it comes from is a temporary that is gone after this
  // statement.
  auto stream = (*doc.Get("logStreams").Items())[0];
  EXPECT_EQ(stream.GetString("name").value(), "s");
  EXPECT_TRUE(stream.Get("storedBytes").IsNumber());
  EXPECT_EQ(stream.Get("storedBytes").Raw(), "1e400");
  EXPECT_EQ(stream.GetDouble("storedBytes").error().Message(),
            "json: field logStreams[0].storedBytes of type double cannot hold the number 1e400");
  EXPECT_EQ(stream.GetInt<int64_t>("storedBytes").error().Message(),
            "json: field logStreams[0].storedBytes of type 64-bit integer cannot hold the number 1e400");
  EXPECT_EQ(doc.Get("neg").As<float>().error().Message(),
            "json: field neg of type float cannot hold the number -2.5E+999");
  EXPECT_EQ(doc.GetDouble("big").error().Message(), "json: field big of type double cannot hold the number " + big);
  EXPECT_EQ(doc.Get("big").Raw(), big);

  // The numbers are still read by the grammar: what follows one must still be JSON.
  for (const std::string bad : {"[1e400.5]", "[1e400 2]", "{1e400:1}", "[-1e400x]"}) {
    EXPECT_FALSE(json::Parse(bad).has_value()) << bad;
  }
  // The bracket opens at offset 0, 1e400 fills 1 to 5 and the comma is at 6, so the error falls on
  // the byte after the comma and not on the number.
  EXPECT_EQ(json::Parse("[1e400,]").error().Message(), "json: unexpected character ']' at offset 7");
}

// Bad text in a string is replaced, not refused. Each byte outside valid UTF-8 turns into one
// U+FFFD, written EF BF BD: the cut-off E2 82 gives two, the encoded surrogate ED A0 80 three. An
// escaped half without its partner gives one for the whole escape.
TEST(JsonRead, InvalidUtf8AndLoneSurrogatesReadAsReplacementCharacters) {
  // A pair combines as 10000 + (high - D800) * 400 + (low - DC00) in hexadecimal: d83d and de00
  // give 10000 + F400 + 200 = 1F600, the bytes F0 9F 98 80. The literal with \xFF is split before
  // the b because a hex escape in C++ takes in the hex digits that follow, and b is one.
  const SyntaxCase cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Only a high half followed by a low half is a pair.
      {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\udbff\udbffz")", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {R"("\ud800\ue000")", "\xEF\xBF\xBD\xEE\x80\x80"},
      {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {"\"\xC3\xA9\xE2\x82\xAC\"", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->As<std::string>().value(), c.want) << c.text;
  }
  // Outside strings a stray byte is still an error.
  EXPECT_FALSE(json::Parse("[1,\xFF]").has_value());
}

// Exactly kMaxDepth levels pass and one more fails, for arrays and objects alike. The inputs are
// built from the constant but the messages spell out 512, so a change of the cap touches both.
TEST(JsonRead, NestingIsCapped) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth)).has_value());
  auto deep = json::Parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "json: nesting deeper than 512 levels");
  // Far deeper input is refused as soon as the cap is passed.
  auto hostile = json::Parse(std::string(1000000, '[') + std::string(1000000, '{'));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error().Message(), "json: nesting deeper than 512 levels");

  std::string objects;
  for (int i = 0; i < json::kMaxDepth; ++i) objects += R"({"k":)";
  objects += "1" + std::string(json::kMaxDepth, '}');
  auto v = json::Parse(objects);
  ASSERT_TRUE(v.has_value());
  JsonValue at = *v;
  // Steps through all but the innermost object, which leaves {"k":1} for the last read. The
  // capital K makes each step a lookup that ignores case.
  for (int i = 0; i < json::kMaxDepth - 1; ++i) at = at.Get("K");
  EXPECT_EQ(at.GetInt<int32_t>("k").value(), 1);
}

// A section is taken with Get and its members are read from it, or Get is chained for deeper ones.
// keepAlive is null and comes back as std::nullopt, which leaves a caller free to fill in a
// default.
TEST(JsonRead, ReaderShapeForConfigurationSections) {
  auto doc = json::Parse(R"({
    "coreThing": {"caPath": "root.ca.pem", "ivrelMqttPort": 8883, "keepAlive": null},
    "runtime": {"cgroup": {"useSystemd": "yes"}, "maxWorkItemCount": 1024},
    "writeDirectory": "/var/fg"
  })");
  ASSERT_TRUE(doc.has_value());
  auto ct = doc->Get("coreThing");
  EXPECT_EQ(ct.GetString("caPath").value(), "root.ca.pem");
  EXPECT_EQ(ct.GetInt<int32_t>("ivrelMqttPort").value(), 8883);
  EXPECT_EQ(ct.GetOptional<int32_t>("keepAlive").value(), std::nullopt);
  EXPECT_EQ(doc->Get("runtime").Get("cgroup").GetString("useSystemd").value(), "yes");
  EXPECT_EQ(doc->Get("runtime").GetInt<uint32_t>("maxWorkItemCount").value(), 1024u);
  EXPECT_EQ(doc->GetString("writeDirectory").value(), "/var/fg");
}

// A reader that wants two members gets them as written and nothing of the rest: what the scan
// keeps parses to the same members as the whole text, and every text the scan refuses is one the
// parser refuses too (it then says why).
TEST(JsonKeepTopMembers, KeepsTheNamedTopLevelMembersAsWrittenAndScansTheRest) {
  static constexpr std::string_view kNames[] = {"Success", "Response"};
  // Inside the member x these arrays sit one level down, so they reach 501 and 601 levels, on
  // either side of the cap of 512.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  const std::string tooDeep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> kept;  // nothing: refused by the scan
  };
  // Kept members are joined without the spaces around names and colons, but a name keeps its case
  // and escapes. Only the top level counts, so a Success inside x is dropped with it. A document
  // that is no object shrinks to a minimal text of its type, such as [] for [1,2] and 0 for -12.
  const Case cases[] = {
      {"both members", R"({"Success":true,"Response":"ok"})", R"({"Success":true,"Response":"ok"})"},
      {"other members dropped", R"( {"x":[0,0,{"Success":1}],"Success" : false ,"y":{"Response":2}} )",
       R"({"Success":false})"},
      {"names in any case, all kept in order", R"({"success":1,"SUCCESS":true,"response":null})",
       R"({"success":1,"SUCCESS":true,"response":null})"},
      {"an escaped name", R"({"\u0053uccess":true,"S\"x":1})", R"({"\u0053uccess":true})"},
      {"a kept member of any shape", R"({"Response":{"a":[1,{"b":"}"}]},"z":0})", R"({"Response":{"a":[1,{"b":"}"}]}})"},
      {"numbers of every form", R"({"a":-0.5e+3,"b":10,"c":1e400,"Success":0})", R"({"Success":0})"},
      {"an array 500 deep beside", R"({"x":)" + deep + R"(,"Success":true})", R"({"Success":true})"},
      {"empty containers", R"({"a":{},"b":[],"Response":[]})", R"({"Response":[]})"},
      {"an empty object", "{}", "{}"},
      {"an array", "[1,2]", "[]"},
      {"a string", R"("text")", R"("")"},
      {"a number", "-12", "0"},
      {"true", "true", "true"},
      {"null", " null ", "null"},
      {"nothing", "", std::nullopt},
      {"white space", " \n", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"an unclosed object", R"({"Success":true)", std::nullopt},
      {"an unclosed deep array", R"({"x":)" + std::string(3000, '['), std::nullopt},
      {"nesting past the cap", R"({"x":)" + tooDeep + "}", std::nullopt},
      {"a trailing comma", R"({"Success":true,})", std::nullopt},
      {"a missing colon", R"({"Success" true})", std::nullopt},
      {"a mismatched close", R"({"x":[1}})", std::nullopt},
      {"a second value", "{} {}", std::nullopt},
      {"a raw control byte in a string", "{\"x\":\"a\nb\"}", std::nullopt},
      {"an unknown escape", R"({"x":"\q"})", std::nullopt},
      {"a short unicode escape", R"({"x":"\u12"})", std::nullopt},
      {"a leading zero", R"({"x":01})", std::nullopt},
      {"a bare fraction", R"({"x":1.})", std::nullopt},
      {"a misspelt literal", R"({"x":nul})", std::nullopt},
      {"a name that is no string", R"({Success:true})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = json::KeepTopMembers(c.text, kNames);
    EXPECT_EQ(kept, c.kept);
    auto whole = json::Parse(c.text);
    if (!kept) {
      EXPECT_FALSE(whole) << "the parser takes what the scan refused";
      continue;
    }
    // What the scan accepts the parser must accept too, so over these cases the two agree in both
    // directions.
    ASSERT_TRUE(whole) << whole.error().Message();
    auto part = json::Parse(*kept);
    ASSERT_TRUE(part) << part.error().Message();
    EXPECT_EQ(part->TypeName(), whole->TypeName());
    if (!whole->IsObject()) continue;
    for (std::string_view name : kNames) {
      // Get must pick the same member from both texts. Between success and SUCCESS, both inexact,
      // it takes the last, so the scan has to keep each spelling, in order, for the choice to come
      // out the same. A name missing from both gives equal empty texts.
      EXPECT_EQ(part->Get(name).Raw(), whole->Get(name).Raw()) << name;
      EXPECT_EQ(part->Get(name).TypeName(), whole->Get(name).TypeName()) << name;
    }
  }
}

}  // namespace
}  // namespace fg::commons
