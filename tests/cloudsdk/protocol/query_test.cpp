// The query protocol: golden form bodies from shapes (nested records, wrapped and flattened
// lists, maps, scalars, escaping), the pre-signed GET form, and the reading of success and error
// replies through the named handlers.
#include "cloudsdk/protocol/query.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cloudsdk/body/body.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/request/request.h"
#include "commons/utf8.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::protocol::query {
namespace {

using namespace std::chrono;

// Serves as list item and as nested record. Either half may be unset, and an unset half writes no
// pair at all.
struct Pair {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
};
constexpr FieldInfo kPairFields[] = {
    Describe<&Pair::Key>("Key", {}),
    Describe<&Pair::Value>("Value", {}),
};
const ShapeInfo kPair{"Pair", kPairFields, false, &MakeShape<Pair>, &DestroyShape<Pair>};

// One record for every kind of value the tests build, and also the output that replies are read
// into. Fields are optional or a pointer, because a field that is present but empty or false is
// still written while an absent one is not. The entries of Tags are optional in turn, to allow
// gaps in the list.
struct Input {
  std::optional<int64_t> DurationSeconds;
  std::optional<std::string> RoleSessionName;
  std::optional<std::vector<std::optional<Pair>>> Tags;
  std::optional<std::map<std::string, std::string>> Attributes;
  std::optional<std::vector<std::string>> Keys;
  std::shared_ptr<Pair> Nested;
  std::optional<bool> Flag;
  std::optional<double> Real;
  std::optional<std::string> Bytes;
  std::optional<TimePoint> At;
  std::optional<std::string> Skipped;
  std::optional<std::string> lower;
};

// The same record under three descriptions of its lists and maps.
constexpr FieldInfo kWrappedFields[] = {
    Describe<&Input::DurationSeconds>("DurationSeconds", {}),
    Describe<&Input::RoleSessionName>("RoleSessionName", {}),
    Describe<&Input::Tags>("Tags", {}, &kPair),
    Describe<&Input::Attributes>("Attributes", {}),
    Describe<&Input::Keys>("Keys", {.locationName = "KeyList", .locationNameList = "Item"}),
    Describe<&Input::Nested>("Nested", {}, &kPair),
    Describe<&Input::Flag>("Flag", {}),
    Describe<&Input::Real>("Real", {}),
    Describe<&Input::Bytes>("Bytes", {.blob = true}),
    Describe<&Input::At>("At", {}),
    Describe<&Input::Skipped>("Skipped", {.flags = kIgnore}),
    Describe<&Input::lower>("lower", {}),
};
// Flattening drops the "member" or "entry" step from the key, so Tags.member.1.Key becomes
// Tags.1.Key. The map also renames its halves here, from key and value to Name and Val.
constexpr FieldInfo kFlattenedFields[] = {
    Describe<&Input::Tags>("Tags", {.flags = kFlattened}, &kPair),
    Describe<&Input::Attributes>("Attributes", {.flags = kFlattened, .locationNameKey = "Name",
                                                .locationNameValue = "Val"}),
};
// In a flattened list the item name takes the place of the field's own name: Tag.1.Key, not
// Tags.Tag.1.Key.
constexpr FieldInfo kFlattenedNamedFields[] = {
    Describe<&Input::Tags>("Tags", {.flags = kFlattened, .locationNameList = "Tag"}, &kPair),
};
// The three shapes describe the same C++ type, so a case can pair any of them with a function that
// fills an Input.
const ShapeInfo kWrapped{"Input", kWrappedFields, false, &MakeShape<Input>, &DestroyShape<Input>};
const ShapeInfo kFlattenedShape{"Input", kFlattenedFields, false, &MakeShape<Input>, &DestroyShape<Input>};
const ShapeInfo kFlattenedNamed{"Input", kFlattenedNamedFields, false, &MakeShape<Input>, &DestroyShape<Input>};

std::vector<std::optional<Pair>> twoTags() {
  return {Pair{"a", "1"}, Pair{"b", "2"}};
}

// The body is sorted by key, so this head and tail hold only while the names in between sort after
// "Action" and before "Version". A new field of Input named, say, "Zone" would land behind Version
// and break the way the expected text is put together.
constexpr std::string_view kHead = "Action=Op&";
constexpr std::string_view kTail = "Version=2011-06-15";

TEST(QueryBuild, WritesGoldenFormBodies) {
  struct Case {
    const char* name;
    const ShapeInfo* shape;
    std::function<void(Input&)> fill;
    std::string middle;  // between "Action=Op&" and "Version=...", each pair followed by "&"
  };
  // The expected texts pin the order and the numbering. Items count from 1, and an absent entry
  // writes nothing but keeps its number, so the pair after a gap is still member.2. An empty list
  // or map that is present writes its bare name with an empty value.
  const Case cases[] = {
      {"nothing set", &kWrapped, [](Input&) {}, ""},
      {"scalars in key order", &kWrapped,
       [](Input& in) {
         // Set in the reverse of the expected order. The case with At and Bytes shows the sorting
         // better, since kWrappedFields lists those two the other way round.
         in.RoleSessionName = "s1";
         in.DurationSeconds = 3600;
       },
       "DurationSeconds=3600&RoleSessionName=s1&"},
      {"wrapped list of records", &kWrapped, [](Input& in) { in.Tags = twoTags(); },
       "Tags.member.1.Key=a&Tags.member.1.Value=1&Tags.member.2.Key=b&Tags.member.2.Value=2&"},
      {"flattened list", &kFlattenedShape, [](Input& in) { in.Tags = twoTags(); },
       "Tags.1.Key=a&Tags.1.Value=1&Tags.2.Key=b&Tags.2.Value=2&"},
      {"flattened list with an item name", &kFlattenedNamed, [](Input& in) { in.Tags = twoTags(); },
       "Tag.1.Key=a&Tag.1.Value=1&Tag.2.Key=b&Tag.2.Value=2&"},
      {"present empty list", &kWrapped, [](Input& in) { in.Tags.emplace(); }, "Tags=&"},
      {"list with an absent entry", &kWrapped,
       [](Input& in) { in.Tags = std::vector<std::optional<Pair>>{std::nullopt, Pair{"b", "2"}}; },
       "Tags.member.2.Key=b&Tags.member.2.Value=2&"},
      {"list of texts under its names", &kWrapped, [](Input& in) { in.Keys = std::vector<std::string>{"x", "y"}; },
       "KeyList.Item.1=x&KeyList.Item.2=y&"},
      {"map in key order", &kWrapped, [](Input& in) { in.Attributes = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}; },
       "Attributes.entry.1.key=a&Attributes.entry.1.value=1&Attributes.entry.2.key=b&Attributes.entry.2.value=2&"},
      {"flattened map with its names", &kFlattenedShape, [](Input& in) { in.Attributes = std::map<std::string, std::string>{{"k", "v"}}; },
       "Attributes.1.Name=k&Attributes.1.Val=v&"},
      {"present empty map", &kWrapped, [](Input& in) { in.Attributes.emplace(); }, "Attributes=&"},
      {"nested record", &kWrapped, [](Input& in) { in.Nested = std::make_shared<Pair>(Pair{"k", std::nullopt}); },
       "Nested.Key=k&"},
      {"booleans, doubles, bytes and times", &kWrapped,
       [](Input& in) {
         // False is written out because the field is set; being unset is what leaves a field out.
         in.Flag = false;
         in.Real = 0.1;
         // The length is given because the text starts with a NUL, at which a plain literal would
         // end. The two bytes encode to AP8= in base64, and form escaping then turns the = into
         // %3D.
         in.Bytes = std::string("\x00\xff", 2);
         in.At = TimePoint(seconds(1614834367));
       },
       "At=2021-03-04T05%3A06%3A07Z&Bytes=AP8%3D&Flag=false&Real=0.1&"},
      {"ignored and unexported fields stay out", &kWrapped,
       [](Input& in) {
         // Two separate rules are at work: Skipped carries the kIgnore flag, while lower has no
         // option set and is left out for its lower-case first letter.
         in.Skipped = "x";
         in.lower = "y";
       },
       ""},
      {"form escaping", &kWrapped, [](Input& in) { in.RoleSessionName = "a b&c=d/é~-_."; },
       "RoleSessionName=a+b%26c%3Dd%2F%C3%A9~-_.&"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that no field set by an earlier one leaks into this body.
    Input in;
    c.fill(in);
    auto body = Build("Op", "2011-06-15", c.shape, &in);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().Message();
    EXPECT_EQ(*body, std::string(kHead) + c.middle + std::string(kTail)) << c.name;
  }
}

TEST(QueryBuild, RefusesAValueItCannotWrite) {
  // A JSONValue is a type the query form has no spelling for, so building must fail rather than
  // leave the field out unnoticed.
  struct WithDoc {
    std::optional<JSONValue> Doc;
  };
  static constexpr FieldInfo kFields[] = {Describe<&WithDoc::Doc>("Doc", {})};
  static const ShapeInfo kShape{"WithDoc", kFields, false, &MakeShape<WithDoc>, &DestroyShape<WithDoc>};
  WithDoc v{JSONValue{"{}"}};
  auto body = Build("Op", "v", &kShape, &v);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(errors::Code(body.error()), "SerializationError");
  EXPECT_EQ(errors::MessageOf(body.error()), "failed encoding Query request");
  // The error has two layers: a general code and message outside, and a cause that names the
  // field, its value and its type. The full Message() includes the cause's text, which is what the
  // next check searches.
  ASSERT_TRUE(body.error().Cause());
  EXPECT_NE(body.error().Message().find("unsupported value for param Doc: {} (JSONValue)"), std::string::npos)
      << body.error().Message();
}

// A request of operation "Op" over the input and output given, with the query handlers.
std::unique_ptr<request::Request> newRequest(Input* in, Input* out) {
  request::ClientInfo info;
  info.APIVersion = "2011-06-15";
  info.Endpoint = "https://tokens.test";
  auto op = std::make_shared<request::Operation>();
  op->Name = "Op";
  request::Handlers handlers;
  // Only the build step is registered. The tests call the unmarshal handlers themselves through
  // Fn, in the order they need.
  handlers.Build.PushBackNamed(BuildHandler());
  // The request gets plain pointers to the caller's records, so these must outlive it. Either may
  // be null when a test looks at one direction only.
  return request::New(config::Config{}, info, handlers, nullptr, op, request::ShapeRef{in, &kWrapped},
                      request::ShapeRef{out, &kWrapped});
}

// Puts a ready-made response on the request in place of sending it. An empty requestId leaves the
// header out altogether instead of setting it to an empty value.
void reply(request::Request& r, int status, std::string body, std::string requestId = {}) {
  r.HTTPResponse = std::make_shared<request::HTTPResponse>();
  r.HTTPResponse->StatusCode = status;
  if (!requestId.empty()) r.HTTPResponse->Header.Set("X-Zthn-Requestid", requestId);
  r.HTTPResponse->Body = body::NewBytesReader(std::move(body));
}

TEST(QueryBuildHandler, PostsTheFormOrPutsItInThePresignedQuery) {
  Input in;
  in.RoleSessionName = "s";
  for (bool presigned : {false, true}) {
    auto r = newRequest(&in, nullptr);
    // A non-zero ExpireTime is all that makes a request pre-signed here. The same form then moves
    // from the POST body into the URL's query, the method becomes GET, and the body and
    // Content-Type stay empty.
    if (presigned) r->ExpireTime = minutes(5);
    ASSERT_TRUE(r->Build().has_value());
    const std::string form = "Action=Op&RoleSessionName=s&Version=2011-06-15";
    if (presigned) {
      EXPECT_EQ(r->HTTPRequest->Method, "GET");
      EXPECT_EQ(r->HTTPRequest->URL.RawQuery, form);
      EXPECT_FALSE(r->HTTPRequest->Header.Has("Content-Type"));
      EXPECT_EQ(r->BodyBytes().value_or("?"), "");
    } else {
      EXPECT_EQ(r->HTTPRequest->Method, "POST");
      EXPECT_EQ(r->HTTPRequest->Header.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
      EXPECT_EQ(r->BodyBytes().value_or("?"), form);
    }
  }
}

TEST(QueryUnmarshalHandlers, ReadTheResultElementAndTheRequestId) {
  Input out;
  auto r = newRequest(nullptr, &out);
  // The second RoleSessionName sits outside OpResult. If the reader took fields from the whole
  // document instead of the result element, "outside" could replace "s".
  reply(*r, 200,
        "<OpResponse xmlns=\"urn:x\"><OpResult><RoleSessionName>s</RoleSessionName>"
        "<DurationSeconds>900</DurationSeconds></OpResult><RoleSessionName>outside</RoleSessionName></OpResponse>",
        "req-1");
  // The metadata handler runs before the body is read, so the request id from the header is
  // already known if decoding fails and can go into the error.
  UnmarshalMetaHandler().Fn(*r);
  UnmarshalHandler().Fn(*r);
  EXPECT_FALSE(r->Error) << r->Error->Message();
  EXPECT_EQ(r->RequestID, "req-1");
  EXPECT_EQ(out.RoleSessionName, "s");
  EXPECT_EQ(out.DurationSeconds, 900);

  Input bad;
  auto r2 = newRequest(nullptr, &bad);
  // "ninety" is well-formed XML but no integer, so the failure comes from converting the field and
  // not from parsing the document.
  reply(*r2, 200, "<OpResponse><OpResult><DurationSeconds>ninety</DurationSeconds></OpResult></OpResponse>", "req-2");
  UnmarshalMetaHandler().Fn(*r2);
  UnmarshalHandler().Fn(*r2);
  ASSERT_TRUE(r2->Error);
  EXPECT_EQ(errors::Code(*r2->Error), "SerializationError");
  EXPECT_EQ(errors::MessageOf(*r2->Error), "failed decoding Query response");
  // The error keeps the reply's real status, so a decoding failure can carry a 200. Code that
  // handles errors cannot take the status alone as a sign of failure.
  EXPECT_EQ(errors::StatusCode(*r2->Error), 200);
  EXPECT_EQ(errors::RequestID(*r2->Error), "req-2");
}

TEST(QueryUnmarshalErrorHandler, TurnsErrorDocumentsIntoRequestFailures) {
  // The last three strings are what the error must report. The reply always carries "header-id" in
  // its header, so any other requestId here has to come from the document.
  struct Case {
    const char* name;
    std::string body;
    std::string code, message, requestId;
  };
  // An id in the document wins over the header's. A body that is empty or bare text still gives an
  // error, with empty code and message, and not a decoding failure. The service unavailable root
  // gets a fixed message in place of its own "x". An unknown root is refused even though a Code
  // sits inside it.
  const Case cases[] = {
      {"error document",
       "<ErrorResponse xmlns=\"urn:x\"><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded"
       "</Message></Error><RequestId>doc-id</RequestId></ErrorResponse>",
       "Throttling", "Rate exceeded", "doc-id"},
      {"no request id in the document",
       "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error></ErrorResponse>", "AccessDenied",
       "no", "header-id"},
      {"empty body", "", "", "", "header-id"},
      {"text only", "busy", "", "", "header-id"},
      {"service unavailable", "<ServiceUnavailableException><Message>x</Message></ServiceUnavailableException>",
       "ServiceUnavailableException", "service is unavailable", "header-id"},
      {"unknown root", "<Response><Errors><Error><Code>X</Code></Error></Errors></Response>", "SerializationError",
       "failed to unmarshal error message", "header-id"},
      {"not well formed", "<ErrorResponse><Error><Code>X</Code>", "SerializationError",
       "failed to unmarshal error message", "header-id"},
  };
  for (const auto& c : cases) {
    auto r = newRequest(nullptr, nullptr);
    reply(*r, 403, c.body, "header-id");
    UnmarshalMetaHandler().Fn(*r);
    // Needs the metadata handler's result: where the document has no request id, the one read from
    // the header is used.
    UnmarshalErrorHandler().Fn(*r);
    ASSERT_TRUE(r->Error) << c.name;
    EXPECT_EQ(errors::Code(*r->Error), c.code) << c.name;
    EXPECT_EQ(errors::MessageOf(*r->Error), c.message) << c.name;
    EXPECT_EQ(errors::StatusCode(*r->Error), 403) << c.name;
    EXPECT_EQ(errors::RequestID(*r->Error), c.requestId) << c.name;
    // Only the two documents that cannot be understood get here; the other rows report what the
    // service said and need no such cause.
    if (c.code == "SerializationError") {
      // The cause is the unmarshal error, which keeps the bytes read.
      auto cause = errors::As(*r->Error)->OrigErr();
      ASSERT_TRUE(cause) << c.name;
      EXPECT_EQ(errors::Code(*cause), "UnmarshalError") << c.name;
      EXPECT_EQ(errors::As(*cause)->bytes, c.body) << c.name;
    }
  }
}

// What a reply's document and headers hold (an error's code, message and request id, the tag of
// an unknown error document, a value that does not read as its field's type) reaches the error
// escaped and cut.
TEST(QueryUnmarshalErrorHandler, HostileTextsReachTheErrorEscapedAndCut) {
  for (const auto& h : testing::HostileTexts()) {
    // The hostile text is put into XML form so that its own markup characters do not alter the
    // document around it.
    const std::string x = testing::XmlTextOf(h.text);
    struct Reply {
      int status;
      std::string body;
      std::string requestId;
      // What the error's code, message and request id say then.
      std::string code, message, id;
    };
    // The reader refuses a document that holds invalid UTF-8, or a control character other than
    // tab, CR and LF even as a reference: the error of an error reply shows the document's first
    // bytes instead, as a dump; that of a success reply names the syntax fault only.
    const bool readable = commons::utf8::Valid(h.text) && std::none_of(h.text.begin(), h.text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n';
    });
    // The expected form of a text that went through the XML reader. A text sent in a header skips
    // that step, so the second row below expects h.text itself.
    const std::string sent = testing::Decoded(h.text);
    const std::string unreadError = "failed to unmarshal error message", unread = "failed decoding Query response";
    // The first three rows are error replies, with the text in the document's fields, in the
    // header alone, and in the tag of an unknown root, which fails even when readable. The last
    // three are success replies where the text stands for an integer, a boolean and a double, so
    // decoding fails either way.
    const Reply replies[] = {
        {403, "<ErrorResponse><Error><Code>" + x + "</Code><Message>" + x + "</Message></Error><RequestId>" + x +
                  "</RequestId></ErrorResponse>", "header-id",
         readable ? sent : "SerializationError", readable ? sent : unreadError, readable ? sent : "header-id"},
        {403, "<ErrorResponse><Error><Code>C</Code></Error></ErrorResponse>", h.text, "C", "", h.text},
        {403, "<Response a=\"" + x + "\"><Error/></Response>", "header-id", "SerializationError", unreadError,
         "header-id"},
        {200, "<OpResponse><OpResult><DurationSeconds>" + x + "</DurationSeconds></OpResult></OpResponse>", "id",
         "SerializationError", unread, "id"},
        {200, "<OpResponse><OpResult><Flag>" + x + "</Flag></OpResult></OpResponse>", "id", "SerializationError", unread,
         "id"},
        {200, "<OpResponse><OpResult><Real>" + x + "</Real></OpResult></OpResponse>", "id", "SerializationError", unread,
         "id"},
    };
    for (const auto& rep : replies) {
      SCOPED_TRACE(h.name + " in " + rep.body.substr(0, 40));
      Input out;
      auto r = newRequest(nullptr, &out);
      reply(*r, rep.status, rep.body, rep.requestId);
      UnmarshalMetaHandler().Fn(*r);
      // The status picks the handler by hand, since no send step runs here to choose between
      // success and error.
      if (rep.status == 200) UnmarshalHandler().Fn(*r);
      else UnmarshalErrorHandler().Fn(*r);
      ASSERT_TRUE(r->Error);
      // The dump's first line ends with the first 16 bytes, printable ASCII as it is, any other
      // byte as '.'.
      std::string dumped = rep.body.substr(0, 16);
      for (char& c : dumped) {
        // Holds whether char is signed or not: a byte of 0x80 or more is either negative, and so
        // below 0x20, or above 0x7e. Both ways it becomes a dot, as does 0x7f.
        if (c < 0x20 || c > 0x7e) c = '.';
      }
      // Picks the text that the error has to show. It is the hostile text if that came by the
      // header or in a readable document, the dump's text column for an unreadable error reply,
      // and nothing for an unreadable success reply, whose error names the syntax fault only.
      const std::string said = rep.requestId == h.text || readable ? h.text
                               : rep.status != 200                 ? "|" + dumped + "|"
                                                                   : "";
      // Checks the error as a whole. The checks below take the code, message and request id one by
      // one under a tighter limit, so a part that was not cut cannot hide within the larger total.
      EXPECT_EQ(testing::ErrorTextFault(*r->Error, 4 * errors::kMaxPeerText, said), "");
      const Error& e = *r->Error;
      EXPECT_EQ(testing::PeerTextFault(errors::Code(e), errors::kMaxPeerText + 64, rep.code), "");
      EXPECT_EQ(testing::PeerTextFault(errors::MessageOf(e), errors::kMaxPeerText + 64, rep.message), "");
      EXPECT_EQ(testing::PeerTextFault(errors::RequestID(e), errors::kMaxPeerText + 64, rep.id), "");
    }
  }
}

}  // namespace
}  // namespace fg::cloudsdk::protocol::query
