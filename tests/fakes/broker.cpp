#include "fakes/broker.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/ports.h"
#include "support/waiting.h"

namespace fg::fakes {
namespace {

using namespace std::chrono_literals;

std::string config(const BrokerOptions& o, uint16_t port) {
  // "user root": mosquitto started as root otherwise drops to a user that cannot read the test's
  // private directory.
  return "per_listener_settings false\n"
         "user root\n"
         "persistence false\n"
         "allow_anonymous false\n"
         "log_dest stdout\n"
         "log_type all\n"
         "connection_messages true\n"
         "acl_file " + o.dir + "/acl\n"
         "listener " + std::to_string(port) + " 127.0.0.1\n"
         "cafile " + o.caFile + "\n"
         "certfile " + o.server.cert + "\n"
         "keyfile " + o.server.key + "\n"
         "require_certificate true\n"
         "use_identity_as_username true\n";
}

}  // namespace

MosquittoBroker::MosquittoBroker(BrokerOptions options) : options_(std::move(options)) {
  testing::WriteFile(options_.dir + "/acl", options_.acl);
  start(true);
}

MosquittoBroker::~MosquittoBroker() {
  if (proc_) proc_->Kill();
}

pid_t MosquittoBroker::Pid() const { return proc_ ? proc_->Pid() : -1; }

bool MosquittoBroker::Running() const { return proc_ && !proc_->Exited(); }

std::string MosquittoBroker::Output() const { return proc_ ? proc_->Output() : std::string(); }

void MosquittoBroker::start(bool newPort) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (newPort || port_ == 0) port_ = testing::FreePort();
    testing::WriteFile(options_.dir + "/mosquitto.conf", config(options_, port_));
    proc_ = std::make_unique<testing::ChildProgram>(
        // Line-buffered, so its log can be waited on while it runs.
        std::vector<std::string>{"stdbuf", "-oL", "mosquitto", "-c", options_.dir + "/mosquitto.conf"});
    // Listening is the sign of readiness; an exit is a failure to start (a port taken meanwhile).
    bool up = testing::WaitUntil([&] { return proc_->Exited() || testing::Listening(port_); }, 20s);
    if (up && !proc_->Exited()) return;
    if (!newPort && attempt >= 2) break;  // the same port stays taken (TIME_WAIT is not a reason)
    if (!newPort) std::this_thread::yield();
  }
  throw std::runtime_error("mosquitto did not start: " + Output());
}

void MosquittoBroker::SetAcl(const std::string& acl) {
  options_.acl = acl;
  testing::RenameOver(options_.dir + "/acl", acl);
  if (Running()) {
    auto from = Output().size();
    proc_->Signal(SIGHUP);
    // mosquitto logs its reload; wait for it so the new rules hold when this returns.
    proc_->WaitForOutput("Reloading config", 10s, from);
  }
}

void MosquittoBroker::Stop() {
  if (proc_) proc_->Stop(5s);
}

void MosquittoBroker::Kill() {
  if (proc_) proc_->Kill();
}

void MosquittoBroker::Restart() {
  if (Running()) Stop();
  start(false);
}

void MosquittoBroker::Pause() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

}  // namespace fg::fakes
