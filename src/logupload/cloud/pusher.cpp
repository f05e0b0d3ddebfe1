#include "logupload/cloud/pusher.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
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

// Closed batches waiting for the sender, and attempts waiting for another send, per group.
constexpr std::size_t kQueueSlots = 2;

struct Identity {
  std::string accountId;
  std::string groupId;
  std::string fgcName;
  std::string region;
};

bool SendsToCloud(const group::model::GroupConfig* group) {
  if (!group) return false;
  for (const auto& d : group->GetLoggingConfig()) {
    if (d.Type == group::model::kZANTHSkylog) return true;
  }
  return false;
}

struct Group {
  std::string name;
  batching::Batch open;
  std::deque<batching::Batch> closed;
  std::deque<sender::Attempt> retry;
  std::optional<std::string> token;
  Steady::time_point nextMerge;
  Steady::time_point nextSend;
  bool closeDue = false;  // the merge tick came while no closed slot was free
  bool draining = false;
  bool inflight = false;
  bool abandoned = false;  // a drain's deadline passed: nothing of it is sent any more

  bool HasWork() const { return !retry.empty() || !closed.empty(); }
  bool Idle() const { return !HasWork() && open.Empty() && !inflight; }
};

std::size_t EventsOf(const sender::Attempt& a) {
  return a.Request && a.Request->LogEvents ? a.Request->LogEvents->size() : 0;
}

class Pusher final : public CloudPusher {
 public:
  Pusher(storage::NearlogConfig config, PusherOptions options, Identity id,
         std::shared_ptr<logs::SkylogsAPI> client)
      : config_(std::move(config)),
        options_(std::move(options)),
        id_(std::move(id)),
        client_(std::move(client)),
        dropWarnings_(3, std::chrono::minutes(1)),
        tasks_(commons::TaskGroup::Options{.name = "log upload", .report = logging::TaskReport(logger())}) {
    if (!options_.utcNow) options_.utcNow = [] { return std::chrono::system_clock::now(); };
  }

  ~Pusher() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      callStop_.request_stop();
    }
    workCv_.notify_all();
    roomCv_.notify_all();
    drainCv_.notify_all();
    tasks_.Stop();
    tasks_.Wait();
  }

  void Log(std::string_view componentType, storage::Request request, storage::ResultQueue done) override;
  Status Drain(std::chrono::steady_clock::time_point deadline) override;
  Status ReloadConfig(const storage::NearlogConfig& config) override;

  PusherStats Stats() const override {
    std::lock_guard lk(mu_);
    PusherStats s = stats_;
    s.groups = groups_.size();
    return s;
  }

 private:
  void run(std::stop_token st);
  void sendOne(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Group>& g);
  void poke() {
    poked_ = true;
    workCv_.notify_all();
  }
  // Counts records that will never be sent and says so, a few times a minute at most. Called
  // with mu_ held.
  void noteDrop(std::string_view group, uint64_t requests, uint64_t events, std::string_view reason);
  // Tells the requests of a batch that will not be sent, and counts them. Called with mu_ held.
  void abandon(batching::Batch& b, std::string_view group, const Error& why);
  static void tell(const batching::ToBeMerged& t, const Error& why) {
    if (t.Done) (void)t.Done->TrySend(storage::LogResult{t.Request.Id, why});
  }

  storage::NearlogConfig config_;
  PusherOptions options_;

  mutable std::mutex mu_;
  std::timed_mutex drainMu_;  // one drain at a time
  std::condition_variable_any workCv_;  // wakes the uploader
  std::condition_variable roomCv_;      // a closed slot came free, a drain ended
  std::condition_variable drainCv_;     // a draining group finished
  Identity id_;
  std::shared_ptr<logs::SkylogsAPI> client_;
  std::map<std::string, std::shared_ptr<Group>, std::less<>> groups_;
  std::stop_source callStop_;  // ends the service call in flight at a drain's deadline
  bool poked_ = false;
  bool draining_ = false;
  bool stopping_ = false;
  bool started_ = false;
  PusherStats stats_;
  logging::RepeatLimiter dropWarnings_;
  commons::TaskGroup tasks_;  // last: joined before the state above goes
};

void Pusher::noteDrop(std::string_view group, uint64_t requests, uint64_t events, std::string_view reason) {
  stats_.droppedRequests += requests;
  stats_.droppedEvents += events;
  if (auto suppressed = dropWarnings_.Admit()) {
    logger().Warnf("dropped log events", logging::String("logGroup", group), logging::String("reason", reason),
                   logging::Uint("requestCount", requests), logging::Uint("logEventCount", events),
                   logging::Uint("droppedRequests", stats_.droppedRequests),
                   logging::Uint("droppedEvents", stats_.droppedEvents), logging::Uint("suppressed", *suppressed));
  }
}

void Pusher::abandon(batching::Batch& b, std::string_view group, const Error& why) {
  if (b.Empty()) return;
  const uint64_t events = b.EventCount();
  auto requests = b.Take();
  for (const auto& t : requests) tell(t, why);
  noteDrop(group, requests.size(), events, why.Message());
}

void Pusher::Log(std::string_view componentType, storage::Request request, storage::ResultQueue done) {
  if (!request.Input) return;
  logs::PutLogEventsInput& in = *request.Input;
  const uint64_t events = in.LogEvents ? in.LogEvents->size() : 0;
  std::unique_lock lk(mu_);
  // A drain ends by its deadline: requests after it go to the groups it leaves behind.
  roomCv_.wait(lk, [&] { return !draining_ || stopping_; });
  const std::string name = CalculateLogGroupName(componentType, in.LogGroupName.value_or(""));
  auto refuse = [&](std::string_view reason) {
    if (done) (void)done->TrySend(storage::LogResult{request.Id, Error(std::string(reason))});
    noteDrop(name, 1, events, reason);
  };
  if (stopping_) return refuse("the log upload is stopping");
  if (!IsLogGroupName(name)) return refuse("the log group name does not match its pattern");
  const std::string stream = CalculateLogStreamName(options_.utcNow(), id_.accountId, id_.groupId, id_.fgcName);
  if (id_.accountId.empty() || id_.fgcName.empty() || !IsLogStreamName(stream))
    return refuse("no usable log stream name: the group's or the core's name is missing");
  in.LogGroupName = name;
  in.LogStreamName = stream;
  batching::ToBeMerged t = batching::NewToBeMergedRequest(std::move(request), std::move(done));

  auto& slot = groups_[name];
  if (!slot) {
    if (!started_) {
      if (Status s = tasks_.Start("log upload", [this](std::stop_token st) { run(st); }); !s) {
        groups_.erase(name);
        tell(t, s.error());
        return noteDrop(name, 1, events, s.error().Message());
      }
      started_ = true;
    }
    slot = std::make_shared<Group>();
    slot->name = name;
    const auto now = Steady::now();
    slot->nextMerge = now + options_.mergeInterval;
    slot->nextSend = now;
    poke();
  }
  const std::shared_ptr<Group> g = slot;
  const auto deadline = Steady::now() + options_.handOffWait;
  for (;;) {
    const bool wasEmpty = g->open.Empty();
    auto added = g->open.Add(t);
    if (!added) {
      logger().Warnf("merger failed to read incoming request, moving on to the next",
                     logging::String("errorString", added.error().Message()));
      tell(t, added.error());
      return;
    }
    if (*added) {
      // The uploader sleeps without a merge tick while a group holds nothing.
      if (wasEmpty) poke();
      return;
    }
    // The batch is done (full, or the stream's day changed): it waits for the sender.
    if (g->closed.size() < kQueueSlots) {
      g->closed.push_back(std::move(g->open));
      g->open = batching::Batch();
      g->closeDue = false;
      poke();
      continue;
    }
    const bool room = roomCv_.wait_until(lk, deadline, [&] {
      return g->closed.size() < kQueueSlots || g->abandoned || stopping_;
    });
    if (!room || g->abandoned || stopping_) {
      tell(t, Error("no room for the request in the log upload of its group"));
      return noteDrop(name, 1, events, "the group's uploads are behind: no room within the hand-off wait");
    }
  }
}

void Pusher::run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!stopping_ && !st.stop_requested()) {
    const auto now = Steady::now();
    auto wake = now + std::chrono::hours(1);
    std::shared_ptr<Group> pick;
    for (auto it = groups_.begin(); it != groups_.end();) {
      Group& g = *it->second;
      if (now >= g.nextMerge) {
        // A tick that was missed is not made up for: the next one keeps the cadence.
        while (g.nextMerge <= now) g.nextMerge += options_.mergeInterval;
        if (!g.open.Empty()) g.closeDue = true;
      }
      if (g.draining && !g.open.Empty()) g.closeDue = true;
      if (g.closeDue && g.closed.size() < kQueueSlots) {
        if (!g.open.Empty()) g.closed.push_back(std::move(g.open));
        g.open = batching::Batch();
        g.closeDue = false;
      }
      if (g.draining && g.Idle()) {
        it = groups_.erase(it);
        drainCv_.notify_all();
        continue;
      }
      if (g.HasWork() && !g.inflight) {
        if (g.nextSend <= now) {
          if (!pick || g.nextSend < pick->nextSend) pick = it->second;
        } else {
          wake = std::min(wake, g.nextSend);
        }
      }
      if (!g.open.Empty()) wake = std::min(wake, g.nextMerge);
      ++it;
    }
    if (pick) {
      sendOne(lk, pick);
      continue;
    }
    workCv_.wait_until(lk, st, wake, [&] { return poked_ || stopping_; });
    poked_ = false;
  }
}

void Pusher::sendOne(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Group>& gp) {
  Group& g = *gp;
  const auto now = Steady::now();
  std::optional<batching::Batch> fresh;
  sender::Attempt a;
  if (!g.retry.empty()) {
    a = std::move(g.retry.front());
    g.retry.pop_front();
    logger().Debugf("retrying attempt", logging::String("logGroup", g.name), logging::Int("retryCount", a.Count),
                    logging::Uint("logEventCount", EventsOf(a)), logging::Uint("requestCount", a.RequestIds.size()));
  } else {
    fresh.emplace(std::move(g.closed.front()));
    g.closed.pop_front();
    roomCv_.notify_all();
  }
  g.inflight = true;
  g.nextSend = now + options_.sendInterval;
  const std::shared_ptr<logs::SkylogsAPI> client = client_;
  const std::stop_token stop = callStop_.get_token();
  const std::optional<std::string> token = g.token;
  lk.unlock();

  if (fresh) a = fresh->Merge();
  sender::Handled h;
  if (client) {
    h = sender::HandleAttempt(*client, a, token, stop);
  } else {
    const Error none("no log client: the group's region does not match its pattern");
    a.CompleteWithErr(none);
    h.err = none;
  }
  if (h.err) logger().Warnf("failed to send to ZANTH Skylog", logging::String("errorString", h.err->Message()));

  lk.lock();
  g.inflight = false;
  if (!h.err) g.token = h.token;
  const uint64_t events = EventsOf(a);
  if (h.accepted) ++stats_.uploads;
  if (h.retry) {
    if (g.abandoned || stopping_) {
      a.CompleteWithErr(Error::Wrap("the log upload's drain deadline passed before another send", *h.retryCause));
      noteDrop(g.name, a.RequestIds.size(), events, "a drain's deadline passed");
    } else {
      bool queued = false;
      sender::PutAttemptToRetry(a, *h.retryCause, [&](sender::Attempt& x) {
        if (g.retry.size() >= kQueueSlots) return false;
        g.retry.push_back(std::move(x));
        queued = true;
        return true;
      });
      if (!queued) noteDrop(g.name, a.RequestIds.size(), events, "the upload failed for good");
    }
  } else if (!h.accepted) {
    noteDrop(g.name, a.RequestIds.size(), events, "the upload failed for good");
  }
  if (g.draining) drainCv_.notify_all();
}

Status Pusher::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock drain(drainMu_, std::defer_lock);
  if (!drain.try_lock_until(deadline)) return Fail("the log upload's drain did not start by its deadline");
  std::unique_lock lk(mu_);
  draining_ = true;
  for (auto& [name, g] : groups_) g->draining = true;
  poke();
  const bool finished = drainCv_.wait_until(lk, deadline, [&] { return groups_.empty() || stopping_; });
  Status result = Ok();
  if (!finished) {
    // The service hangs or is slow: what is left is dropped, and the call in flight is ended,
    // so that neither the drain nor the uploader waits for it any longer.
    uint64_t requests = 0;
    const Error why("dropped: the log upload's drain reached its deadline");
    for (auto& [name, g] : groups_) {
      g->abandoned = true;
      requests += g->open.RequestCount();
      abandon(g->open, name, why);
      for (auto& b : g->closed) {
        requests += b.RequestCount();
        abandon(b, name, why);
      }
      g->closed.clear();
      for (auto& a : g->retry) {
        requests += a.RequestIds.size();
        noteDrop(name, a.RequestIds.size(), EventsOf(a), why.Message());
        a.CompleteWithErr(why);
      }
      g->retry.clear();
    }
    groups_.clear();
    callStop_.request_stop();
    callStop_ = std::stop_source();
    result = Failf("the log upload's drain reached its deadline: {} requests were not sent", requests);
  }
  draining_ = false;
  lk.unlock();
  roomCv_.notify_all();
  return result;
}

Status Pusher::ReloadConfig(const storage::NearlogConfig& config) {
  Identity current;
  {
    std::lock_guard lk(mu_);
    config_ = config;
    current = id_;
  }
  if (!config.Config || !config.Config->GroupConfig) {
    return Fail("GroupConfig should not be nil when initializing the skylog appender");
  }
  const auto& group = *config.Config->GroupConfig;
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
  if (!IsRegion(group.Region)) {
    return keep("Nearlog failed use the region from the new groupZrn, going to use the existing values.",
                {logging::String("newRegion", group.Region)});
  }
  LogClientSettings settings{.config = config.Config,
                             .region = group.Region,
                             .endpoint = config.Config->FIPSMode ? FipsEndpoint(group.Region) : std::string()};
  auto client = options_.makeClient ? options_.makeClient(settings) : Result<std::shared_ptr<logs::SkylogsAPI>>(nullptr);
  if (!client || !*client) {
    const std::string err = client ? std::string("no log client maker") : client.error().Message();
    return keep("Nearlog failed to make a log client for the new group, going to use the existing values.",
                {logging::String("newRegion", group.Region), logging::String("errorString", err)});
  }
  std::lock_guard lk(mu_);
  id_ = Identity{.accountId = ids->first, .groupId = ids->second, .fgcName = *thing, .region = group.Region};
  client_ = std::move(*client);
  return Ok();
}

}  // namespace

LogClientMaker CoreLogClientMaker(std::shared_ptr<const httpclient::HttpClient> http, int maxRetries) {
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
  const ExecutionConfig empty;
  const ExecutionConfig& c = config.Config ? *config.Config : empty;
  const group::model::GroupConfig* group = c.GroupConfig.get();
  const bool cloud = SendsToCloud(group);
  Identity id;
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

Result<std::shared_ptr<storage::Logger>> NewZANTHSkylogLogger(const storage::NearlogConfig& config,
                                                              PusherOptions options) {
  static std::mutex mu;
  static std::shared_ptr<storage::Logger> pusher;
  static bool fileOpen = false;
  std::lock_guard lk(mu);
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
  pusher = *made;
  return pusher;
}

}  // namespace fg::logupload::cloud
