#pragma once
// How a system component invokes another function (the router to publish, the shadow service,
// the spooler): one Invoke over an IPC connection opened on first use. The component's client
// shares the process's one connection with its work loop (replies are paired by request id);
// request ids come from the process-wide counter of the IPC client, so no two connections of the
// process ever reuse an id either.
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "ipcclient/client.h"

namespace fg::componentruntime {

inline constexpr std::string_view kInvocationRequestResponse = "RequestResponse";
inline constexpr std::string_view kInvocationEvent = "Event";

struct InvokeInput {
  std::string ClientContext;   // base64 client context, may be empty
  std::string FunctionName;    // the target's ZRN
  std::string InvocationType;  // "RequestResponse" or "Event"; empty means "RequestResponse"
  std::string Payload;
};

struct InvokeOutput {
  std::string FunctionError;  // empty, "Handled" or another word of the daemon
  std::string Payload;        // the target's result
};

class Client {
 public:
  virtual ~Client() = default;
  // Posts the work item and, unless the type is exactly "Event", waits for its result. An
  // "Event" gives an empty output without fetching anything. IPC errors come back unchanged
  // (a refused post is an ipcclient kResponseError carrying the status).
  //
  // The first call opens the connection when the client has none: the worker token and
  // IPC_SOCK_FILE from the environment. Failing that, "Fail to initialize client: <cause>" goes
  // to standard error and the process ends with status 1: a component that cannot reach the
  // daemon has nothing left to do. Safe to call from any number of tasks at once.
  virtual Result<InvokeOutput> Invoke(const InvokeInput& input) = 0;
};

// A client without a connection: opens its own on first use, as described above.
std::shared_ptr<Client> NewClient();
// A client over a connection already made (it never opens another).
std::shared_ptr<Client> NewClient(std::shared_ptr<ipcclient::Client> ipc);

// The client a component's entry builds once and hands down to every part of the component that
// invokes: over the process's component connection, the one its work loop uses (opened by
// whichever comes first). It is never destroyed: the work task may still invoke through it after
// the entry returns, up to the program's _exit.
Client& NewComponentClient();

}  // namespace fg::componentruntime
