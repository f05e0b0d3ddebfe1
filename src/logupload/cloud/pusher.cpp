/*
 * Sends log requests to the cloud log service in the background, group by group. Log names a
 * request and adds it to its group's open batch, which closeOpen moves to the backlog when it is
 * full, when its merge time comes, or when SendSoon or Drain asks. Sender threads in run pick a
 * due group, and sendOne uploads its oldest batch with mu_ released, putting it back in front if
 * it must be sent again. enforceBound drops the oldest records of a backlog grown too large or too
 * old.
 */
#include "logupload/cloud/pusher.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <utility>

#include "cloudsdk/corelogs/corelogs.h"
#include "cloudsdk/logs/client.h"
#include "commons/task_group.h"
#include "group/model/model.h"
#include "logging/file_appender.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "logging/task_report.h"
#include "logupload/batching/batch.h"
#include "logupload/cloud/names.h"
#include "logupload/sender/sender.h"

namespace fg::logupload::cloud {
namespace {

namespace logs = cloudsdk::logs;
using Steady = std::chrono::steady_clock;

logging::Logger& logger() { return logging::GetLogger("nearlog"); }

// The parts of the stream names, replaced as a whole by ReloadConfig. The region is kept here for
// its warnings; the client has its own.
struct Identity {
  std::string accountId;
  std::string groupId;
  std::string fgcName;
  std::string region;
};

// Decides how strict NewCloudPusher is: a group that sends nothing to the cloud may start without
// usable names.
bool SendsToCloud(const group::model::GroupConfig* group) {
  if (!group) return false;
  for (const auto& d : group->GetLoggingConfig()) {
    if (d.Type == group::model::kZANTHSkylog) return true;
  }
  return false;
}

// A closed batch waiting for its send, and since when the group has held its oldest request.
struct Closed {
  batching::Batch batch;
  // Taken from the open batch, so the age bound counts from the arrival of the first request and
  // not from the closing.
  Steady::time_point since;
};

// A merged upload the service did not take, waiting to be sent again as it is.
struct Held {
  sender::Attempt attempt;
  // The same figure is taken off backlogBytes when the upload leaves and added when it comes back,
  // which keeps the sum exact.
  int64_t bytes = 0;
  uint64_t events = 0;
  Steady::time_point since;
};

// One log group's state, guarded by mu_. Records move from open to closed, then into the hands of
// sendOne, and to head if the upload has to be repeated. At most one upload is out at a time,
// which keeps the group's batches in order.
struct Group {
  std::string name;
  batching::Batch open;
  Steady::time_point openSince;
  // The backlog, oldest first: the upload to send again (when there is one), then the closed
  // batches in order.
  std::optional<Held> head;
  std::deque<Closed> closed;
  int64_t backlogBytes = 0;  // head and closed
  // The stream's token from the last send that ended without an error; it goes with the group when
  // a drain erases it.
  std::optional<std::string> token;
  Steady::time_point nextMerge;
  Steady::time_point nextSend;
  int away = 0;  // sends in a row that found the service away
  // Set while sendOne works without the lock. It keeps other senders off the group, and keeps Idle
  // false so that Drain does not erase it.
  bool inflight = false;

  bool HasWork() const { return head.has_value() || !closed.empty(); }
  bool Idle() const { return !HasWork() && open.Empty() && !inflight; }
};

// What a group has said on "nearlog" lately: drops and failed sends, each once a window.
struct Reports {
  explicit Reports(std::chrono::seconds window) : drops(1, window), failures(1, window) {}
  logging::RepeatLimiter drops;
  logging::RepeatLimiter failures;
  uint64_t droppedEvents = 0;  // the group's, since the start
};

// Callers and sender threads share this state under mu_, which is released for the service call
// itself. Senders are started on demand, up to maxSenders, and end after a time without work.
class Pusher final : public CloudPusher {
 public:
  Pusher(storage::NearlogConfig config, PusherOptions options, Identity id,
         std::shared_ptr<logs::SkylogsAPI> client)
      : config_(std::move(config)),
        options_(std::move(options)),
        id_(std::move(id)),
        client_(std::move(client)),
        clock_(options_.clock ? *options_.clock : commons::RealClock()),
        tasks_(commons::TaskGroup::Options{.name = "log upload", .report = logging::TaskReport(logger())}) {
    if (!options_.utcNow) options_.utcNow = [] { return std::chrono::system_clock::now(); };
    // With a cap of 0 ensureSender would never start a thread and nothing would be sent.
    options_.maxSenders = std::max<std::size_t>(options_.maxSenders, 1);
  }

  ~Pusher() override {
    {
      // The flag is set under mu_, so a sender or a drain either sees it before it goes to sleep
      // or is already waiting and gets the notification.
      std::lock_guard lk(mu_);
      stopping_ = true;
      // Asks a service call in flight to end, so that the wait for the senders below is not held
      // up by it.
      callStop_.request_stop();
    }
    workCv_.notify_all();
    drainCv_.notify_all();
    tasks_.Stop();
    tasks_.Wait();
  }

  void Log(std::string_view componentType, storage::Request request, storage::ResultQueue done) override;
  Status Drain(std::chrono::steady_clock::time_point deadline) override;
  Status ReloadConfig(const storage::NearlogConfig& config) override;
  void SendSoon(std::string_view componentType, std::string_view logGroupName) override;

  PusherStats Stats() const override {
    std::lock_guard lk(mu_);
    PusherStats s = stats_;
    s.groups = groups_.size();
    // Neither the open batches nor an upload in flight are part of this sum.
    for (const auto& [name, g] : groups_) s.backlogBytes += static_cast<uint64_t>(g->backlogBytes);
    s.senders = senders_;
    return s;
  }

  DropCounts Dropped() const override {
    std::lock_guard lk(mu_);
    return DropCounts{.events = stats_.droppedEvents, .requests = stats_.droppedRequests};
  }

 private:
  void run(std::stop_token st);
  void sendOne(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Group>& g);
  // Starts a sender when none is free and the cap allows one. mu_ held.
  void ensureSender();
  // Moves the open batch into the backlog, into its last closed batch while that takes it.
  // mu_ held.
  void closeOpen(Group& g, Steady::time_point now);
  // Drops the backlog's oldest batches while it is past its bound. mu_ held.
  void enforceBound(Group& g, Steady::time_point now);
  // Counts records that will never be sent and says so, once a minute per group at most. mu_
  // held.
  void noteDrop(std::string_view group, uint64_t requests, uint64_t events, std::string_view reason);
  Reports& reports(std::string_view group);
  // Tells the requests of a batch that will not be sent, and counts them. mu_ held.
  void abandon(batching::Batch& b, std::string_view group, const Error& why);
  static void tell(const batching::ToBeMerged& t, const Error& why) {
    // A request that came without a result queue has nobody to tell.
    if (t.Done) (void)t.Done->TrySend(storage::LogResult{t.Request.Id, why});
  }
  // Wakes the senders. mu_ held.
  void poke() {
    // Sleeping senders test this count, so a wake-up that finds it unchanged sends them back to
    // sleep.
    ++pokes_;
    workCv_.notify_all();
  }
  // The wait after a number of failures in a row, doubling up to the maximum. With an interval of
  // 200 ms and a maximum of 1000 ms, the waits are 200, 400, 800 and then 1000 ms.
  std::chrono::milliseconds backoff(int away) const {
    auto d = options_.sendInterval;
    for (int i = 1; i < away && d < options_.retryBackoffMax; ++i) d *= 2;
    return std::min(d, options_.retryBackoffMax);
  }

  storage::NearlogConfig config_;
  PusherOptions options_;

  mutable std::mutex mu_;
  // Timed, so that a second drain can give up at its own deadline while the first still runs.
  std::timed_mutex drainMu_;            // one drain at a time
  std::condition_variable_any workCv_;  // wakes the senders
  std::condition_variable drainCv_;     // a group's backlog moved
  Identity id_;
  std::shared_ptr<logs::SkylogsAPI> client_;
  // Not owned: a clock given in the options must outlive the pusher.
  commons::Clock& clock_;
  std::map<std::string, std::shared_ptr<Group>, std::less<>> groups_;
  // Kept apart from groups_, so that a drain, which erases idle groups, does not reset the report
  // windows or the dropped counts.
  std::map<std::string, std::unique_ptr<Reports>, std::less<>> reports_;
  std::stop_source callStop_;  // ends the service calls in flight when the pusher goes
  std::size_t senders_ = 0;    // sender threads running
  // Also counts a sender just started that has not run yet.
  std::size_t idle_ = 0;       // of which waiting for work
  uint64_t pokes_ = 0;
  bool stopping_ = false;
  PusherStats stats_;
  commons::TaskGroup tasks_;  // last: joined before the state above goes
};

Reports& Pusher::reports(std::string_view group) {
  auto it = reports_.find(group);
  if (it == reports_.end()) {
    it = reports_
             .emplace(std::string(group), std::make_unique<Reports>(std::chrono::duration_cast<std::chrono::seconds>(
                                              sender::kFailureReportWindow)))
             .first;
  }
  return *it->second;
}

void Pusher::noteDrop(std::string_view group, uint64_t requests, uint64_t events, std::string_view reason) {
  // The totals are raised before the limiter is asked, so drops that go unreported still show in
  // the next warning.
  stats_.droppedRequests += requests;
  stats_.droppedEvents += events;
  Reports& r = reports(group);
  r.droppedEvents += events;
  if (auto suppressed = r.drops.Admit()) {
    logger().Warnf("dropped log events", logging::String("logGroup", group), logging::String("reason", reason),
                   logging::Uint("requestCount", requests), logging::Uint("logEventCount", events),
                   logging::Uint("groupDroppedEvents", r.droppedEvents),
                   logging::Uint("droppedRequests", stats_.droppedRequests),
                   logging::Uint("droppedEvents", stats_.droppedEvents), logging::Uint("suppressed", *suppressed));
  }
}

void Pusher::abandon(batching::Batch& b, std::string_view group, const Error& why) {
  if (b.Empty()) return;
  // Has to be read before Take, which sets the batch's count to 0.
  const uint64_t events = b.EventCount();
  auto requests = b.Take();
  for (const auto& t : requests) tell(t, why);
  noteDrop(group, requests.size(), events, why.Message());
}

void Pusher::ensureSender() {
  // A waiting sender will pick up the work, so another thread is started only when all of them are
  // busy.
  if (idle_ > 0 || senders_ >= options_.maxSenders || stopping_) return;
  ++senders_;
  // Counted as idle before the thread runs. A second call made under the same lock then sees a
  // free sender and does not start one more; run takes both counts down when it ends.
  ++idle_;
  if (Status s = tasks_.Start("log upload", [this](std::stop_token st) { run(st); }); !s) {
    --senders_;
    --idle_;
    // While other senders run, a failed start only means less sending side by side, so it is not
    // reported.
    if (senders_ == 0) {
      // Nothing sends until the next request tries again; the records wait in the backlog.
      if (auto suppressed = reports("").failures.Admit())
        logger().Warnf("unable to start a log upload sender", logging::String("errorString", s.error().Message()),
                       logging::Uint("suppressed", *suppressed));
    }
  }
}

// Closing does not send: it queues the batch and wakes the senders, which still keep to the
// group's nextSend.
void Pusher::closeOpen(Group& g, Steady::time_point now) {
  if (g.open.Empty()) return;
  // Read before the batch is moved away on the next line.
  g.backlogBytes += g.open.Size();
  g.closed.push_back(Closed{std::move(g.open), g.openSince});
  // Moving a batch leaves its two totals behind, since they are plain numbers. A new batch sets
  // them to 0; with the old ones, the next requests would be refused too early.
  g.open = batching::Batch();
  enforceBound(g, now);
  poke();
}

// Goes on until both bounds hold or nothing is left. With a bound of 100 bytes and batches of 60,
// 30 and 40, the sum of 130 is over, so the 60 go and the remaining 70 stay. An upload in flight
// is out of reach here, as its bytes have left the backlog.
void Pusher::enforceBound(Group& g, Steady::time_point now) {
  auto oldest = [&]() -> std::optional<Steady::time_point> {
    // The head was taken from the front of the queue, so it is older than the closed batches.
    if (g.head) return g.head->since;
    if (!g.closed.empty()) return g.closed.front().since;
    return std::nullopt;
  };
  for (;;) {
    const auto since = oldest();
    if (!since) return;
    const bool tooBig = g.backlogBytes > options_.backlogBytes;
    const bool tooOld = now - *since > options_.backlogAge;
    if (!tooBig && !tooOld) return;
    // When both bounds are broken, the size is the reason given.
    const std::string_view reason = tooBig ? "the group's backlog is full: its oldest records go"
                                           : "the group's oldest records waited too long for the log service";
    if (g.head) {
      Held h = std::move(*g.head);
      g.head.reset();
      g.backlogBytes -= h.bytes;
      h.attempt.CompleteWithErr(Error(std::string(reason)));
      noteDrop(g.name, h.attempt.RequestIds.size(), h.events, reason);
    } else {
      Closed c = std::move(g.closed.front());
      g.closed.pop_front();
      g.backlogBytes -= c.batch.Size();
      abandon(c.batch, g.name, Error(std::string(reason)));
    }
  }
}

void Pusher::Log(std::string_view componentType, storage::Request request, storage::ResultQueue done) {
  if (!request.Input) return;
  logs::PutLogEventsInput& in = *request.Input;
  // Counted now because a refusal below has to report it.
  const uint64_t events = in.LogEvents ? in.LogEvents->size() : 0;
  std::unique_lock lk(mu_);
  const std::string name = CalculateLogGroupName(componentType, in.LogGroupName.value_or(""));
  // Uses request and done, so it may only be called before both are moved into t.
  auto refuse = [&](std::string_view reason) {
    if (done) (void)done->TrySend(storage::LogResult{request.Id, Error(std::string(reason))});
    noteDrop(name, 1, events, reason);
  };
  if (stopping_) return refuse("the log upload is stopping");
  if (!IsLogGroupName(name)) return refuse("the log group name does not match its pattern");
  // The stream's day is fixed on arrival: a request logged just before midnight UTC goes to that
  // day's stream even if it is sent after it.
  const std::string stream = CalculateLogStreamName(options_.utcNow(), id_.accountId, id_.groupId, id_.fgcName);
  // A pusher for a group that does not send to the cloud can exist without these names. The group
  // id needs no test of its own, as it is extracted together with the account.
  if (id_.accountId.empty() || id_.fgcName.empty() || !IsLogStreamName(stream))
    return refuse("no usable log stream name: the group's or the core's name is missing");
  in.LogGroupName = name;
  in.LogStreamName = stream;
  batching::ToBeMerged t = batching::NewToBeMergedRequest(std::move(request), std::move(done));

  const auto now = clock_.Now();
  auto& slot = groups_[name];
  if (!slot) {
    slot = std::make_shared<Group>();
    slot->name = name;
    // A new group gathers for a full merge interval, but may send at once if its batch fills
    // earlier.
    slot->nextMerge = now + options_.mergeInterval;
    slot->nextSend = now;
  }
  Group& g = *slot;
  // Runs at most twice. A request that does not fit closes the open batch, and the new empty one
  // takes any request that has events.
  for (;;) {
    const bool wasEmpty = g.open.Empty();
    auto added = g.open.Add(t);
    // Add fails only for a request without events, so no records are lost and no drop is counted.
    if (!added) {
      logger().Warnf("merger failed to read incoming request, moving on to the next",
                     logging::String("errorString", added.error().Message()));
      tell(t, added.error());
      return;
    }
    if (*added) {
      if (wasEmpty) {
        g.openSince = now;
        // The senders sleep without a merge tick while no group holds anything.
        ensureSender();
        poke();
      }
      return;
    }
    // The batch is done (full, or the stream's day changed): into the backlog.
    closeOpen(g, now);
    ensureSender();
  }
}

// Closes the group's open batch ahead of its merge time. It does not wait for the upload, and a
// group still backing off keeps its later send time.
void Pusher::SendSoon(std::string_view componentType, std::string_view logGroupName) {
  const std::string name = CalculateLogGroupName(componentType, logGroupName);
  std::lock_guard lk(mu_);
  auto it = groups_.find(name);
  // An unknown group is left alone and not created.
  if (it == groups_.end() || it->second->open.Empty()) return;
  closeOpen(*it->second, clock_.Now());
  ensureSender();
}

// A sender's loop, under mu_ except while it sends or sleeps. Each round goes through all groups
// to close batches that are due, enforce the bounds, choose one group to send for and work out the
// next time anything needs doing.
void Pusher::run(std::stop_token st) {
  std::unique_lock lk(mu_);
  auto idleSince = clock_.Now();
  while (!stopping_ && !st.stop_requested()) {
    const auto now = clock_.Now();
    auto wake = now + options_.idleSender;
    std::shared_ptr<Group> pick;
    bool anything = false;
    std::size_t busy = 0;  // groups with something to do
    for (auto& [name, gp] : groups_) {
      Group& g = *gp;
      // With an interval of 5 s, a tick due at 10 s and seen at 21 s sets the next one at 25 s.
      if (now >= g.nextMerge) {
        // A tick that was missed is not made up for: the next one keeps the cadence.
        while (g.nextMerge <= now) g.nextMerge += options_.mergeInterval;
        closeOpen(g, now);
      }
      // Checked on each round and not only on closing, because records also grow too old while no
      // new ones arrive.
      enforceBound(g, now);
      if (!g.Idle()) {
        anything = true;
        ++busy;
      }
      if (g.HasWork() && !g.inflight) {
        if (g.nextSend <= now) {
          // Among the groups that are due, the one waiting longest goes first, so a busy group
          // cannot keep the others back.
          if (!pick || g.nextSend < pick->nextSend) pick = gp;
        } else {
          wake = std::min(wake, g.nextSend);
        }
      }
      if (!g.open.Empty()) wake = std::min(wake, g.nextMerge);
      // The age bound is kept while the service stays away.
      if (g.HasWork()) {
        const auto oldest = g.head ? g.head->since : g.closed.front().since;
        // The bound is broken only when the age is greater than the limit, so waking exactly on it
        // would be a moment too early to drop anything.
        wake = std::min(wake, oldest + options_.backlogAge + std::chrono::milliseconds(1));
      }
    }
    if (pick) {
      // This sender must stop counting as idle first, or ensureSender would take it for the free
      // one and start none.
      --idle_;
      // The other groups keep a sender while this one waits for the service.
      if (busy > 1) ensureSender();
      // The lock is released in there and the groups may change, so the loop starts over from a
      // new look at them.
      sendOne(lk, pick);
      ++idle_;
      idleSince = clock_.Now();
      continue;
    }
    // Ends the thread once no group has held anything for the idle time; the next request starts
    // one again through ensureSender.
    if (!anything && now - idleSince >= options_.idleSender) break;
    if (anything) idleSince = now;
    // Read after the loop over the groups, whose closeOpen calls raise the count themselves. Read
    // before it, the sender would wake itself at once.
    const uint64_t seen = pokes_;
    workCv_.wait_for(lk, st, wake - clock_.Now(), [&] { return pokes_ != seen || stopping_; });
  }
  // Every way out of the loop passes here with this sender counted as idle, so both counts go
  // down, still under mu_.
  --idle_;
  --senders_;
}

// Sends the group's oldest upload and files the outcome. It is entered and left with the lock held
// and releases it around the service call; the shared pointer keeps the group alive meanwhile.
void Pusher::sendOne(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Group>& gp) {
  Group& g = *gp;
  Held h;
  if (g.head) {
    h = std::move(*g.head);
    // A moved-from optional still counts as holding a value, so it has to be reset or HasWork
    // would stay true.
    g.head.reset();
    logger().Debugf("retrying attempt", logging::String("logGroup", g.name), logging::Int("retryCount", h.attempt.Count),
                    logging::Uint("logEventCount", h.events), logging::Uint("requestCount", h.attempt.RequestIds.size()));
  } else {
    Closed c = std::move(g.closed.front());
    g.closed.pop_front();
    // A backlog of small batches (an outage's ticks) goes in as few uploads as the limits allow.
    while (!g.closed.empty() && c.batch.Absorb(g.closed.front().batch)) g.closed.pop_front();
    // Size and count are read before Merge, which empties the batch and zeroes them. The time is
    // that of the first batch, the oldest of those joined.
    h.bytes = c.batch.Size();
    h.events = c.batch.EventCount();
    h.since = c.since;
    h.attempt = c.batch.Merge();
  }
  // While the upload is out, its bytes do not count against the bound.
  g.backlogBytes -= h.bytes;
  g.inflight = true;
  // Copied under the lock: ReloadConfig may replace client_ during the call, and this copy keeps
  // the old client alive until the call returns.
  const std::shared_ptr<logs::SkylogsAPI> client = client_;
  const std::stop_token stop = callStop_.get_token();
  const std::optional<std::string> token = g.token;
  lk.unlock();

  sender::Handled r;
  if (client) {
    r = sender::HandleAttempt(*client, h.attempt, token, stop);
  } else {
    const Error none("no log client: the group's region does not match its pattern");
    h.attempt.CompleteWithErr(none);
    r.err = none;
  }

  lk.lock();
  g.inflight = false;
  const auto now = clock_.Now();
  // The interval runs from the end of this send, so a slow service is not called again right away.
  // A service found to be away gets a longer wait below.
  g.nextSend = now + options_.sendInterval;
  if (r.err) {
    if (auto suppressed = reports(g.name).failures.Admit())
      logger().Warnf("failed to send to ZANTH Skylog", logging::String("logGroup", g.name),
                     logging::String("errorString", r.err->Message()), logging::Uint("suppressed", *suppressed));
  } else {
    // After an error the group keeps the token it had.
    g.token = r.token;
  }
  if (r.accepted) ++stats_.uploads;
  if (r.keep) {
    // The service is away: the upload goes back to the front of the backlog as it is, and the
    // group waits longer each time before it tries again.
    if (stopping_) {
      // Nothing will be sent after the stop, so the requests get an error now instead of going
      // back to the backlog.
      h.attempt.CompleteWithErr(Error::Wrap("the log upload stopped before the service answered", *r.retryCause));
      noteDrop(g.name, h.attempt.RequestIds.size(), h.events, "the log upload stopped");
    } else {
      ++g.away;
      g.nextSend = now + backoff(g.away);
      if (auto suppressed = reports(g.name).failures.Admit()) {
        logger().Warnf("the log service does not take the group's records now; they are kept and sent once it does",
                       logging::String("logGroup", g.name), logging::String("errorString", r.retryCause->Message()),
                       logging::Uint("backlogBytes", static_cast<uint64_t>(g.backlogBytes + h.bytes)),
                       logging::Uint("suppressed", *suppressed));
      }
      g.backlogBytes += h.bytes;
      // The upload keeps its original since, so repeated tries do not extend its life under the
      // age bound.
      g.head = std::move(h);
      enforceBound(g, now);
    }
  } else {
    // Reported before the count is reset, as the message gives the number of failed sends.
    if (g.away > 0 && (r.accepted || r.retry)) {
      logger().Infof("the log service takes the group's records again", logging::String("logGroup", g.name),
                     logging::Int("failedSends", g.away));
    }
    // An upload that is accepted or is to be retried ends the row of failures, so the next absence
    // starts again from the shortest wait.
    if (r.accepted || r.retry) g.away = 0;
    if (r.retry) {
      bool queued = false;
      // The attempt stays in h: it goes back to the front of the backlog below.
      sender::PutAttemptToRetry(h.attempt, *r.retryCause, [&](sender::Attempt&) {
        // Stays false if the attempt is not offered for another try or the pusher is stopping; the
        // records then count as dropped.
        queued = !stopping_;
        return queued;
      });
      if (queued) {
        g.backlogBytes += h.bytes;
        g.head = std::move(h);
        enforceBound(g, now);
      } else {
        noteDrop(g.name, h.attempt.RequestIds.size(), h.events, "the upload failed for good");
      }
    } else if (!r.accepted) {
      noteDrop(g.name, h.attempt.RequestIds.size(), h.events, "the upload failed for good");
    }
  }
  // A drain waiting for this group checks its backlog again.
  drainCv_.notify_all();
}

// Closes the open batches and waits until the groups that hold work now have sent it, or until the
// deadline. The senders do the sending; this only watches them.
Status Pusher::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock drain(drainMu_, std::defer_lock);
  if (!drain.try_lock_until(deadline)) return Fail("the log upload's drain did not start by its deadline");
  std::unique_lock lk(mu_);
  const auto now = clock_.Now();
  for (auto& [name, g] : groups_) {
    if (!g->open.Empty()) closeOpen(*g, now);
  }
  // What is sent by now goes; a group the service keeps waiting is not waited for past the
  // deadline, and what it holds stays in its backlog for later.
  std::set<std::string, std::less<>> waiting;
  // The list is made once, so groups that get their first requests later do not prolong the wait.
  // A listed group is waited for until its backlog is empty, including batches closed meanwhile.
  for (auto& [name, g] : groups_) {
    if (!g->Idle()) waiting.insert(name);
  }
  if (!waiting.empty()) ensureSender();
  const bool finished = drainCv_.wait_until(lk, deadline, [&] {
    // A stop also ends the wait, as the senders will do no more.
    if (stopping_) return true;
    for (const auto& [name, g] : groups_) {
      if (waiting.contains(name) && (g->HasWork() || g->inflight)) return false;
    }
    return true;
  });
  // Only idle groups are erased: one that took new requests during the wait keeps its open batch.
  if (finished) {
    // A drained group starts anew: its next upload looks its stream's token up afresh.
    std::erase_if(groups_, [](const auto& e) { return e.second->Idle(); });
    return Ok();
  }
  uint64_t requests = 0;
  for (const auto& [name, g] : groups_) {
    if (g->head) requests += g->head->attempt.RequestIds.size();
    for (const auto& c : g->closed) requests += c.batch.RequestCount();
    requests += g->inflight ? 1 : 0;
  }
  return Failf("the log upload's drain reached its deadline: {} requests are not sent yet and wait in their groups' "
               "backlogs",
               requests);
}

// Checks the new configuration step by step and replaces identity and client only at the end, so a
// value that cannot be used leaves the old pair working.
Status Pusher::ReloadConfig(const storage::NearlogConfig& config) {
  Identity current;
  {
    std::lock_guard lk(mu_);
    config_ = config;
    // A copy, so that the warnings below can be written without holding mu_.
    current = id_;
  }
  if (!config.Config || !config.Config->GroupConfig) {
    return Fail("GroupConfig should not be nil when initializing the skylog appender");
  }
  const auto& group = *config.Config->GroupConfig;
  // Warns and returns Ok: keeping the existing values is not a failure of the reload.
  auto keep = [&](std::string_view message, std::initializer_list<logging::Field> extra) {
    std::vector<logging::Field> fields = {logging::String("accountId", current.accountId),
                                          logging::String("region", current.region),
                                          logging::String("groupId", current.groupId),
                                          logging::String("fgcName", current.fgcName)};
    fields.insert(fields.end(), extra);
    logger().LogFields(logging::LogLevel::Warn, message, fields);
    return Ok();
  };
  const auto thing = LocateThingName(config.Config->CoreThingZrn);
  if (!thing) {
    const std::string err = fmt::format("no usable thing name in the core's thing ZRN {:?}", config.Config->CoreThingZrn);
    return keep("Nearlog failed to derive the new name of the Core from config.json, going to use the existing values.",
                {logging::String("errorString", err)});
  }
  const auto ids = ExtractAccountIdAndGroupId(group.Zrn);
  if (!ids) {
    const std::string err = fmt::format("failed to extract accountId and groupId from groupZrn, groupZrn: {}", group.Zrn);
    return keep("Nearlog failed to extract accountId and groupId from the new groupZrn, going to use the existing values.",
                {logging::String("newGroupZrn", group.Zrn), logging::String("errorString", err)});
  }
  // Comes before FipsEndpoint, which puts the region into a host name.
  if (!IsRegion(group.Region)) {
    return keep("Nearlog failed use the region from the new groupZrn, going to use the existing values.",
                {logging::String("newRegion", group.Region)});
  }
  LogClientSettings settings{.config = config.Config,
                             .region = group.Region,
                             .endpoint = config.Config->FIPSMode ? FipsEndpoint(group.Region) : std::string()};
  // Made without mu_, so logging and sending go on meanwhile. Without a maker the result is a null
  // client, which the next test turns into a warning.
  auto client = options_.makeClient ? options_.makeClient(settings) : Result<std::shared_ptr<logs::SkylogsAPI>>(nullptr);
  if (!client || !*client) {
    const std::string err = client ? std::string("no log client maker") : client.error().Message();
    return keep("Nearlog failed to make a log client for the new group, going to use the existing values.",
                {logging::String("newRegion", group.Region), logging::String("errorString", err)});
  }
  // Names and client change together under one lock. Requests already batched keep their old
  // stream names but go out through the new client.
  std::lock_guard lk(mu_);
  id_ = Identity{.accountId = ids->first, .groupId = ids->second, .fgcName = *thing, .region = group.Region};
  client_ = std::move(*client);
  return Ok();
}

}  // namespace

LogClientMaker CoreLogClientMaker(std::shared_ptr<const httpclient::HttpClient> http, int maxRetries) {
  // The maker owns a share of the HTTP client and can be called again on each reload.
  return [http = std::move(http), maxRetries](const LogClientSettings& s) -> Result<std::shared_ptr<logs::SkylogsAPI>> {
    cloudsdk::corelogs::Settings c{.region = s.region,
                                   .endpoint = s.endpoint,
                                   .tokenExchangeEndpoint = s.config ? s.config->FgHTTPEndpoint : std::string(),
                                   .http = http,
                                   .maxRetries = maxRetries};
    return cloudsdk::corelogs::NewLogClient(std::move(c));
  };
}

Result<std::shared_ptr<CloudPusher>> NewCloudPusher(const storage::NearlogConfig& config, PusherOptions options) {
  auto fail = [](const std::string& err) {
    return Failf("failed to initialize ZANTH Skylog pusher, error: {}", err);
  };
  // Stands in for a missing configuration, so the reads below need no null checks of their own.
  const ExecutionConfig empty;
  const ExecutionConfig& c = config.Config ? *config.Config : empty;
  const group::model::GroupConfig* group = c.GroupConfig.get();
  const bool cloud = SendsToCloud(group);
  Identity id;
  // A group that does not send to the cloud may go on with an empty name; Log then refuses
  // requests until a reload brings a usable one.
  if (auto thing = LocateThingName(c.CoreThingZrn)) {
    id.fgcName = *thing;
  } else if (cloud) {
    return fail(fmt::format("Nearlog failed to derive the name of the Core from config.json, error: no usable thing "
                            "name in the core's thing ZRN {:?}",
                            c.CoreThingZrn));
  }
  const std::string zrn = group ? group->Zrn : std::string();
  if (auto ids = ExtractAccountIdAndGroupId(zrn)) {
    id.accountId = ids->first;
    id.groupId = ids->second;
  } else if (cloud) {
    return fail(fmt::format("Nearlog failed to extract accountId and groupId from groupZrn, error: failed to extract "
                            "accountId and groupId from groupZrn, groupZrn: {}",
                            zrn));
  }
  std::shared_ptr<logs::SkylogsAPI> client;
  const std::string region = group ? group->Region : std::string();
  // A usable region gets a client even if the group does not send to the cloud now. Otherwise the
  // client stays null and sendOne fails each upload with an error.
  if (IsRegion(region)) {
    if (!options.makeClient) return Fail("failed to initialize ZANTH Skylog session, error: no log client maker");
    auto made = options.makeClient(LogClientSettings{
        .config = config.Config, .region = region, .endpoint = c.FIPSMode ? FipsEndpoint(region) : std::string()});
    if (!made) return Failf("failed to initialize ZANTH Skylog session, error: {}", made.error().Message());
    client = std::move(*made);
    id.region = region;
  } else if (cloud) {
    return fail(fmt::format("Nearlog failed to use the region of the group, region: {:?}", region));
  }
  return std::shared_ptr<CloudPusher>(
      std::make_shared<Pusher>(config, std::move(options), std::move(id), std::move(client)));
}

namespace {

std::mutex processMu;
// On the heap and never freed, so the pusher is not torn down by static destructors while other
// threads may still log.
std::shared_ptr<CloudPusher>* processPusher = new std::shared_ptr<CloudPusher>;

}  // namespace

DropCounts ProcessDropped() {
  std::shared_ptr<CloudPusher> p;
  {
    std::lock_guard lk(processMu);
    // Copied so that processMu is released before Dropped takes the pusher's own lock.
    p = *processPusher;
  }
  return p ? p->Dropped() : DropCounts{};
}

Result<std::shared_ptr<storage::Logger>> NewZANTHSkylogLogger(const storage::NearlogConfig& config,
                                                              PusherOptions options) {
  // Guarded by processMu and set once the file is attached, so a call repeated after a later
  // failure does not attach it a second time.
  static bool fileOpen = false;
  std::lock_guard lk(processMu);
  std::shared_ptr<CloudPusher>& pusher = *processPusher;
  // The first pusher serves the whole process; the config and options of later calls are not used.
  if (pusher) return pusher;
  if (!fileOpen) {
    const std::string path = (std::filesystem::path(config.SkylogInternalLogDir) / "nearlog.log").string();
    std::error_code ec;
    std::filesystem::create_directories(config.SkylogInternalLogDir, ec);
    auto file = ec ? Result<std::shared_ptr<logging::FileLogAppender>>(Fail(ec.message()))
                   : logging::NewFileLogAppender(path, {logging::MaxBytes(65536), logging::MaxBackupCount(1),
                                                        logging::BufferSize(50)});
    if (!file) {
      return Failf("failed to instantiate an ZANTH Skylog log pusher, error: failed to initialize nearlogg internal "
                   "log appender, file name: {}, error: {}",
                   path, file.error().Message());
    }
    if (Status s = logging::GetLogger("nearlog").AddAppender("FILE", *file); !s) {
      return Failf("failed to instantiate an ZANTH Skylog log pusher, error: failed to initialize nearlogg internal "
                   "log appender, file name: {}, error: {}",
                   path, s.error().Message());
    }
    fileOpen = true;
  }
  auto made = NewCloudPusher(config, std::move(options));
  if (!made) return Failf("failed to instantiate an ZANTH Skylog log pusher, error: {}", made.error().Message());
  // Stored only on success, so after a failure the next call tries again.
  pusher = *made;
  return pusher;
}

}  // namespace fg::logupload::cloud
