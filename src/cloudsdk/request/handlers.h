#pragma once
// Handler lists: every step of a cloud SDK call is a named handler, a function that acts on the
// request and records a failure in its Error. Fourteen ordered lists, one per phase of the call,
// make a Handlers record; the send loop (request.h) decides which list runs when. Names let a
// service client, a protocol or the signer find, replace or remove a handler without knowing
// the rest ("core.SendHandler", "zanthsdk.jsonrpc.Build", "v4.SignRequestHandler").
//
// A list has no lock: it is changed while a client is set up and run by requests afterwards,
// each request on its own copy.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fg::cloudsdk::request {

class Request;

using HandlerFn = std::function<void(Request&)>;

inline constexpr std::string_view kAnonymousHandler = "__anonymous";

struct NamedHandler {
  std::string Name;
  HandlerFn Fn;
};

struct HandlerListRunItem {
  int Index;
  const NamedHandler& Handler;
  request::Request& Request;
};

class HandlerList {
 public:
  // Called after every handler of a run; false ends the run. Absent: every handler runs.
  std::function<bool(const HandlerListRunItem&)> AfterEachFn;

  int Len() const { return static_cast<int>(list_.size()); }
  // Empties the list; AfterEachFn stays.
  void Clear() { list_.clear(); }
  void PushBack(HandlerFn fn);
  void PushBackNamed(NamedHandler h);
  void PushFront(HandlerFn fn);
  void PushFrontNamed(NamedHandler h);
  // Removes every handler of h's name (its function is ignored).
  void Remove(const NamedHandler& h) { RemoveByName(h.Name); }
  // Removes every handler of the name (compared byte for byte).
  void RemoveByName(std::string_view name);
  // Every handler with h's name gets h's function; true when one was changed.
  bool SwapNamed(const NamedHandler& h);
  // Every handler of the name is replaced by h (name and function); true when one was.
  bool Swap(std::string_view name, const NamedHandler& h);
  // SwapNamed, and PushBackNamed / PushFrontNamed when nothing was swapped.
  void SetBackNamed(NamedHandler h);
  void SetFrontNamed(NamedHandler h);
  // Runs the handlers the list holds when the run starts, in order; handlers added during the
  // run are not run by it. AfterEachFn is read anew after each handler.
  void Run(Request& r) const;

  // The names in run order.
  std::vector<std::string> Names() const;

 private:
  // Entries are shared between copies of a list, as the handler functions are: a handler that
  // keeps state (a closure's captures) keeps it across runs and copies. Changing an entry
  // replaces it, so a change never reaches another copy.
  std::vector<std::shared_ptr<const NamedHandler>> list_;
};

// The AfterEachFn that goes on exactly while the request has no error.
bool HandlerListStopOnError(const HandlerListRunItem& item);

struct Handlers {
  HandlerList Validate;          // run by Build until it has once succeeded
  HandlerList Build;             // after Validate, until it has once succeeded
  HandlerList BuildStream;       // not run by the send loop
  HandlerList Sign;              // at the start of every attempt
  HandlerList Send;              // every attempt: the HTTP exchange
  HandlerList ValidateResponse;  // every attempt that got through Send
  HandlerList Unmarshal;         // every attempt whose reply was valid
  HandlerList UnmarshalStream;   // not run by the send loop
  HandlerList UnmarshalMeta;     // every attempt that got through Send, before ValidateResponse
  HandlerList UnmarshalError;    // every attempt whose reply was not valid
  HandlerList Retry;             // after every failed attempt
  HandlerList AfterRetry;        // after the Retry list
  HandlerList CompleteAttempt;   // at the end of every attempt that reached Send
  HandlerList Complete;          // once, when Send returns

  // A copy of each list with its AfterEachFn; the handlers themselves are shared.
  Handlers Copy() const { return *this; }
  void Clear();
  bool IsEmpty() const;
};

}  // namespace fg::cloudsdk::request
