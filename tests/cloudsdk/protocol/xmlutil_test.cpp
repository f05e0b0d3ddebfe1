// XML replies: the tree builder's texts and attributes, the decoding of output shapes (wrapper,
// namespaces, wrapped and flattened lists, maps, attributes, scalars), bounds on lists and maps,
// and hostile documents (type declarations, entity expansion, deep nesting, huge elements,
// truncated and random input) refused without a crash.
#include "cloudsdk/protocol/xmlutil.h"

#include <gtest/gtest.h>

#include <random>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/protocol.h"

namespace fg::cloudsdk::protocol {
namespace {

using namespace std::chrono;

struct Inner {
  std::optional<std::string> Key;
};
constexpr FieldInfo kInnerFields[] = {Describe<&Inner::Key>("Key", {})};
const ShapeInfo kInner{"Inner", kInnerFields, false, &MakeShape<Inner>, &DestroyShape<Inner>};

struct Out {
  std::optional<std::string> Name;
  std::optional<int64_t> Count;
  std::optional<bool> Flag;
  std::optional<double> Real;
  std::optional<std::string> Bytes;
  std::optional<TimePoint> When;
  std::optional<std::vector<std::string>> Items;
  std::optional<std::vector<std::string>> Flat;
  std::optional<std::vector<std::optional<Inner>>> Records;
  std::optional<std::map<std::string, std::string>> Attrs;
  std::optional<std::string> Omitted;
  std::optional<std::string> Label;
  std::shared_ptr<Inner> Nested;
};
constexpr FieldInfo kOutFields[] = {
    Describe<&Out::Name>("Name", {}),
    Describe<&Out::Count>("Count", {}),
    Describe<&Out::Flag>("Flag", {}),
    Describe<&Out::Real>("Real", {}),
    Describe<&Out::Bytes>("Bytes", {.blob = true}),
    Describe<&Out::When>("When", {}),
    Describe<&Out::Items>("Items", {}),
    Describe<&Out::Flat>("Flat", {.flags = kFlattened}),
    Describe<&Out::Records>("Records", {}, &kInner),
    Describe<&Out::Attrs>("Attrs", {}),
    Describe<&Out::Omitted>("Omitted", {.flags = kXMLOmit}),
    Describe<&Out::Label>("Label", {.locationName = "p:Label"}),
    Describe<&Out::Nested>("Nested", {}, &kInner),
};
const ShapeInfo kOut{"Out", kOutFields, false, &MakeShape<Out>, &DestroyShape<Out>};

Out decode(std::string_view doc, std::string_view wrapper = "OpResult") {
  Out out;
  auto st = UnmarshalXML(kOut, &out, doc, wrapper);
  EXPECT_TRUE(st.has_value()) << doc << ": " << st.error().Message();
  return out;
}

TEST(UnmarshalXML, DecodesFieldsFromTheWrapperOrTheTopElement) {
  EXPECT_EQ(decode("<OpResponse><OpResult><Name>in</Name></OpResult><Name>out</Name></OpResponse>").Name, "in");
  EXPECT_EQ(decode("<OpResponse><Name>top</Name><Other>x</Other></OpResponse>").Name, "top");
  // Local names match whatever prefix the elements carry.
  EXPECT_EQ(decode("<a:R xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><b:OpResult><b:Name>n</b:Name></b:OpResult></a:R>").Name,
            "n");
}

TEST(UnmarshalXML, FillsEachKindOfField) {
  Out out = decode(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R>\n"
      "  <Count>-42</Count><Flag>True</Flag><Real>+2.5</Real><Bytes>AP8=</Bytes>\n"
      "  <When>2021-03-04T05:06:07Z</When>\n"
      "  <Items><member>a</member><member>b</member></Items>\n"
      "  <Flat>1</Flat><x/><Flat>2</Flat><Flat>3</Flat>\n"
      "  <Records><member><Key>k1</Key></member><member></member></Records>\n"
      "  <Attrs><entry><key>a</key><value>1</value></entry><entry><key>b</key><value>2</value></entry></Attrs>\n"
      "  <Omitted>never</Omitted>\n"
      "  <Nested>\n    <Key>k</Key>\n  </Nested>\n"
      "</R>");
  EXPECT_EQ(out.Count, -42);
  EXPECT_EQ(out.Flag, true);
  EXPECT_EQ(out.Real, 2.5);
  EXPECT_EQ(out.Bytes, std::string("\x00\xff", 2));
  EXPECT_EQ(out.When, TimePoint(seconds(1614834367)));
  EXPECT_EQ(out.Items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.Flat, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_TRUE(out.Records);
  ASSERT_EQ(out.Records->size(), 2u);
  EXPECT_EQ((*out.Records)[0]->Key, "k1");
  EXPECT_FALSE((*out.Records)[1]->Key);
  EXPECT_EQ(out.Attrs, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(out.Omitted);
  ASSERT_TRUE(out.Nested);
  EXPECT_EQ(out.Nested->Key, "k");
  EXPECT_FALSE(out.Name);
}

TEST(UnmarshalXML, LeavesAListWithoutItemsAbsent) {
  EXPECT_FALSE(decode("<R><Items></Items></R>").Items);
  EXPECT_FALSE(decode("<R><Items><other/></Items></R>").Items);
}

TEST(UnmarshalXML, TakesAPrefixedAttributeWhenTheElementIsMissing) {
  EXPECT_EQ(decode("<R xmlns:p=\"urn:p\" p:Label=\"from-attr\"><Name>n</Name></R>").Label, "from-attr");
  // An attribute without the prefix does not match.
  EXPECT_FALSE(decode("<R Label=\"x\"><Name>n</Name></R>").Label);
}

TEST(UnmarshalXML, NeverWritesListItemsOrMapValuesThatHaveNoSlot) {
  // A second appearance of a wrapped list with more items than the first made: the extra ones
  // are skipped, the others filled by position.
  Out out = decode("<R><Items><member>a</member></Items><Items><member>b</member><member>c</member></Items></R>");
  EXPECT_EQ(out.Items, (std::vector<std::string>{"b"}));
  // More keys than values: keys without a value are skipped.
  out = decode("<R><Attrs><entry><key>a</key><key>b</key><value>1</value></entry></Attrs></R>");
  EXPECT_EQ(out.Attrs, (std::map<std::string, std::string>{{"a", "1"}}));
  // A repeated key keeps the last value.
  out = decode(
      "<R><Attrs><entry><key>a</key><value>1</value></entry><entry><key>a</key><value>2</value></entry></Attrs></R>");
  EXPECT_EQ(out.Attrs, (std::map<std::string, std::string>{{"a", "2"}}));
}

TEST(UnmarshalXML, ReportsConversionFailuresAndKeepsWhatCameBefore) {
  const std::pair<std::string, std::string> cases[] = {
      {"<R><Name>n</Name><Count>4x</Count></R>", "\"4x\" is not an integer"},
      {"<R><Name>n</Name><Count>99999999999999999999</Count></R>",
       "\"99999999999999999999\" is out of range for an integer"},
      {"<R><Name>n</Name><Flag>yes</Flag></R>", "\"yes\" is not a boolean"},
      {"<R><Name>n</Name><Real>1.2.3</Real></R>", "\"1.2.3\" is not a number"},
      {"<R><Name>n</Name><Bytes>!!</Bytes></R>", "malformed base64 at byte 0"},
      {"<R><Name>n</Name><When>Thu, 04 Mar 2021 05:06:07 GMT</When></R>", "unable to parse time string"},
  };
  for (const auto& [doc, want] : cases) {
    Out out;
    auto st = UnmarshalXML(kOut, &out, doc, "OpResult");
    ASSERT_FALSE(st.has_value()) << doc;
    EXPECT_NE(st.error().Message().find(want), std::string::npos) << doc << ": " << st.error().Message();
    EXPECT_EQ(out.Name, "n") << doc;
  }
}

TEST(XMLToStruct, KeepsTheLastPieceOfTextAndTheAttributesAsTheBuilderLeavesThem) {
  auto root = XMLToStruct("<R a=\"1\"><T>ab<!-- c -->cd</T><P>\n  <C x=\"2\"/>\n</P><E>x&amp;y<![CDATA[<z>]]></E></R>");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  const XMLNode& r = *(*root)->Children.at("R").front();
  EXPECT_EQ(r.Children.at("T").front()->Text, "cd");
  const XMLNode& p = *r.Children.at("P").front();
  EXPECT_EQ(p.Text, "\n");
  // A node's own list holds its last child's attributes; its own are on its parent link.
  EXPECT_EQ(p.findElem(":x"), (std::pair<std::string, bool>{"2", true}));
  EXPECT_EQ(r.findElem(":a"), (std::pair<std::string, bool>{"1", true}));
  EXPECT_EQ(r.Children.at("E").front()->Text, "<z>");
}

TEST(UnmarshalXMLError, ReadsNothingFromAnEmptyStream) {
  auto doc = UnmarshalXMLError("");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->Code, "");
  EXPECT_EQ(doc->Message, "");
  // The first start element decides, even when another one sorts before it by name.
  doc = UnmarshalXMLError("<Zeta><Error><Code>Z</Code></Error></Zeta><ErrorResponse/>");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().Message().find("unknown error response tag, {{ Zeta} []}"), std::string::npos)
      << doc.error().Message();
}

TEST(XMLToStruct, RefusesHostileDocumentsWithoutCrashing) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  for (int i = 0; i < 10000; ++i) deep += "</a>";
  const std::string huge = "<R><Name>" + std::string(10 << 20, 'x') + "</Name></R>";
  std::string wide = "<R>";
  for (int i = 0; i < 30000; ++i) wide += "<a/>";
  wide += "</R>";
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  for (int i = 2; i < 10; ++i) {
    laughs += fmt::format("<!ENTITY lol{} \"", i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("&lol{};", i - 1);
    laughs += "\">";
  }
  laughs += "]><lolz>&lol9;</lolz>";
  const std::pair<std::string, std::string> cases[] = {
      {"<!DOCTYPE r [<!ENTITY a \"x\">]><r>&a;</r>", "document type declarations are refused"},
      {laughs, "document type declarations are refused"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r>&ext;</r>",
       "document type declarations are refused"},
      {"<r><!DOCTYPE r></r>", "XML syntax error"},
      {deep, "nesting deeper than 64 levels"},
      {huge, "exceeds the limit"},
      {wide, "more than 20000 elements"},
      {"<r>&undefined;</r>", "XML syntax error"},
      {"<r><a></r>", "XML syntax error"},
      {"<r>", "XML syntax error"},
      {"</fg-document><fg-document>", "XML syntax error"},
      {"<r/></fg-document><fg-document>", "XML syntax error"},
  };
  for (const auto& [doc, want] : cases) {
    auto root = XMLToStruct(doc);
    ASSERT_FALSE(root.has_value()) << doc.substr(0, 80);
    EXPECT_NE(root.error().Message().find(want), std::string::npos) << doc.substr(0, 80) << ": "
                                                                     << root.error().Message();
    // The same documents as replies and as error replies fail as decoding failures.
    Out out;
    EXPECT_FALSE(UnmarshalXML(kOut, &out, doc, "OpResult").has_value());
    auto err = UnmarshalXMLError(doc);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(errors::Code(err.error()), "UnmarshalError");
  }
}

TEST(XMLToStruct, SurvivesRandomAndCutInput) {
  const std::string reply =
      "<?xml version=\"1.0\"?><OpResponse xmlns=\"urn:x\"><OpResult><Items><member>a</member></Items>"
      "<Attrs><entry><key>k</key><value>v</value></entry></Attrs><Nested p:x=\"1\" xmlns:p=\"urn:p\"><Key>k</Key>"
      "</Nested></OpResult></OpResponse>";
  std::mt19937 rng(42);
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    Out out;
    (void)UnmarshalXML(kOut, &out, reply.substr(0, cut), "OpResult");
    (void)UnmarshalXMLError(reply.substr(0, cut));
  }
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string doc = reply;
    for (int j = 0; j < 4; ++j) doc[rng() % doc.size()] = static_cast<char>(byte(rng));
    Out out;
    (void)UnmarshalXML(kOut, &out, doc, "OpResult");
    std::string noise(rng() % 256, '\0');
    for (auto& c : noise) c = static_cast<char>(byte(rng));
    (void)UnmarshalXML(kOut, &out, noise, "OpResult");
    (void)UnmarshalXMLError(noise);
  }
}

}  // namespace
}  // namespace fg::cloudsdk::protocol
