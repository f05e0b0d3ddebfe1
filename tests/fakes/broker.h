#pragma once
// The stand-in cloud's MQTT broker: mosquitto on an ephemeral loopback port with one TLS
// listener that requires a client certificate signed by the test CA and takes the
// certificate's common name as the user name, and an ACL the caller writes (a topic it does not
// grant is refused). The ACL is enforced by mosquitto's dynamic-security plugin: its plain
// acl_file filters only at delivery and grants every SUBSCRIBE, where the cloud's broker answers
// a refused one with 0x80. The broker logs every packet, line-buffered (Output), so tests can
// watch what a client sends while it runs. Tests start, stop, kill, restart (same port) and
// pause it (SIGSTOP/SIGCONT) by its pid; every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/test_ca.h"
#include "support/child_program.h"

namespace fg::fakes {

// The ACL is written in mosquitto's acl_file words, one rule a line:
//   "user <cn>"                      the rules below are that client's (by certificate CN)
//   "topic [read|write|readwrite] <filter>"   read: subscribe and receive; write: publish
//   "pattern readwrite #"            every client may do everything
// The broker knows the clients the ACL names and those of BrokerOptions::users; the rules
// without a user ("pattern") are for them all. A client it knows but the ACL grants nothing may
// receive what it subscribed to, but neither subscribe nor publish; one it does not know may
// connect and do nothing.
// Grants every client the broker knows every topic.
inline constexpr const char* kAllowAllAcl = "pattern readwrite #\n";

// The user name (certificate CN) that changes the running broker's ACL.
inline constexpr const char* kBrokerAdminCn = "fg-broker-admin";

struct BrokerOptions {
  std::string dir;          // for the configuration, ACL and log files
  std::string caFile;       // trusted for client certificates
  CertFiles server;         // the broker's certificate and key
  std::string acl = kAllowAllAcl;
  std::vector<std::string> users;  // certificate CNs the broker knows beside those the ACL names
  // A client certificate with the CN kBrokerAdminCn: SetAcl on a running broker needs it.
  CertFiles admin;
};

class MosquittoBroker {
 public:
  // Starts it and waits until it listens; throws std::runtime_error with its output when it
  // does not within 20 s (after a few tries at other ports), or when the ACL has a line it
  // does not know.
  explicit MosquittoBroker(BrokerOptions options);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>", or host with the port.
  std::string Address(const std::string& host = "127.0.0.1") const;
  pid_t Pid() const;
  bool Running() const;
  // Output of the running (or last) broker process: its log, every packet included.
  std::string Output() const;

  // Replaces the ACL; a running broker applies it before this returns (through its control
  // topic, as kBrokerAdminCn). The plugin disconnects the clients of a user whose own rules
  // changed; a change of the rules for everyone ("pattern") keeps every connection. Throws when
  // the broker refuses the change.
  void SetAcl(const std::string& acl);

  void Stop();     // SIGTERM, bounded; then SIGKILL
  void Kill();     // SIGKILL
  void Restart();  // Stop if running, then start again on the same port and wait until it listens
  void Pause();    // SIGSTOP: connections stay open, nothing is answered
  void Resume();   // SIGCONT

  // The broker's own command-line clients against it: tool ("mosquitto_pub", "mosquitto_sub")
  // line-buffered, with the CA, the device's certificate and key, then args.
  std::vector<std::string> Tool(const std::string& tool, const CertFiles& device,
                                const std::vector<std::string>& args) const;
  // A mosquitto_sub on topic at QoS 1 whose subscription is in place, ending after count
  // messages; throws when it does not subscribe within 20 s.
  std::unique_ptr<testing::ChildProgram> Subscriber(const CertFiles& device, const std::string& topic,
                                                    int count) const;
  // One message with mosquitto_pub; throws with its output when it fails.
  void Publish(const CertFiles& device, const std::string& topic, const std::string& message, int qos) const;

 private:
  void start(bool newPort);

  BrokerOptions options_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProgram> proc_;
};

}  // namespace fg::fakes
