#include "cloudclients/certificates/client.h"

#include <gtest/gtest.h>

#include "components/certmanager/certmanager.h"
#include "fakes/cloud.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/core_client.h"

namespace fg::cloudclients::certificates {
namespace {

using namespace std::chrono_literals;

TEST(CertwellClient, AnswersTheSignedCertificateOrSaysWhatWasWrong) {
  fakes::StandInCloud cloud;
  CertwellClient client(cloud.HttpEndpoint(), "https", fg::testing::CoreHttpClient(cloud));
  auto keyPem = components::certmanager::CreateKey("ECDSA", 256);
  ASSERT_TRUE(keyPem);
  auto key = httpclient::PemPrivateKey(*keyPem);
  ASSERT_TRUE(key);
  // The names given here are looked for again in the issued certificate at the end, so the two
  // places must change together.
  auto csr = components::certmanager::CreateCSR(**key, "core-1", {"corehost"}, {"192.168.1.5"});
  ASSERT_TRUE(csr) << csr.error().Message();

  struct Case {
    const char* name;
    std::optional<fakes::HttpsReply> reply;
    std::string error;  // empty: success; the whole text, or its start when it ends in "*"
  };
  // Only the first case leaves the answer to the service; the count of issued certificates below
  // relies on that. The oversized body is one byte past kMaxResponseBody, the smallest that must
  // fail.
  const Case cases[] = {
      {"the service signs", std::nullopt, ""},
      {"extra keys are ignored", fakes::HttpsReply{200, R"({"certificate":"PEM","x":1})"}, ""},
      {"an empty certificate", fakes::HttpsReply{200, R"({"certificate": ""})"}, R"(Bad Certwell response: {"certificate": ""})"},
      {"no certificate", fakes::HttpsReply{200, "{}"}, "Bad Certwell response: {}"},
      {"a certificate of another type", fakes::HttpsReply{200, R"({"certificate": 5})"}, "Unparsable Certwell response: *"},
      {"not JSON", fakes::HttpsReply{200, "<html>"}, "Unparsable Certwell response: <html>"},
      {"a truncated body", fakes::HttpsReply{200, R"({"certificate":"-----BEGIN)"}, "Unparsable Certwell response: *"},
      {"500", fakes::HttpsReply{500, "oops"}, "Certwell responded with status code: 500 Internal Server Error, and body: oops"},
      {"403", fakes::HttpsReply{403, "who?"}, "Certwell responded with status code: 403 Forbidden, and body: who?"},
      {"a status without a phrase", fakes::HttpsReply{599, ""}, "Certwell responded with status code: 599, and body: "},
      {"a huge body", fakes::HttpsReply{200, std::string(kMaxResponseBody + 1, 'c')},
       "Failed to read response body from Certwell: *"},
      {"a dropped connection", fakes::HttpsReply{.closeWithoutAnswer = true}, "Failed to get certificate from Certwell: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued reply takes the place of the service's own answer, so it has to be pushed before
    // the call.
    if (c.reply) cloud.Certwell().Replies().Push(*c.reply);
    auto r = client.GetCertificate({*csr});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE(r->Certificate.empty());
      continue;
    }
    ASSERT_FALSE(r);
    if (c.error.ends_with("*")) {
      // Dropping the final "*" leaves the prefix: "Unparsable Certwell response: *" accepts
      // whatever parser detail follows the colon and space.
      EXPECT_TRUE(r.error().Message().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_LE(r.error().Message().size(), 1024u);
    // Unlike some Reachbook errors, these carry no retry verdict at all, not even for 500 or 403.
    EXPECT_FALSE(r.error().ShouldRetry().has_value());
  }

  // What the service signed names what the request asked for.
  ASSERT_EQ(cloud.Certwell().Issued().size(), 1u);
  auto cert = components::certmanager::ReadCertFromBytes(cloud.Certwell().Issued()[0], "issued");
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->DnsNames, std::vector<std::string>{"corehost"});
  EXPECT_EQ(cert->IpAddresses, std::vector<std::string>{"192.168.1.5"});
  // Matching names would not show whose key was certified; this ties the certificate to the key
  // that made the CSR.
  EXPECT_TRUE(components::certmanager::KeyMatchesCert(*keyPem, cloud.Certwell().Issued()[0]));
}

TEST(CertwellClient, ARequestThatIsNotTextIsRefusedBeforeSending) {
  fakes::StandInCloud cloud;
  CertwellClient client(cloud.HttpEndpoint(), "https", fg::testing::CoreHttpClient(cloud));
  // The bytes 0xff and 0xfe never occur in UTF-8, so the string has no JSON form.
  auto r = client.GetCertificate({std::string("\xff\xfe", 2)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Cannot marshall the request into json, error: ")) << r.error().Message();
  EXPECT_EQ(cloud.Certwell().Calls(), 0u);
}

}  // namespace
}  // namespace fg::cloudclients::certificates
