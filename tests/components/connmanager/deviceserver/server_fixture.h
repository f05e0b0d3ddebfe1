#pragma once
// What the device server's tests share: a test CA with the server's and the devices'
// certificates, a small in-test device registry and a translator that routes "to/<device>/..."
// topics to that device, a running server on a free port, and a raw TLS client that sends
// packets byte for byte.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commons/fd.h"
#include "fakes/test_ca.h"
#include "components/connmanager/deviceserver/server.h"
#include "httpclient/httpclient.h"
#include "mqtt/packet.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::components::connmanager::deviceserver::testing {

// The registry as the connection manager keeps it: one entry per device, an older connection
// terminated (its receipt awaited at most 1 s) before a newer one registers, and removed only by
// the connection that made it.
class TestRegistry final : public DeviceRegistry {
 public:
  void AddDevice(std::string_view id, std::string_view, std::shared_ptr<TerminateQueue> t) override {
    std::lock_guard lk(mu_);
    if (auto it = devices_.find(std::string(id)); it != devices_.end()) end(it->second);
    devices_[std::string(id)] = std::move(t);
    ++adds;
  }
  void RemoveDevice(std::string_view id, std::string_view, const std::shared_ptr<TerminateQueue>& t) override {
    std::lock_guard lk(mu_);
    if (auto it = devices_.find(std::string(id)); it != devices_.end() && it->second == t) devices_.erase(it);
  }
  void DisconnectAndRemoveDevice(std::string_view id, std::string_view) override {
    std::lock_guard lk(mu_);
    if (auto it = devices_.find(std::string(id)); it != devices_.end()) {
      end(it->second);
      devices_.erase(it);
    }
  }
  bool Has(const std::string& id) const {
    std::lock_guard lk(mu_);
    return devices_.count(id) != 0;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return devices_.size();
  }
  std::atomic<int> adds{0};

 private:
  static void end(const std::shared_ptr<TerminateQueue>& t) {
    Receipt r = NewReceipt();
    t->Send(TerminateMessage{r});
    (void)r->RecvFor(std::chrono::seconds(1));
  }
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TerminateQueue>> devices_;
};

// Routes "to/<device>/..." to that device when it is registered, and counts those whose device
// is not (dropped there, before the server's queue); keeps every call unless told not to (a
// benchmark's millions).
class TestTranslator final : public MessageTranslator {
 public:
  TestTranslator(std::shared_ptr<TestRegistry> registry, std::shared_ptr<DeviceMessageQueue> queue,
                 bool keepCalls = true)
      : registry_(std::move(registry)), queue_(std::move(queue)), keepCalls_(keepCalls) {}
  Status ProcessMessage(std::string_view clientId, std::string_view subject, std::string_view payload) override {
    if (keepCalls_) {
      std::lock_guard lk(mu_);
      calls.push_back({std::string(clientId), std::string(subject), std::string(payload)});
    }
    std::string s(subject);
    if (s.rfind("to/", 0) == 0) {
      std::string target = s.substr(3, s.find('/', 3) - 3);
      if (registry_->Has(target)) {
        (void)queue_->TrySend({target, s, std::string(payload)});
      } else {
        unrouted.fetch_add(1);
      }
    }
    return Ok();
  }
  std::atomic<uint64_t> unrouted{0};
  std::vector<DeviceMessage> Calls() const {
    std::lock_guard lk(mu_);
    return calls;
  }

 private:
  std::shared_ptr<TestRegistry> registry_;
  std::shared_ptr<DeviceMessageQueue> queue_;
  const bool keepCalls_;
  mutable std::mutex mu_;
  std::vector<DeviceMessage> calls;  // TargetDeviceId holds the publishing client id
};

// A remaining length as the wire writes it.
inline std::string RemainingLength(uint32_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}

// The resident memory of the process (this one by default), in KiB.
inline long RssKiB(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The DER chain of a PEM certificate file.
inline std::vector<std::string> derChain(const std::string& pemFile, const std::string& dir) {
  std::string der = dir + "/chain.der";
  fakes::Openssl({"x509", "-in", pemFile, "-outform", "DER", "-out", der});
  return {::fg::testing::ReadFile(der)};
}

// A TLS client that writes and reads raw bytes (blocking, with time-outs).
class RawClient {
 public:
  // cert/key empty: no client certificate. maxVersion 0: the library's highest.
  RawClient(uint16_t port, const std::string& cert, const std::string& key, int maxVersion = TLS1_2_VERSION,
            std::chrono::seconds timeout = std::chrono::seconds(5)) {
    signal(SIGPIPE, SIG_IGN);  // writing to a connection the server has closed is an answer here
    fd_ = ::fg::testing::DialLoopback(port);
    if (!fd_.Valid()) return;
    ::fg::testing::SetSocketTimeouts(fd_.Get(), timeout);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_.Get());
    ok_ = SSL_connect(ssl_) == 1;
    // With TLS 1.3 a refused certificate shows only on the first read.
    ERR_clear_error();
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool HandshakeOk() const { return ok_; }
  int Fd() const { return fd_.Get(); }
  bool Write(std::string_view bytes) {
    return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  bool Send(const fg::mqtt::Packet& p) {
    auto b = fg::mqtt::Encode(p);
    return b && Write(*b);
  }
  // The next whole packet; nothing when the connection ended or nothing came within the
  // socket time-out.
  std::optional<fg::mqtt::Packet> Read() {
    auto first = readN(1);
    if (!first) return std::nullopt;
    uint32_t len = 0;
    for (int i = 0, shift = 0; i < 4; ++i, shift += 7) {
      auto b = readN(1);
      if (!b) return std::nullopt;
      len |= (static_cast<uint8_t>((*b)[0]) & 0x7f) << shift;
      if (!(static_cast<uint8_t>((*b)[0]) & 0x80)) break;
    }
    auto body = readN(len);
    if (!body) return std::nullopt;
    auto p = fg::mqtt::DecodePacket(static_cast<uint8_t>((*first)[0]), *body);
    if (!p) return std::nullopt;
    return *p;
  }
  // True when the server has closed the connection (read ends with EOF or an error, not a
  // time-out).
  bool Closed() {
    char c;
    int n = SSL_read(ssl_, &c, 1);
    if (n > 0) return false;
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) return false;  // the time-out, not the end
    if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;
  }
  // Sends a CONNECT without waiting for its answer.
  bool SendConnect(const std::string& clientId, const std::string& name = "MQTT", uint8_t level = 4,
                   uint16_t keepAlive = 10) {
    fg::mqtt::Connect c;
    c.protocolName = name;
    c.protocolLevel = level;
    c.clientId = clientId;
    c.keepAlive = keepAlive;
    return Send(c);
  }
  fg::mqtt::Connack Connect(const std::string& clientId, const std::string& name = "MQTT", uint8_t level = 4,
                            uint16_t keepAlive = 10) {
    SendConnect(clientId, name, level, keepAlive);
    auto p = Read();
    if (!p || !std::holds_alternative<fg::mqtt::Connack>(*p)) return fg::mqtt::Connack{false, 0xff};
    return std::get<fg::mqtt::Connack>(*p);
  }

 private:
  std::optional<std::string> readN(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  }
  commons::UniqueFd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// A server with two devices ("dev-a", "dev-b") and their certificates.
class ServerFixture {
 public:
  explicit ServerFixture(fakes::KeyAlg serverAlg = fakes::KeyAlg::Ec)
      : dir_("fg-devserver"), ca_(dir_.path()), serverCert_(ca_.Server("server", {}, serverAlg)) {
    for (const char* id : {"dev-a", "dev-b"}) {
      devices_[id] = ca_.Client(id, id);
      certs_[id] = {lower(fakes::CertFingerprint(devices_[id].cert))};
    }
  }
  const std::string& Dir() const { return dir_.path(); }
  const fakes::TestCa& Ca() const { return ca_; }
  const fakes::CertFiles& Device(const std::string& id) { return devices_.at(id); }
  ClientCertFingerprints& Certs() { return certs_; }
  ServerCertificate Certificate() const {
    ServerCertificate c;
    c.Certificate = derChain(serverCert_.cert, dir_.path());
    auto k = httpclient::PemPrivateKey(::fg::testing::ReadFile(serverCert_.key));
    if (k) c.PrivateKey = *k;
    return c;
  }
  // Starts a server with the fingerprints as they are now.
  void Start(ListenConfig listen = {}, std::optional<ServerCertificate> cert = std::nullopt) {
    Build(std::move(listen), std::move(cert));
    server->Start();
  }
  // Builds that server without starting it: its outbound loop takes nothing off the queue yet.
  void Build(ListenConfig listen = {}, std::optional<ServerCertificate> cert = std::nullopt) {
    listen.Port = ::fg::testing::FreePort();
    listen.ListenAttempts = 1;
    registry = std::make_shared<TestRegistry>();
    queue = std::make_shared<DeviceMessageQueue>(kDeviceMessageQueueCapacity);
    translator = std::make_shared<TestTranslator>(registry, queue);
    auto l = CreateListener(cert ? *cert : Certificate(), listen);
    if (!l) throw std::runtime_error(l.error().Message());
    auto s = NewServer(std::move(*l), certs_,
                       ServerDeps{translator, registry, queue, listen, dropLogInterval, runRegistration});
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
  }
  uint16_t Port() const { return server->Port(); }
  std::unique_ptr<RawClient> Client(const std::string& id) {
    return std::make_unique<RawClient>(Port(), devices_.at(id).cert, devices_.at(id).key);
  }
  bool WaitRegistered(const std::string& id) {
    return ::fg::testing::WaitUntil([&] { return registry->Has(id); });
  }

  std::shared_ptr<TestRegistry> registry;
  std::shared_ptr<DeviceMessageQueue> queue;
  std::shared_ptr<TestTranslator> translator;
  std::unique_ptr<Server> server;
  std::chrono::milliseconds dropLogInterval = kDropLogInterval;  // for the next Start
  decltype(ServerDeps::RunRegistration) runRegistration;          // likewise

 private:
  ::fg::testing::TempDir dir_;
  fakes::TestCa ca_;
  fakes::CertFiles serverCert_;
  std::map<std::string, fakes::CertFiles> devices_;
  ClientCertFingerprints certs_;
};

}  // namespace fg::components::connmanager::deviceserver::testing
