// The generator every service client is expanded by, over a made-up service's tables
// (sample/*.def): the member each field kind gives and its setter, the descriptor lines, which
// roles validate, the typed errors' texts and table, the requests the operation lines make and
// the SDK client a service gets.
#include "cloudsdk/client/service_client.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/pagination/pagination.h"
#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/restjson.h"
#include "cloudsdk/reflection/reflection.h"
#include "cloudsdk/signer/signer.h"
#include "fakes/https_server.h"
#include "httpclient/httpclient.h"

// The include reads both macros, so they must be defined before it: the namespace to open and the
// table to expand. The same table is expanded again further down for the descriptors, which keeps
// the struct members and their descriptions in step.
#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_SHAPES "cloudsdk/client/sample/shapes.def"
#include "cloudsdk/client/shape_structs.inc"

// Members of an error that carries a holder besides its message, as ConflictException does. The
// macros below with the same suffix must go with it: one describes these members for decoding, the
// other picks the error's text.
#define FG_SDK_ERROR_MEMBERS_WITH_HOLDER   \
  std::optional<std::string> Holder;       \
  std::optional<std::string> Message_;
#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_ERRORS "cloudsdk/client/sample/errors.def"
#include "cloudsdk/client/error_structs.inc"

namespace fg::cloudsdk::sample {

class SampleAPI {
 public:
  virtual ~SampleAPI() = default;
// The same operation table is expanded here into the interface and below into the client class, so
// both offer the same methods. Each expansion needs its own meaning for FG_SDK_OP, and it is
// undefined after use so that the next definition does not clash.
#define FG_SDK_OP FG_SDK_API_OP
#include "cloudsdk/client/sample/operations.def"
#undef FG_SDK_OP
};

class Sample final : public SampleAPI, public client::ServiceClient {
 public:
  explicit Sample(std::unique_ptr<client::Client> c) : ServiceClient(std::move(c)) {}
#define FG_SDK_OP FG_SDK_CLIENT_OP
#include "cloudsdk/client/sample/operations.def"
#undef FG_SDK_OP
};

namespace {
// Runs on the requests the operations make. The tests look for "Busy" in RetryErrorCodes on both a
// plain and a paged operation, to show that the hook does not depend on the kind of operation.
void customize(request::Request& r) { r.RetryErrorCodes.push_back("Busy"); }
// Must stand before the operation definitions are included, since they apply these rules to each
// request. The input and limit tokens are shared by the service, while the output token, "next"
// for Echo, is not here and comes with the operation.
constexpr client::OperationRules kOperationRules{
    .unmarshalHandler = "sample.Unmarshal", .inputToken = "cursor", .limitToken = "limit", .customize = &customize};
}  // namespace

}  // namespace fg::cloudsdk::sample

#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_SHAPES "cloudsdk/client/sample/shapes.def"
#include "cloudsdk/client/shape_defs.inc"

// Describes the members declared by the matching macro above; both lists must name the same
// members. The holder is found on the wire as "holder", in lower case.
#define FG_SDK_ERROR_FIELDS_WITH_HOLDER(Name)                                                     \
  ::fg::cloudsdk::protocol::Describe<&Name::Holder>("Holder", {.locationName = "holder"}),      \
      FG_SDK_ERROR_MESSAGE_FIELD(Name)
// Chooses the longer text form: the code and message are followed by a new line and the rendered
// fields. NotFoundException shows the short form, which stops after the message.
#define FG_SDK_ERROR_TEXT_WITH_HOLDER FG_SDK_ERROR_TEXT_RENDERED
#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_ERRORS "cloudsdk/client/sample/errors.def"
#include "cloudsdk/client/error_defs.inc"

#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_OPERATIONS "cloudsdk/client/sample/operations.def"
// The client class has to be complete by this point, because the include defines its member
// functions.
#define FG_SDK_CLIENT Sample
#include "cloudsdk/client/operation_defs.inc"

namespace fg::cloudsdk::sample {
namespace {

using Names = std::vector<std::string>;

// Asks whether a type has a Validate method. Because T is a template parameter, a missing method
// makes the constant false instead of stopping the build, so the absence can be asserted too.
template <class T>
constexpr bool kValidates = requires(const T& t) { t.Validate(); };

TEST(GeneratedShapes, EachKindIsAnOptionalMemberWithAChainingSetter) {
  // These assertions are settled at compile time: a field kind mapped to another member type
  // breaks the build, not a test run.
  static_assert(std::is_same_v<decltype(EchoInput::Token), std::optional<std::string>>);
  static_assert(std::is_same_v<decltype(EchoInput::Limit), std::optional<int64_t>>);
  static_assert(std::is_same_v<decltype(EchoInput::Item), std::shared_ptr<Item>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Count), std::optional<int64_t>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Ratio), std::optional<double>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Flag), std::optional<bool>>);
  static_assert(std::is_same_v<decltype(EchoOutput::When), std::optional<protocol::TimePoint>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Names), std::optional<std::vector<std::string>>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Labels), std::optional<std::map<std::string, std::string>>>);
  // The list is optional as a whole, so absent and empty differ, and its elements are optional
  // too, so a null entry keeps its place. The setter call below passes such an entry as
  // std::nullopt.
  static_assert(std::is_same_v<decltype(EchoOutput::Items), std::optional<std::vector<std::optional<Item>>>>);
  static_assert(
      std::is_same_v<decltype(EchoOutput::Grid), std::optional<std::vector<std::vector<std::optional<Item>>>>>);
  // Validate exists only where a shape has something to check. The shapes in the next line have no
  // such marks, so they get no method rather than one that accepts everything.
  static_assert(kValidates<Item> && kValidates<EchoInput>);
  static_assert(!kValidates<EchoOutput> && !kValidates<DropInput> && !kValidates<DropOutput>);

  auto item = std::make_shared<Item>();
  EchoInput in;
  // The setters return the object itself, so calls can be chained both on a variable and on a
  // temporary.
  in.SetToken("t").SetLimit(5).SetItem(item);
  EXPECT_EQ(in.Token, "t");
  EXPECT_EQ(in.Limit, 5);
  EXPECT_EQ(in.Item, item);  // shared with whoever set it
  EXPECT_FALSE(in.Cursor.has_value());
  EchoOutput out;
  out.SetItems({Item().SetKey("a"), std::nullopt}).SetLabels({{"k", "v"}});
  EXPECT_EQ(out.Items->at(0)->Key, "a");
  EXPECT_EQ(out.Labels->at("k"), "v");
}

TEST(GeneratedShapes, DescriptorsCarryPlaceWireNameMarksAndNestedShapeInTableOrder) {
  Names names;
  for (const protocol::ShapeInfo* s : AllShapes()) names.emplace_back(s->name);
  EXPECT_EQ(names, (Names{"Item", "EchoInput", "EchoOutput", "DropInput", "DropOutput", "PutInput", "PutOutput",
                          "GetInput", "GetOutput", "FetchInput", "FetchOutput", "StreamInput", "StreamOutput"}));
  // Comparing addresses, not contents, proves that the list points at the one descriptor
  // EchoInput::Shape() returns. Index 1 is EchoInput, as the names above show, and field 3 is
  // Item.
  EXPECT_EQ(&AllShapes()[1]->fields[3], &EchoInput::Shape().fields[3]);

  struct Line {
    std::string_view name, location, wireName;
    uint8_t flags;
    int64_t min;
    const protocol::ShapeInfo* nested;
  };
  // One line for each field, in table order. Limit has the least value 1 without being required,
  // and Token carries two marks in one flags value. Item alone is a record, so only it points to a
  // nested shape.
  const Line want[] = {
      {"Token", "header", "x-token", protocol::kRequired | protocol::kSensitive, 0, nullptr},
      {"Cursor", "querystring", "cursor", 0, 0, nullptr},
      {"Limit", "querystring", "limit", 0, 1, nullptr},
      {"Item", "", "item", 0, 0, &Item::Shape()},
  };
  const auto& fields = EchoInput::Shape().fields;
  // Stops the test on a different size, since the loop uses the same index for want.
  ASSERT_EQ(fields.size(), std::size(want));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(fields[i].name, want[i].name);
    EXPECT_EQ(fields[i].location, want[i].location);
    EXPECT_EQ(fields[i].WireName(), want[i].wireName);
    EXPECT_EQ(fields[i].flags, want[i].flags);
    EXPECT_EQ(fields[i].min, want[i].min);
    EXPECT_EQ(fields[i].shape, want[i].nested);
  }
  // The nested shape is that of the innermost element, so code that walks the value has to step
  // through both list levels before it uses it.
  EXPECT_EQ(EchoOutput::Shape().fields[8].shape, &Item::Shape());  // a list of lists of records
  // The descriptor's flag has to agree with whether the type has the method, which kValidates
  // checked above for the same two shapes.
  EXPECT_TRUE(EchoInput::Shape().hasValidate);
  EXPECT_FALSE(DropInput::Shape().hasValidate);
  EXPECT_TRUE(DropOutput::Shape().fields.empty());
}

TEST(GeneratedShapes, ValidateChecksTheMarksAndStringHidesSensitiveValues) {
  // Fails because the required Token is absent; setting it alone is enough, since the other fields
  // may stay empty. Rules on a value, such as Limit's minimum of 1, do not make the field
  // required.
  EXPECT_FALSE(EchoInput().Validate());
  EXPECT_TRUE(EchoInput().SetToken("tok-SECRET").Validate());
  EXPECT_FALSE(Item().SetKey("k").Validate());  // shorter than its least length
  // Token is marked sensitive and Cursor is not. Looking for both values makes sure that the text
  // hides the one without dropping the other.
  const std::string text = EchoInput().SetToken("tok-SECRET").SetCursor("c1").String();
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("c1"), std::string::npos) << text;
}

TEST(GeneratedErrors, TextsTableAndTheShapeBehindACallsError) {
  NotFoundException plain;
  plain.Message_ = "gone";
  EXPECT_EQ(plain.Error(), "NotFoundException: gone");
  EXPECT_EQ(plain.Code(), "NotFoundException");
  ConflictException held;
  held.Message_ = "busy";
  held.Holder = "h1";
  // The rendered fields are taken from String() itself, so this test does not depend on their
  // exact layout.
  EXPECT_EQ(held.Error(), "ConflictException: busy\n" + held.String());

  const auto& table = ExceptionConstructors();
  // The size is checked before the lookups, and at() would throw on a missing code rather than add
  // an entry.
  ASSERT_EQ(table.size(), 2u);
  // Follows the path of a decoded error reply: the code picks the table entry, make creates the
  // empty shape with the reply's status and request ID, decoding fills in the fields, and toError
  // wraps the shape as a general Error. ErrorShape then gets the shape back out.
  const auto& type = table.at("ConflictException");
  EXPECT_EQ(type.shape, &ConflictException::Shape());
  protocol::ResponseMetadata meta;
  meta.StatusCode = 409;
  meta.RequestID = "rid-1";
  auto value = type.make(meta);
  // The table hides the concrete type, so the cast is right only because this entry is the one for
  // ConflictException.
  static_cast<ConflictException*>(value.get())->Holder = "h2";
  const Error err = type.toError(value);
  auto back = ErrorShape<ConflictException>(err);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Holder, "h2");
  EXPECT_EQ(back->StatusCode(), 409);
  EXPECT_EQ(back->RequestID(), "rid-1");
  // Asking for another shape than the one inside gives nothing, so callers can try one type after
  // another.
  EXPECT_FALSE(ErrorShape<NotFoundException>(err));
}

// Handlers that do nothing, one for each protocol step. The tests that use them compare names
// only, which show where each handler was put.
client::ProtocolHandlers protocolHandlers() {
  auto named = [](std::string name) { return request::NamedHandler{std::move(name), [](request::Request&) {}}; };
  return {named("sample.Build"), named("sample.Unmarshal"), named("sample.UnmarshalMeta"), named("sample.UnmarshalError")};
}

// The signing name differs from the service name on purpose, so a test can tell which of the two a
// client was given.
constexpr client::ServiceInfo kService{.ServiceName = "sample", .ServiceID = "Sample", .APIVersion = "2020-01-01",
                                       .DefaultSigningName = "sampling"};

// Real credentials on the client make the difference visible between an operation that keeps them
// and one that replaces them with the unsigned ones.
config::Config signedConfig() {
  config::Config cfg;
  cfg.Credentials = credentials::NewStaticCredentials("AK", "SK", "");
  return cfg;
}

TEST(GeneratedOperations, EachLineMakesItsRequestUnderTheServicesRules) {
  Sample c(client::NewServiceClient(kService, protocolHandlers(), signedConfig(), {}, "p", "https://e", "r1", "", {}));
  EXPECT_EQ(kAPIMethodCount, 20);  // five for the paged line, three for each of the five others

  // A null input is allowed: the operation makes an empty one, so the returned Input can be used
  // without a check.
  auto echo = c.EchoRequest(nullptr);
  ASSERT_TRUE(echo.Request && echo.Output && echo.Input);
  const request::Request& e = *echo.Request;
  EXPECT_EQ(e.Operation->Name, "Echo");
  EXPECT_EQ(e.Operation->HTTPMethod, "GET");
  EXPECT_EQ(e.Operation->HTTPPath, "/echo");
  ASSERT_TRUE(e.Operation->Paginator);
  // The input and limit tokens come from kOperationRules and the output token from the operation
  // itself; here they are joined into one paginator.
  EXPECT_EQ(e.Operation->Paginator->InputTokens, Names{"cursor"});
  EXPECT_EQ(e.Operation->Paginator->OutputTokens, Names{"next"});
  EXPECT_EQ(e.Operation->Paginator->LimitToken, "limit");
  EXPECT_NE(e.Config.Credentials, credentials::UnsignedCredentials());
  EXPECT_EQ(e.Handlers.Unmarshal.Names(), Names{"sample.Unmarshal"});
  EXPECT_EQ(e.RetryErrorCodes, Names{"Busy"});
  EXPECT_EQ(e.Params.type, &EchoInput::Shape());

  auto in = std::make_shared<DropInput>();
  auto drop = c.DropRequest(in);
  const request::Request& d = *drop.Request;
  EXPECT_EQ(drop.Input, in);
  EXPECT_EQ(d.Operation->HTTPMethod, "DELETE");
  EXPECT_FALSE(d.Operation->Paginator);
  // The operation is unsigned, so its request drops the client's static credentials. That changes
  // the request's own configuration, as Echo above still has them.
  EXPECT_EQ(d.Config.Credentials, credentials::UnsignedCredentials());
  // DropOutput has no fields, so there is nothing to decode. The handler that discards the body
  // takes the place of the service's one instead of running beside it.
  EXPECT_EQ(d.Handlers.Unmarshal.Names(), Names{std::string(protocol::kUnmarshalDiscardBodyHandler)});
  EXPECT_EQ(d.RetryErrorCodes, Names{"Busy"});
}

TEST(GeneratedOperations, TheServicesClientCarriesItsNamesProtocolAndSigner) {
  // No signer named: the version-4 one, after the handlers the client was given.
  request::Handlers given;
  // The handler lists passed in are the starting point, and the service's own are added behind
  // them. That is why this one stays first in the Sign list.
  given.Sign.PushBackNamed({"given.Sign", [](request::Request&) {}});
  auto byDefault = client::NewServiceClient(kService, protocolHandlers(), {}, given, "p", "https://e", "r1", "", {});
  EXPECT_EQ(byDefault->ClientInfo.ServiceName, "sample");
  EXPECT_EQ(byDefault->ClientInfo.ServiceID, "Sample");
  EXPECT_EQ(byDefault->ClientInfo.APIVersion, "2020-01-01");
  EXPECT_EQ(byDefault->ClientInfo.Endpoint, "https://e");
  EXPECT_EQ(byDefault->ClientInfo.SigningRegion, "r1");
  EXPECT_EQ(byDefault->ClientInfo.SigningName, "sampling");  // none given: the service's
  EXPECT_EQ(byDefault->Handlers.Sign.Names(), (Names{"given.Sign", "v4.SignRequestHandler"}));
  const request::Handlers& h = byDefault->Handlers;
  EXPECT_EQ(h.Build.Names(), Names{"sample.Build"});
  EXPECT_EQ(h.Unmarshal.Names(), Names{"sample.Unmarshal"});
  EXPECT_EQ(h.UnmarshalMeta.Names(), Names{"sample.UnmarshalMeta"});
  EXPECT_EQ(h.UnmarshalError.Names(), Names{"sample.UnmarshalError"});

  // A signer passed in replaces the version-4 default: the Sign list then holds just this one.
  // Likewise, the signing name "given" wins over the service's "sampling".
  request::NamedHandler sign{"sample.Sign", [](request::Request&) {}};
  auto signedClient = client::NewServiceClient(kService, protocolHandlers(), {}, {}, "p", "https://e", "r1", "given", sign);
  EXPECT_EQ(signedClient->ClientInfo.SigningName, "given");
  EXPECT_EQ(signedClient->Handlers.Sign.Names(), Names{"sample.Sign"});
}


// ---- raw payloads that are streams, against a plain HTTP server on loopback ----

// A reader over bytes that cannot seek, and counts its closes.
class OneWayReader final : public body::Reader {
 public:
  explicit OneWayReader(std::string bytes) : inner_(std::move(bytes)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }
  bool CanClose() const override { return true; }
  // Only counts. The test uses the count to prove that a refused body is left open for its owner.
  Status Close() override {
    ++closes;
    return Ok();
  }
  int closes = 0;

 private:
  body::BytesReader inner_;
};

class StreamPayloads : public ::testing::Test {
 protected:
  // Starts a small object store on loopback: a PUT keeps its body, and other requests get it back.
  // Each request is recorded before anything else is decided, so the failed ones count as well.
  void SetUp() override {
    server_ = std::make_unique<fakes::FakeHttpsServer>(fakes::HttpsServerOptions{.plainHttp = true});
    server_->Handle("/objects", [this](const fakes::HttpsRequest& req) {
      // The server calls this while the test runs its client, so the lock covers the recorded
      // requests and the stored state together; received() takes the same lock.
      std::lock_guard lock(mu_);
      received_.push_back(req);
      fakes::HttpsReply reply;
      // Uses up one planned failure per request. With failFirst_ at 1 the first request gets a 500
      // and the second is served as usual.
      if (failFirst_ > 0) {
        --failFirst_;
        reply.status = 500;
        reply.body = R"({"code":"InternalFailure","message":"try again"})";
        return reply;
      }
      reply.contentType = "application/octet-stream";
      // The tag numbers the requests so far, failed ones included, so it tells which attempt a
      // reply answered: after one failure and one retry it is "t-2".
      reply.headers.emplace_back("X-Tag", "t-" + std::to_string(received_.size()));
      if (req.method == "PUT") {
        stored_ = req.body;
      } else if (req.target.find("key=big") != std::string::npos) {
        // Hands over the shared string instead of copying it into body, and so the length has to
        // be given separately.
        reply.content = big_;
        reply.contentLength = big_->size();
      } else {
        reply.body = stored_;
      }
      return reply;
    });
  }

  // Builds a client with the real REST-JSON handlers and signer, so these tests cover encoding,
  // signing, sending and decoding together. By default it makes a single attempt; a test that
  // wants a retry passes its number.
  std::unique_ptr<Sample> client(int maxRetries = 0) {
    config::Config cfg = defaults::Config();
    cfg.WithHTTPClient(httpclient::GenerateHttpClient(nullptr, std::chrono::seconds(30)))
        .WithRegion("r1")
        .WithCredentials(credentials::NewStaticCredentials("AK", "SK", ""))
        .WithMaxRetries(maxRetries)
        .WithSleepDelay([](request::Duration) {});
    const client::ServiceInfo service{.ServiceName = "sample", .ServiceID = "Sample", .APIVersion = "2020-01-01"};
    const client::ProtocolHandlers rest{protocol::restjson::BuildHandler(), protocol::restjson::UnmarshalHandler(),
                                        protocol::restjson::UnmarshalMetaHandler(),
                                        protocol::UnmarshalErrorHandler(
                                            std::make_shared<protocol::restjson::UnmarshalTypedError>(nullptr))
                                            .NamedHandler()};
    return std::make_unique<Sample>(client::NewServiceClient(
        service, rest, std::move(cfg), defaults::Handlers(), "p", "http://127.0.0.1:" + std::to_string(server_->Port()),
        "r1", "sample", signer::SignRequestHandler()));
  }

  // Returns a copy made under the lock, so the caller can go through it while the server may still
  // add to the original.
  std::vector<fakes::HttpsRequest> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  std::mutex mu_;
  std::vector<fakes::HttpsRequest> received_;
  std::string stored_;
  int failFirst_ = 0;
  std::shared_ptr<const std::string> big_;
  // Declared last so that it is destroyed first: its handler uses the members above through this,
  // and they must outlive the server.
  std::unique_ptr<fakes::FakeHttpsServer> server_;
};

std::string readAll(body::Reader& r) {
  auto bytes = body::ReadAll(r);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  // On a failed read the expectation above has already been recorded; the placeholder lets the
  // test go on and fail its comparison instead of taking the value of an error.
  return bytes.value_or("?");
}

// A seekable stream is the request body from where it stands, signed and sent whole, and sent
// again from there when the call is retried.
TEST_F(StreamPayloads, ASeekableStreamIsTheRequestBodyFromItsPositionOnEveryAttempt) {
  auto data = body::NewBytesReader("0123456789abcdef");
  // Skips 3 of the 16 bytes, so the body is the remaining 13, "3456789abcdef". A retry that
  // rewound to the very start would send 16, and one that did not rewind would send none.
  ASSERT_TRUE(data->Seek(3, body::Whence::Start));
  failFirst_ = 1;
  auto c = client(1);
  auto out = c->Put(PutInput().SetKey("k1").SetData(data));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  const auto got = received();
  ASSERT_EQ(got.size(), 2u) << "one failed attempt, one retry";
  for (const auto& req : got) {
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/objects?key=k1");
    EXPECT_EQ(req.body, "3456789abcdef");
    EXPECT_EQ(fakes::HeaderValue(req, "Content-Length"), "13");
    // The region and the signing name are part of the credential scope in the Authorization
    // header, so finding them shows that each attempt was signed, the retry too.
    EXPECT_NE(fakes::HeaderValue(req, "Authorization").find("/r1/sample/"), std::string::npos);
  }
  EXPECT_EQ(out.Output->Tag, "t-2");
  // Required like any field: a stream without reader is absent.
  EXPECT_FALSE(PutInput().SetKey("k").Validate());
  EXPECT_TRUE(PutInput().SetKey("k").SetData(body::NewBytesReader("")).Validate());
}

// A readable stream in the reply is the open reply body, handed over unread: the caller reads
// it and closes it.
TEST_F(StreamPayloads, AReadableStreamReplyIsTheOpenBodyTheCallerOwns) {
  // The marker at the end shows that the reply is read to its last byte and not cut off after the
  // first part.
  stored_ = std::string(100000, 'x') + "end";
  auto c = client();
  auto out = c->Get(GetInput().SetKey("k1"));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  ASSERT_TRUE(out.Output->Body);
  EXPECT_EQ(out.Output->Tag, "t-1");
  // The read happens after Get has returned, so the connection's body must still be open and
  // untouched at this point.
  EXPECT_EQ(readAll(*out.Output->Body.Reader), stored_);
  EXPECT_TRUE(out.Output->Body.Reader->Close());
}

// A seekable stream in the reply is the body read whole: it seeks, and its close does nothing.
TEST_F(StreamPayloads, ASeekableStreamReplyIsTheBodyReadIntoMemory) {
  stored_ = "payload bytes";
  auto c = client();
  auto out = c->Fetch(FetchInput().SetKey("k1"));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  ASSERT_TRUE(out.Output->Body);
  body::Reader& r = *out.Output->Body.Reader;
  EXPECT_TRUE(r.CanSeek());
  EXPECT_EQ(readAll(r), stored_);
  EXPECT_TRUE(r.Close());
  // Seeking after Close has to work, because the bytes are in memory. Offset 8 skips "payload "
  // with its space and leaves "bytes".
  ASSERT_TRUE(r.Seek(8, body::Whence::Start));
  EXPECT_EQ(readAll(r), "bytes");
}

// Buffering a reply into a seekable stream holds no more than any reply may: one past the cap
// fails the call, and nothing is handed over.
TEST_F(StreamPayloads, ABufferedReplyStaysWithinTheReplyCap) {
  // One byte past the cap is the smallest reply that must be refused.
  big_ = std::make_shared<const std::string>(corehandlers::kMaxReplyBody + 1, 'b');
  auto c = client();
  auto out = c->Fetch(FetchInput().SetKey("big"));
  ASSERT_TRUE(out.Err);
  EXPECT_NE(out.Err->Message().find("exceeds"), std::string::npos) << out.Err->Message();
  EXPECT_FALSE(out.Output->Body);
}

// A stream that cannot seek could be neither hashed for the signature nor sent again: as a
// request body it is refused before anything is sent, and left open for its owner.
TEST_F(StreamPayloads, AReadableStreamIsNoRequestBody) {
  auto data = std::make_shared<OneWayReader>("once");
  auto c = client();
  auto out = c->Stream(StreamInput().SetData(data));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(errors::Code(*out.Err), "SerializationError");
  EXPECT_EQ(errors::MessageOf(*out.Err), "failed to encode REST request");
  EXPECT_NE(out.Err->Message().find("unknown payload type ReadableStream"), std::string::npos) << out.Err->Message();
  // The request fails while it is being built, so the server has seen nothing.
  EXPECT_EQ(server_->Requests(), 0u);
  EXPECT_EQ(data->closes, 0);
  // Without a stream there is no body to refuse.
  auto none = c->StreamRequest(std::make_shared<StreamInput>());
  // Only builds the request: the refusal happens at that step, so there is no need to send it.
  EXPECT_TRUE(none.Request->Build());
}

// A copy shares the stream; the text form shows where the stream is, never its bytes; a stream
// without reader is left out of both and reaches nothing.
TEST(StreamFields, CopyTextAndSearchFollowTheStreamRules) {
  auto data = body::NewBytesReader("secret-bytes");
  PutInput in;
  in.SetKey("k").SetData(data);
  std::shared_ptr<PutInput> copy = reflection::CopyOf(in);
  // Equal pointers mean that the copy and the original read from one position: reading through
  // either moves both.
  EXPECT_EQ(copy->Data.Reader, data);
  EXPECT_TRUE(reflection::DeepEqual(PutInput::Shape(), &in, copy.get()));
  // The new reader holds the same bytes, yet the shapes are no longer equal. Streams are compared
  // by identity, since comparing contents would use them up.
  copy->Data = body::NewBytesReader("secret-bytes");
  EXPECT_FALSE(reflection::DeepEqual(PutInput::Shape(), &in, copy.get())) << "another stream";

  const std::string text = in.String();
  // The text names the reader by its address, so it can be printed without reading or moving the
  // stream.
  EXPECT_NE(text.find(fmt::format("Data: buffer({})", static_cast<const void*>(data.get()))), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-bytes"), std::string::npos) << text;
  EXPECT_EQ(PutInput().SetKey("k").String(), "{\n  Key: \"k\"\n}");

  auto found = reflection::ValuesAtPath(PutInput::Shape(), &in, "Data");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  PutInput empty;
  // The field exists but holds no reader, so the search succeeds and finds no values; that is not
  // an error.
  EXPECT_TRUE(reflection::ValuesAtPath(PutInput::Shape(), &empty, "Data")->empty());
  // A stream is not a scalar a path can set; an absent value lets it go.
  EXPECT_FALSE(reflection::SetValueAtPath(PutInput::Shape(), &in, "Data", reflection::Scalar(std::string("x"))));
  // The refused string above left the stream in place; setting an absent value is what clears the
  // field.
  EXPECT_TRUE(reflection::SetValueAtPath(PutInput::Shape(), &in, "Data", std::nullopt));
  EXPECT_FALSE(in.Data);
}

}  // namespace
}  // namespace fg::cloudsdk::sample
