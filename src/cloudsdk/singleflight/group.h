#pragma once
// One run of a function per key at a time, shared by every caller of that key: a caller that
// arrives while a run of its key is going joins that run and gets its outcome instead of starting
// another. Do runs the function on the caller's thread (joiners wait for it); DoChan runs it on a
// task of the group's own and delivers the outcome on a queue of one slot, so a caller can stop
// waiting at any time while the run goes on for the others. Forget lets the next caller of a key
// start a new run even while one is still going.
//
// Any number of threads may use one group. Its lock guards the running calls' map and each
// call's joiner count, queues and forgotten mark; the function runs outside it. Destroying the
// group waits for the runs DoChan started: whatever they use must outlive the group.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commons/chan.h"
#include "commons/error.h"
#include "commons/task_group.h"
#include "commons/waitgroup.h"
#include "commons/name_table.h"

namespace fg::cloudsdk::singleflight {

// The outcome of one run as a caller gets it: Shared when it went to more than one caller.
template <class T>
struct Result {
  T Val{};
  std::optional<Error> Err;
  bool Shared = false;
};

template <class T>
class Group {
 public:
  using Fn = std::function<fg::Result<T>()>;
  using Queue = commons::Chan<Result<T>>;

  Group() : tasks_(commons::TaskGroup::Options{.name = "single flight"}) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn once for every caller of key that arrives before the run ends, on the first caller's
  // thread. The run's value and error; Shared as above (always for a joiner).
  Result<T> Do(const std::string& key, Fn fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      ++c->dups;
      lock.unlock();
      c->wg.Wait();
      return Result<T>{c->val, c->err, true};
    }
    auto c = std::make_shared<Call>();
    c->wg.Add(1);
    calls_.emplace(key, c);
    lock.unlock();
    doCall(c, key, fn);
    std::lock_guard relock(mu_);
    return Result<T>{c->val, c->err, c->dups > 0};
  }

  // The same with fn run on a task of its own (on the calling thread when no thread can be had):
  // the outcome arrives on the returned queue, which always has room for it.
  std::shared_ptr<Queue> DoChan(const std::string& key, Fn fn) {
    auto ch = std::make_shared<Queue>(1);
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      ++it->second->dups;
      it->second->chans.push_back(ch);
      return ch;
    }
    auto c = std::make_shared<Call>();
    c->wg.Add(1);
    c->chans.push_back(ch);
    calls_.emplace(key, c);
    lock.unlock();
    tasks_.StartOrRun("single flight", [this, c, key, fn = std::move(fn)](std::stop_token) { doCall(c, key, fn); });
    return ch;
  }

  // The next caller of key starts a new run; a running one still ends for those it has.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      it->second->forgotten = true;
      calls_.erase(it);
    }
  }

 private:
  struct Call {
    commons::WaitGroup wg;
    T val{};
    std::optional<Error> err;
    bool forgotten = false;
    int dups = 0;
    std::vector<std::shared_ptr<Queue>> chans;
  };

  void doCall(const std::shared_ptr<Call>& c, const std::string& key, const Fn& fn) {
    fg::Result<T> got = fn();
    if (got) {
      c->val = std::move(*got);
    } else {
      c->err = got.error();
    }
    c->wg.Done();
    std::lock_guard lock(mu_);
    if (!c->forgotten) calls_.erase(key);
    for (const auto& ch : c->chans) (void)ch->TrySend(Result<T>{c->val, c->err, c->dups > 0});  // a slot each
  }

  std::mutex mu_;
  commons::NameMap<std::shared_ptr<Call>> calls_;
  // Last: destroyed first, waiting for the runs DoChan started.
  commons::TaskGroup tasks_;
};

}  // namespace fg::cloudsdk::singleflight
