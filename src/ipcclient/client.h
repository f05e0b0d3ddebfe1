#pragma once
// The client half of the local IPC socket, as a system component uses it. One client object
// owns one authenticated connection (opened by NewDsClient, never re-opened) over which any
// number of tasks may send requests at once: a single writer task writes whole frames, a single
// reader task hands each response to the waiter of its request id, so replies may arrive in
// any order. Request ids come from one counter per process, shared by all of its connections;
// the first request of a process is 1.
//
// The loss of the connection (a failed write, header read, header parse or payload read) is
// the end of the process: a FATAL line, then _exit(1). Requests in flight are never answered.
//
// Every line goes to the logger named by MY_FUNCTION_ZRN. Payloads are never logged, only
// their sizes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "ipcwire/frames.h"
#include "ipcwire/ipc_msg.h"

namespace fg::ipcclient {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;
using Token = std::array<uint8_t, ipcwire::kTokenSize>;

// The error of a reply whose status the operation does not accept:
// "[<function name>]: response status code: <status>". ResponseErrorCode gives the status.
inline constexpr ErrorKind kResponseError{"ResponseError"};
Error NewResponseError(std::string_view targetFuncName, int respCode);
// The status of a kResponseError (looked for along the cause chain); nothing for other errors.
std::optional<int> ResponseErrorCode(const Error& err);

// A handler's error whose function error says more than its text: its payload is the
// errorMessage PostHandlerErr posts, when the error's text (what logs and error chains show)
// holds a peer's text escaped and cut but the invoker relies on that text as it came. The
// payload never reaches a log line.
inline constexpr ErrorKind kHandlerErrorMessage{"HandlerErrorMessage"};

// No bound on the input of a work item: GetWorkItem keeps it whole.
inline constexpr size_t kNoInputBound = SIZE_MAX;

// One work item handed to a worker.
class WorkItem {
 public:
  WorkItem() = default;
  // inputSize: the input's whole length as it was sent, when inputBody is only its start.
  WorkItem(std::string invocationId, std::string clientContext, std::string inputBody, std::string invoker,
           std::optional<uint64_t> inputSize = std::nullopt)
      : invocationId_(std::move(invocationId)),
        clientContext_(std::move(clientContext)),
        inputBody_(std::move(inputBody)),
        invoker_(std::move(invoker)),
        inputSize_(inputSize.value_or(inputBody_.size())) {}

  const std::string& ClientContext() const { return clientContext_; }
  // The input, or only its start when it was longer than the bound it was fetched with.
  const std::string& InputBody() const { return inputBody_; }
  const std::string& InvocationId() const { return invocationId_; }
  const std::string& Invoker() const { return invoker_; }
  // The input's whole length as it was sent.
  uint64_t InputSize() const { return inputSize_; }

 private:
  std::string invocationId_;
  std::string clientContext_;
  std::string inputBody_;
  std::string invoker_;
  uint64_t inputSize_ = 0;
};

// A function's result as GetWorkResult fetches it.
struct WorkResult {
  std::string Payload;
  std::string FunctionError;  // empty, "Handled" or another word of the daemon
};

// The six operations a system function needs. Each sends one request and accepts one status
// (200, or for PostWorkItem 202 with "Event", 200 with "RequestResponse", any status with
// another invocation type); another status is a kResponseError. A transport error reads as
// the operation's context, ": " and the transport error's text.
class Client {
 public:
  virtual ~Client() = default;
  // Long poll for the next item of functionName (code 240). An input longer than inputBound is
  // read and dropped as it arrives, never held whole: the item keeps its first inputBound + 1
  // bytes (so a check against the bound still sees it too long) and its InputSize.
  virtual Result<WorkItem> GetWorkItem(std::string_view functionName, size_t inputBound) = 0;
  Result<WorkItem> GetWorkItem(std::string_view functionName) { return GetWorkItem(functionName, kNoInputBound); }
  // The result of an invocation posted earlier (code 242).
  virtual Result<WorkResult> GetWorkResult(std::string_view functionName, std::string_view invocationId) = 0;
  // The handler's failure as the function error "Handled" with {"errorMessage": text} (code 243);
  // the text is the kHandlerErrorMessage payload when the error carries one, else its message.
  virtual Status PostHandlerErr(std::string_view functionName, std::string_view invocationId,
                                const Error& handlerErr) = 0;
  // Invokes functionName; gives the new invocation's id (code 241).
  virtual Result<std::string> PostWorkItem(std::string_view functionName, std::string_view clientContext,
                                           std::string_view invocationType, std::string_view payload) = 0;
  // The handler's output for an item (code 243).
  virtual Status PostWorkResult(std::string_view functionName, std::string_view invocationId,
                                std::string_view payload) = 0;
  // {"Success": true when initErr is none, "Response": its text or ""} (code 244).
  virtual Status PutInitializationResult(std::string_view functionName, const std::optional<Error>& initErr) = 0;
  // Returns once stopFd is readable (without reading it). Meanwhile the calling thread reads
  // the connection's replies in place of its reader task, so a thread that would only wait
  // costs the connection no thread of its own; the reader task is back before this returns.
  // A client without a connection of its own only waits. At most one caller at a time.
  virtual void ReadRepliesUntil(int stopFd);
};

// One request and its reply on a connection.
struct SocketReply {
  int Status = 0;
  IpcMsg Reply;
  uint64_t PayloadSize = 0;  // the reply's whole payload length, however much of it Reply kept
};

class IPCSocket {
 public:
  virtual ~IPCSocket() = default;
  // Sends msg with the request code and waits (without a time limit) for its reply. Errors:
  // "ipc message cannot be nil", "Error in marshal request header %v", "Error in marshal ipc
  // message: %v", "Error in receiving message, got nil response", "Error unmarshal response
  // message %v".
  virtual Result<SocketReply> SendRequest(const IpcMsg* msg, RequestMethodType method) = 0;
  // As SendRequest, but a reply whose payload is longer than payloadKeep keeps only its first
  // payloadKeep bytes: the rest is read and dropped as it arrives. This one reads the whole reply
  // and then cuts it; the connection's own socket never holds more than it keeps.
  virtual Result<SocketReply> SendRequestKeeping(const IpcMsg* msg, RequestMethodType method, size_t payloadKeep);
  // As Client::ReadRepliesUntil; a socket without a reader task only waits for stopFd.
  virtual void ReadRepliesUntil(int stopFd);
};

// Connects to the daemon's socket and runs the start exchange with the token. Errors: "Error in
// start connection %v", "Error in sending request: %v", "Error in reading server response: %v",
// "Error in parsing server response: %v", "Server reject connection, status code %d"; on each
// but the first the connection is closed before returning.
//
// A client lives as long as its process. Destroying one (tests do) ends its tasks without the
// FATAL exit; no request, and no ReadRepliesUntil, may be in progress then.
Result<std::shared_ptr<Client>> NewDsClient(std::string socketFile, const Token& token);

// The same start, giving the socket itself.
Result<std::shared_ptr<IPCSocket>> NewIPCSocket(std::string socketFile, const Token& token);
// A client over a socket already started (or a fake one).
std::shared_ptr<Client> NewClientOverSocket(std::shared_ptr<IPCSocket> sock, const Token& token);

}  // namespace fg::ipcclient
