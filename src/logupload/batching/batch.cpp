/*
 * Packs requests for one log stream into a single upload while keeping running totals of their
 * events and bytes. Add and Absorb compare those totals with the limits before they move anything,
 * so a refusal leaves both sides as they were. Merge or Take then empties the batch and resets the
 * totals, after which it can be filled again.
 */
#include "logupload/batching/batch.h"

#include <queue>
#include <utility>

namespace fg::logupload::batching {
namespace {

namespace logs = cloudsdk::logs;

const std::string kNoName;

// An event that is missing or has no time counts as time 0, so it sorts ahead of events with later
// times.
int64_t TimeOf(const std::optional<logs::InputLogEvent>& e) { return e && e->Timestamp ? *e->Timestamp : 0; }

}  // namespace

std::size_t ToBeMerged::EventCount() const {
  return Request.Input && Request.Input->LogEvents ? Request.Input->LogEvents->size() : 0;
}

const std::string& ToBeMerged::StreamName() const {
  return Request.Input && Request.Input->LogStreamName ? *Request.Input->LogStreamName : kNoName;
}

ToBeMerged NewToBeMergedRequest(storage::Request request, storage::ResultQueue done) {
  ToBeMerged t{.Request = std::move(request), .Done = std::move(done)};
  if (t.Request.Input && t.Request.Input->LogEvents) {
    for (const auto& e : *t.Request.Input->LogEvents) {
      // Two messages of 10 and 20 bytes count as 10 + 26 + 20 + 26 = 82.
      t.logEventsSize += kEventOverhead + static_cast<int64_t>(e && e->Message ? e->Message->size() : 0);
    }
  }
  return t;
}

Batch::Batch() { requests_.reserve(64); }

Result<bool> Batch::Add(ToBeMerged& r) {
  if (r.EventCount() == 0) {
    return Failf("attempt to pop a LogEvent from an already merged request, requestId: {}, request: {}", r.Request.Id,
                 r.Request.Input ? sender::Summary(*r.Request.Input) : std::string("{}"));
  }
  // The limits are not applied to the first request. One that is too large by itself thus gets a
  // batch of its own, and a caller that retries with a new batch is sure to get it placed.
  if (!requests_.empty()) {
    if (r.StreamName() != requests_.front().StreamName()) return false;
    // Reaching a limit exactly is allowed: 9,990 events and 10 more still fit, 11 more do not.
    if (size_ + r.logEventsSize > kMaxBatchBytes || events_ + r.EventCount() > kMaxBatchEvents) return false;
  }
  size_ += r.logEventsSize;
  events_ += r.EventCount();
  requests_.push_back(std::move(r));
  return true;
}

bool Batch::Absorb(Batch& other) {
  if (other.requests_.empty()) return true;
  if (!requests_.empty()) {
    if (other.requests_.front().StreamName() != requests_.front().StreamName()) return false;
    for (const auto& r : other.requests_)
      if (r.StreamName() != requests_.front().StreamName()) return false;
    if (size_ + other.size_ > kMaxBatchBytes || events_ + other.events_ > kMaxBatchEvents) return false;
  }
  for (auto& r : other.requests_) requests_.push_back(std::move(r));
  size_ += other.size_;
  events_ += other.events_;
  other.requests_.clear();
  other.size_ = 0;
  other.events_ = 0;
  return true;
}

sender::Attempt Batch::Merge() {
  sender::Attempt a;
  if (requests_.empty()) return a;
  if (requests_.size() == 1) {
    ToBeMerged& only = requests_.front();
    // The request's input is shared with the attempt, not copied, and its events keep the order
    // they came in.
    a.Request = only.Request.Input;
    a.RequestIds.push_back(only.Request.Id);
    a.doneChans.push_back(only.Done);
  } else {
    struct Item {
      int64_t time;
      std::size_t source;
    };
    // A priority_queue keeps its largest item on top, so the comparison is reversed to bring up
    // the earliest time.
    auto later = [](const Item& x, const Item& y) { return y.time < x.time; };
    std::vector<Item> storage;
    storage.reserve(requests_.size());
    std::priority_queue<Item, std::vector<Item>, decltype(later)> heap(later, std::move(storage));
    for (std::size_t i = 0; i < requests_.size(); ++i) heap.push({TimeOf((*requests_[i].Request.Input->LogEvents)[0]), i});

    std::vector<std::optional<logs::InputLogEvent>> merged;
    merged.reserve(events_);
    std::size_t lastExhausted = 0;
    while (!heap.empty()) {
      const Item top = heap.top();
      heap.pop();
      ToBeMerged& src = requests_[top.source];
      auto& events = *src.Request.Input->LogEvents;
      // With A at times 1 and 4 and B at 2 and 3, the events go in as 1, 2, 3, 4. B runs out
      // first, so the ids come out as B, A.
      merged.push_back(std::move(events[src.toMergeLogEventIndex++]));
      // The heap holds one entry for each unfinished request, its next event. The result is in
      // time order only if each request's own events are.
      if (src.toMergeLogEventIndex < events.size()) {
        heap.push({TimeOf(events[src.toMergeLogEventIndex]), top.source});
      } else {
        a.RequestIds.push_back(src.Request.Id);
        a.doneChans.push_back(src.Done);
        lastExhausted = top.source;
      }
    }
    // Add lets in one stream only, so any request could supply the names; the one that ran out
    // last does.
    const auto& last = *requests_[lastExhausted].Request.Input;
    a.Request = std::make_shared<logs::PutLogEventsInput>();
    a.Request->LogEvents = std::move(merged);
    a.Request->LogGroupName = last.LogGroupName;
    a.Request->LogStreamName = last.LogStreamName;
  }
  requests_.clear();
  events_ = 0;
  size_ = 0;
  return a;
}

std::vector<ToBeMerged> Batch::Take() {
  std::vector<ToBeMerged> out = std::move(requests_);
  requests_.clear();
  events_ = 0;
  size_ = 0;
  return out;
}

}  // namespace fg::logupload::batching
