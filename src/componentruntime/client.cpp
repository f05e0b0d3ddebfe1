#include "componentruntime/client.h"

#include <string.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "commons/fd.h"
#include "componentruntime/connection.h"
#include "componentruntime/env.h"

namespace fg::componentruntime {

namespace {

class client final : public Client {
 public:
  // shared: the process's component connection rather than one of its own.
  explicit client(bool shared) : shared_(shared) {}
  explicit client(std::shared_ptr<ipcclient::Client> ipc) : ipc_(std::move(ipc)) {}

  Result<InvokeOutput> Invoke(const InvokeInput& input) override {
    ipcclient::Client& ipc = connection();
    const std::string_view type = input.InvocationType.empty() ? kInvocationRequestResponse
                                                               : std::string_view(input.InvocationType);
    auto id = ipc.PostWorkItem(input.FunctionName, input.ClientContext, type, input.Payload);
    if (!id) return Fail(id.error());
    if (input.InvocationType == kInvocationEvent) return InvokeOutput{};
    auto result = ipc.GetWorkResult(input.FunctionName, *id);
    if (!result) return Fail(result.error());
    return InvokeOutput{std::move(result->FunctionError), std::move(result->Payload)};
  }

 private:
  // The connection, opened by the first caller; the others wait for it. After the guard ipc_
  // is never written again, so it is read without a lock.
  ipcclient::Client& connection() {
    std::call_once(clientInit_, [this] {
      if (ipc_) return;
      auto opened = shared_ ? ComponentConnection() : OpenConnectionFromEnv();
      if (!opened) {
        // The caller cannot go on without a connection, and no later call could get one.
        const std::string line = fmt::format("Fail to initialize client: {}\n", opened.error().Message());
        (void)commons::WriteAll(STDERR_FILENO, line);
        ::_exit(1);
      }
      ipc_ = std::move(*opened);
    });
    return *ipc_;
  }

  const bool shared_ = false;
  std::shared_ptr<ipcclient::Client> ipc_;
  std::once_flag clientInit_;
};

}  // namespace

Result<std::shared_ptr<ipcclient::Client>> OpenConnectionFromEnv() {
  auto token = componentruntime::GetTokenFromOSEnv();
  if (!token) return Fail(token.error());
  auto sock = componentruntime::GetOSEnv(componentruntime::kIpcSockFileEnv);
  if (!sock) {
    ::explicit_bzero(token->data(), token->size());
    return Fail(sock.error());
  }
  auto ipc = ipcclient::NewDsClient(*sock, *token);
  ::explicit_bzero(token->data(), token->size());
  return ipc;
}

Result<std::shared_ptr<ipcclient::Client>> ComponentConnection() {
  static std::mutex mu;
  // Never destroyed: tasks use it up to the program's _exit.
  static auto* conn = new std::shared_ptr<ipcclient::Client>();
  std::lock_guard lk(mu);
  if (*conn) return *conn;
  auto opened = OpenConnectionFromEnv();
  if (!opened) return Fail(opened.error());
  *conn = std::move(*opened);
  return *conn;
}

std::shared_ptr<Client> NewClient() { return std::make_shared<client>(false); }

std::shared_ptr<Client> NewClient(std::shared_ptr<ipcclient::Client> ipc) {
  return std::make_shared<client>(std::move(ipc));
}

Client& NewComponentClient() {
  // Never destroyed: components invoke from their own tasks until the process ends.
  return *new client(true);
}

}  // namespace fg::componentruntime
