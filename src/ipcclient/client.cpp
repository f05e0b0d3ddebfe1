// The six operations over a connection.
#include <poll.h>

#include <algorithm>

#include <fmt/format.h>

#include "commons/fd.h"
#include "commons/json_writer.h"
#include "commons/quote.h"
#include "ipcclient/client.h"
#include "ipcclient/internal.h"
#include "logging/logging.h"

namespace fg::ipcclient {

using logging::String;
using logging::Uint;

// The status is stored twice: in the text for people, and as a decimal payload under
// kResponseError so that ResponseErrorCode gets it back without parsing the text. Function "f"
// with status 404 gives "[f]: response status code: 404" and the payload "404".
Error NewResponseError(std::string_view targetFuncName, int respCode) {
  return Error::Format("[{}]: response status code: {}", targetFuncName, respCode)
      .Tagged(kResponseError, std::to_string(respCode));
}

// std::stoi throws on text that is not an int, so whoever tags an error with kResponseError must
// give it a decimal number as payload, as NewResponseError does.
std::optional<int> ResponseErrorCode(const Error& err) {
  auto code = err.Payload(kResponseError);
  if (!code) return std::nullopt;
  return std::stoi(*code);
}

void Client::ReadRepliesUntil(int stopFd) { (void)commons::WaitReady(stopFd, POLLIN); }

// The connection's own socket class also falls back on this wait when it has not been started, or
// when it cannot wake its reader task to take over from it.
void IPCSocket::ReadRepliesUntil(int stopFd) { (void)commons::WaitReady(stopFd, POLLIN); }

// Built on the virtual SendRequest, so a socket that implements only that one still honours
// payloadKeep. With payloadKeep 4, a 10-byte payload comes back as its first 4 bytes and
// PayloadSize 10.
Result<SocketReply> IPCSocket::SendRequestKeeping(const IpcMsg* msg, RequestMethodType method, size_t payloadKeep) {
  auto r = SendRequest(msg, method);
  if (!r) return r;
  // Must come before the cut below, which would otherwise hide the real length.
  r->PayloadSize = r->Reply.GetPayload().size();
  if (r->Reply.Payload && r->Reply.Payload->size() > payloadKeep) r->Reply.Payload->resize(payloadKeep);
  return r;
}

namespace {

// Holds no state that changes between calls: each operation builds its own IpcMsg and waits for
// its own reply, so concurrent callers share only the socket. A transport error is wrapped with
// the operation's context, while an unexpected status becomes a kResponseError, which lets callers
// tell the two apart.
class dsClient final : public Client {
 public:
  dsClient(std::shared_ptr<IPCSocket> sock, const Token& token) : sock_(std::move(sock)), token_(token) {}

  Result<WorkItem> GetWorkItem(std::string_view functionName, size_t inputBound) override {
    Logger().Tracef("Getting work item", String("functionName", functionName));
    IpcMsg msg;
    msg.FunctionName = functionName;
    // The unbounded case is split off because kNoInputBound is SIZE_MAX: adding 1 would wrap to 0
    // and keep nothing of the input. With a bound of 1000, a 5000-byte input arrives as 1001
    // bytes.
    auto r = inputBound >= kNoInputBound
                 ? sock_->SendRequest(&msg, RequestMethodType::GetWorkItem)
                 : sock_->SendRequestKeeping(&msg, RequestMethodType::GetWorkItem, inputBound + 1);
    if (!r) return Fail(Error::Wrap(fmt::format("failed to get work item, functionName: {}", functionName), r.error()));
    if (r->Status != 200) return Fail(NewResponseError(functionName, r->Status));
    IpcMsg& reply = r->Reply;
    Logger().Tracef("Successfully got work item", String("functionName", functionName),
                    String("invocationId", reply.InvocationId));
    // A reply without a payload counts as an empty input. The size below is the largest of three
    // lengths: what the socket counted, what the daemon declared and what is held here. If the
    // daemon sent 1001 bytes of a 5000-byte input and declared 5000, the result is 5000.
    std::string input = reply.Payload ? std::move(*reply.Payload) : std::string();
    // The daemon may have kept only the start of a body beyond the function's bound, and says
    // how long it was.
    const uint64_t inputSize = std::max({r->PayloadSize, reply.PayloadSize, uint64_t{input.size()}});
    // The reply's strings are moved out only now, since the trace line above still reads
    // InvocationId.
    return WorkItem(std::move(reply.InvocationId), std::move(reply.ClientContext), std::move(input),
                    std::move(reply.InvokerZrn), inputSize);
  }

  // The invocation type is compared exactly, including case, and is sent on unchanged whatever it
  // is. "Event" answered with 200 is an error, although 200 is what "RequestResponse" needs.
  Result<std::string> PostWorkItem(std::string_view functionName, std::string_view clientContext,
                                   std::string_view invocationType, std::string_view payload) override {
    Logger().Tracef("Posting work item", String("functionName", functionName), Uint("payloadSize", payload.size()));
    IpcMsg msg;
    msg.FunctionName = functionName;
    msg.ClientContext = clientContext;
    msg.InvocationType = invocationType;
    msg.Payload = std::string(payload);
    auto r = sock_->SendRequest(&msg, RequestMethodType::PostWorkItem);
    if (!r) return Fail(Error::Wrap(fmt::format("failed to post work item, functionName: {}", functionName), r.error()));
    // Only the two known invocation types have a status to check.
    if ((invocationType == "Event" && r->Status != 202) || (invocationType == "RequestResponse" && r->Status != 200)) {
      return Fail(NewResponseError(functionName, r->Status));
    }
    Logger().Tracef("Successfully posted work item", String("functionName", functionName),
                    String("invocationId", r->Reply.InvocationId));
    // The explicit move is needed to avoid a copy: the id is a member of r, not a local variable
    // of its own.
    return std::move(r->Reply.InvocationId);
  }

  // Success here means only that the result was fetched. A function that failed also arrives with
  // status 200, so callers must look at FunctionError.
  Result<WorkResult> GetWorkResult(std::string_view functionName, std::string_view invocationId) override {
    Logger().Tracef("Getting work result", String("functionName", functionName), String("invocationId", invocationId));
    IpcMsg msg;
    msg.FunctionName = functionName;
    msg.InvocationId = invocationId;
    auto r = sock_->SendRequest(&msg, RequestMethodType::GetWorkResult);
    if (!r) {
      return Fail(Error::Wrap(fmt::format("failed to get work result, functionName: {}, invocationId: {}",
                                          functionName, invocationId),
                              r.error()));
    }
    if (r->Status != 200) return Fail(NewResponseError(functionName, r->Status));
    Logger().Tracef("Successfully got work result", String("functionName", functionName),
                    String("invocationId", invocationId));
    // The payload is copied into the result because the reply ends with this call.
    return WorkResult{std::string(r->Reply.GetPayload()), std::move(r->Reply.FunctionError)};
  }

  // Leaves FunctionError unset, which is what sets a normal result apart from the one
  // PostHandlerErr sends with the same request method.
  Status PostWorkResult(std::string_view functionName, std::string_view invocationId,
                        std::string_view payload) override {
    Logger().Tracef("Posting work result", String("functionName", functionName), String("invocationId", invocationId),
                    Uint("payloadSize", payload.size()));
    IpcMsg msg;
    msg.FunctionName = functionName;
    msg.InvocationId = invocationId;
    msg.Payload = std::string(payload);
    auto r = sock_->SendRequest(&msg, RequestMethodType::PostWorkResult);
    if (!r) {
      return Fail(Error::Wrap(fmt::format("failed to post work result, functionName: {}, invocationId: {}",
                                          functionName, invocationId),
                              r.error()));
    }
    if (r->Status != 200) return Fail(NewResponseError(functionName, r->Status));
    Logger().Tracef("Successfully posted work result", String("functionName", functionName),
                    String("invocationId", invocationId));
    return Ok();
  }

  Status PostHandlerErr(std::string_view functionName, std::string_view invocationId,
                        const Error& handlerErr) override {
    Logger().Tracef("Posting handler error", String("functionName", functionName),
                    String("invocationId", invocationId), String("errorString", handlerErr.Message()));
    commons::JsonWriter w;
    // Only the posted body uses this payload. The trace line above and the error text below take
    // Message(), so the raw text stays out of both.
    const std::optional<std::string> posted = handlerErr.Payload(kHandlerErrorMessage);
    w.BeginObject().Member("errorMessage", posted ? *posted : handlerErr.Message()).EndObject();
    auto body = w.Finish();
    if (!body) {
      return Fail(Error::Wrap(
          fmt::format("failed to serialize error returned by the handler, functionName: {}", functionName),
          body.error()));
    }
    IpcMsg msg;
    msg.FunctionName = functionName;
    msg.InvocationId = invocationId;
    msg.Payload = std::move(*body);
    // Marks the body as a failure; without it the JSON would pass for ordinary handler output.
    msg.FunctionError = "Handled";
    auto r = sock_->SendRequest(&msg, RequestMethodType::PostWorkResult);
    if (!r) {
      // The handler's own message goes into this error, so the original failure is still known
      // when posting it fails.
      return Fail(Error::Wrap(fmt::format("failed to post handler error, functionName: {}, invocationId: {}, error: {}",
                                          functionName, invocationId, handlerErr.Message()),
                              r.error()));
    }
    if (r->Status != 200) return Fail(NewResponseError(functionName, r->Status));
    Logger().Tracef("Successfully posted the error returned by the handler", String("functionName", functionName),
                    String("invocationId", invocationId));
    return Ok();
  }

  Status PutInitializationResult(std::string_view functionName, const std::optional<Error>& initErr) override {
    // The daemon takes an initialization result of a few KiB at most: a long error keeps its
    // start and its end, which hold what was being done and the final cause.
    const std::string response = initErr ? commons::CutMiddle(initErr->Message(), 512, 512, "initialization error")
                                         : std::string();
    Logger().Tracef("Putting initialization result", String("functionName", functionName),
                    logging::NamedErrorString("errorString", initErr));
    // Success depends on whether an error is present, not on its text: an error with an empty
    // message still posts false.
    const bool success = !initErr.has_value();
    commons::JsonWriter w;
    w.BeginObject().Member("Success", success).Member("Response", response).EndObject();
    auto body = w.Finish();
    if (!body) {
      return Fail(Error::Wrap(
          fmt::format("failed to serialize initialization result, functionName: {}", functionName), body.error()));
    }
    IpcMsg msg;
    msg.FunctionName = functionName;
    msg.Payload = std::move(*body);
    auto r = sock_->SendRequest(&msg, RequestMethodType::PutInitializationResult);
    if (!r) {
      // The doubled braces print as literal ones, so a failed start with the text "boom" reads
      // "initializationResult: {false boom}". The text is the shortened one that was posted.
      return Fail(Error::Wrap(
          fmt::format("failed to put initialization result, funcName: {}, initializationResult: {{{} {}}}, error: {}",
                      functionName, success, response, r.error().Message()),
          r.error()));
    }
    if (r->Status != 200) return Fail(NewResponseError(functionName, r->Status));
    Logger().Tracef("Successfully put initialization result", String("functionName", functionName));
    return Ok();
  }

  void ReadRepliesUntil(int stopFd) override { sock_->ReadRepliesUntil(stopFd); }

 private:
  // Shared ownership: the connection lasts at least as long as this client, even if the caller
  // drops its own pointer.
  std::shared_ptr<IPCSocket> sock_;
  // Kept with the client; only the start exchange uses it.
  const Token token_;
};

}  // namespace

// Sends nothing: sock must already have done its start exchange, and the token is only stored.
std::shared_ptr<Client> NewClientOverSocket(std::shared_ptr<IPCSocket> sock, const Token& token) {
  return std::make_shared<dsClient>(std::move(sock), token);
}

// The token is used for the start exchange inside NewIPCSocket, and then copied into the client. A
// failed start returns that error unchanged and creates no client.
Result<std::shared_ptr<Client>> NewDsClient(std::string socketFile, const Token& token) {
  auto sock = NewIPCSocket(std::move(socketFile), token);
  if (!sock) return Fail(sock.error());
  return NewClientOverSocket(std::move(*sock), token);
}

}  // namespace fg::ipcclient
