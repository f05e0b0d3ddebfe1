#pragma once
// The daemon's side of an invoke connection, played by the test: each posted work item is
// answered with the next status of a list, each result fetch with the next result of another
// (the last entry of a list repeats), and every request is recorded.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipcwire/stream.h"
#include "ipcclient/daemon_fixture.h"

namespace fg::componentruntime::testing {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;

struct DaemonResult {
  std::string FunctionError;
  std::string Payload;
};

struct SeenRequest {
  RequestMethodType Method{};
  uint64_t RequestId = 0;
  IpcMsg Msg;
};

class ScriptedDaemon {
 public:
  ScriptedDaemon(std::vector<int> postStatuses, std::vector<DaemonResult> results)
      : posts_(std::move(postStatuses)), results_(std::move(results)), daemon_([this](int fd) { serve(fd); }) {}

  const std::string& path() const { return daemon_.path(); }

  std::vector<SeenRequest> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Count(RequestMethodType m) const {
    size_t n = 0;
    for (const auto& r : Seen()) n += r.Method == m;
    return n;
  }

 private:
  template <class T>
  static const T& nth(const std::vector<T>& v, size_t i) {
    return v[std::min(i, v.size() - 1)];
  }

  void serve(int fd) {
    size_t posted = 0, fetched = 0;
    for (;;) {
      auto r = ipcwire::ReadRequest(fd);
      if (!r) return;
      auto msg = ipcwire::UnmarshalIpcMsg(r->Body);
      if (!msg) return;
      {
        std::lock_guard lk(mu_);
        seen_.push_back({r->Header.RequestMethod, r->Header.RequestId, *msg});
      }
      IpcMsg reply;
      int status = 200;
      if (r->Header.RequestMethod == RequestMethodType::PostWorkItem) {
        status = nth(posts_, posted);
        reply.InvocationId = "inv-" + std::to_string(++posted);
      } else if (r->Header.RequestMethod == RequestMethodType::GetWorkResult) {
        const DaemonResult& res = nth(results_, fetched++);
        reply.FunctionError = res.FunctionError;
        reply.Payload = res.Payload;
      }
      if (!ipcwire::WriteResponse(fd, status, r->Header.RequestId, reply)) return;
    }
  }

  std::vector<int> posts_;
  std::vector<DaemonResult> results_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  ipcclient::testing::FakeDaemon daemon_;  // last: its thread uses the members above
};

}  // namespace fg::componentruntime::testing
