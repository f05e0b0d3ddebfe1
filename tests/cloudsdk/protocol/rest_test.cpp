// The REST binding and the REST-JSON protocol on real requests (request::New with the protocol's
// handlers): path labels (escaping, greedy labels, cleaning, "." and ".." refused), query and
// header fields, golden request bodies, reply payloads, and error replies read from headers or
// body into typed errors.
#include "cloudsdk/protocol/restjson.h"

#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include "cloudsdk/body/body.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/rest.h"
#include "cloudsdk/request/request.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::protocol {
namespace {

using namespace std::chrono;

struct Item {
  std::optional<std::string> Title;
  std::optional<int64_t> Count;
  static const ShapeInfo& Shape();
};

struct PutInput {
  std::optional<std::string> Name;  // plain label
  std::optional<std::string> Key;   // greedy label
  std::optional<std::vector<std::string>> Ids;
  std::optional<std::string> Filter;
  std::optional<TimePoint> Since;
  std::optional<TimePoint> IfSince;
  std::optional<std::string> Trace;
  std::optional<std::string> Token;  // base64 in a header
  std::optional<std::map<std::string, std::string>> Meta;
  std::optional<std::string> ContentType;
  std::optional<std::string> Title;
  std::optional<int64_t> Count;
  std::optional<double> Ratio;
  std::optional<bool> Done;
  std::shared_ptr<Item> Detail;
  std::optional<std::map<std::string, std::string>> Tags;
  static const ShapeInfo& Shape();
};

const ShapeInfo& Item::Shape() {
  static const FieldInfo f[] = {Describe<&Item::Title>("Title", {.locationName = "title"}),
                                Describe<&Item::Count>("Count", {.locationName = "count"})};
  static const ShapeInfo s{"Item", f, false, &MakeShape<Item>, &DestroyShape<Item>};
  return s;
}

const ShapeInfo& PutInput::Shape() {
  static const FieldInfo f[] = {
      Describe<&PutInput::Name>("Name", {.location = "uri", .locationName = "Name"}),
      Describe<&PutInput::Key>("Key", {.location = "uri", .locationName = "Key"}),
      Describe<&PutInput::Ids>("Ids", {.location = "querystring", .locationName = "ids"}),
      Describe<&PutInput::Filter>("Filter", {.location = "querystring", .locationName = "a filter"}),
      Describe<&PutInput::Since>("Since", {.location = "querystring", .locationName = "since"}),
      Describe<&PutInput::IfSince>("IfSince", {.location = "header", .locationName = "If-Modified-Since"}),
      Describe<&PutInput::Trace>("Trace", {.location = "header", .locationName = "  x-trace-ID "}),
      Describe<&PutInput::Token>("Token", {.location = "header", .locationName = "x-token", .blob = true}),
      Describe<&PutInput::Meta>("Meta", {.location = "headers", .locationName = "x-meta-"}),
      Describe<&PutInput::ContentType>("ContentType", {.location = "header", .locationName = "Content-Type"}),
      Describe<&PutInput::Title>("Title", {.locationName = "title"}),
      Describe<&PutInput::Count>("Count", {.locationName = "count"}),
      Describe<&PutInput::Ratio>("Ratio", {.locationName = "ratio"}),
      Describe<&PutInput::Done>("Done", {.locationName = "done"}),
      Describe<&PutInput::Detail>("Detail", {.locationName = "detail"}, &Item::Shape()),
      Describe<&PutInput::Tags>("Tags", {.locationName = "tags"}),
  };
  static const ShapeInfo s{"PutInput", f, false, &MakeShape<PutInput>, &DestroyShape<PutInput>};
  return s;
}

request::Handlers restJSONHandlers() {
  request::Handlers h;
  h.Build.PushBackNamed(restjson::BuildHandler());
  h.Unmarshal.PushBackNamed(restjson::UnmarshalHandler());
  h.UnmarshalMeta.PushBackNamed(restjson::UnmarshalMetaHandler());
  return h;
}

std::unique_ptr<request::Request> newRequest(const std::string& method, const std::string& path, void* in,
                                             const ShapeInfo* inShape, config::Config cfg = {},
                                             request::Handlers h = restJSONHandlers()) {
  auto op = std::make_shared<request::Operation>();
  op->Name = "Put";
  op->HTTPMethod = method;
  op->HTTPPath = path;
  request::ClientInfo info;
  info.Endpoint = "https://svc.example.test/base";
  return request::New(std::move(cfg), std::move(info), h, nullptr, op, request::ShapeRef{in, inShape},
                      request::ShapeRef{});
}

struct Built {
  std::string path, query, body;
  request::Header header;
  std::optional<Error> err;
};

Built build(PutInput in, const std::string& path = "/things/{Name}/items/{Key+}", config::Config cfg = {}) {
  auto r = newRequest("PUT", path, &in, &PutInput::Shape(), std::move(cfg));
  Built b;
  if (auto st = r->Build(); !st) b.err = st.error();
  b.path = r->HTTPRequest->URL.Path;
  b.query = r->HTTPRequest->URL.RawQuery;
  b.header = r->HTTPRequest->Header;
  b.body = r->BodyBytes().value_or("<unreadable>");
  return b;
}

TEST(RestBinding, PutsPathLabelsOnTheWire) {
  struct Case {
    const char* name;
    std::optional<std::string> label, greedy;
    std::string opPath;
    bool noCleaning;
    std::string want;
  } cases[] = {
      {"a slash", "a/b", "a/b", "/things/{Name}/items/{Key+}", false, "/base/things/a%2Fb/items/a/b"},
      {"blank and two-byte letter", "sp \xC3\xA9~_", "k", "/things/{Name}/items/{Key+}", false,
       "/base/things/sp%20%C3%A9~_/items/k"},
      {"an empty label", "", "k", "/things/{Name}/items/{Key+}", false, "/base/things/items/k"},
      {"an empty label without cleaning", "", "k", "/things/{Name}/items/{Key+}", true, "/base/things//items/k"},
      {"a final slash", "n", std::nullopt, "/things/{Name}/", false, "/base/things/n/"},
  };
  for (const auto& c : cases) {
    PutInput in;
    in.Name = c.label;
    in.Key = c.greedy;
    config::Config cfg;
    if (c.noCleaning) cfg.DisableRestProtocolURICleaning = true;
    Built b = build(in, c.opPath, cfg);
    EXPECT_FALSE(b.err) << c.name << ": " << b.err->Message();
    EXPECT_EQ(b.path, c.want) << c.name;
  }
}

TEST(RestBinding, RefusesDotSegmentsInLabels) {
  for (auto [label, greedy] : std::vector<std::pair<std::string, std::string>>{
           {"..", "k"}, {".", "k"}, {"n", "a/../b"}, {"n", "./b"}, {"n", "a/.."}}) {
    PutInput in;
    in.Name = label;
    in.Key = greedy;
    Built b = build(in);
    ASSERT_TRUE(b.err) << label << " " << greedy;
    EXPECT_EQ(errors::Code(*b.err), "SerializationError");
    EXPECT_NE(b.err->Message().find("failed to encode REST request\ncaused by: path label"), std::string::npos)
        << b.err->Message();
  }
  // Dots inside a segment are a name like any other.
  PutInput ok;
  ok.Name = "..a";
  ok.Key = "b.../.c";
  Built b = build(ok);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.path, "/base/things/..a/items/b.../.c");
}

TEST(RestBinding, PutsQueryAndHeaderFieldsOnTheRequest) {
  PutInput in;
  in.Name = "n";
  in.Key = "k";
  in.Ids = std::vector<std::string>{"x", "y z"};
  in.Filter = "a&b=c";
  in.Since = TimePoint(milliseconds(1614834367500));
  in.IfSince = TimePoint(milliseconds(1614834367500));
  in.Trace = "  abc  ";
  in.Token = std::string("\x01\x02\xff", 3);
  in.Meta = std::map<std::string, std::string>{{" color ", " red "}};
  Built b = build(in, "/things/{Name}/items/{Key+}?zeta=1&alpha=2");
  ASSERT_FALSE(b.err) << b.err->Message();
  // Keys in byte order, whatever the field order; the operation's own query kept.
  EXPECT_EQ(b.query, "a+filter=a%26b%3Dc&alpha=2&ids=x&ids=y+z&since=2021-03-04T05%3A06%3A07.5Z&zeta=1");
  EXPECT_EQ(b.header.Get("If-Modified-Since"), "Thu, 04 Mar 2021 05:06:07 GMT");
  EXPECT_EQ(b.header.Get("X-Trace-Id"), "abc");
  EXPECT_EQ(b.header.Get("X-Token"), "AQL/");
  EXPECT_EQ(b.header.Get("X-Meta-Color"), "red");

  PutInput empty;
  empty.Name = "n";
  empty.Key = "k";
  empty.Ids = std::vector<std::string>{};
  EXPECT_EQ(build(empty).query, "");
}

TEST(RestJsonBuild, WritesGoldenBodies) {
  struct Case {
    const char* name;
    std::function<void(PutInput&)> fill;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"location fields only: no body", [](PutInput&) {}, "", "application/json"},
      {"body fields in declaration order",
       [](PutInput& in) {
         in.Title = "t<&>\"";  // only the quote escaped
         in.Count = -3;
         in.Ratio = 0.1;
         in.Done = false;
         in.Detail = std::make_shared<Item>(Item{"d", 1});
         in.Tags = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
         in.Trace = "not in the body";
       },
       R"({"title":"t<&>\"","count":-3,"ratio":0.1,"done":false,"detail":{"title":"d","count":1},)"
       R"("tags":{"a":"1","b":"2"}})",
       "application/json"},
      {"an empty nested record", [](PutInput& in) { in.Detail = std::make_shared<Item>(); }, R"({"detail":{}})",
       "application/json"},
      {"a content type of the caller's", [](PutInput& in) { in.ContentType = "text/x-mine"; }, "", "text/x-mine"},
  };
  for (const auto& c : cases) {
    PutInput in;
    in.Name = "n";
    in.Key = "k";
    c.fill(in);
    Built b = build(in);
    ASSERT_FALSE(b.err) << c.name << ": " << b.err->Message();
    EXPECT_EQ(b.body, c.body) << c.name;
    EXPECT_EQ(b.header.Get("Content-Type"), c.contentType) << c.name;
  }
}

// A reply body into an output, through the protocol's reply handlers.
struct Out {
  std::optional<std::string> Title;
  std::optional<int64_t> Status;
  std::optional<std::string> Etag;
  static const ShapeInfo& Shape();
};
const ShapeInfo& Out::Shape() {
  static const FieldInfo f[] = {Describe<&Out::Title>("Title", {.locationName = "title"}),
                                Describe<&Out::Status>("Status", {.location = "statusCode"}),
                                Describe<&Out::Etag>("Etag", {.location = "header", .locationName = "ETag"})};
  static const ShapeInfo s{"Out", f, false, &MakeShape<Out>, &DestroyShape<Out>};
  return s;
}

// A raw payload output.
struct Raw {
  std::optional<std::string> Data;
  static const ShapeInfo& Shape();
};
const ShapeInfo& Raw::Shape() {
  static const FieldInfo f[] = {Describe<&Raw::Data>("Data", {.payload = true, .blob = true})};
  static const ShapeInfo s{"Raw", f, false, &MakeShape<Raw>, &DestroyShape<Raw>};
  return s;
}

std::unique_ptr<request::Request> replied(request::ShapeRef data, int status, request::Header header,
                                          std::string body) {
  auto op = std::make_shared<request::Operation>();
  op->Name = "Get";
  request::ClientInfo info;
  info.Endpoint = "https://svc.example.test";
  auto r = request::New({}, info, restJSONHandlers(), nullptr, op, {}, data);
  r->HTTPResponse = std::make_shared<request::HTTPResponse>();
  r->HTTPResponse->StatusCode = status;
  r->HTTPResponse->Header = std::move(header);
  r->HTTPResponse->Body = body::NewBytesReader(std::move(body));
  return r;
}

TEST(RestJsonUnmarshal, FillsBodyHeaderStatusAndRawPayloadFields) {
  Out out;
  request::Header h;
  h.Set("ETag", "e1");
  h.Set("X-Zth-Request-Id", "rid");
  auto r = replied(Ref(&out), 200, h, R"({"title":"hello","other":1})");
  r->Handlers.UnmarshalMeta.Run(*r);
  r->Handlers.Unmarshal.Run(*r);
  ASSERT_FALSE(r->Error) << r->Error->Message();
  EXPECT_EQ(out.Title, "hello");
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(out.Etag, "e1");
  EXPECT_EQ(r->RequestID, "rid");

  Raw raw;
  auto rr = replied(Ref(&raw), 200, {}, std::string("\x00\x01{not json", 11));
  rr->Handlers.Unmarshal.Run(*rr);
  ASSERT_FALSE(rr->Error);
  EXPECT_EQ(raw.Data, std::string("\x00\x01{not json", 11));

  Out bad;
  auto rb = replied(Ref(&bad), 200, {}, "{not json");
  rb->Handlers.Unmarshal.Run(*rb);
  ASSERT_TRUE(rb->Error);
  EXPECT_EQ(errors::Code(*rb->Error), "SerializationError");
}

// The typed error of the tests' table: its text shows what it was read with.
struct NotFound {
  ResponseMetadata RespMetadata;
  std::optional<std::string> Message_;
  std::optional<int64_t> Status;
  std::optional<std::string> Reason;
  static const ShapeInfo& Shape();
};
const ShapeInfo& NotFound::Shape() {
  static const FieldInfo f[] = {
      Describe<&NotFound::RespMetadata>("RespMetadata", {.flags = kNoBody}, &ResponseMetadataShape()),
      Describe<&NotFound::Message_>("Message_", {.locationName = "message"}),
      Describe<&NotFound::Status>("Status", {.location = "statusCode"}),
      Describe<&NotFound::Reason>("Reason", {.location = "header", .locationName = "X-Reason"}),
  };
  static const ShapeInfo s{"NotFound", f, false, &MakeShape<NotFound>, &DestroyShape<NotFound>};
  return s;
}

const restjson::ExceptionTable& table() {
  static const restjson::ExceptionTable t{
      {"NotFound",
       jsonrpc::ExceptionType{&NotFound::Shape(),
                              [](const ResponseMetadata& meta) -> std::shared_ptr<void> {
                                auto v = std::make_shared<NotFound>();
                                v->RespMetadata = meta;
                                return v;
                              },
                              [](std::shared_ptr<void> p) -> Error {
                                auto v = std::static_pointer_cast<NotFound>(p);
                                return Error(fmt::format("NotFound|{}|{}|{}|{}", v->Message_.value_or("-"),
                                                         v->Status.value_or(0), v->Reason.value_or("-"),
                                                         v->RespMetadata.RequestID));
                              }}},
  };
  return t;
}

TEST(RestJsonErrors, ReadTheCodeFromTheHeaderOrTheBody) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want;  // the typed error's text, or "<code>|<message>" of a request failure
  } cases[] = {
      {"code and message headers win over the body", {{"X-Zthn-Errortype", "Weird"}, {"X-Zthn-Errormessage", "hdr"}},
       R"({"code":"NotFound","message":"body"})", "Weird|hdr"},
      {"a header code cut at its colon", {{"X-Zthn-Errortype", "NotFound:http://x/y"}, {"X-Reason", "gone"}},
       R"({"message":"m"})", "NotFound|m|404|gone|rid"},
      {"a body code in another case", {}, R"({"Code":"NotFound","Message":"m"})", "NotFound|m|404|-|rid"},
      {"a body with a message only", {}, R"({"message":"only"})", "|only"},
      {"an unknown code", {}, R"({"code":"Other:more","message":"x"})", "Other|x"},
  };
  restjson::UnmarshalTypedError reader(&table());
  for (const auto& c : cases) {
    request::Header::Map h;
    for (const auto& [k, v] : c.headers) h[request::CanonicalHeaderKey(k)].push_back(v);
    auto got = reader.UnmarshalReplyError(h, c.body, ResponseMetadata{404, "rid"});
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::string text = errors::IsSdkError(*got) ? errors::Code(*got) + "|" + errors::MessageOf(*got) : got->Message();
    EXPECT_EQ(text, c.want) << c.name;
    if (errors::IsSdkError(*got)) {
      EXPECT_EQ(errors::StatusCode(*got), 404) << c.name;
      EXPECT_EQ(errors::RequestID(*got), "rid") << c.name;
    }
  }
}

TEST(RestJsonErrors, AnUnreadableBodyWithoutCodeHeaderIsASerializationError) {
  for (std::string body : {"", "not json", "[1]"}) {
    request::Handlers h;
    h.UnmarshalError.PushBackNamed(
        UnmarshalErrorHandler(std::make_shared<restjson::UnmarshalTypedError>(&table())).NamedHandler());
    auto r = replied({}, 500, {}, body);
    r->Handlers = h;
    r->RequestID = "rid";
    r->Handlers.UnmarshalError.Run(*r);
    ASSERT_TRUE(r->Error) << body;
    EXPECT_EQ(errors::Code(*r->Error), "SerializationError") << body;
    EXPECT_EQ(errors::MessageOf(*r->Error), "failed to unmarshal response error") << body;
    EXPECT_EQ(errors::StatusCode(*r->Error), 500) << body;
  }
}

// A reply's number in a header.
struct Counted {
  std::optional<int64_t> Count;
  static const ShapeInfo& Shape();
};
const ShapeInfo& Counted::Shape() {
  static const FieldInfo f[] = {Describe<&Counted::Count>("Count", {.location = "header", .locationName = "X-Count"})};
  static const ShapeInfo s{"Counted", f, false, &MakeShape<Counted>, &DestroyShape<Counted>};
  return s;
}

// What a peer writes (an error reply's code and message, in headers or in the body, a request id,
// a header that should hold a number) reaches the error escaped and cut: no raw control, no
// invalid UTF-8, no line of the peer's making, a few KiB at most of each text.
TEST(RestJsonErrors, HostileTextsReachTheErrorEscapedAndCut) {
  for (const auto& h : testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    const std::string text = testing::JsonStringOf(h.text);
    request::Header byHeaders;
    byHeaders.Add("X-Zthn-Errortype", h.text);
    byHeaders.Add("X-Zthn-Errormessage", h.text);
    byHeaders.Add("X-Zthn-Requestid", h.text);
    request::Header idOnly;
    idOnly.Add("X-Zth-Request-Id", h.text);
    // The code and message as they arrive: read from the body's JSON, or raw from headers.
    const std::string decoded = testing::Decoded(h.text);
    const std::tuple<request::Header, std::string, std::string_view> replies[] = {
        {idOnly, R"({"code":)" + text + R"(,"message":)" + text + "}", decoded},
        {byHeaders, "{}", h.text},
    };
    for (const auto& [header, body, said] : replies) {
      auto r = replied({}, 400, header, body);
      r->Handlers.UnmarshalError.PushBackNamed(
          UnmarshalErrorHandler(std::make_shared<restjson::UnmarshalTypedError>(&table())).NamedHandler());
      r->Handlers.UnmarshalMeta.Run(*r);
      r->Handlers.UnmarshalError.Run(*r);
      ASSERT_TRUE(r->Error);
      EXPECT_EQ(testing::ErrorTextFault(*r->Error, 4 * errors::kMaxPeerText, said), "");
      const Error& e = *r->Error;
      EXPECT_EQ(testing::PeerTextFault(errors::Code(e), errors::kMaxPeerText + 64, said), "");
      EXPECT_EQ(testing::PeerTextFault(errors::MessageOf(e), errors::kMaxPeerText + 64, said), "");
      EXPECT_EQ(testing::PeerTextFault(errors::RequestID(e), errors::kMaxPeerText + 64, h.text), "");
    }
    Counted counted;
    request::Header numbered;
    numbered.Add("X-Count", h.text);
    auto r = replied(Ref(&counted), 200, numbered, "{}");
    r->Handlers.UnmarshalMeta.Run(*r);
    ASSERT_TRUE(r->Error);
    EXPECT_EQ(testing::ErrorTextFault(*r->Error, 2 * errors::kMaxPeerText, h.text), "");
  }
}

}  // namespace
}  // namespace fg::cloudsdk::protocol
