#pragma once
// The mosquitto broker as the cloud's stand-in: a TLS listener on an ephemeral loopback port
// that demands a client certificate (its common name is the user name) and an ACL that lets
// "fg-client" publish and subscribe under fg/# only. The ACL is the broker's dynamic-security
// file: its plain acl_file filters only at delivery and grants every subscription, where the
// cloud's broker refuses one with 0x80. It logs every packet, line-buffered, so tests can watch
// the client's PINGREQs live. Started, killed, stopped and restarted on the same port by the
// test; ended with its scope.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxy/testpeers.h"
#include "support/waiting.h"

namespace fg::testpeers {

class TlsBroker {
 public:
  explicit TlsBroker(const Pki& pki) : pki_(pki), port_(FreePort()) {
    WriteFile(dir_ / "acl.json",
              R"({"defaultACLAccess":{"publishClientSend":false,"publishClientReceive":true,"subscribe":false,)"
              R"("unsubscribe":true},"clients":[{"username":"fg-client","roles":[{"rolename":"fg"}]}],"groups":[],)"
              R"("roles":[{"rolename":"fg","acls":[{"acltype":"publishClientSend","topic":"fg/#","allow":true},)"
              R"({"acltype":"subscribePattern","topic":"fg/#","allow":true}]}]})");
    WriteFile(dir_ / "mosquitto.conf",
              "per_listener_settings false\nallow_anonymous false\npersistence false\nuser root\n"
              "log_dest stdout\nlog_type all\nplugin " + dynsecPlugin() +
                  "\nplugin_opt_config_file " + dir_ / "acl.json" +
                  "\nlistener " + std::to_string(port_) + " 127.0.0.1\ncafile " + pki.caCert +
                  "\ncertfile " + pki.serverCert + "\nkeyfile " + pki.serverKey +
                  "\nrequire_certificate true\nuse_identity_as_username true\n");
    Start();
  }

  // The broker's dynamic-security plugin, wherever this machine's multiarch layout put it.
  static std::string dynsecPlugin() {
    for (const auto& d : std::filesystem::directory_iterator("/usr/lib")) {
      auto p = d.path() / "mosquitto_dynamic_security.so";
      if (std::filesystem::exists(p)) return p;
    }
    throw std::runtime_error("mosquitto_dynamic_security.so not found");
  }

  void Start() {
    proc_ = std::make_unique<Process>(std::vector<std::string>{"stdbuf", "-oL", "mosquitto", "-c", dir_ / "mosquitto.conf"});
    if (!fg::testing::WaitUntil([&] { return fg::testing::Listening(port_); }, std::chrono::seconds(10)))
      throw std::runtime_error("mosquitto did not start: " + proc_->Output());
  }
  void Kill() { proc_->Kill(); }
  void Pause() { proc_->Signal(SIGSTOP); }
  void Resume() { proc_->Signal(SIGCONT); }

  int Port() const { return port_; }
  std::string Url(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }
  Process& Proc() { return *proc_; }

  // mosquitto_pub / mosquitto_sub with the client's certificate, followed by args.
  std::vector<std::string> Tool(const std::string& tool, std::vector<std::string> args) const {
    std::vector<std::string> a{"stdbuf", "-oL", tool, "-h", "127.0.0.1", "-p", std::to_string(port_), "--cafile",
                               pki_.caCert, "--cert", pki_.clientCert, "--key", pki_.clientKey};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

 private:
  const Pki& pki_;
  TempDir dir_{"fg-broker"};
  int port_;
  std::unique_ptr<Process> proc_;
};

// A mosquitto_sub on topic that has its subscription in place, collecting count messages.
inline std::unique_ptr<Process> Subscriber(const TlsBroker& b, const std::string& topic, int count) {
  auto p = std::make_unique<Process>(b.Tool("mosquitto_sub", {"-d", "-q", "1", "-t", topic, "-C", std::to_string(count)}));
  if (!p->WaitForOutput("received SUBACK")) throw std::runtime_error("mosquitto_sub did not subscribe: " + p->Output());
  return p;
}

// mosquitto_pub of one message; throws when it fails.
inline void PublishWithTool(const TlsBroker& b, const std::string& topic, const std::string& message, int qos) {
  Run(b.Tool("mosquitto_pub", {"-q", std::to_string(qos), "-t", topic, "-m", message}));
}

}  // namespace fg::testpeers
