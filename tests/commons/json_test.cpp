#include "commons/json.h"

#include <string>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

JsonValue parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Message());
  return v ? *v : JsonValue();
}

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

TEST(JsonRead, NullAndAbsentAreEmptyOptionals) {
  auto doc = parse(R"({"a":null,"b":"x","n":0,"f":false})");
  EXPECT_EQ(doc.GetOptional<std::string>("a").value(), std::nullopt);
  EXPECT_EQ(doc.GetOptional<std::string>("missing").value(), std::nullopt);
  EXPECT_EQ(doc.GetOptional<std::string>("B").value(), "x");
  // Zero values that were written are not absent.
  EXPECT_EQ(doc.GetOptional<int32_t>("n").value(), 0);
  EXPECT_EQ(doc.GetOptional<bool>("f").value(), false);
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

TEST(JsonRead, IntegerWidthsAreChecked) {
  const NumberCase cases[] = {
      {"int8", "127", "127"},
      {"int8", "-128", "-128"},
      {"int8", "128", "error: json: cannot unmarshal number 128 into field v of type int8"},
      {"int8", "-129", "error: json: cannot unmarshal number -129 into field v of type int8"},
      {"int16", "-32768", "-32768"},
      {"int16", "32768", "error: json: cannot unmarshal number 32768 into field v of type int16"},
      {"int32", "2147483647", "2147483647"},
      {"int32", "-2147483649", "error: json: cannot unmarshal number -2147483649 into field v of type int32"},
      {"int64", "9223372036854775807", "9223372036854775807"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "9223372036854775808",
       "error: json: cannot unmarshal number 9223372036854775808 into field v of type int64"},
      {"int64", "-0", "0"},
      {"uint8", "255", "255"},
      {"uint8", "256", "error: json: cannot unmarshal number 256 into field v of type uint8"},
      {"uint16", "65535", "65535"},
      {"uint32", "4294967295", "4294967295"},
      {"uint32", "-1", "error: json: cannot unmarshal number -1 into field v of type uint32"},
      {"uint32", "-0", "error: json: cannot unmarshal number -0 into field v of type uint32"},
      {"uint64", "18446744073709551615", "18446744073709551615"},
      {"uint64", "18446744073709551616",
       "error: json: cannot unmarshal number 18446744073709551616 into field v of type uint64"},
      // Fractions and exponents are never integers, not even when the value is whole.
      {"int32", "1.5", "error: json: cannot unmarshal number 1.5 into field v of type int32"},
      {"int32", "1.0", "error: json: cannot unmarshal number 1.0 into field v of type int32"},
      {"int64", "1e2", "error: json: cannot unmarshal number 1e2 into field v of type int64"},
      {"uint64", "2E0", "error: json: cannot unmarshal number 2E0 into field v of type uint64"},
      // Other JSON types.
      {"int32", R"("5")", "error: json: cannot unmarshal string into field v of type int32"},
      {"uint32", "true", "error: json: cannot unmarshal bool into field v of type uint32"},
      {"int64", "[1]", "error: json: cannot unmarshal array into field v of type int64"},
      {"int64", "null", "0"},
      // Floating-point fields take any number that fits.
      {"float64", "1", "1.000000"},
      {"float64", "-2.5e3", "-2500.000000"},
      {"float64", "18446744073709551616", "18446744073709551616.000000"},
      {"float64", R"("1")", "error: json: cannot unmarshal string into field v of type float64"},
      {"float32", "3.4028234663852886e38", "340282346638528859811704183484516925440.000000"},
      {"float32", "1e39", "error: json: cannot unmarshal number 1e39 into field v of type float32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAs(c.type, c.text), c.want) << c.type << " " << c.text;
  }
}

TEST(JsonRead, WrongTypeNamesTheField) {
  auto doc = parse(R"({"coreThing":{"ivrelMqttPort":"8883","thingZrn":5},"runtime":"x",
                      "Content":[{"Id":"a"},{"Id":7}],"list":{"a":1}})");
  EXPECT_EQ(doc.Get("coreThing").GetInt<int32_t>("ivrelMqttPort").error().Message(),
            "json: cannot unmarshal string into field coreThing.ivrelMqttPort of type int32");
  EXPECT_EQ(doc.Get("CORETHING").GetString("thingZrn").error().Message(),
            "json: cannot unmarshal number into field CORETHING.thingZrn of type string");
  EXPECT_EQ(doc.GetBool("runtime").error().Message(),
            "json: cannot unmarshal string into field runtime of type bool");

  // A member looked up in a value that is no object carries the error to every getter.
  auto cgroup = doc.Get("runtime").Get("cgroup");
  const std::string notObject = "json: cannot unmarshal string into field runtime of type object";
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
            "json: cannot unmarshal number into field content[1].Id of type string");
  EXPECT_EQ(doc.Get("list").Items().error().Message(), "json: cannot unmarshal object into field list of type array");
  EXPECT_EQ(doc.Get("Content").Members().error().Message(),
            "json: cannot unmarshal array into field Content of type object");

  auto root = parse(R"(["not","an","object"])");
  EXPECT_EQ(root.GetString("x").error().Message(), "json: cannot unmarshal array into value of type object");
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

TEST(JsonRead, RawKeepsTheTextAsWritten) {
  const std::string text = " {\"a\" : [1, 2.50 ,{\"b\":\"\\u00e9\\/\"}\n] , \"n\":1e2,\"s\":\"x\\\"y\",\"t\":true,"
                           "\"o\":{ },\"a2\":[],\"d\":{\"k\":1},\"d\":{\"k\" :2}} ";
  auto doc = parse(text);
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

struct SyntaxCase {
  std::string text;
  std::string want;
};

TEST(JsonRead, SyntaxErrorsReadLikeTheUsualTexts) {
  const SyntaxCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":x})", "invalid character 'x' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a" tx})", "invalid character 't' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1.5.3", "invalid character '.' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {R"("a\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[\"a\x01\"]", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"{\"a\":1}\x01", "invalid character '\\x01' after top-level value"},
      {"[1,,2]", "invalid character ',' looking for beginning of value"},
      {R"({"a":1,2})", "invalid character '2' looking for beginning of object key string"},
      {R"({"a" "b"})", "invalid character '\"' after object key"},
      {"[1e400]", "json: number 1e400 is out of range"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

TEST(JsonRead, InvalidUtf8AndLoneSurrogatesReadAsReplacementCharacters) {
  const SyntaxCase cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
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

TEST(JsonRead, NestingIsCapped) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth)).has_value());
  auto deep = json::Parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "exceeded max depth");
  // Far deeper input is refused as soon as the cap is passed.
  auto hostile = json::Parse(std::string(1000000, '[') + std::string(1000000, '{'));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error().Message(), "exceeded max depth");

  std::string objects;
  for (int i = 0; i < json::kMaxDepth; ++i) objects += R"({"k":)";
  objects += "1" + std::string(json::kMaxDepth, '}');
  auto v = json::Parse(objects);
  ASSERT_TRUE(v.has_value());
  JsonValue at = *v;
  for (int i = 0; i < json::kMaxDepth - 1; ++i) at = at.Get("K");
  EXPECT_EQ(at.GetInt<int32_t>("k").value(), 1);
}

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

}  // namespace
}  // namespace fg::commons
