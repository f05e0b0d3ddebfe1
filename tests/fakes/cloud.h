#pragma once
// The stand-in cloud: what the core's cloud clients talk to in tests (and, later, in the demo).
//
// Components (each usable alone):
//   test_ca.h         a test CA made with the openssl command into a directory; server
//                     certificates for the cloud's host names (kCloudMqttHost, kCloudHttpHost)
//                     plus 127.0.0.1/localhost; device certificates; EC P-256 or RSA 2048.
//   broker.h          mosquitto on an ephemeral loopback port, one TLS listener with
//                     require_certificate and use_identity_as_username (the device
//                     certificate's CN is the user name in the ACL), an ACL the test writes
//                     and changes (SetAcl, applied live) that refuses a subscription with
//                     0x80; its packet log; Stop/Kill/Restart (same port)/Pause
//                     (SIGSTOP)/Resume by pid; mosquitto_pub/sub with a device certificate;
//                     waits bounded.
//   https_server.h    one HTTPS server (Beast, mutual TLS against the test CA, ALPN
//                     "x-zthn-http-ca"); each cloud service is a handler added by path; a reply
//                     can be delayed or replaced by a dropped connection. Own threads, bounded,
//                     stopped and joined by Stop or the destructor.
//   scripted_replies.h the one way to script what a service answers: each service owns a
//                     ScriptedReplies (its Replies()) whose replies (an HttpsReply: a status
//                     with a body, a delay, a dropped connection; or a change of the service's
//                     own answer) answer one request each, in order, before the service.
//   token_exchange.h  GET "/ferngate/assumeRoleForGroup": credentials for a known device
//                     certificate (by fingerprint), 403 for others; scripted replies, and
//                     TokenServiceFault::Missing (the answer less some members).
//   secret_artifacts.h GET "/ferngate/secret-artifacts/<id>": a deployment's secret artifact
//                     (JSON the test puts) for the core's certificate, 403 for others, 404
//                     for unknown ids; scripted replies.
//   cert_services.h   GET "/ferngate/connectivityInfo/thing/<thing>": the addresses the test
//                     set, 404 for other things; POST "/ferngate/certwell/certificate": a
//                     certificate signing request signed by the test CA; scripted replies.
//   cloud_shadow.h    "/things/<thing>/shadow": GET, POST (update) and DELETE of one versioned
//                     document per thing, 409 on a version conflict, 404 for a missing
//                     shadow; scripted replies.
//   deployment_service.h "/ferngate/groups/...": a deployment's record and artifact URLs, and
//                     the status reports it records; scripted replies.
//   log_service.h     POST "/" on a server of its own (see Logs()): the log service in
//                     JSON-RPC (log groups, streams, events put with sequence tokens, typed
//                     errors, batch limits); every request recorded as received, so that its
//                     signature can be checked; scripted replies, and LogFault.
//   token_service.h   the token service on a server of its own (no client certificate), started
//                     on demand (StartTokenService): query requests, XML replies, signed and
//                     unsigned calls; every request recorded; scripted replies, and TokenServiceFault.
//   instance_metadata.h the instance metadata service on a plain HTTP server of its own:
//                     content by path, session tokens with a TTL (optional, required or
//                     unsupported); scripted replies.
//   onesign_portal.h  the sign-on portal in REST-JSON ("/federation/credentials",
//                     "/assignment/...", "/logout"), calls proven by a bearer token header;
//                     scripted replies.
//   artifact_host.h   pre-signed artifact downloads on a server of its own (no client
//                     certificate): files by name, Range requests; scripted replies, and
//                     ArtifactFault (a body cut short, a wrong range, ...).
//
// Typical test:
//   fakes::StandInCloud cloud;                                   // CA, certificates, HTTPS up
//   auto client = cloudclients::tokenexchange::NewCredswapClient(cloud.HttpEndpoint(),
//                                                     testing::CoreHttpClient(cloud));
//                               // the core's key server, TLS and client: support/core_client.h
//   cloud.TokenExchange().Replies().Push({503, "busy"});
//   auto& broker = cloud.StartBroker("user fg-core-1\ntopic readwrite allowed/#\n");
// Tests dial 127.0.0.1 and the port; the certificates also carry the cloud's host names, so a
// program that must use those names can be given them through a hosts file of its own (a
// private mount namespace with /etc/hosts bound over, as tests/proxy/testpeers.h does for
// tinyproxy), never by changing the host's.
//
// StandInCloud puts them together in one temporary directory: the CA, the HTTPS server's
// certificate, the core's device certificate and a stranger's (same CA, unknown to the cloud),
// the HTTPS server with the token exchange knowing the core's certificate, and the key
// server's "crypto" configuration naming the core's files (CryptoConfigJson), so tests build
// the core's TLS configuration exactly as the daemon does. The broker starts on demand
// (StartBroker), as most tests need none; it knows the core and the stranger by their CNs.
#include <memory>
#include <string>

#include "fakes/artifact_host.h"
#include "fakes/broker.h"
#include "fakes/cert_services.h"
#include "fakes/cloud_shadow.h"
#include "fakes/deployment_service.h"
#include "fakes/https_server.h"
#include "fakes/log_service.h"
#include "fakes/onesign_portal.h"
#include "fakes/secret_artifacts.h"
#include "fakes/test_ca.h"
#include "fakes/token_exchange.h"
#include "fakes/token_service.h"
#include "support/temp_dir.h"

namespace fg::fakes {

inline constexpr const char* kDeploymentUploadPath = "/stand-in/deployments";

// The region the demo's core is in; the log service answers at the host the core's endpoint
// resolver builds for it there.
inline constexpr const char* kDemoRegion = "eu-north-1";

// The common name of the stranger's certificate.
inline constexpr const char* kStrangerCn = "fg-stranger";

struct CloudOptions {
  KeyAlg caAlg = KeyAlg::Ec;
  KeyAlg coreAlg = KeyAlg::Ec;
  std::string coreCn = "fg-core-1";
};

class StandInCloud {
 public:
  explicit StandInCloud(CloudOptions options = {});
  // Stops the HTTPS server first: its handlers call into the services, which go before it.
  ~StandInCloud();
  StandInCloud(const StandInCloud&) = delete;
  StandInCloud& operator=(const StandInCloud&) = delete;

  const TestCa& Ca() const { return ca_; }
  const CertFiles& Core() const { return core_; }
  const CertFiles& Stranger() const { return stranger_; }
  const std::string& CoreCn() const { return coreCn_; }
  const std::string& Dir() const { return dir_.path(); }
  FakeHttpsServer& Https() { return *https_; }
  FakeTokenExchange& TokenExchange() { return *exchange_; }
  // Serves the core's certificate only.
  FakeSecretArtifacts& SecretArtifacts() { return *artifacts_; }
  FakeCloudShadow& Shadow() { return *shadow_; }
  FakeDeploymentService& Deployments() { return *deployments_; }
  FakeConnectivityInfo& ConnectivityInfo() { return *connectivity_; }
  FakeCertwell& Certwell() { return *certwell_; }
  FakeOnesignPortal& Onesign() { return *onesign_; }
  // The log service is on a server of its own, as the service is: HTTPS without a client
  // certificate on port 443 of a loopback address chosen per run (127.x.y.z, never 127.0.0.1,
  // so stand-in clouds of tests and demos run side by side), under LogsHost(). Clients reach it
  // by that name through a hosts file of their own (HostsFile), never the host's. The same
  // server answers under the service's FIPS name too (LogsFipsHost); the Host header of each
  // request received tells which name the client used.
  FakeLogService& Logs() { return *logs_; }
  FakeHttpsServer& LogsHttps() { return *logsHttps_; }
  const std::string& LogsAddress() const { return logsAddress_; }
  const std::string& LogsHost() const { return logsHost_; }
  const std::string& LogsFipsHost() const { return logsFipsHost_; }
  // A hosts file's text naming the cloud's hosts: the HTTPS services' and the broker's on
  // 127.0.0.1, the log service's on its address.
  std::string HostsFile() const;
  // "127.0.0.1:<port>" of the HTTPS server.
  std::string HttpEndpoint() const;
  // The credentials the token exchange hands the core, expiring at the given RFC 3339 time.
  FakeCredentials CoreCredentials(const std::string& expiration) const;
  void SetCoreCredentials(FakeCredentials credentials);

  // A config.json document whose "crypto" section names the CA and the core's key and
  // certificate (or another pair) as file:// locations.
  std::string CryptoConfigJson() const;
  std::string CryptoConfigJson(const CertFiles& device) const;

  MosquittoBroker& StartBroker(const std::string& acl = kAllowAllAcl);
  // The artifact host, started on demand as the broker is.
  FakeArtifactHost& StartArtifactHost();
  // The token service, started on demand as the broker is.
  FakeTokenService& StartTokenService();
  // For the demo, which has no test code to call: POST kDeploymentUploadPath with
  // {"groupId":G,"deploymentId":D,"group":<group file text>,"artifacts":{<id>:<base64 bytes>}}
  // puts the group file and each artifact on the artifact host and registers the deployment and
  // the artifacts with the deployment service. Starts the artifact host.
  void AcceptDeploymentUploads();

 private:
  void startLogService();

  testing::TempDir dir_{"fg-cloud"};
  TestCa ca_;
  std::string coreCn_;
  CertFiles https_cert_, broker_cert_, core_, stranger_;
  std::unique_ptr<FakeHttpsServer> https_;
  std::unique_ptr<FakeTokenExchange> exchange_;
  std::unique_ptr<FakeSecretArtifacts> artifacts_;
  std::unique_ptr<FakeCloudShadow> shadow_;
  std::unique_ptr<FakeDeploymentService> deployments_;
  std::unique_ptr<FakeConnectivityInfo> connectivity_;
  std::unique_ptr<FakeCertwell> certwell_;
  std::unique_ptr<FakeOnesignPortal> onesign_;
  std::string logsHost_, logsFipsHost_, logsAddress_;
  CertFiles logs_cert_;
  std::unique_ptr<FakeHttpsServer> logsHttps_;
  std::unique_ptr<FakeLogService> logs_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<FakeArtifactHost> artifactHost_;
  std::unique_ptr<FakeTokenService> tokenService_;
};

}  // namespace fg::fakes
