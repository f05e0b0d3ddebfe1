#pragma once
// One-shot stop signals with an acknowledgement, for long-running loops: a stopper closes the
// signal, the loop sees it, finishes and acknowledges, and the stopper may wait for that
// receipt. A registry (Closers) hands out signals and lets a stopper close all of them at once
// and wait until every loop it stopped has acknowledged.
//
// Every method may be called from any task. Lock order: a registry's lock is never held while
// a signal's lock is taken.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "commons/chan.h"
#include "commons/waitgroup.h"

namespace fg::commons {

using Empty = std::monostate;

class CloseWithReceipt {
 public:
  CloseWithReceipt() = default;
  CloseWithReceipt(const CloseWithReceipt&) = delete;
  CloseWithReceipt& operator=(const CloseWithReceipt&) = delete;

  // Closed (Recv gives nothing) once Close was called; a loop waits on it.
  Chan<Empty>& WaitChannel() { return closeChannel_; }
  // Closed once Acknowledge was called.
  Chan<Empty>& ReceiptChannel() { return closedAck_; }

  // The first call closes the signal and answers true; later calls answer false.
  bool Close();
  // The first call gives the receipt and answers true; later calls answer false.
  bool Acknowledge();

  // Counts wg down once when the receipt is given (at once when it was already given).
  void DoneOnReceipt(std::shared_ptr<WaitGroup> wg);

 private:
  std::shared_mutex mu_;  // guards the two flags and the receipt waiters
  bool closeDone_ = false;
  Chan<Empty> closeChannel_{1};
  bool closedDone_ = false;
  Chan<Empty> closedAck_{1};
  std::vector<std::shared_ptr<WaitGroup>> receiptWaiters_;
};

using CloserPtr = std::shared_ptr<CloseWithReceipt>;

class Closers {
 public:
  virtual ~Closers() = default;
  // A new open signal, remembered by the registry.
  virtual CloserPtr CreateCloser() = 0;
  // The remembered signals, in creation order.
  virtual std::vector<CloserPtr> ListClosers() const = 0;
  // Forgets every signal; they are neither closed nor waited for.
  virtual void Refresh() = 0;
};

// An empty registry.
std::unique_ptr<Closers> NewClosers();

// Closes every signal of the registry, in list order, and returns a counter that reaches zero
// once every signal this call closed has been acknowledged. Signals closed before are skipped.
// No task is started: the acknowledgement itself counts the counter down.
std::shared_ptr<WaitGroup> WaitForAllClosed(Closers& closers);

}  // namespace fg::commons
