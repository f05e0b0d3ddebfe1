/*
 * Gives tests a socket pair and a way to break into a blocking system call. The handler must be
 * installed first, since the default action of SIGUSR1 ends the process; then a test waits through
 * /proc until the thread sits in a listed call, and signals it. A shared counter shows that the
 * handler ran.
 */
#include "support/descriptors.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace fg::testing {
namespace {

using namespace std::chrono_literals;

// Atomic because the handler adds to it on the signalled thread while Interrupt() reads it on
// another.
std::atomic<int> gSignals{0};
void countSignal(int) { gSignals.fetch_add(1); }

}  // namespace

SocketPair::SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  a_.Reset(fds[0]);
  b_.Reset(fds[1]);
}

void SocketPair::Shutdown() {
  for (int fd : {a(), b()})
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

InterruptingSignal::InterruptingSignal() {
  struct sigaction sa {};
  sa.sa_handler = countSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGUSR1, &sa, &old_);
}

InterruptingSignal::~InterruptingSignal() {
  sigaction(SIGUSR1, &old_, nullptr);
}

const std::vector<long> kReadCalls = {SYS_read};
#ifdef SYS_send
const std::vector<long> kSendCalls = {SYS_sendto, SYS_send};
#else
const std::vector<long> kSendCalls = {SYS_sendto};
#endif
#ifdef SYS_poll
const std::vector<long> kPollCalls = {SYS_poll, SYS_ppoll};
#else
const std::vector<long> kPollCalls = {SYS_ppoll};
#endif

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool WaitBlockedIn(pid_t tid, const std::vector<long>& calls) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(path);
    long current = -2;
    // The file of a thread that is not blocked holds the word "running", which does not parse as a
    // number, so the loop tries again.
    if (f >> current && std::find(calls.begin(), calls.end(), current) != calls.end()) return true;
    std::this_thread::yield();
  }
  return false;
}

void Interrupt(std::thread::native_handle_type thread) {
  // Read before the signal is sent; read afterwards, it could already include this signal, and the
  // wait would run to its deadline.
  const int before = gSignals.load();
  ASSERT_EQ(pthread_kill(thread, SIGUSR1), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gSignals.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(gSignals.load(), before);
}

}  // namespace fg::testing
