#pragma once
// Large uploads to the local HTTP API held in flight: each sends its header and all of its body
// but the last MiB at once, and the rest only when let go; each stops sending once the server
// answers. The bodies come from one shared block, so the uploads cost their process no memory.
// No GoogleTest here: the benchmarks use it too.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "commons/fd.h"
#include "support/http_exchange.h"
#include "support/ports.h"
#include "support/waiting.h"

namespace fg::ipc::servicetest {

struct HeldUploadsResult {
  bool allSettled = false;     // every upload was answered or held its body before whileHeld ran
  std::map<int, int> statuses;  // how many uploads got each status (0: no answer)
};

namespace detail {

// One upload; settled is counted up once it is answered or holding.
inline int HeldUpload(uint16_t port, const std::string& header, uint64_t length, std::atomic<int>& settled,
                      const std::atomic<bool>& finish) {
  constexpr uint64_t kMiB = 1024 * 1024;
  static const std::string block(kMiB, 'b');
  commons::UniqueFd fd = fg::testing::DialLoopback(port);
  if (!fd.Valid() || !commons::WriteAll(fd.Get(), header)) {
    ++settled;
    return 0;
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  uint64_t sent = 0;
  bool holding = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    const uint64_t upTo = finish.load() ? length : length - std::min(length, kMiB);
    if (sent == upTo && !holding && upTo < length) {
      holding = true;
      ++settled;
    }
    pollfd p{fd.Get(), static_cast<short>(POLLIN | (sent < upTo ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
    const ssize_t r = ::send(fd.Get(), block.data(), std::min<uint64_t>(block.size(), upTo - sent), MSG_NOSIGNAL);
    if (r > 0) sent += static_cast<uint64_t>(r);
    if (r < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  if (!holding) ++settled;
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  std::string pending;
  return fg::testing::ReadHttpReply(fd.Get(), pending, commons::DeadlineAfter(std::chrono::seconds(20))).status;
}

}  // namespace detail

// Runs one upload of length bytes per header, all at once. Once every one is answered or holding
// (within a minute), runs whileHeld, then lets them finish and collects their answers.
inline HeldUploadsResult RunHeldUploads(uint16_t port, const std::vector<std::string>& headers, uint64_t length,
                                        const std::function<void()>& whileHeld) {
  std::atomic<int> settled{0};
  std::atomic<bool> finish{false};
  std::vector<std::future<int>> uploads;
  for (const auto& header : headers) {
    uploads.push_back(std::async(std::launch::async, [&, header] {
      return detail::HeldUpload(port, header, length, settled, finish);
    }));
  }
  HeldUploadsResult result;
  const int all = static_cast<int>(headers.size());
  result.allSettled = fg::testing::WaitUntil([&] { return settled.load() == all; }, std::chrono::seconds(60));
  whileHeld();
  finish = true;
  for (auto& u : uploads) ++result.statuses[u.get()];
  return result;
}

}  // namespace fg::ipc::servicetest
