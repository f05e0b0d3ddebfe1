// The certificate manager against the stand-in cloud (its connectivity-information and
// certificate services, signing with the test CA) and the connection manager's real device
// server, which a device (mosquitto_sub with a certificate of the test CA) must then reach with
// full verification of the renewed certificate.
#include "components/certmanager/certmanager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "components/certmanager/logger.h"
#include "commons/json_writer.h"
#include "fakes/cloud.h"
#include "components/connmanager/servermanager.h"
#include "keyserver/errors.h"
#include "keyserver/loader.h"
#include "support/child_program.h"
#include "support/fake_context.h"
#include "support/fake_key_loader.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/quiet_device_server.h"
#include "support/ports.h"
#include "support/recording_lumo_client.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::components::certmanager {
namespace {

using namespace std::chrono_literals;
namespace servermanager = components::connmanager;
namespace mqtt = components::connmanager::deviceserver;

constexpr const char* kThing = "core-1";
constexpr const char* kConnManagerZrn = "zrn:zanth:lumo:::function:FGConnManager";
constexpr const char* kSpoolerZrn = "zrn:zanth:lumo:::function:FGCloudSpooler:1";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

using fg::testing::NoRegistry;
using fg::testing::NoTranslator;

class CertManagerTest : public testing::LoggingTest {
 protected:
  void SetUp() override {
    log = &CaptureLogger(certmanager::kDefaultLoggerName);
    auto inner = keyserver::NewSecurityObjectLoader();
    auto doc = keyserver::ConfigureFromNewSchema(cloud.CryptoConfigJson());
    ASSERT_TRUE(doc && inner->SetConfiguration(cloud.Dir(), *doc));
    // The daemon's key server as Sysparts sees it when the configuration names no key for the
    // MQTT server: "not configured" for that key, the core's certificates otherwise.
    loader = std::make_shared<testing::FakeKeyLoader>(inner);
    loader->principals[std::string(keyserver::kMqttCertificate)] = {"none", "none"};
    loader->failingKeys.emplace("none", keyserver::KsError(keyserver::kErrPrincipalNotConfigured, "HTTP returned code: 204"));
    cloud.ConnectivityInfo().Set(kThing, {{"127.0.0.1", 8883}, {"localhost", 8883}, {"corehost", 8883}});
    lumo.SetAnswer([this](const testing::RecordedInvoke& call) -> Result<componentruntime::InvokeOutput> {
      if (call.custom.count("subject") && call.custom.at("subject") == kReloadSubject) {
        ++reloads;
        if (noticeFails) return Fail("connection refused");
        if (server) server->ReloadServer();
      }
      return componentruntime::InvokeOutput{};
    });
  }

  Settings settings() const {
    return {kThing, cloud.HttpEndpoint(), keyPath, certPath, kConnManagerZrn, 10s,
            "zrn:zanth:lumo:::function:FGDeviceCertificateManager", kSpoolerZrn};
  }
  Hooks hooks() {
    Hooks h;
    h.LumoClient = &lumo;
    h.Now = [this] { return std::chrono::system_clock::now() + skew.load(); };
    h.NoticeRetryUnit = 1ms;
    h.ExpiryRetryUnit = 1ms;
    h.ShadowCheckRetryUnit = 1ms;
    return h;
  }
  std::shared_ptr<CertManager> newManager() {
    auto m = NewCertManager(*loader, settings(), hooks());
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : nullptr;
  }

  fakes::StandInCloud cloud;
  testing::TempDir dir{"fg-certmanager"};
  const std::string certPath = dir / "server.crt", keyPath = dir / "server.key";
  std::shared_ptr<testing::FakeKeyLoader> loader;
  testing::RecordingLumoClient lumo;
  testing::LogCapture* log = nullptr;
  std::atomic<int> reloads{0};
  std::atomic<bool> noticeFails{false};
  std::atomic<std::chrono::seconds> skew{0s};
  servermanager::ServerManager* server = nullptr;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, ::getuid());
  return st.st_mode & 07777;
}

// The certificate a TLS server presents, as PEM, through openssl s_client with full
// verification against the CA; empty when the handshake or the verification fails.
std::string servedCertificate(uint16_t port, const fakes::StandInCloud& cloud, const fakes::CertFiles& device) {
  auto r = testing::RunProgram({"sh", "-c",
                                "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                                    cloud.Ca().CaFile() + " -cert " + device.cert + " -key " + device.key +
                                    " -verify_return_error -verify_ip 127.0.0.1 -alpn mqtt </dev/null"},
                               {}, 20s);
  const auto b = r.out.find("-----BEGIN CERTIFICATE-----");
  const auto e = r.out.find("-----END CERTIFICATE-----");
  if (r.status != 0 || b == std::string::npos || e == std::string::npos) return {};
  return r.out.substr(b, e + 25 - b) + "\n";
}

TEST_F(CertManagerTest, ARenewalWritesBothFilesPrivatelyAndTheDeviceServerServesTheNewCertificate) {
  // Files left with other modes are replaced by private ones.
  testing::WriteFile(certPath, "old\n", 0644);
  testing::WriteFile(keyPath, "old\n", 0644);
  const auto device = cloud.Ca().Client("lamp", "lamp");
  mqtt::ServerDeps deps;
  deps.Translator = std::make_shared<NoTranslator>();
  deps.Registry = std::make_shared<NoRegistry>();
  // A port of its own: a reload opens the listener again on the same port.
  deps.Listen.Port = testing::FreePort();
  servermanager::ServerManager sm({certPath, keyPath, deps.Listen});
  auto created = sm.CreateServer({{"lamp", {lower(fakes::CertFingerprint(device.cert))}}}, loader, deps);
  ASSERT_TRUE(created) << created.error().Message();
  sm.StartServer();
  server = &sm;
  ASSERT_FALSE(testing::Listening(deps.Listen.Port));  // no certificate yet: waiting

  auto m = newManager();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->CurrentCertificate());
  ASSERT_TRUE(m->watchCertForExpiryOnce());
  EXPECT_EQ(reloads.load(), 1);
  EXPECT_EQ(modeOf(certPath), 0600u);
  EXPECT_EQ(modeOf(keyPath), 0600u);
  const std::string key = testing::ReadFile(keyPath), cert = testing::ReadFile(certPath);
  EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << key.substr(0, 40);
  EXPECT_TRUE(KeyMatchesCert(key, cert));
  EXPECT_FALSE(testing::ReadFileIfPresent(certPath + ".new"));
  EXPECT_FALSE(testing::ReadFileIfPresent(keyPath + ".new"));
  auto parsed = ReadCert(certPath);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->IpAddresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(parsed->DnsNames, (std::vector<std::string>{"localhost", "corehost"}));
  EXPECT_EQ(m->CertRegenTime(), parsed->NotAfter - kRenewalMargin);
  EXPECT_TRUE(log->Contains("New certificate generated."));

  // A device verifies the server with the test CA alone, and is let in.
  const uint16_t port = deps.Listen.Port;
  ASSERT_EQ((*created)->Port(), port);
  // Line-buffered: its debug lines tell when it is connected and subscribed.
  testing::ChildProgram sub({"stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p", std::to_string(port), "--cafile",
                             cloud.Ca().CaFile(), "--cert", device.cert, "--key", device.key, "-i", "lamp", "-t",
                             "lamp/#", "-V", "mqttv311"});
  EXPECT_TRUE(sub.WaitForOutput("SUBACK", 20s)) << sub.Output();
  sub.Kill();
  EXPECT_EQ(servedCertificate(port, cloud, device), cert);

  // A certificate-service version renews even when nothing changed, and the server follows.
  ASSERT_TRUE(m->handleCertwellUpdate());
  const std::string cert2 = testing::ReadFile(certPath);
  EXPECT_NE(cert2, cert);
  EXPECT_NE(testing::ReadFile(keyPath), key);  // a new key each time the manager makes its own
  EXPECT_TRUE(KeyMatchesCert(testing::ReadFile(keyPath), cert2));
  EXPECT_EQ(servedCertificate(port, cloud, device), cert2);
  EXPECT_EQ(cloud.Certwell().Calls(), 2u);
  server = nullptr;
}

TEST_F(CertManagerTest, A404HaltsRenewalsUntilANewConnectivityVersionWhileA500OnlyFailsTheRound) {
  auto m = newManager();
  ASSERT_TRUE(m);
  cloud.ConnectivityInfo().Replies().Push({404, R"({"message":"none"})"});
  auto st = m->watchCertForExpiryOnce();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to get connectivity information: Reachbook responded with "
                                               "status code: 404"))
      << st.error().Message();
  EXPECT_TRUE(m->Halted());
  EXPECT_TRUE(log->Contains("Non-retryable error occurred. Halting certificate generation attempts."));

  // Halted: a forced renewal is refused.
  st = m->watchCertForExpiryOnce();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "certificate generation attempts are halted");
  EXPECT_EQ(cloud.ConnectivityInfo().Calls().size(), 1u);
  EXPECT_EQ(cloud.Certwell().Calls(), 0u);

  // A certificate-service version renews anyway and leaves the halt in place.
  ASSERT_TRUE(m->handleCertwellUpdate());
  EXPECT_TRUE(m->Halted());
  EXPECT_EQ(cloud.Certwell().Calls(), 1u);
  // A connectivity version resumes; the certificate names every address already: no renewal.
  ASSERT_TRUE(m->handleReachbookUpdate());
  EXPECT_FALSE(m->Halted());
  EXPECT_TRUE(log->Contains("Resuming certificate generation attempts."));
  EXPECT_TRUE(log->Contains("Server certificate contains a superset of current connectivity information."));
  EXPECT_EQ(cloud.Certwell().Calls(), 1u);
  // A new address does renew.
  cloud.ConnectivityInfo().Set(kThing, {{"127.0.0.1", 8883}, {"10.1.2.3", 8883}});
  ASSERT_TRUE(m->handleReachbookUpdate());
  EXPECT_EQ(cloud.Certwell().Calls(), 2u);

  // 500: the round fails, nothing halts, the next round renews.
  skew = 48h;
  cloud.ConnectivityInfo().Replies().Push({500, "busy"});
  EXPECT_FALSE(m->watchCertForExpiryOnce());
  EXPECT_FALSE(m->Halted());
  EXPECT_TRUE(m->watchCertForExpiryOnce());
  EXPECT_EQ(cloud.Certwell().Calls(), 3u);
}

TEST_F(CertManagerTest, RenewsWithinADayOfExpiryAndNotBefore) {
  struct Case {
    std::chrono::seconds validity;
    bool renews;
  };
  for (const Case c : {Case{23h, true}, Case{25h, false}}) {
    SCOPED_TRACE(c.validity.count());
    cloud.Certwell().SetValidity(c.validity);
    auto m = newManager();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->handleCertwellUpdate());
    const size_t before = cloud.Certwell().Calls();
    ASSERT_TRUE(m->watchCertForExpiryOnce());
    EXPECT_EQ(cloud.Certwell().Calls(), before + (c.renews ? 1 : 0));
    // A new manager reads the file and reaches the same verdict.
    const size_t read = cloud.Certwell().Calls();
    ASSERT_TRUE(newManager()->watchCertForExpiryOnce());
    EXPECT_EQ(cloud.Certwell().Calls(), read + (c.renews ? 1 : 0));
  }
}

TEST_F(CertManagerTest, AReloadNoticeThatCannotBeDeliveredLeavesTheNewFilesAndARenewalDue) {
  auto m = newManager();
  ASSERT_TRUE(m);
  noticeFails = true;
  auto st = m->watchCertForExpiryOnce();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unable to notify message broker of new certificates")) << st.error().Message();
  EXPECT_EQ(reloads.load(), 3);
  EXPECT_TRUE(KeyMatchesCert(testing::ReadFile(keyPath), testing::ReadFile(certPath)));
  EXPECT_EQ(m->CertRegenTime(), WallTime{});
  EXPECT_TRUE(log->Contains("cert generation error"));
  noticeFails = false;
  EXPECT_TRUE(m->watchCertForExpiryOnce());
  EXPECT_EQ(reloads.load(), 4);
}

TEST_F(CertManagerTest, HostileServiceRepliesFailTheRoundAndNeverReplaceTheFiles) {
  auto m = newManager();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->handleCertwellUpdate());
  const std::string key = testing::ReadFile(keyPath), cert = testing::ReadFile(certPath);
  std::mt19937 gen(11);
  std::string random(8192, '\0');
  for (auto& ch : random) ch = static_cast<char>(gen());
  const std::string stranger = testing::ReadFile(cloud.Stranger().cert);
  const fakes::HttpsReply certwellReplies[] = {
      {200, random},
      {200, std::string(1 << 20, '{')},
      {200, R"({"certificate":"-----BEGIN CERTIFICATE-----\nMIIB)"},
      {200, R"({"certificate":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"})"},
      // A well-formed certificate that is not for the request's key.
      {200, "{\"certificate\":" + commons::JsonString(stranger) + "}"},
  };
  for (const auto& reply : certwellReplies) {
    cloud.Certwell().Replies().Push(reply);
    EXPECT_FALSE(m->handleCertwellUpdate());
  }
  const fakes::HttpsReply connectivityReplies[] = {
      {200, random},
      {200, std::string(1 << 20, '[')},
      {200, R"({"ConnectivityInfo":[{"Id":"1","HostAddress":"h","PortNumber":1)"},
  };
  for (const auto& reply : connectivityReplies) {
    cloud.ConnectivityInfo().Replies().Push(reply);
    EXPECT_FALSE(m->handleCertwellUpdate());
  }
  EXPECT_EQ(testing::ReadFile(keyPath), key);
  EXPECT_EQ(testing::ReadFile(certPath), cert);
  EXPECT_TRUE(m->handleCertwellUpdate());
}

TEST_F(CertManagerTest, WithTheKeyInTheKeyServerOnlyTheCertificateIsWrittenAndADriftingClockIsWarnedOf) {
  // The configuration names the core's key for the MQTT server too.
  auto keyServer = keyserver::NewSecurityObjectLoader();
  auto doc = keyserver::ConfigureFromNewSchema(cloud.CryptoConfigJson());
  ASSERT_TRUE(doc && keyServer->SetConfiguration(cloud.Dir(), *doc));
  skew = 72h;  // the certificate is valid for two days from now
  auto m = NewCertManager(*keyServer, settings(), hooks());
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE((*m)->watchCertForExpiryOnce());
  EXPECT_FALSE(testing::ReadFileIfPresent(keyPath));
  EXPECT_TRUE(KeyMatchesCert(testing::ReadFile(cloud.Core().key), testing::ReadFile(certPath)));
  EXPECT_EQ(modeOf(certPath), 0600u);
  EXPECT_TRUE(log->Contains("Clock drift detected. Current system time is not within certificate validity period."));
}

TEST_F(CertManagerTest, TheExpiryWatchRenewsAMissingCertificateAtItsFirstRound) {
  Hooks h = hooks();
  h.ExpiryWatchPeriod = 20ms;
  auto m = NewCertManager(*loader, settings(), h);
  ASSERT_TRUE(m);
  std::jthread watch([&](std::stop_token st) { (*m)->WatchCertForExpiry(st); });
  EXPECT_TRUE(testing::WaitUntil([&] { return reloads.load() == 1; }, 20s));
  watch.request_stop();
  watch.join();
  EXPECT_EQ(cloud.Certwell().Calls(), 1u);
}

TEST_F(CertManagerTest, StopEndsTheLoopsAndARenewalInFlightSoon) {
  Hooks h = hooks();
  h.ExpiryWatchPeriod = 10ms;
  // The spooler's empty reply holds no statuses: the shadow task assumes a connection.
  auto m = NewCertManager(*loader, settings(), h);
  ASSERT_TRUE(m);
  // The connectivity service hangs for a minute.
  for (int i = 0; i < 4; ++i) cloud.ConnectivityInfo().Replies().Push({.status = 200, .body = "{}", .delay = 60s});
  const auto start = std::chrono::steady_clock::now();
  {
    std::jthread fileWatch([&](std::stop_token st) { (*m)->WatchCertAndKeyForValidity(st); });
    std::jthread expiryWatch([&](std::stop_token st) { (*m)->WatchCertForExpiry(st); });
    std::jthread shadowTask([&](std::stop_token st) { (*m)->ListenToCloudShadowUpdates(st); });
    ASSERT_TRUE(testing::WaitUntil([&] { return !cloud.ConnectivityInfo().Calls().empty(); }, 20s));
    (*m)->Stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The component's one task: the connection notice at its start, the file watch and the expiry
// watch each renew the certificate in turn (the last on its renewal task), and Stop ends it soon.
TEST_F(CertManagerTest, RunKeepsTheCertificateValidOnOneTaskUntilStopped) {
  Hooks h = hooks();
  h.ExpiryWatchPeriod = 10ms;
  h.FileWatchPeriod = 10ms;
  auto m = NewCertManager(*loader, settings(), h);
  ASSERT_TRUE(m) << m.error().Message();
  std::jthread run([&](std::stop_token st) { (*m)->Run(st); });
  // The spooler's empty reply holds no statuses: Run assumes a connection, which renews the
  // missing certificate.
  ASSERT_TRUE(testing::WaitUntil([&] { return reloads.load() >= 1; }, 20s));
  const int started = reloads.load();
  ASSERT_EQ(::unlink(certPath.c_str()), 0);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log->Contains("Server certificate is missing or corrupted.") && reloads.load() > started; }, 20s));
  const int rewritten = reloads.load();
  skew = 72h;  // the certificate ends within a day
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log->Contains("Server certificate is invalid or will expire soon.") && reloads.load() > rewritten; },
      20s));
  testing::FinishesWithin(
      [&] {
        (*m)->Stop();
        run.join();
      },
      20s);
}

TEST_F(CertManagerTest, HandleQueuesTheSpoolersEventsAndTheCloudsDeltas) {
  auto m = newManager();
  ASSERT_TRUE(m);
  const std::string fciDelta = "$zanth/things/core-1-fci/shadow/update/delta";
  using CV = ipcwire::CustomValues;
  struct Case {
    const char* name;
    CV custom;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"no context", {}, "invalid context provided"},
      {"no subject", {{"source", kSpoolerZrn}}, "unable to fetch subject from input"},
      {"no source", {{"subject", "x"}}, "unable to fetch source from input"},
      {"connected", {{"source", kSpoolerZrn}, {"subject", std::string(kPresenceConnectedSubject)}}, ""},
      {"connected again, one notice pending", {{"source", kSpoolerZrn}, {"subject", std::string(kPresenceConnectedSubject)}}, ""},
      {"subscribed without a topic", {{"source", kSpoolerZrn}, {"subject", std::string(kSubscribeSubject)}},
       "unable to fetch subscribed topic"},
      {"another subject of the spooler", {{"source", kSpoolerZrn}, {"subject", "other"}}, ""},
      {"another source", {{"source", "zrn:zanth:lumo:::function:Other"}, {"subject", fciDelta}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m->Handle("", testing::FakeContext(c.custom));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Ten topics fit, the eleventh is refused; ten messages the same.
  const CV subscribed{{"source", kSpoolerZrn}, {"subject", std::string(kSubscribeSubject)}, {"SubscribeTopic", fciDelta}};
  const CV delta{{"source", "cloud"}, {"subject", fciDelta}};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(m->Handle("", testing::FakeContext(subscribed)));
    ASSERT_TRUE(m->Handle(std::string(1 << 20, 'x'), testing::FakeContext(delta)));  // a huge delta is queued empty
  }
  auto r = m->Handle("", testing::FakeContext(subscribed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "OnSubscribe notification channel full");
  r = m->Handle("{}", testing::FakeContext(delta));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "OnMessage notification channel full");
  EXPECT_TRUE(log->Contains("cert manager error"));
  EXPECT_TRUE(log->Contains("invalid lumo message"));

  // The queued events, in the order the shadow client takes them: one connect notice first.
  auto first = m->Channels().Next({});
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<certmanager::UpdateChannels::Connect>(*first));
  auto second = m->Channels().Next({});
  ASSERT_TRUE(second && std::holds_alternative<std::string>(*second));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(m->Channels().Next({}));
  auto message = m->Channels().Next({});
  ASSERT_TRUE(message && std::holds_alternative<certmanager::SubscriptionMessage>(*message));
  EXPECT_EQ(std::get<certmanager::SubscriptionMessage>(*message).Payload, "");
}

// Any function may invoke the manager: thousands of refused messages leave a few lines, not one
// each.
TEST_F(CertManagerTest, RefusalsRepeatedAtWillAreHeldBackInTheLog) {
  auto m = newManager();
  ASSERT_TRUE(m);
  const ipcwire::CustomValues subscribed{
      {"source", kSpoolerZrn}, {"subject", std::string(kSubscribeSubject)}, {"SubscribeTopic", "t"}};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m->Handle("", testing::FakeContext(subscribed)));
  const struct {
    ipcwire::CustomValues custom;
    std::string line;
  } cases[] = {
      {{{"source", "zrn:zanth:lumo:us-east-1:150987654321:function:user:1"}}, "invalid lumo message"},
      {subscribed, "cert manager error"},
  };
  for (const auto& c : cases) {
    testing::ExpectRepeatsHeldBack(*log, c.line, 3000,
                                   [&] { EXPECT_FALSE(m->Handle("", testing::FakeContext(c.custom))); });
  }
}

TEST(CertificateRequests, KeysRequestsAndAddressesAsTheServiceExpects) {
  struct KeyCase {
    const char* alg;
    int size;
    std::string pemStartOrError;
  };
  const KeyCase keys[] = {
      {"RSA", 2048, "-----BEGIN RSA PRIVATE KEY-----"},
      {"ECDSA", 256, "-----BEGIN EC PRIVATE KEY-----"},
      {"ECDSA", 384, "-----BEGIN EC PRIVATE KEY-----"},
      {"ECDSA", 255, "unrecognized elliptic curve: \"P255\""},
      {"DSA", 2048, "unsupported encryption DSA"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(std::string(k.alg) + std::to_string(k.size));
    auto pem = CreateKey(k.alg, k.size);
    if (!pem) {
      EXPECT_EQ(pem.error().Message(), k.pemStartOrError);
      continue;
    }
    EXPECT_TRUE(pem->starts_with(k.pemStartOrError)) << pem->substr(0, 40);
    auto key = httpclient::PemPrivateKey(*pem);
    ASSERT_TRUE(key);
    auto csr = CreateCSR(**key, "core-1", {"corehost", "corehost"}, {"192.168.1.5", "fe80::1"});
    ASSERT_TRUE(csr) << csr.error().Message();
    // The request as openssl reads it: verified, with its subject and names.
    testing::TempDir dir{"fg-csr"};
    testing::WriteFile(dir / "r.csr", *csr);
    const std::string text = fakes::Openssl({"req", "-in", dir / "r.csr", "-noout", "-verify", "-text"});
    EXPECT_NE(text.find("C = US, O = Ferngate Edge Devices, OU = Zanthor Web Services, L = Lakeview, ST = Oregon, CN = core-1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DNS:corehost, DNS:corehost, IP Address:192.168.1.5, IP Address:FE80:0:0:0:0:0:0:1"),
              std::string::npos)
        << text;
  }

  cloudclients::connectivity::ConnectivityInfoMessage info;
  for (const char* host : {"192.168.1.5", "corehost", "fe80::1", "corehost", "1.2.3"}) {
    info.ConnectivityInfo.push_back({"1", host, 8883, ""});
  }
  std::vector<std::string> dns, ips;
  ParseConnectivityInfo(info, dns, ips);
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.5", "fe80::1"}));
  EXPECT_EQ(dns, (std::vector<std::string>{"corehost", "corehost", "1.2.3"}));

  ParsedCert cert;
  cert.DnsNames = {"corehost", "extra"};
  cert.IpAddresses = {"192.168.1.5", "fe80::1"};
  struct SanCase {
    std::vector<std::string> dns, ips;
    bool contained;
  };
  const SanCase sans[] = {
      {{"corehost"}, {"192.168.1.5"}, true},
      {{"corehost", "extra"}, {"fe80:0::1", "192.168.1.5"}, true},  // IP addresses by their text form
      {{"CoreHost"}, {}, false},                                       // names byte for byte
      {{}, {"192.168.1.6"}, false},
      {{"a", "b", "c"}, {}, false},
  };
  for (const auto& c : sans) EXPECT_EQ(CertificateContainsAllSANs(cert, c.dns, c.ips), c.contained);
  EXPECT_FALSE(CertificateContainsAllSANs(std::nullopt, {}, {}));
  EXPECT_EQ(FormatCertTime(std::chrono::system_clock::from_time_t(1136214245)), "Mon Jan  2 15:04:05 UTC 2006");
}

// Two pairs of matching key and certificate, signed by a CA of their own.
struct Pairs {
  testing::TempDir dir{"fg-pairs"};
  fakes::TestCa ca{dir.path()};
  std::string key[2], cert[2];
  Pairs() {
    for (int i = 0; i < 2; ++i) {
      key[i] = *CreateKey("RSA", 2048);
      auto k = httpclient::PemPrivateKey(key[i]);
      cert[i] = fakes::SignRequest(ca.CaFile(), ca.CaKeyFile(), *CreateCSR(**k, "core-1", {}, {"127.0.0.1"}), 3600s);
    }
  }
};

// The pair in place as openssl sees it: the same public key in both.
bool pairMatches(const std::string& keyPath, const std::string& certPath) {
  auto a = testing::RunProgram({"openssl", "pkey", "-in", keyPath, "-pubout"}, {}, 20s);
  auto b = testing::RunProgram({"openssl", "x509", "-in", certPath, "-noout", "-pubkey"}, {}, 20s);
  return a.status == 0 && b.status == 0 && !a.out.empty() && a.out == b.out;
}

TEST(CertificateFiles, AWriterKilledAtAnyPointLeavesAMatchingPairAfterARestart) {
  Pairs pairs;
  testing::TempDir dir{"fg-killed-writer"};
  const std::string keyPath = dir / "server.key", certPath = dir / "server.crt";
  ASSERT_TRUE(WriteKeyAndCert(keyPath, certPath, pairs.key[0], pairs.cert[0]));
  std::mt19937 gen(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child renews over and over, alternating the pairs, until it is killed.
      for (int i = 1;; ++i) (void)WriteKeyAndCert(keyPath, certPath, pairs.key[i % 2], pairs.cert[i % 2]);
    }
    // Killed somewhere in the middle of a write: a random moment within a few writes.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(gen)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    RecoverStagedFiles(keyPath, certPath, true);  // what the next start does
    ASSERT_TRUE(pairMatches(keyPath, certPath)) << "round " << round;
    EXPECT_FALSE(testing::ReadFileIfPresent(keyPath + ".new"));
    EXPECT_FALSE(testing::ReadFileIfPresent(certPath + ".new"));
  }
}

TEST(CertificateFiles, ARestartFinishesOrUndoesAnInterruptedRenewal) {
  Pairs pairs;
  testing::TempDir dir{"fg-recover"};
  const std::string keyPath = dir / "server.key", certPath = dir / "server.crt";
  struct Case {
    const char* name;
    int keyInPlace;                   // which pair's key is in place
    std::optional<std::string> keyNew, certNew;
    int want;                         // which pair is in place afterwards
  };
  const Case cases[] = {
      {"crash between the renames: finished", 1, std::nullopt, pairs.cert[1], 1},
      {"crash before the renames: undone", 0, pairs.key[1], pairs.cert[1], 0},
      {"crash while staging the key: undone", 0, pairs.key[1].substr(0, 100), std::nullopt, 0},
      {"a staged certificate cut short: removed", 0, std::nullopt, pairs.cert[1].substr(0, 300), 0},
      {"a staged certificate of another key: removed", 0, std::nullopt, pairs.cert[1], 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(keyPath, pairs.key[c.keyInPlace]);
    testing::WriteFile(certPath, pairs.cert[c.keyInPlace == 1 && c.certNew ? 0 : c.keyInPlace]);
    if (c.keyNew) testing::WriteFile(keyPath + ".new", *c.keyNew);
    if (c.certNew) testing::WriteFile(certPath + ".new", *c.certNew);
    RecoverStagedFiles(keyPath, certPath, true);
    EXPECT_EQ(testing::ReadFile(keyPath), pairs.key[c.want]);
    EXPECT_EQ(testing::ReadFile(certPath), pairs.cert[c.want]);
    EXPECT_FALSE(testing::ReadFileIfPresent(keyPath + ".new"));
    EXPECT_FALSE(testing::ReadFileIfPresent(certPath + ".new"));
  }
  // With the key in the key server there is no key file: leftovers are removed.
  testing::WriteFile(certPath + ".new", pairs.cert[1]);
  RecoverStagedFiles(keyPath, certPath, false);
  EXPECT_EQ(testing::ReadFile(certPath), pairs.cert[0]);
  EXPECT_FALSE(testing::ReadFileIfPresent(certPath + ".new"));
}

}  // namespace
}  // namespace fg::components::certmanager
