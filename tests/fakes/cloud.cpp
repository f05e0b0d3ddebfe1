/*
 * Assembles a whole fake cloud from its parts. The constructor makes a CA and certificates in a
 * temporary directory, starts one HTTPS server that the request-driven services share, then gives
 * the log service a server of its own. The broker, token service and artifact host are made on the
 * first request for them and reused afterwards. Handlers and the shadow hook reach back into this
 * object, so the servers have to stop before its members go.
 */
#include "fakes/cloud.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <random>
#include <stdexcept>

#include "cloudsdk/endpoints/endpoints.h"
#include "commons/base64.h"

namespace fg::fakes {

// Member order matters: dir_ is declared before ca_, so the directory exists when the CA writes
// into it. The core's name is copied, not moved, because options.coreCn is read again below.
StandInCloud::StandInCloud(CloudOptions options) : ca_(dir_.path(), options.caAlg), coreCn_(options.coreCn) {
  // The data-plane host serves the shadows over HTTPS beside MQTT, so it is named here too.
  https_cert_ = ca_.Server("https", {kCloudHttpHost, kCloudMqttHost});
  core_ = ca_.Client("core", options.coreCn, options.coreAlg);
  stranger_ = ca_.Client("stranger", kStrangerCn, options.coreAlg);
  https_ = std::make_unique<FakeHttpsServer>(
      HttpsServerOptions{.caFile = ca_.CaFile(), .certFile = https_cert_.cert, .keyFile = https_cert_.key});
  exchange_ = std::make_unique<FakeTokenExchange>(*https_);
  artifacts_ = std::make_unique<FakeSecretArtifacts>(*https_);
  // Only the core's fingerprint is registered, here and with the token exchange, so the stranger
  // holds a valid certificate of the same CA and is still refused. The core's certificate must
  // exist by now.
  artifacts_->Know(CertFingerprint(core_.cert));
  shadow_ = std::make_unique<FakeCloudShadow>(*https_);
  deployments_ = std::make_unique<FakeDeploymentService>(*https_);
  connectivity_ = std::make_unique<FakeConnectivityInfo>(*https_);
  certwell_ = std::make_unique<FakeCertwell>(*https_, ca_);
  onesign_ = std::make_unique<FakeOnesignPortal>(*https_);
  startLogService();
  SetCoreCredentials(CoreCredentials("2099-01-01T00:00:00Z"));
}

// Takes the host name from the core's own endpoint resolver, so a client that resolves the region
// itself arrives at a name this server's certificate covers.
void StandInCloud::startLogService() {
  auto resolved = cloudsdk::endpoints::DefaultResolver().EndpointFor(cloudsdk::endpoints::kLogsServiceID, kDemoRegion);
  if (!resolved) throw std::runtime_error("no log service endpoint for the demo region: " + resolved.error().Message());
  logsHost_ = resolved->URL.substr(resolved->URL.find("://") + 3);
  logsFipsHost_ = fmt::format("logs-fips.{}.zanthcloud.com", kDemoRegion);
  logs_cert_ = ca_.Server("logs", {logsHost_, logsFipsHost_});
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> byte(0, 255), last(1, 254);
  // Another run may hold the address picked: pick again.
  for (int attempt = 0; !logsHttps_; ++attempt) {
    const int x = byte(pick), y = byte(pick), z = last(pick);
    if (x == 0 && y == 0 && z == 1) continue;
    logsAddress_ = fmt::format("127.{}.{}.{}", x, y, z);
    try {
      // The pointer is assigned only when the server has started, so after an exception it is
      // still null and the loop draws another address.
      logsHttps_ = std::make_unique<FakeHttpsServer>(HttpsServerOptions{.caFile = ca_.CaFile(),
                                                                         .certFile = logs_cert_.cert,
                                                                         .keyFile = logs_cert_.key,
                                                                         .requireClientCert = false,
                                                                         .address = logsAddress_,
                                                                         .port = 443});
    } catch (const std::runtime_error&) {
      // Attempts count from 0, so a failure on the twenty-first is passed on to the caller, while
      // earlier ones are swallowed.
      if (attempt == 20) throw;
    }
  }
  logs_ = std::make_unique<FakeLogService>(*logsHttps_);
}

std::string StandInCloud::HostsFile() const {
  return fmt::format("127.0.0.1 localhost {} {}\n{} {} {}\n", kCloudMqttHost, kCloudHttpHost, logsAddress_, logsHost_,
                     logsFipsHost_);
}

// Members are destroyed in reverse order of declaration, so the services and the broker go before
// https_. Stopping the servers here means no handler can still be using one of them. The artifact
// host and token service are null unless a test started them.
StandInCloud::~StandInCloud() {
  if (logsHttps_) logsHttps_->Stop();
  if (https_) https_->Stop();
  if (artifactHost_) artifactHost_->Stop();
  if (tokenService_) tokenService_->Stop();
}

FakeTokenService& StandInCloud::StartTokenService() {
  if (!tokenService_) tokenService_ = std::make_unique<FakeTokenService>(ca_);
  return *tokenService_;
}

FakeArtifactHost& StandInCloud::StartArtifactHost() {
  if (!artifactHost_) artifactHost_ = std::make_unique<FakeArtifactHost>(ca_);
  return *artifactHost_;
}

// The lambda's reference binds to the host object that artifactHost_ owns, not to this function's
// local, so it stays valid after the return.
void StandInCloud::AcceptDeploymentUploads() {
  FakeArtifactHost& host = StartArtifactHost();
  https_->Handle(kDeploymentUploadPath, [this, &host](const HttpsRequest& r) -> HttpsReply {
    using json = nlohmann::json;
    if (r.method != "POST") return {405, R"({"message":"POST only"})"};
    // With exceptions off, malformed text yields a discarded value, which is no object and so gets
    // the 400 below.
    json req = json::parse(r.body, nullptr, false);
    // The object check must come first, as a string key on an array would throw. On an object, a
    // missing member reads as null and fails is_string.
    if (!req.is_object() || !req["groupId"].is_string() || !req["deploymentId"].is_string() ||
        !req["group"].is_string() || (req.contains("artifacts") && !req["artifacts"].is_object())) {
      return {400, R"({"message":"expected groupId, deploymentId, group and artifacts"})"};
    }
    const std::string group = req["groupId"], deployment = req["deploymentId"];
    const json artifacts = req.value("artifacts", json::object());
    for (const auto& [id, content] : artifacts.items()) {
      auto bytes = content.is_string() ? commons::Base64Decode(content.get<std::string>())
                                       : Result<std::string>(Fail("not a string"));
      if (!bytes) return {400, json{{"message", "artifact " + id + " is no base64 text"}}.dump()};
      // The deployment's id keeps equal artifact ids of different deployments apart on the host:
      // "d1" and "a" give "d1-a".
      const std::string name = deployment + "-" + id;
      host.Put(name, std::move(*bytes));
      deployments_->AddArtifact(id, json{{"artifactId", id}, {"artifactUrl", host.Url(name)}}.dump());
    }
    host.Put("group-" + deployment, req["group"].get<std::string>());
    // The deployment is registered last, when its group file and artifacts can already be
    // downloaded. An upload refused for a bad artifact never gets this far.
    deployments_->AddDeployment(group, deployment, host.Url("group-" + deployment));
    return {200, json{{"groupDefinitionUrl", host.Url("group-" + deployment)}}.dump()};
  });
}

std::string StandInCloud::HttpEndpoint() const { return fmt::format("127.0.0.1:{}", https_->Port()); }

FakeCredentials StandInCloud::CoreCredentials(const std::string& expiration) const {
  return {"FGKEYFAKECORE001", "fake-secret-key-9f8e7d6c5b4a", "fake-session-token-0a1b2c3d4e5f", expiration};
}

void StandInCloud::SetCoreCredentials(FakeCredentials credentials) {
  exchange_->Know(CertFingerprint(core_.cert), std::move(credentials));
}

std::string StandInCloud::CryptoConfigJson() const { return CryptoConfigJson(core_); }

// Doubled braces come out as single ones in fmt. Argument 0 is the CA file, 1 the key and 2 the
// certificate, so one pair serves all the principals.
std::string StandInCloud::CryptoConfigJson(const CertFiles& device) const {
  return fmt::format(
      R"({{"crypto":{{"caPath":"file://{0}","principals":{{)"
      R"("IvrelCertificate":{{"privateKeyPath":"file://{1}","certificatePath":"file://{2}"}},)"
      R"("MQTTServerCertificate":{{"privateKeyPath":"file://{1}","certificatePath":"file://{2}"}},)"
      R"("Secretkeep":{{"privateKeyPath":"file://{1}"}}}}}}}})",
      ca_.CaFile(), device.key, device.cert);
}

// The ACL counts only on the call that creates the broker; later calls return the running one and
// ignore the argument.
MosquittoBroker& StandInCloud::StartBroker(const std::string& acl) {
  if (!broker_) {
    broker_cert_ = ca_.Server("broker", {kCloudMqttHost});
    broker_ = std::make_unique<MosquittoBroker>(BrokerOptions{.dir = dir_.path(),
                                                              .caFile = ca_.CaFile(),
                                                              .server = broker_cert_,
                                                              .acl = acl,
                                                              .users = {coreCn_, kStrangerCn},
                                                              .admin = ca_.Client("broker-admin", kBrokerAdminCn)});
    // The cloud tells its subscribers of every accepted shadow update.
    shadow_->SetOnAccepted([this](const std::string& thing, const std::string& accepted) {
      try {
        // The notice is published with the stranger's certificate, so an ACL that denies the
        // stranger this topic keeps it from subscribers.
        broker_->Publish(stranger_, "$zanth/things/" + thing + "/shadow/update/accepted", accepted, 1);
      } catch (const std::exception&) {
        // A broker that is down or paused loses the notice, as a real one would for a
        // disconnected subscriber; the update itself stands.
      }
    });
  }
  return *broker_;
}

}  // namespace fg::fakes
