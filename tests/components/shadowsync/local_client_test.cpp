#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/base64.h"
#include "components/shadowservice/errors.h"
#include "support/recording_lumo_client.h"
#include "components/shadowsync/clients.h"

namespace fg::components::shadowsync {
namespace {

const SyncManagerConfig kConfig{.FunctionZrn = "zrn:fg:function:shadow-sync",
                                .ShadowFunctionZrn = "zrn:fg:function:shadow-service",
                                .CloudSpoolerFunctionZrn = "zrn:fg:function:cloud-spooler"};

class LocalClient : public ::testing::Test {
 protected:
  testing::RecordingLumoClient lumo;
  LocalShadowClient client{lumo, kConfig};

  void answerWith(std::string payload, std::string functionError = {}) {
    lumo.SetAnswer([payload, functionError](const testing::RecordedInvoke&) -> Result<componentruntime::InvokeOutput> {
      return componentruntime::InvokeOutput{functionError, payload};
    });
  }
};

TEST_F(LocalClient, ReadsThroughTheShadowServiceWithItsOwnContext) {
  answerWith(R"({"state":{"reported":{"on":true}},"version":2})");
  auto doc = client.GetShadow("lamp");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(**doc, R"({"state":{"reported":{"on":true}},"version":2})");
  auto calls = lumo.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input.FunctionName, kConfig.ShadowFunctionZrn);
  EXPECT_EQ(calls[0].input.InvocationType, "");
  EXPECT_EQ(calls[0].input.Payload, "");
  EXPECT_EQ(calls[0].custom, (ipcwire::CustomValues{{"source", kConfig.FunctionZrn},
                                                          {"subject", "$zanth/things/lamp/shadow/fg_get"}}));
  EXPECT_EQ(client.Name(), "local");
}

TEST_F(LocalClient, UpdateSendsTheBodyUnderAContextOfExactlySourceAndSubject) {
  const std::string body = R"({"state":{"desired":{"on":false}},"version":7})";
  answerWith(R"({"state":{"desired":{"on":false}},"version":8})");
  auto accepted = client.UpdateShadow("lamp", body);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(*accepted, R"({"state":{"desired":{"on":false}},"version":8})");
  auto calls = lumo.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input.Payload, body);
  auto ctx = commons::Base64Decode(calls[0].input.ClientContext);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  EXPECT_EQ(*ctx, R"({"custom":{"source":"zrn:fg:function:shadow-sync","subject":"$zanth/things/lamp/shadow/update"}})");
}

// Replies that are reject documents of the shadow service become its errors; on a read, a
// missing shadow is none.
TEST_F(LocalClient, RejectsMapToShadowErrors) {
  struct Case {
    Error reject;
    ErrorKind kind;
  };
  const std::vector<Case> cases{{components::shadowservice::NotFoundError(), components::shadowservice::kNotFoundError},
                                {components::shadowservice::VersionConflictError(), components::shadowservice::kVersionConflictError},
                                {components::shadowservice::BadRequestError("Missing required node: state"), components::shadowservice::kBadRequestError},
                                {components::shadowservice::PayloadTooLargeError(), components::shadowservice::kPayloadTooLargeError},
                                {components::shadowservice::InternalServerError(), components::shadowservice::kInternalServerError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reject.Message());
    answerWith(components::shadowservice::Reject(c.reject, ""));
    auto u = client.UpdateShadow("lamp", R"({"state":{}})");
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().Is(c.kind)) << u.error().Message();

    auto g = client.GetShadow("lamp");
    if (c.kind == components::shadowservice::kNotFoundError) {
      ASSERT_TRUE(g) << g.error().Message();
      EXPECT_FALSE(g->has_value());
    } else {
      ASSERT_FALSE(g);
      EXPECT_TRUE(g.error().Is(c.kind)) << g.error().Message();
    }
  }
}

TEST_F(LocalClient, AFunctionErrorOrAnInvokeErrorFailsTheCallOnce) {
  answerWith("", "Unhandled");
  auto r = client.UpdateShadow("lamp", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invocation to zrn:fg:function:shadow-service returned function error Unhandled");

  lumo.SetAnswer([](const testing::RecordedInvoke&) -> Result<componentruntime::InvokeOutput> { return Fail("socket closed"); });
  auto g = client.GetShadow("lamp");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "socket closed");
  EXPECT_EQ(lumo.Calls().size(), 2u);  // no retry
}

}  // namespace
}  // namespace fg::components::shadowsync
