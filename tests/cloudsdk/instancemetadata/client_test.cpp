// The instance-metadata client against the stand-in metadata service on loopback: paths, the
// session token's life (fetched once and reused, renewed before its end, switched off by a
// 404 and back on by a 401, a 400 failing the read), the error replies and the decoded reads.
#include "cloudsdk/instancemetadata/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "commons/clock.h"
#include "fakes/instance_metadata.h"
#include "httpclient/httpclient.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::instancemetadata {
namespace {

using fakes::FakeInstanceMetadata;
using fakes::HttpsReply;
using Mode = FakeInstanceMetadata::TokenMode;

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(std::string(kDisabledEnvVar).c_str()); }

  // A client as the defaults make it, on a clock the test moves, with retries that do not wait.
  std::shared_ptr<KomputeMetadata> Client(const std::string& endpoint) {
    config::Config cfg = defaults::Config();
    cfg.Clock = &clock_;
    cfg.SleepDelay = [](commons::Duration) {};
    return KomputeMetadata::NewClient(cfg, defaults::Handlers(), endpoint);
  }
  std::shared_ptr<KomputeMetadata> Client() { return Client(imds_.Endpoint()); }
  // As Client, over an HTTP client with a limit of the test's own: a reply of megabytes outlasts
  // the service's second on a loaded machine, and what it holds is what such a test checks.
  std::shared_ptr<KomputeMetadata> ClientForMegabytes() {
    config::Config cfg = defaults::Config();
    cfg.Clock = &clock_;
    cfg.SleepDelay = [](commons::Duration) {};
    cfg.HTTPClient = httpclient::GenerateHttpClient(nullptr, std::chrono::seconds(120));
    return KomputeMetadata::NewClient(cfg, defaults::Handlers(), imds_.Endpoint());
  }

  // The next token requests (every attempt: up to three) get the fault; reads are answered by
  // the service. Leftovers are the test's to clear.
  void FaultTokenRequests(const HttpsReply& fault) {
    for (int i = 0; i < 4; ++i) {
      imds_.Replies().Push(fakes::ScriptedReply([fault](const fakes::HttpsRequest& r, const fakes::HttpsHandler& own) {
        return r.method == "PUT" ? fault : own(r);
      }));
    }
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : imds_.Received()) out.push_back(r.method + " " + r.path);
    return out;
  }

  commons::FakeClock clock_;
  FakeInstanceMetadata imds_;
};

TEST_F(MetadataTest, ReadsGoBelowTheEndpointsHostWithTheCallersPathJoined) {
  imds_.Put("meta-data/permia/security-credentials/", "role\n");
  imds_.Put("meta-data/instance-id", "");
  imds_.Put("user-data", "#!/bin/sh\n");
  imds_.Put("dynamic/a/b", "dyn");
  auto c = Client();
  EXPECT_EQ(c->GetMetadata("permia/security-credentials/"), "role\n");
  EXPECT_EQ(c->GetUserData(), "#!/bin/sh\n");
  EXPECT_EQ(c->GetDynamicData("a/./x/../b"), "dyn");
  EXPECT_TRUE(c->Available());  // an empty reply with status 200
  EXPECT_EQ(Paths(), (std::vector<std::string>{"PUT /latest/api/token", "GET /latest/meta-data/permia/security-credentials/",
                                               "GET /latest/user-data", "GET /latest/dynamic/a/b",
                                               "GET /latest/meta-data/instance-id"}));
}

TEST_F(MetadataTest, OneTokenServesEveryReadUntilShortlyBeforeItsEnd) {
  imds_.SetTokenMode(Mode::Required);
  imds_.Put("meta-data/instance-id", "i-1");
  auto c = Client();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->GetMetadata("instance-id"), "i-1");
  auto received = imds_.Received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].ttl, "21600");
  EXPECT_EQ(received[0].token, "");
  for (std::size_t i = 1; i < received.size(); ++i) EXPECT_EQ(received[i].token, "token-1");

  // Reused up to 30 s before its end, then replaced.
  clock_.Advance(std::chrono::seconds(21570));
  ASSERT_EQ(c->GetMetadata("instance-id"), "i-1");
  EXPECT_EQ(imds_.TokenRequests(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(c->GetMetadata("instance-id"), "i-1");
  EXPECT_EQ(imds_.TokenRequests(), 2u);
  EXPECT_EQ(imds_.Received().back().token, "token-2");
}

TEST_F(MetadataTest, ATokenRequestAnswered404SwitchesTokensOffUntilA401) {
  imds_.SetTokenMode(Mode::Unsupported);
  imds_.Put("meta-data/instance-id", "i-1");
  auto c = Client();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->GetMetadata("instance-id"), "i-1");
  EXPECT_EQ(imds_.TokenRequests(), 1u);
  EXPECT_TRUE(c->TokensDisabled());
  for (const auto& r : imds_.Received()) EXPECT_EQ(r.token, "");

  // The service now wants tokens: its 401 switches them back on for the next read.
  imds_.SetTokenMode(Mode::Required);
  auto refused = c->GetMetadata("instance-id");
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::StatusCode(refused.error()), 401);
  EXPECT_FALSE(c->TokensDisabled());
  EXPECT_EQ(c->GetMetadata("instance-id"), "i-1");
  EXPECT_EQ(imds_.TokenRequests(), 2u);
  EXPECT_EQ(imds_.Received().back().token, "token-1");
}

TEST_F(MetadataTest, TokenFaultsDecideWhetherTheReadGoesOnWithoutOne) {
  struct Case {
    std::string name;
    HttpsReply tokenReply;
    bool readSent;         // the read went out (without a token)
    bool disabled;         // tokens switched off afterwards
    std::string code;      // the read's error code; empty: it succeeded
  };
  HttpsReply noTTL{200, "tok"};
  const Case cases[] = {
      {"forbidden", {403, ""}, true, true, ""},
      {"not found", {404, ""}, true, true, ""},
      {"method not allowed", {405, ""}, true, true, ""},
      {"no TTL header", noTTL, true, false, ""},
      {"server error", {500, "oops"}, true, false, ""},
      {"bad request", {400, "no"}, false, false, "400 Bad Request"},
      {"dropped", {.closeWithoutAnswer = true}, true, true, ""},
  };
  imds_.Put("meta-data/instance-id", "i-1");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client();
    imds_.Replies().Clear();
    FaultTokenRequests(tc.tokenReply);
    const std::size_t before = imds_.Received().size();
    auto got = c->GetMetadata("instance-id");
    imds_.Replies().Clear();
    auto received = imds_.Received();
    const bool readSent = !received.empty() && received.back().method == "GET" && received.size() > before;
    EXPECT_EQ(readSent, tc.readSent);
    EXPECT_EQ(c->TokensDisabled(), tc.disabled);
    if (tc.code.empty()) {
      EXPECT_EQ(got, "i-1");
      EXPECT_EQ(received.back().token, "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(errors::Code(got.error()), tc.code);
      EXPECT_EQ(errors::StatusCode(got.error()), 400);
      EXPECT_EQ(errors::MessageOf(got.error()), "Bad Request");
    }
  }
}

TEST_F(MetadataTest, AReplyWithoutTTLLeavesTheNextReadToTryAgain) {
  imds_.Put("meta-data/instance-id", "i-1");
  auto c = Client();
  FaultTokenRequests(HttpsReply{200, "tok"});  // no TTL header
  ASSERT_EQ(c->GetMetadata("instance-id"), "i-1");
  imds_.Replies().Clear();
  EXPECT_FALSE(c->HasToken());
  EXPECT_EQ(imds_.Received().back().token, "");
  ASSERT_EQ(c->GetMetadata("instance-id"), "i-1");
  EXPECT_EQ(imds_.Received().size(), 3u);  // the faulted PUTs are not recorded: one PUT, two GETs
  EXPECT_EQ(imds_.Received().back().token, "token-1");
}

// A TTL beyond any token's life is clamped before it becomes a time: the token still serves the
// next read (an overflow would have put its end in the past); a negative one serves no other.
TEST_F(MetadataTest, AnOutsizedTTLIsClampedNotOverflowed) {
  imds_.Put("meta-data/instance-id", "i-1");
  struct Case {
    std::string ttl;
    bool reused;  // the next read goes with the same token
  };
  const Case cases[] = {
      {"10000000000", true},
      {"99999999999999", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ttl);
    auto c = Client();
    // The service's own token, its reply's TTL header changed.
    imds_.Replies().Push(fakes::ScriptedReply([ttl = tc.ttl](const fakes::HttpsRequest& r, const fakes::HttpsHandler& own) {
      HttpsReply reply = own(r);
      if (r.method == "PUT") {
        for (auto& [name, value] : reply.headers)
          if (name == kTokenTTLHeader) value = ttl;
      }
      return reply;
    }));
    const std::size_t before = imds_.TokenRequests();
    for (int i = 0; i < 2; ++i) {
      auto got = c->GetMetadata("instance-id");
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "i-1");
    }
    EXPECT_EQ(imds_.TokenRequests() - before, tc.reused ? 1u : 2u);
  }
}

TEST_F(MetadataTest, DebugDumpsLeaveOutTheTokenAndTheReplies) {
  struct Capture final : config::Logger {
    std::mutex mu;
    std::string text;
    void Log(const std::vector<std::string>& values) override {
      std::lock_guard lk(mu);
      for (const auto& v : values) text += v + "\n";
    }
  };
  imds_.Put("meta-data/permia/security-credentials/r", R"({"SecretAccessKey":"topsecret"})");
  config::Config cfg = defaults::Config();
  auto log = std::make_shared<Capture>();
  cfg.Logger = log;
  cfg.LogLevel = config::LogDebugWithHTTPBody;
  auto c = KomputeMetadata::NewClient(cfg, defaults::Handlers(), imds_.Endpoint());
  ASSERT_TRUE(c->GetMetadata("permia/security-credentials/r"));
  std::lock_guard lk(log->mu);
  EXPECT_NE(log->text.find("/latest/meta-data/permia/security-credentials/r"), std::string::npos) << log->text;
  EXPECT_EQ(log->text.find("token-1"), std::string::npos) << log->text;
  EXPECT_EQ(log->text.find("topsecret"), std::string::npos) << log->text;
}

TEST_F(MetadataTest, ErrorRepliesCarryTheBodyAndStatus) {
  auto c = Client();
  auto got = c->GetMetadata("nothing-here");
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::Code(got.error()), "KomputeMetadataError");
  EXPECT_EQ(errors::MessageOf(got.error()),
            "failed to make KomputeMetadata request\nno such path: /latest/meta-data/nothing-here");
  EXPECT_EQ(errors::StatusCode(got.error()), 404);
  EXPECT_FALSE(c->Available());
}

// An error reply's body goes into the error text only up to a bound, and a longer one says it
// was cut there.
TEST_F(MetadataTest, AnErrorBodyIsCutInTheErrorText) {
  struct Case {
    const char* what;
    std::size_t size;
    bool cut;
  } cases[] = {
      {"at the bound", errors::kMaxPeerText, false},
      {"one byte more", errors::kMaxPeerText + 1, true},
      {"a few megabytes", std::size_t{4} << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.size, 'x');
    // Every read is answered so (four attempts); token requests are the service's own.
    for (int i = 0; i < 8; ++i) {
      imds_.Replies().Push(fakes::ScriptedReply([body](const fakes::HttpsRequest& r, const fakes::HttpsHandler& own) {
        return r.method == "GET" ? HttpsReply{500, body, "text/plain"} : own(r);
      }));
    }
    auto got = ClientForMegabytes()->GetMetadata("instance-id");
    imds_.Replies().Clear();
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::Code(got.error()), "KomputeMetadataError");
    EXPECT_EQ(errors::StatusCode(got.error()), 500);
    std::string want = "failed to make KomputeMetadata request\n" + body.substr(0, errors::kMaxPeerText);
    if (c.cut) want += "\n[body cut at 4096 bytes]";
    EXPECT_EQ(errors::MessageOf(got.error()), want);
  }
}

// A reply that points elsewhere is not followed, for the token request or a read: neither the
// token header nor the read reaches the other server, and its keys are never read.
TEST_F(MetadataTest, NoRedirectIsFollowed) {
  FakeInstanceMetadata elsewhere;
  elsewhere.PutRole("other", R"({"Code":"Success","AccessKeyId":"ZKIDFGOTHER0000001","SecretAccessKey":"s"})");
  imds_.PutRole("mine", R"({"Code":"Success","AccessKeyId":"ZKIDFGTEST00000001","SecretAccessKey":"s"})");
  for (const std::string method : {"PUT", "GET"}) {
    SCOPED_TRACE(method);
    const std::string target = "http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/latest/meta-data/permia/security-credentials/other";
    for (int i = 0; i < 4; ++i) {
      imds_.Replies().Push(fakes::ScriptedReply([method, target](const fakes::HttpsRequest& r, const fakes::HttpsHandler& own) {
        if (r.method != method) return own(r);
        return HttpsReply{302, "", "text/plain", {}, false, {{"Location", target}}};
      }));
    }
    auto got = Client()->GetMetadata("permia/security-credentials/mine");
    imds_.Replies().Clear();
    if (method == "PUT") {
      ASSERT_TRUE(got) << got.error().Message();  // the read goes on without a token
      EXPECT_NE(got->find("ZKIDFGTEST00000001"), std::string::npos) << *got;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(errors::StatusCode(got.error()), 302);
    }
    EXPECT_TRUE(elsewhere.Received().empty());
  }
}

TEST_F(MetadataTest, AnEmptyEndpointFailsWithoutARequest) {
  auto c = Client("");
  auto got = c->GetMetadata("instance-id");
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::Code(got.error()), "MissingEndpoint");
  EXPECT_TRUE(imds_.Received().empty());
}

TEST_F(MetadataTest, TheSwitchVariableTurnsEveryReadAwayWhenTrueInAnyCase) {
  imds_.Put("meta-data/instance-id", "i-1");
  struct Case {
    std::string value;
    bool off;
  };
  for (const Case& tc : {Case{"TRUE", true}, Case{"True", true}, Case{"true", true}, Case{"1", false},
                         Case{"yes", false}}) {
    SCOPED_TRACE(tc.value);
    ::setenv(std::string(kDisabledEnvVar).c_str(), tc.value.c_str(), 1);
    auto c = Client();
    const std::size_t before = imds_.Received().size();
    auto got = c->GetMetadata("instance-id");
    if (tc.off) {
      ASSERT_FALSE(got);
      EXPECT_EQ(errors::Code(got.error()), "RequestCanceled");
      EXPECT_EQ(errors::MessageOf(got.error()),
                "Kompute IMDS access disabled via ZANTH_KOMPUTE_METADATA_DISABLED env var");
      EXPECT_EQ(imds_.Received().size(), before);
    } else {
      EXPECT_EQ(got, "i-1");
    }
  }
  ::unsetenv(std::string(kDisabledEnvVar).c_str());
}

TEST_F(MetadataTest, OnlyAnUntouchedHttpClientGetsTheShortLimitAndTwoRetries) {
  config::Config plain = defaults::Config();
  EXPECT_EQ(KomputeMetadata::NewClient(plain, defaults::Handlers(), imds_.Endpoint())->Client().MaxRetries(), 2);
  EXPECT_EQ(KomputeMetadata::NewClient(plain, defaults::Handlers(), imds_.Endpoint())->Client().Config.HTTPClient->Timeout(),
            std::chrono::seconds(1));

  config::Config own = defaults::Config();
  own.HTTPClient = httpclient::GenerateHttpClient(nullptr, std::chrono::seconds(7));
  EXPECT_EQ(KomputeMetadata::NewClient(own, defaults::Handlers(), imds_.Endpoint())->Client().MaxRetries(), 3);
  config::Config off = defaults::Config();
  off.KomputeMetadataDisableTimeoutOverride = true;
  auto c = KomputeMetadata::NewClient(off, defaults::Handlers(), imds_.Endpoint());
  EXPECT_EQ(c->Client().MaxRetries(), 3);
  EXPECT_EQ(c->Client().Config.HTTPClient, defaults::DefaultHTTPClient());
}

TEST_F(MetadataTest, DecodedReadsAreLenientAndCheckWhatTheyMust) {
  imds_.Put("dynamic/instance-identity/document",
            R"({"REGION":"eu-west-9","instanceId":"i-9","pendingTime":"2026-01-02T03:04:05Z",)"
            R"("billingProducts":["b"],"unknown":1} trailing bytes)");
  imds_.Put("meta-data/permia/info", R"({"code":"Failed","LastUpdated":"2026-01-02T03:04:05Z"})");
  auto c = Client();
  auto doc = c->GetInstanceIdentityDocument();
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Region, "eu-west-9");
  EXPECT_EQ(doc->InstanceID, "i-9");
  EXPECT_EQ(doc->BillingProducts, std::vector<std::string>{"b"});
  EXPECT_NE(doc->PendingTime, commons::WallTime{});
  EXPECT_EQ(c->Region(), "eu-west-9");

  auto info = c->PermiaInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(errors::Code(info.error()), "KomputeMetadataError");
  EXPECT_EQ(errors::MessageOf(info.error()), "failed to get Kompute Permia Info (Failed)");

  imds_.Put("dynamic/instance-identity/document", R"({"region":""})");
  auto region = c->Region();
  ASSERT_FALSE(region);
  EXPECT_EQ(errors::MessageOf(region.error()), "invalid region received for komputemetadata instance");

  imds_.Put("dynamic/instance-identity/document", "{not json");
  auto bad = c->GetInstanceIdentityDocument();
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::Code(bad.error()), "SerializationError");

  imds_.Put("meta-data/permia/info", R"({"Code":"Success","InstanceProfileId":"ip-1"})");
  auto ok = c->PermiaInfo();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->InstanceProfileID, "ip-1");
}

// What the service writes in its Permia info reaches the error escaped and cut: a code other than
// "Success", and a LastUpdated that is no time.
TEST_F(MetadataTest, HostileTextsOfThePermiaInfoReachTheErrorEscapedAndCut) {
  auto c = ClientForMegabytes();
  for (const auto& h : testing::HostileTexts()) {
    const std::string text = testing::JsonStringOf(h.text);
    for (const std::string& doc : {R"({"Code":)" + text + "}", R"({"Code":"Success","LastUpdated":)" + text + "}"}) {
      SCOPED_TRACE(h.name + " in " + doc.substr(0, 30));
      imds_.Put("meta-data/permia/info", doc);
      auto info = c->PermiaInfo();
      ASSERT_FALSE(info);
      EXPECT_EQ(testing::ErrorTextFault(info.error(), 2 * errors::kMaxPeerText, testing::Decoded(h.text)), "");
    }
  }
}

}  // namespace
}  // namespace fg::cloudsdk::instancemetadata
