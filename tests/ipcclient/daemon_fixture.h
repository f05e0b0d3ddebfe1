#pragma once
// The daemon's side of the IPC socket, spoken by the test itself: accepts one connection on a
// Unix socket in a temporary directory, answers its start frame with a chosen code and hands the
// connection to the test's script, for the replies a real daemon never gives (refusals, replies
// out of order, ids nobody asked for, a close in the middle).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "commons/fd.h"
#include "ipcwire/stream.h"
#include "support/temp_dir.h"

namespace fg::ipcclient::testing {

class FakeDaemon {
 public:
  // script runs on the fixture's thread with the accepted connection after a start reply 200;
  // with another startCode the connection ends after the reply.
  explicit FakeDaemon(std::function<void(int fd)> script, int startCode = 200)
      : script_(std::move(script)), startCode_(startCode) {
    path_ = dir_.path() + "/ferngate_ipc.sock";
    listen_ = commons::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.Get(), 4) != 0) {
      throw std::runtime_error("fake daemon cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    // Wakes an accept still waiting; a connection ends when its client closes it.
    ::shutdown(listen_.Get(), SHUT_RDWR);
    thread_.join();
  }

  const std::string& path() const { return path_; }
  // The start frame that came in (blocks until it has, or the connection failed first).
  std::string StartFrame() { return start_.get_future().get(); }
  // True once the fixture's end has seen the client close the connection.
  std::future<bool>& ClientClosed() { return clientClosed_; }

 private:
  void serve() {
    const int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      start_.set_value("");
      return;
    }
    const commons::UniqueFd conn(fd);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string start(ipcwire::kStartRequestSize, '\0');
    if (!commons::ReadFull(fd, start)) start.clear();
    start_.set_value(start);
    (void)ipcwire::WriteStartResponse(fd, ipcwire::StartConnResponse{startCode_});
    if (startCode_ == 200) script_(fd);
    closed_.set_value(readsEof(fd));
  }
  static bool readsEof(int fd) {
    char c;
    for (;;) {
      const ssize_t n = ::recv(fd, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  fg::testing::TempDir dir_{"fg-ipcclient"};
  std::string path_;
  std::function<void(int)> script_;
  int startCode_;
  commons::UniqueFd listen_;
  std::promise<std::string> start_;
  std::promise<bool> closed_;
  std::future<bool> clientClosed_ = closed_.get_future();
  std::thread thread_;
};

}  // namespace fg::ipcclient::testing
