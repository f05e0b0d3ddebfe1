// The generator every service client is expanded by, over a made-up service's tables
// (sample/*.def): the member each field kind gives and its setter, the descriptor lines, which
// roles validate, the typed errors' texts and table, the requests the operation lines make and
// the SDK client a service gets.
#include "cloudsdk/client/service_client.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/pagination/pagination.h"
#include "cloudsdk/protocol/handlers.h"

#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_SHAPES "cloudsdk/client/sample/shapes.def"
#include "cloudsdk/client/shape_structs.inc"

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
void customize(request::Request& r) { r.RetryErrorCodes.push_back("Busy"); }
constexpr client::OperationRules kOperationRules{
    .unmarshalHandler = "sample.Unmarshal", .inputToken = "cursor", .limitToken = "limit", .customize = &customize};
}  // namespace

}  // namespace fg::cloudsdk::sample

#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_SHAPES "cloudsdk/client/sample/shapes.def"
#include "cloudsdk/client/shape_defs.inc"

#define FG_SDK_ERROR_FIELDS_WITH_HOLDER(Name)                                                     \
  ::fg::cloudsdk::protocol::Describe<&Name::Holder>("Holder", {.locationName = "holder"}),      \
      FG_SDK_ERROR_MESSAGE_FIELD(Name)
#define FG_SDK_ERROR_TEXT_WITH_HOLDER FG_SDK_ERROR_TEXT_RENDERED
#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_ERRORS "cloudsdk/client/sample/errors.def"
#include "cloudsdk/client/error_defs.inc"

#define FG_SDK_NAMESPACE fg::cloudsdk::sample
#define FG_SDK_OPERATIONS "cloudsdk/client/sample/operations.def"
#define FG_SDK_CLIENT Sample
#include "cloudsdk/client/operation_defs.inc"

namespace fg::cloudsdk::sample {
namespace {

using Names = std::vector<std::string>;

template <class T>
constexpr bool kValidates = requires(const T& t) { t.Validate(); };

TEST(GeneratedShapes, EachKindIsAnOptionalMemberWithAChainingSetter) {
  static_assert(std::is_same_v<decltype(EchoInput::Token), std::optional<std::string>>);
  static_assert(std::is_same_v<decltype(EchoInput::Limit), std::optional<int64_t>>);
  static_assert(std::is_same_v<decltype(EchoInput::Item), std::shared_ptr<Item>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Count), std::optional<int64_t>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Ratio), std::optional<double>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Flag), std::optional<bool>>);
  static_assert(std::is_same_v<decltype(EchoOutput::When), std::optional<protocol::TimePoint>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Names), std::optional<std::vector<std::string>>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Labels), std::optional<std::map<std::string, std::string>>>);
  static_assert(std::is_same_v<decltype(EchoOutput::Items), std::optional<std::vector<std::optional<Item>>>>);
  static_assert(
      std::is_same_v<decltype(EchoOutput::Grid), std::optional<std::vector<std::vector<std::optional<Item>>>>>);
  static_assert(kValidates<Item> && kValidates<EchoInput>);
  static_assert(!kValidates<EchoOutput> && !kValidates<DropInput> && !kValidates<DropOutput>);

  auto item = std::make_shared<Item>();
  EchoInput in;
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
  EXPECT_EQ(names, (Names{"Item", "EchoInput", "EchoOutput", "DropInput", "DropOutput"}));
  EXPECT_EQ(&AllShapes()[1]->fields[3], &EchoInput::Shape().fields[3]);

  struct Line {
    std::string_view name, location, wireName;
    uint8_t flags;
    int64_t min;
    const protocol::ShapeInfo* nested;
  };
  const Line want[] = {
      {"Token", "header", "x-token", protocol::kRequired | protocol::kSensitive, 0, nullptr},
      {"Cursor", "querystring", "cursor", 0, 0, nullptr},
      {"Limit", "querystring", "limit", 0, 1, nullptr},
      {"Item", "", "item", 0, 0, &Item::Shape()},
  };
  const auto& fields = EchoInput::Shape().fields;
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
  EXPECT_EQ(EchoOutput::Shape().fields[8].shape, &Item::Shape());  // a list of lists of records
  EXPECT_TRUE(EchoInput::Shape().hasValidate);
  EXPECT_FALSE(DropInput::Shape().hasValidate);
  EXPECT_TRUE(DropOutput::Shape().fields.empty());
}

TEST(GeneratedShapes, ValidateChecksTheMarksAndStringHidesSensitiveValues) {
  EXPECT_FALSE(EchoInput().Validate());
  EXPECT_TRUE(EchoInput().SetToken("tok-SECRET").Validate());
  EXPECT_FALSE(Item().SetKey("k").Validate());  // shorter than its least length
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
  EXPECT_EQ(held.Error(), "ConflictException: busy\n" + held.String());

  const auto& table = ExceptionConstructors();
  ASSERT_EQ(table.size(), 2u);
  const auto& type = table.at("ConflictException");
  EXPECT_EQ(type.shape, &ConflictException::Shape());
  protocol::ResponseMetadata meta;
  meta.StatusCode = 409;
  meta.RequestID = "rid-1";
  auto value = type.make(meta);
  static_cast<ConflictException*>(value.get())->Holder = "h2";
  const Error err = type.toError(value);
  auto back = ErrorShape<ConflictException>(err);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Holder, "h2");
  EXPECT_EQ(back->StatusCode(), 409);
  EXPECT_EQ(back->RequestID(), "rid-1");
  EXPECT_FALSE(ErrorShape<NotFoundException>(err));
}

client::ProtocolHandlers protocolHandlers() {
  auto named = [](std::string name) { return request::NamedHandler{std::move(name), [](request::Request&) {}}; };
  return {named("sample.Build"), named("sample.Unmarshal"), named("sample.UnmarshalMeta"), named("sample.UnmarshalError")};
}

constexpr client::ServiceInfo kService{.ServiceName = "sample", .ServiceID = "Sample", .APIVersion = "2020-01-01",
                                       .DefaultSigningName = "sampling"};

config::Config signedConfig() {
  config::Config cfg;
  cfg.Credentials = credentials::NewStaticCredentials("AK", "SK", "");
  return cfg;
}

TEST(GeneratedOperations, EachLineMakesItsRequestUnderTheServicesRules) {
  Sample c(client::NewServiceClient(kService, protocolHandlers(), signedConfig(), {}, "p", "https://e", "r1", "", {}));
  EXPECT_EQ(kAPIMethodCount, 8);  // five for the paged line, three for the other

  auto echo = c.EchoRequest(nullptr);
  ASSERT_TRUE(echo.Request && echo.Output && echo.Input);
  const request::Request& e = *echo.Request;
  EXPECT_EQ(e.Operation->Name, "Echo");
  EXPECT_EQ(e.Operation->HTTPMethod, "GET");
  EXPECT_EQ(e.Operation->HTTPPath, "/echo");
  ASSERT_TRUE(e.Operation->Paginator);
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
  EXPECT_EQ(d.Config.Credentials, credentials::UnsignedCredentials());
  EXPECT_EQ(d.Handlers.Unmarshal.Names(), Names{std::string(protocol::kUnmarshalDiscardBodyHandler)});
  EXPECT_EQ(d.RetryErrorCodes, Names{"Busy"});
}

TEST(GeneratedOperations, TheServicesClientCarriesItsNamesProtocolAndSigner) {
  auto unsignedClient = client::NewServiceClient(kService, protocolHandlers(), {}, {}, "p", "https://e", "r1", "", {});
  EXPECT_EQ(unsignedClient->ClientInfo.ServiceName, "sample");
  EXPECT_EQ(unsignedClient->ClientInfo.ServiceID, "Sample");
  EXPECT_EQ(unsignedClient->ClientInfo.APIVersion, "2020-01-01");
  EXPECT_EQ(unsignedClient->ClientInfo.Endpoint, "https://e");
  EXPECT_EQ(unsignedClient->ClientInfo.SigningRegion, "r1");
  EXPECT_EQ(unsignedClient->ClientInfo.SigningName, "sampling");  // none given: the service's
  EXPECT_EQ(unsignedClient->Handlers.Sign.Len(), 0);
  const request::Handlers& h = unsignedClient->Handlers;
  EXPECT_EQ(h.Build.Names(), Names{"sample.Build"});
  EXPECT_EQ(h.Unmarshal.Names(), Names{"sample.Unmarshal"});
  EXPECT_EQ(h.UnmarshalMeta.Names(), Names{"sample.UnmarshalMeta"});
  EXPECT_EQ(h.UnmarshalError.Names(), Names{"sample.UnmarshalError"});

  request::NamedHandler sign{"sample.Sign", [](request::Request&) {}};
  auto signedClient = client::NewServiceClient(kService, protocolHandlers(), {}, {}, "p", "https://e", "r1", "given", sign);
  EXPECT_EQ(signedClient->ClientInfo.SigningName, "given");
  EXPECT_EQ(signedClient->Handlers.Sign.Names(), Names{"sample.Sign"});
}

}  // namespace
}  // namespace fg::cloudsdk::sample
