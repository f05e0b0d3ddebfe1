/*
 * Checks the mapping between JSON documents and C++ structs that is driven by tables: constexpr
 * arrays bind member names to struct members, and a JsonRecord over such an array steers
 * ParseJson, ReadJson and ToJson. Each group declares its structs and tables just ahead of the
 * test that runs documents through them, and a record used inside another must be declared first.
 * Many checks compare the whole text of the output or the error, so field order, paths and wording
 * all count as behaviour here.
 */
#include "commons/json_bytes.h"
#include "commons/json_record.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/json_internal.h"
#include "support/peer_text.h"

namespace fg::commons {
namespace {

using namespace std::chrono_literals;

// Read through two tables in this document, kInner and kPart, which apply different rules to the
// same struct: what is required belongs to the table, not to the type.
struct Inner {
  std::string Name;
  int32_t Count = 0;
  bool operator==(const Inner&) const = default;
};

// Upper-case letters only, as a stand-in for the system's text codecs.
struct Code {
  std::string text;
  bool operator==(const Code&) const = default;
};

struct Sample {
  std::string Text;
  bool Flag = false;
  int8_t Small = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  // Travels as a plain integer of nanoseconds: 1500 in a document reads as 1500ns, and 2s is
  // written as 2000000000.
  std::chrono::nanoseconds Wait{0};
  // Keeps null or absent apart from a given zero, which the plain integers above cannot do.
  std::optional<uint32_t> Maybe;
  std::vector<std::string> Tags;
  // Optional around a list, so null and [] stay different values; Tags above reads null as an
  // empty list.
  std::optional<std::vector<Inner>> Items;
  std::map<std::string, std::string> Labels;
  Inner Nested;
  std::optional<Inner> MaybeNested;
  // Holds the JSON text itself, with its inner spacing and number spelling, not a decoded string:
  // a document's "text" is kept with its quotes.
  std::string Raw;
  Code Coded;
  bool operator==(const Sample&) const = default;
};

// Three functions make a codec: read, write and the test for emptiness that kJsonOmitEmpty relies
// on. They get the member as an untyped pointer and cast it to Code, so this codec may only be
// bound to a member of that type.
const JsonCodec kCodeCodec{
    [](const JsonValue& v, std::string_view name, void* member) -> Status {
      auto s = v.As<std::string>();
      // A wrong JSON type is handed on as the value reported it, so a codec field gives the same
      // message as a built-in text field.
      if (!s) return Fail(s.error());
      for (char c : *s) {
        // The codec words its own refusal: "abc" in Coded gives "Coded [abc] is not upper case".
        if (c < 'A' || c > 'Z') return Failf("{} [{}] is not upper case", name, *s);
      }
      // Reached only after every letter has passed, so a refused text leaves the member as it was.
      static_cast<Code*>(member)->text = *s;
      return Ok();
    },
    [](JsonWriter& w, const void* member) -> Status {
      w.String(static_cast<const Code*>(member)->text);
      return Ok();
    },
    [](const void* member) { return static_cast<const Code*>(member)->text.empty(); },
};

constexpr JsonField kInnerFields[] = {
    Field<&Inner::Name>("Name"),
    Field<&Inner::Count>("Count"),
};
constexpr JsonRecord<Inner> kInner{kInnerFields};

// The order of this table is the order of writing and also of looking for faults. With
// {"Coded":"x","Text":1} the error names Text, although Coded comes first in the document.
constexpr JsonField kSampleFields[] = {
    Field<&Sample::Text>("Text"),
    Field<&Sample::Flag>("Flag"),
    Field<&Sample::Small>("Small"),
    Field<&Sample::Big>("Big"),
    Field<&Sample::Ratio>("Ratio"),
    Field<&Sample::Wait>("Wait"),
    Field<&Sample::Maybe>("Maybe"),
    Field<&Sample::Tags>("Tags"),
    Field<&Sample::Items>("Items", kInner),
    Field<&Sample::Labels>("Labels"),
    Field<&Sample::Nested>("Nested", kInner),
    Field<&Sample::MaybeNested>("MaybeNested", kInner),
    RawField<&Sample::Raw>("Raw"),
    Field<&Sample::Coded>("Coded", kCodeCodec),
};
constexpr JsonRecord<Sample> kSample{kSampleFields};

struct Strict {
  std::string Id;
  Inner Part;
};
// Lists Name alone, so Count in a document is an unknown member to this table and is ignored.
constexpr JsonField kPartFields[] = {Field<&Inner::Name>("Name", kJsonRequired)};
// The record's own text replaces the standard type error, with both placeholders filled in: a
// string at Part gives "cannot read string as a part at Part". A missing required field keeps its
// standard wording.
constexpr JsonRecord<Inner> kPart{kPartFields, "cannot read {type} as a part at {path}"};
constexpr JsonField kStrictFields[] = {
    Field<&Strict::Id>("Id", kJsonRequired),
    Field<&Strict::Part>("Part", kPart),
};
// Part itself is not required, so {"Id":"a"} reads. Name is demanded only once a Part object is
// there, and is then reported by its path as Part.Name.
constexpr JsonRecord<Strict> kStrict{kStrictFields};

struct ReadCase {
  std::string name;
  std::string doc;
  std::string wantError;  // empty when the document reads
  // The default does nothing, so that error cases can leave it out; an empty std::function would
  // throw if it were called.
  std::function<void(const Sample&)> check = [](const Sample&) {};
};

TEST(JsonRecord, ReadsByTheDocumentRules) {
  const ReadCase cases[] = {
      {"names match in any case", R"({"text":"a","FLAG":true,"sMaLl":-128,"big":18446744073709551615})", "",
       [](const Sample& s) {
         EXPECT_EQ(s.Text, "a");
         EXPECT_TRUE(s.Flag);
         // The lowest value the member holds, while 128 is refused further down.
         EXPECT_EQ(s.Small, -128);
         // The largest unsigned 64-bit value. It would come out changed if the reader went through
         // a double or a signed integer.
         EXPECT_EQ(s.Big, 18446744073709551615u);
       }},
      {"an exact match wins", R"({"text":"lower","Text":"exact","TEXT":"upper"})", "",
       [](const Sample& s) { EXPECT_EQ(s.Text, "exact"); }},
      {"unknown members are ignored", R"({"Other":{"x":[1,null]},"Ratio":0.25,"Wait":1500})", "",
       [](const Sample& s) {
         EXPECT_EQ(s.Ratio, 0.25);
         EXPECT_EQ(s.Wait, 1500ns);
       }},
      {"null reads as absent",
       R"({"Text":null,"Maybe":null,"Tags":null,"Items":null,"Labels":null,"Nested":null,"MaybeNested":null,)"
       R"("Coded":null})",
       "", [](const Sample& s) { EXPECT_EQ(s, Sample{}); }},
      {"given zero values are not absent", R"({"Maybe":0,"Items":[],"MaybeNested":{}})", "",
       [](const Sample& s) {
         // Present but zero: each of the three optionals must hold a value here, in contrast to
         // the case above where null leaves them empty.
         EXPECT_EQ(s.Maybe, 0u);
         EXPECT_EQ(s.Items, std::vector<Inner>{});
         EXPECT_EQ(s.MaybeNested, Inner{});
       }},
      {"nested records, lists and maps",
       R"({"Tags":["a",null,"c"],"Items":[{"name":"x","Count":2},null],"Labels":{"b":"2","a":"1"},)"
       R"("Nested":{"Name":"n"},"MaybeNested":{"Count":-3}})",
       "",
       [](const Sample& s) {
         // A null element keeps its place as an empty text, so later elements do not move up.
         EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "", "c"}));
         // The null element becomes a default Inner, and "name" in lower case is matched inside
         // nested records too.
         EXPECT_EQ(s.Items, (std::vector<Inner>{{"x", 2}, {}}));
         EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
         EXPECT_EQ(s.Nested, (Inner{"n", 0}));
         EXPECT_EQ(s.MaybeNested, (Inner{"", -3}));
       }},
      {"raw JSON is kept as written", R"({"Raw": {"a" : [1, 2.50]} })", "",
       [](const Sample& s) { EXPECT_EQ(s.Raw, R"({"a" : [1, 2.50]})"); }},
      {"raw JSON of any type", R"({"Raw":"text"})", "", [](const Sample& s) { EXPECT_EQ(s.Raw, R"("text")"); }},
      {"a codec reads its text", R"({"Coded":"ABC"})", "", [](const Sample& s) { EXPECT_EQ(s.Coded.text, "ABC"); }},
      {"a null root is an empty record", "null", "", [](const Sample& s) { EXPECT_EQ(s, Sample{}); }},

      {"text of the wrong type", R"({"Text":1})", "json: field Text of type text cannot hold a JSON number"},
      {"number out of range", R"({"Small":128})", "json: field Small of type 8-bit integer cannot hold the number 128"},
      {"fraction for an integer", R"({"Maybe":1.5})", "json: field Maybe of type unsigned 32-bit integer cannot hold the number 1.5"},
      {"bool of the wrong type", R"({"flag":"true"})", "json: field Flag of type boolean cannot hold a JSON string"},
      {"duration of the wrong type", R"({"Wait":"1s"})", "json: field Wait of type 64-bit integer cannot hold a JSON string"},
      {"list of the wrong type", R"({"Tags":"a"})", "json: field Tags of type array cannot hold a JSON string"},
      {"element of the wrong type", R"({"Tags":["a",2]})", "json: field Tags[1] of type text cannot hold a JSON number"},
      {"record of the wrong type", R"({"Nested":[]})", "json: field Nested of type object cannot hold a JSON array"},
      {"member of a listed record", R"({"Items":[{},{"Count":"1"}]})",
       "json: field Items[1].Count of type 32-bit integer cannot hold a JSON string"},
      {"map value of the wrong type", R"({"Labels":{"a":1}})", "json: field Labels.a of type text cannot hold a JSON number"},
      {"map of the wrong type", R"({"Labels":[]})", "json: field Labels of type object cannot hold a JSON array"},
      {"root of the wrong type", "[]", "json: the value of type object cannot hold a JSON array"},
      {"a codec refuses", R"({"Coded":"abc"})", "Coded [abc] is not upper case"},
      {"a codec sees the type error", R"({"Coded":1})", "json: field Coded of type text cannot hold a JSON number"},
      {"first fault in field order", R"({"Coded":"x","Text":1})", "json: field Text of type text cannot hold a JSON number"},
      {"syntax", R"({"Text":)", "json: input ends before the value is complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJson(c.doc, kSample);
    // An empty wantError marks a case that must read. The fatal assertion comes before *got, which
    // has no value after a failure.
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
}

TEST(JsonRecord, RequiredFieldsAndTheRecordsOwnTypeText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Id":"a"})", ""},
      {R"({"id":"a","Part":{"Name":"n"}})", ""},
      {R"({"Part":{"Name":"n"}})", "json: required field Id is missing"},
      {R"({"Id":null})", "json: required field Id is missing"},
      // A required field of an absent record is not looked for.
      {R"({"Id":"a","Part":null})", ""},
      {R"({"Id":"a","Part":{}})", "json: required field Part.Name is missing"},
      {R"({"Id":"a","Part":"x"})", "cannot read string as a part at Part"},
      {R"({"Id":"a","Part":[]})", "cannot read array as a part at Part"},
  };
  // An empty second text means that the document must read.
  for (const auto& [doc, want] : cases) {
    auto got = ParseJson(doc, kStrict);
    if (want.empty()) {
      EXPECT_TRUE(got) << doc << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << doc;
      EXPECT_EQ(got.error().Message(), want) << doc;
    }
  }
}

// Fills the members with values whose loss or change would show in the text, so the round trip is
// more than a comparison of defaults.
Sample fullSample() {
  Sample s;
  s.Text = "<&>";
  s.Flag = true;
  s.Small = -5;
  s.Big = 18446744073709551615u;
  s.Ratio = 1e21;
  s.Wait = 2s;
  s.Maybe = 7;
  s.Tags = {"t"};
  // The second element is all defaults and must still be written in full, with both its fields.
  s.Items = std::vector<Inner>{{"i", 1}, {}};
  // Given with z first, but std::map sorts its keys, so "a" leads in the output.
  s.Labels = {{"z", "26"}, {"a", "1"}};
  s.Nested = {"n", -1};
  // Present with nothing but zero values: it has to be written as an object, where an empty
  // optional would be null.
  s.MaybeNested = Inner{};
  s.Raw = R"({"kept":[1,2]})";
  s.Coded = {"OK"};
  return s;
}

TEST(JsonRecord, WritesInFieldOrderAndReadsBackEqual) {
  const Sample s = fullSample();
  const std::string want =
      R"({"Text":"\u003c\u0026\u003e","Flag":true,"Small":-5,"Big":18446744073709551615,"Ratio":1e+21,)"
      R"("Wait":2000000000,"Maybe":7,"Tags":["t"],"Items":[{"Name":"i","Count":1},{"Name":"","Count":0}],)"
      R"("Labels":{"a":"1","z":"26"},"Nested":{"Name":"n","Count":-1},"MaybeNested":{"Name":"","Count":0},)"
      R"("Raw":{"kept":[1,2]},"Coded":"OK"})";
  // The text is checked by itself before it is read back. A round trip alone would miss a mistake
  // that writer and reader share.
  EXPECT_EQ(ToJson(kSample, s).value(), want);
  EXPECT_EQ(ParseJson(want, kSample).value(), s);

  // Empty optionals are null; empty lists and maps are [] and {}; empty raw text is null.
  EXPECT_EQ(ToJson(kSample, Sample{}).value(),
            R"({"Text":"","Flag":false,"Small":0,"Big":0,"Ratio":0,"Wait":0,"Maybe":null,"Tags":[],)"
            R"("Items":null,"Labels":{},"Nested":{"Name":"","Count":0},"MaybeNested":null,"Raw":null,"Coded":""})");
  // The nulls written for the empty optionals and for the raw text must read back as empty.
  EXPECT_EQ(ParseJson(ToJson(kSample, Sample{}).value(), kSample).value(), Sample{});

  // Indented like the writer.
  EXPECT_EQ(ToJson(kInner, Inner{"a", 1}, "\t").value(), "{\n\t\"Name\": \"a\",\n\t\"Count\": 1\n}");
  // A number the writer cannot write fails the writing.
  Sample bad;
  bad.Ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ToJson(kSample, bad).error().Message(), "json: unsupported value: +Inf");
}

struct Holder {
  std::shared_ptr<const Inner> Part;
  // A null pointer and a pointer to an empty map are different values, written as null and as {}.
  std::shared_ptr<std::map<std::string, std::string>> Map;
};
constexpr JsonField kHolderFields[] = {
    Field<&Holder::Part>("Part", kInner),
    Field<&Holder::Map>("Map"),
};
constexpr JsonRecord<Holder> kHolder{kHolderFields};

TEST(JsonRecord, SharedValuesReadAndWriteLikeOptionalOnes) {
  EXPECT_EQ(ToJson(kHolder, Holder{}).value(), R"({"Part":null,"Map":null})");
  const Holder h{std::make_shared<const Inner>(Inner{"p", 1}),
                 std::make_shared<std::map<std::string, std::string>>()};
  EXPECT_EQ(ToJson(kHolder, h).value(), R"({"Part":{"Name":"p","Count":1},"Map":{}})");

  auto read = ParseJson(R"({"part":{"Count":2},"Map":{"k":"v"}})", kHolder).value();
  // Both pointers are dereferenced below, so the test must stop here if either is null.
  ASSERT_TRUE(read.Part && read.Map);
  EXPECT_EQ(*read.Part, (Inner{"", 2}));
  EXPECT_EQ(*read.Map, (std::map<std::string, std::string>{{"k", "v"}}));
  auto none = ParseJson(R"({"Part":null})", kHolder).value();
  EXPECT_FALSE(none.Part);
  // Map is absent from the document where Part is null, and both leave a null pointer.
  EXPECT_FALSE(none.Map);
  EXPECT_EQ(ParseJson(R"({"Part":[]})", kHolder).error().Message(),
            "json: field Part of type object cannot hold a JSON array");
}

struct Sparse {
  std::string Name;
  bool On = false;
  int64_t Size = 0;
  // Empty means holding no value: a Maybe of 0 is still written under kJsonOmitEmpty, whereas a
  // Size of 0 is left out.
  std::optional<int32_t> Maybe;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  Code Coded;
  Inner Always;
};
// The flag on Always has no effect, because a record never counts as empty. Coded is judged by the
// third function of its codec.
constexpr JsonField kSparseOmitFields[] = {
    Field<&Sparse::Name>("Name", kJsonOmitEmpty),   Field<&Sparse::On>("On", kJsonOmitEmpty),
    Field<&Sparse::Size>("Size", kJsonOmitEmpty),   Field<&Sparse::Maybe>("Maybe", kJsonOmitEmpty),
    Field<&Sparse::List>("List", kJsonOmitEmpty),   Field<&Sparse::Map>("Map", kJsonOmitEmpty),
    Field<&Sparse::Coded>("Coded", kCodeCodec, kJsonOmitEmpty),
    Field<&Sparse::Always>("Always", kInner, kJsonOmitEmpty),
};
constexpr JsonRecord<Sparse> kSparseOmit{kSparseOmitFields};
// Binds two members only, so writing through this table leaves out the rest of Sparse whatever
// they hold.
constexpr JsonField kSparseNullFields[] = {
    Field<&Sparse::List>("List", kJsonNullWhenEmpty),
    Field<&Sparse::Map>("Map", kJsonNullWhenEmpty),
};
constexpr JsonRecord<Sparse> kSparseNull{kSparseNullFields};

TEST(JsonRecord, OmitEmptyAndNullWhenEmpty) {
  Sparse s;
  // A record is never empty.
  EXPECT_EQ(ToJson(kSparseOmit, s).value(), R"({"Always":{"Name":"","Count":0}})");
  EXPECT_EQ(ToJson(kSparseNull, s).value(), R"({"List":null,"Map":null})");
  // Initialised by position: Name, On, Size, Maybe, List, Map, Coded, Always. Maybe gets a real 0
  // here and so appears in the output.
  s = Sparse{"n", true, 3, 0, {"x"}, {{"k", "v"}}, {"C"}, {}};
  EXPECT_EQ(ToJson(kSparseOmit, s).value(),
            R"({"Name":"n","On":true,"Size":3,"Maybe":0,"List":["x"],"Map":{"k":"v"},"Coded":"C",)"
            R"("Always":{"Name":"","Count":0}})");
  EXPECT_EQ(ToJson(kSparseNull, s).value(), R"({"List":["x"],"Map":{"k":"v"}})");
}

// Enumerated members read from a table of names: an enum written by name (with a default that
// has the empty name and a second spelling), and an integer written as its number whose names
// match in any case.
enum class Shade : uint8_t { Unset = 0, Light = 1, Dark = 2, Unnamed = 9 };
// Value 0 stands here twice. Reading accepts both names, writing takes the first, so "Default"
// reads as 0 but comes back out as "". The enum's value 9 has no entry, for the failure on
// writing.
constexpr JsonEnumName kShadeNames[] = {{"", 0}, {"Light", 1}, {"Dark", 2}, {"Default", 0}};
// The first text is for a name that reading does not find, the second for a value that writing has
// no name for.
constexpr JsonEnum kShade{kShadeNames, "unknown shade: {}", "shade {} has no name"};
constexpr JsonEnumName kPolicyNames[] = {{"wait", 0}, {"exit", 1}};
// Needs no text for a nameless value, since it writes numbers. With case folded, the refused name
// appears in lower case: "Later" gives "policy [later] is invalid".
constexpr JsonEnum kPolicy{kPolicyNames, "policy [{}] is invalid", {}, kJsonEnumFoldCase | kJsonEnumAsNumber};

struct Named {
  Shade Tone = Shade::Unset;
  // A plain integer, not an enum type: the table of names works for either.
  int32_t Policy = 0;
  bool operator==(const Named&) const = default;
};
constexpr JsonField kNamedFields[] = {
    Field<&Named::Tone>("Tone", kShade),
    Field<&Named::Policy>("Policy", kPolicy, kJsonOmitEmpty),
};
constexpr JsonRecord<Named> kNamed{kNamedFields};

TEST(JsonRecord, EnumeratedMembersReadAndWriteThroughTheirNames) {
  struct Case {
    std::string doc;
    Named want;
    std::string wantError;
  };
  // Read over a record that holds Dark and 1, to show what keeps a value.
  const Case cases[] = {
      {R"({"Tone":"Light","Policy":"wait"})", {Shade::Light, 0}, ""},
      {R"({"Tone":"Default","Policy":"EXIT"})", {Shade::Unset, 1}, ""},
      {R"({"Tone":"","Policy":"Wait"})", {Shade::Unset, 0}, ""},
      {R"({})", {Shade::Dark, 1}, ""},
      // Null is the empty name where there is one; otherwise the value stays.
      {R"({"Tone":null,"Policy":null})", {Shade::Unset, 1}, ""},
      {R"({"Tone":"light"})", {}, "unknown shade: light"},
      {R"({"Policy":"Later"})", {}, "policy [later] is invalid"},
      {R"({"Policy":""})", {}, "policy [] is invalid"},
      {R"({"Tone":1})", {}, "json: field Tone of type text cannot hold a JSON number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = json::Parse(c.doc);
    ASSERT_TRUE(doc.has_value());
    // ReadJson fills an object that already exists, where ParseJson returns a new one. Starting
    // from Dark and 1 tells a member that was left alone from one that was set to zero.
    Named got{Shade::Dark, 1};
    auto st = ReadJson(*doc, kNamed, got);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.wantError);
      // The record is not compared after an error, so the want of such a case is only a
      // placeholder.
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(got, c.want);
  }

  // Written as the first name of the value, or as the number; zero is empty.
  EXPECT_EQ(ToJson(kNamed, Named{Shade::Dark, 1}).value(), R"({"Tone":"Dark","Policy":1})");
  // Policy is zero and left out by its flag. Tone has no such flag, so its empty name is written.
  EXPECT_EQ(ToJson(kNamed, Named{}).value(), R"({"Tone":""})");
  EXPECT_EQ(ToJson(kNamed, Named{Shade::Unnamed, 0}).error().Message(), "shade 9 has no name");
  // Policy was left out of the text, and a new record starts it at 0, so the value survives all
  // the same.
  EXPECT_EQ(ParseJson(ToJson(kNamed, Named{Shade::Light, 0}).value(), kNamed).value(), (Named{Shade::Light, 0}));

  // The same table answers outside records.
  EXPECT_EQ(ParseEnumName(kShade, "Default").value(), 0);
  EXPECT_EQ(EnumName(kShade, 0).value(), "");
  EXPECT_EQ(EnumName(kShade, 2).value(), "Dark");
  EXPECT_EQ(ParseEnumName(kPolicy, "eXiT").value(), 1);
}

// Puts a key chosen by the document in the middle of an error's path, as in Parts.k.Name.
struct PartMap {
  std::map<std::string, Inner> Parts;
};
constexpr JsonField kPartMapFields[] = {Field<&PartMap::Parts>("Parts", kPart)};
constexpr JsonRecord<PartMap> kPartMap{kPartMapFields};

// The names of a map's members, a number's text and an enumerated value's name are the
// document's: an error shows them escaped and cut, however hostile, and ordinary ones as before.
TEST(JsonRecord, TextsTheDocumentChoseReachErrorsEscapedAndCut) {
  // Returns an empty text when the document is refused with an acceptable error, and otherwise
  // says what went wrong. A document that does not parse, or that reads without error, counts as a
  // fault too, so a badly built case cannot pass unnoticed.
  auto fault = [](std::string_view doc, auto read, std::string_view sent) -> std::string {
    auto parsed = json::Parse(doc);
    if (!parsed) return "unparsable: " + parsed.error().Message();
    Status st = read(*parsed);
    if (st) return "read without an error";
    // The figure passed here depends on kMaxShownText and a fixed allowance, not on how long the
    // document's text is.
    return testing::ErrorTextFault(st.error(), 2 * json_internal::kMaxShownText + 100, sent);
  };
  // These readers fill a record that is thrown away; only the status matters to fault.
  auto sample = [](const JsonValue& v) {
    Sample s;
    return ReadJson(v, kSample, s);
  };
  auto parts = [](const JsonValue& v) {
    PartMap p;
    return ReadJson(v, kPartMap, p);
  };
  auto named = [](const JsonValue& v) {
    Named n;
    return ReadJson(v, kNamed, n);
  };
  for (const auto& h : testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    // Uses at most 256 KiB of each text, which is 262144 bytes.
    const std::string sent = h.text.substr(0, std::size_t{256} << 10);
    // The same JSON string serves below as a member name and as a value, with its quotes already
    // included.
    const std::string text = testing::JsonStringOf(sent);
    // The name as the reader gives it, and as a name read in any case shows: in lower case.
    const std::string name = testing::Decoded(sent);
    std::string lower = name;
    for (char& c : lower) {
      // Only the letters A to Z change, so other bytes, including those of longer UTF-8 sequences,
      // stay as they are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    EXPECT_EQ(fault(R"({"Labels":{)" + text + ":1}}", sample, name), "") << "a map value's type error";
    // Valid members come first, so the fault must name the second label and not the one that was
    // read without trouble.
    EXPECT_EQ(fault(R"({"Items":[{"Count":1}],"Labels":{"a":"b",)" + text + ":[]}}", sample, name), "");
    EXPECT_EQ(fault(R"({"Parts":{)" + text + ":{}}}", parts, name), "") << "a required field under a map";
    EXPECT_EQ(fault(R"({"Parts":{)" + text + ":7}}", parts, name), "") << "the record's own type text";
    EXPECT_EQ(fault(R"({"Tone":)" + text + "}", named, name), "") << "an enumerated name";
    // Policy matches in any case and shows the folded name, so lower is expected here; Tone
    // matches exactly and shows the name as sent.
    EXPECT_EQ(fault(R"({"Policy":)" + text + "}", named, lower), "") << "an enumerated name in any case";
  }
  // A number's text, however long.
  for (const std::string& number : {"1" + std::string(std::size_t{64} << 10, '0'),
                                    "-0." + std::string(std::size_t{64} << 10, '5')}) {
    // Small holds 8 bits, so both are refused: a 1 followed by 65536 zeros is out of range, and
    // the other is a fraction.
    EXPECT_EQ(fault(R"({"Small":)" + number + "}", sample, number), "");
  }

  // Ordinary names read as they did.
  const std::pair<std::string, std::string> plain[] = {
      {R"({"Labels":{"a.b c":1}})", "json: field Labels.a.b c of type text cannot hold a JSON number"},
      {R"({"Parts":{"k":{}}})", "json: required field Parts.k.Name is missing"},
      {R"({"Parts":{"k":[]}})", "cannot read array as a part at Parts.k"},
  };
  for (const auto& [doc, want] : plain) {
    auto parsed = json::Parse(doc);
    ASSERT_TRUE(parsed);
    // The start of the document decides which record reads it, as one table has to serve two
    // different structs.
    Status st = doc.starts_with(R"({"Parts")") ? parts(*parsed) : sample(*parsed);
    ASSERT_FALSE(st) << doc;
    EXPECT_EQ(st.error().Message(), want);
  }
}

}  // namespace
}  // namespace fg::commons

namespace fg::commons {
namespace {

// The strings hold arbitrary bytes here, not text, so they may contain zero bytes and sequences
// that are not UTF-8.
struct Bytes {
  std::string Path;
  std::vector<std::string> Args;
  std::optional<std::string> Key;
  bool operator==(const Bytes&) const = default;
};
// One codec for each shape: a single value, a list and an optional value. Key is null when it
// holds nothing, which keeps it apart from an empty value.
constexpr JsonField kBytesFields[] = {
    Field<&Bytes::Path>("Path", kBase64Bytes),
    Field<&Bytes::Args>("Args", kBase64BytesList, kJsonOmitEmpty),
    Field<&Bytes::Key>("Key", kOptionalBase64Bytes),
};
constexpr JsonRecord<Bytes> kBytes{kBytesFields};

// Bytes that are not UTF-8 travel unchanged as base64; a fault names the member, not the value.
TEST(JsonRecord, BytesTravelAsBase64ByteForByte) {
  // The length 2 is given because a string built from the literal alone would end at its leading
  // zero byte.
  const Bytes in{"root\xff\xfe-\xc3\x28", {"a\xff", "", "z\xed\xa0\x80"}, std::string("\0\x01", 2)};
  auto text = ToJson(kBytes, in);
  ASSERT_TRUE(text) << text.error().Message();
  // Each list element is encoded by itself: the two bytes of "a\xff" become "Yf8=", and the empty
  // element stays "" so that the list keeps its length.
  EXPECT_EQ(*text, R"({"Path":"cm9vdP/+LcMo","Args":["Yf8=","","eu2ggA=="],"Key":"AAE="})");
  auto back = ParseJson(*text, kBytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, in);

  // Args is left out by its flag, Path is written as an empty text and Key as null.
  EXPECT_EQ(*ToJson(kBytes, Bytes{}), R"({"Path":"","Key":null})");
  auto empty = ParseJson(R"({"Path":null,"Args":null})", kBytes);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, Bytes{});

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"Path":"s3cret!"})", "json: field Path is not base64"},
      {R"({"Path":5})", "json: field Path is not a text"},
      {R"({"Args":["YQ==","s3cret!"]})", "json: field Args is not base64"},
      {R"({"Args":"YQ=="})", "json: field Args of type array cannot hold a JSON string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ParseJson(c.json, kBytes);
    ASSERT_FALSE(r);
    std::string want = c.error;
    if (want.ends_with("*")) {
      EXPECT_TRUE(r.error().Message().starts_with(want.substr(0, want.size() - 1))) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), want);
    }
    // The refused value must not show up in the error, in contrast to kCodeCodec, which quotes
    // what it refuses.
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace fg::commons
