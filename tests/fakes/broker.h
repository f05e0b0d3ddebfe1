#pragma once
// The stand-in cloud's MQTT broker: mosquitto on an ephemeral loopback port with one TLS
// listener that requires a client certificate signed by the test CA and takes the
// certificate's common name as the user name, and an ACL file the caller fills (a topic the
// file does not grant is refused). Tests start, stop, kill, restart (same port) and pause it
// (SIGSTOP/SIGCONT) by its pid; every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "fakes/test_ca.h"
#include "support/child_program.h"

namespace fg::fakes {

// Grants every client every topic.
inline constexpr const char* kAllowAllAcl = "pattern readwrite #\n";

struct BrokerOptions {
  std::string dir;          // for the configuration, ACL and log files
  std::string caFile;       // trusted for client certificates
  CertFiles server;         // the broker's certificate and key
  std::string acl = kAllowAllAcl;  // mosquitto ACL syntax ("user <cn>", "topic readwrite a/#")
};

class MosquittoBroker {
 public:
  // Starts it and waits until it listens; throws std::runtime_error with its output when it
  // does not within 20 s (after a few tries at other ports).
  explicit MosquittoBroker(BrokerOptions options);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  uint16_t Port() const { return port_; }
  pid_t Pid() const;
  bool Running() const;
  // Output of the running (or last) broker process.
  std::string Output() const;

  // Replaces the ACL file and makes the running broker read it again (SIGHUP).
  void SetAcl(const std::string& acl);

  void Stop();     // SIGTERM, bounded; then SIGKILL
  void Kill();     // SIGKILL
  void Restart();  // Stop if running, then start again on the same port and wait until it listens
  void Pause();    // SIGSTOP: connections stay open, nothing is answered
  void Resume();   // SIGCONT

 private:
  void start(bool newPort);

  BrokerOptions options_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProgram> proc_;
};

}  // namespace fg::fakes
