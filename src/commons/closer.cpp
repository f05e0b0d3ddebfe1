/*
 * Implements one-shot stop signals and their registry with channels and a wait group.
 * WaitForAllClosed closes the listed signals and hands one shared counter to each it closed;
 * Acknowledge, called by the stopped loop, counts it down. Closing and acknowledging have separate
 * flags, so a receipt may come before the close.
 */
#include "commons/closer.h"

#include <utility>

namespace fg::commons {

bool CloseWithReceipt::Close() {
  std::unique_lock lk(mu_);
  if (closeDone_) return false;
  closeDone_ = true;
  closeChannel_.Close();
  return true;
}

bool CloseWithReceipt::Acknowledge() {
  std::vector<std::shared_ptr<WaitGroup>> waiters;
  {
    std::unique_lock lk(mu_);
    if (closedDone_) return false;
    closedDone_ = true;
    closedAck_.Close();
    // Taken out under the lock, counted down after it. A DoneOnReceipt that comes later sees
    // closedDone_ and counts down itself, so no waiter is missed or counted twice.
    waiters.swap(receiptWaiters_);
  }
  for (auto& wg : waiters) wg->Done();
  return true;
}

void CloseWithReceipt::DoneOnReceipt(std::shared_ptr<WaitGroup> wg) {
  {
    std::unique_lock lk(mu_);
    if (!closedDone_) {
      receiptWaiters_.push_back(std::move(wg));
      return;
    }
  }
  wg->Done();
}

namespace {

class closers final : public Closers {
 public:
  CloserPtr CreateCloser() override {
    auto c = std::make_shared<CloseWithReceipt>();
    std::unique_lock lk(mu_);
    closersToHandle_.push_back(c);
    return c;
  }
  std::vector<CloserPtr> ListClosers() const override {
    std::shared_lock lk(mu_);
    return closersToHandle_;
  }
  void Refresh() override {
    std::unique_lock lk(mu_);
    closersToHandle_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<CloserPtr> closersToHandle_;
};

}  // namespace

std::unique_ptr<Closers> NewClosers() { return std::make_unique<closers>(); }

std::shared_ptr<WaitGroup> WaitForAllClosed(Closers& closers) {
  auto wg = std::make_shared<WaitGroup>();
  for (const CloserPtr& c : closers.ListClosers()) {
    if (!c->Close()) continue;
    // Must precede DoneOnReceipt, which calls Done at once when the receipt was already given.
    wg->Add(1);
    c->DoneOnReceipt(wg);
  }
  return wg;
}

}  // namespace fg::commons
