#pragma once
// The daemon's key server as the device server meets it in tests and the benchmark: the real
// remote-crypto handler over PEM files for the principal "MqttCertificate", served by the
// daemon's HTTP server on loopback, in front of it a handler that can hold every key operation
// as a stalled daemon would.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ipc/http_server.h"
#include "keyserver/principal.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remoteserver/server.h"
#include "keyserver/remote/stalling_handler.h"
#include "support/fake_key_loader.h"

namespace fg::components::connmanager::deviceserver::testing {

// The key server on a free loopback port, named to this process's remote loader through
// FG_DAEMON_PORT and the container token variable.
class KeyServer {
 public:
  KeyServer(const std::string& keyFile, const std::string& certFile)
      : files(filesOf(keyFile, certFile)),
        handler(std::make_shared<keyserver::testing::StallingKeyHandler>(keyserver::remote::NewRemoteCryptoHandler(files))),
        http_(handler) {
    if (!http_.Listen("127.0.0.1", 0)) throw std::runtime_error("key server: cannot listen");
    serving_ = std::jthread([this] { (void)http_.Serve(); });
    ::setenv("FG_DAEMON_PORT", std::to_string(http_.Port()).c_str(), 1);
    ::setenv(std::string(keyserver::remote::kAuthTokenEnv).c_str(), "Basic dG9rZW4=", 1);
  }
  ~KeyServer() {
    handler->Release();
    handler->Delay(std::nullopt);
    http_.Shutdown();
    serving_.join();
    ::unsetenv("FG_DAEMON_PORT");
    ::unsetenv(std::string(keyserver::remote::kAuthTokenEnv).c_str());
  }
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // The daemon's file loader behind one principal, "MqttCertificate".
  std::shared_ptr<fg::testing::FakeKeyLoader> files;
  std::shared_ptr<keyserver::testing::StallingKeyHandler> handler;

 private:
  static std::shared_ptr<fg::testing::FakeKeyLoader> filesOf(const std::string& keyFile, const std::string& certFile) {
    auto l = std::make_shared<fg::testing::FakeKeyLoader>();
    l->principals[std::string(keyserver::kMqttCertificate)] = {keyFile, certFile};
    return l;
  }

  ipc::HttpServer http_;
  std::jthread serving_;
};

}  // namespace fg::components::connmanager::deviceserver::testing
