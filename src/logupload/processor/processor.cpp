/*
 * Turns batches of log events into requests for a cloud pusher and answers, from tables built out
 * of the group's log rules, which records belong in them. Construction and ReloadConfig both
 * refresh the tables and clear out obsolete user log files before they see to the pusher. Process
 * does not consult the tables itself, so callers filter with ToCloud first; it sorts a batch,
 * passes it through ValidateAndTruncate and hands it over under one request id. One reader-writer
 * lock guards the tables, the configuration, the pusher and its last error.
 */
#include "logupload/processor/processor.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/core.h>

#include "cloudsdk/protocol/validate.h"
#include "commons/utf8.h"
#include "group/logconfig/configenv.h"
#include "logupload/processor/decision.h"
#include "logupload/processor/user_log_cleanup.h"

namespace fg::logupload::processor {
namespace logs = cloudsdk::logs;
namespace protocol = cloudsdk::protocol;

namespace {

logging::Logger& nearlog() { return logging::GetLogger("nearlog"); }

// The longest prefix of at most max bytes that ends on a character boundary of valid UTF-8.
size_t cutPoint(std::string_view text, size_t max) {
  // text[cut] is the first byte left out, so a continuation byte there means the cut would split a
  // character, and it moves back. For the bytes 61 C3 A9 and max 2, text[2] is A9, so cut becomes
  // 1 and the whole character goes. At cut == text.size() nothing is split and there is no byte to
  // read.
  size_t cut = std::min(max, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::vector<logging::LogRule> rulesOf(const storage::NearlogConfig& config) {
  return group::logconfig::LogRulesOf(config.Config ? config.Config->GroupConfig.get() : nullptr);
}

class localRequestProcessor final : public RequestProcessor {
 public:
  // Never reports a failed pusher: makeCloudLocked leaves the reason in cloudErr_, where
  // CloudError finds it. No lock is taken because no other thread can know the object yet.
  localRequestProcessor(const storage::NearlogConfig& config, CloudPusherMaker makeCloud)
      : config_(config), makeCloud_(std::move(makeCloud)) {
    tables_ = BuildDecisionTree(rulesOf(config));
    RemoveObsoleteUserLogFiles(config);
    (void)makeCloudLocked();
  }

  bool Disabled() const override {
    std::shared_lock lock(mu_);
    return tables_.cloud.empty() && tables_.files.empty();
  }

  Status Drain(std::chrono::steady_clock::time_point deadline) override {
    std::shared_ptr<storage::Logger> cloud;
    {
      std::shared_lock lock(mu_);
      // The copy keeps the pusher alive if ReloadConfig drops it meanwhile, and lets the lock go
      // before a drain that may last until the deadline; held through it, the lock would block
      // ReloadConfig for as long.
      cloud = cloud_;
    }
    if (!cloud) return Ok();
    if (auto st = cloud->Drain(deadline); !st) {
      return Fail(fmt::format("one or more pushers failed to drain, Skylog error: {}", st.error().Message()));
    }
    return Ok();
  }

  void Process(std::vector<logs::InputLogEvent> events, std::string_view logGroupName,
               std::string_view componentType) override {
    std::shared_lock lock(mu_);
    if (events.empty() || !cloud_) return;
    const std::string id = storage::UUID();
    // One appender's events come in creation order; only a clock step puts them out of it.
    const auto earlier = [](const logs::InputLogEvent& a, const logs::InputLogEvent& b) {
      return a.Timestamp.value_or(0) < b.Timestamp.value_or(0);
    };
    // The sort is stable so that events with equal timestamps keep the appender's order: times 5,
    // 3, 5 become 3, 5, 5 with the two fives as they came. An event without a timestamp counts as
    // 0 and moves to the front.
    if (!std::is_sorted(events.begin(), events.end(), earlier)) std::stable_sort(events.begin(), events.end(), earlier);
    auto input = std::make_shared<logs::PutLogEventsInput>();
    std::vector<std::optional<logs::InputLogEvent>> list;
    list.reserve(events.size());
    for (auto& e : events) list.emplace_back(std::move(e));
    input->LogEvents = std::move(list);
    input->LogGroupName = std::string(logGroupName);
    // A refusal costs the whole batch, not just the offending event; the logged requestId is the
    // one the request would have carried.
    if (auto st = ValidateAndTruncate(*input); !st) {
      nearlog().Errorf("invalid log events input", logging::String("errorString", st.error().Message()),
                       logging::String("requestId", id), logging::String("logGroup", logGroupName));
      return;
    }
    cloud_->Log(componentType, storage::Request{std::move(input), id}, nullptr);
  }

  void SendSoon(std::string_view logGroupName, std::string_view componentType) override {
    std::shared_ptr<storage::Logger> cloud;
    {
      std::shared_lock lock(mu_);
      cloud = cloud_;
    }
    if (cloud) cloud->SendSoon(componentType, logGroupName);
  }

  Status ReloadConfig(const storage::NearlogConfig& config) override {
    std::unique_lock lock(mu_);
    // Stored first because makeCloudLocked reads config_, not the argument. The tables, too, are
    // replaced before any return below, so they hold even when the pusher fails.
    config_ = config;
    RemoveObsoleteUserLogFiles(config);
    tables_ = BuildDecisionTree(rulesOf(config));
    if (!config.Config || !config.Config->GroupConfig) {
      return Fail("GroupConfig should not be nil when initializing the request processor");
    }
    if (!cloud_) return makeCloudLocked();
    if (auto st = cloud_->ReloadConfig(config); !st) {
      // A pusher that refuses the group (its ZRN, its region) uploads nothing until a deployment
      // brings one it takes: make it anew then.
      cloud_.reset();
      // Kept for CloudError, since cloud_ is null from here on; the next ReloadConfig then goes
      // through makeCloudLocked instead of reloading.
      cloudErr_ = st.error();
      return Fail(st.error());
    }
    return Ok();
  }

  bool ToCloud(std::string_view componentType, logging::LogLevel level) const override {
    std::shared_lock lock(mu_);
    return cloud_ && tables_.ToCloud(componentType, level);
  }

  std::optional<Error> CloudError() const override {
    std::shared_lock lock(mu_);
    if (cloud_) return std::nullopt;
    return cloudErr_;
  }

 private:
  // Write lock held (or not yet shared).
  Status makeCloudLocked() {
    // Calling an empty std::function would throw, so a missing maker becomes an ordinary error.
    if (!makeCloud_) {
      cloudErr_ = Error("no cloud log pusher");
      return Fail(*cloudErr_);
    }
    auto cloud = makeCloud_(config_);
    if (!cloud) {
      cloudErr_ = cloud.error();
      return Fail(cloud.error());
    }
    cloud_ = std::move(*cloud);
    cloudErr_.reset();
    return Ok();
  }

  // Guards every member below except makeCloud_, which is const. It is mutable so that the const
  // queries can take the read side.
  mutable std::shared_mutex mu_;
  storage::NearlogConfig config_;
  DecisionTables tables_;
  const CloudPusherMaker makeCloud_;
  std::shared_ptr<storage::Logger> cloud_;  // null: no upload
  std::optional<Error> cloudErr_;
};

}  // namespace

Status ValidateAndTruncate(logs::PutLogEventsInput& input) {
  const size_t count = input.LogEvents ? input.LogEvents->size() : 0;
  if (count > kMaxEventsPerRequest) {
    return Fail(fmt::format("a request should not contain more than {} log events", kMaxEventsPerRequest));
  }
  protocol::ErrInvalidParams errs;
  errs.Context = "PutLogEventsInput";
  if (count == 0) errs.Add(protocol::NewErrParamMinLen("LogEvents", 1));
  if (!input.LogGroupName) {
    errs.Add(protocol::NewErrParamRequired("LogGroupName"));
  } else if (input.LogGroupName->empty()) {
    errs.Add(protocol::NewErrParamMinLen("LogGroupName", 1));
  }
  size_t sum = 0;
  // Stops at the first bad event, so later messages are neither cut nor counted. The errors are
  // therefore returned before sum is compared with the limit.
  for (size_t i = 0; i < count; ++i) {
    auto& event = (*input.LogEvents)[i];
    const std::string path = fmt::format("{}[{}]", "LogEvents", i);
    if (!event) {
      protocol::ErrInvalidParams nested;
      nested.Context = "InputLogEvent";
      nested.Add(protocol::NewErrParamRequired("LogEvent"));
      errs.AddNested(path, nested);
      break;
    }
    // Must come before the message is dereferenced below, which has no check of its own.
    if (auto nested = protocol::ValidateShape(logs::InputLogEvent::Shape(), &*event)) {
      errs.AddNested(path, *nested);
      break;
    }
    std::string& message = *event->Message;
    // TruncateMessage finds character boundaries only in valid UTF-8, so the repair has to precede
    // the cut.
    message = commons::utf8::ToValid(std::move(message));
    TruncateMessage(message);
    sum += message.size();
  }
  if (errs.Len() > 0) return Fail(errs.AsError());
  // Four messages of the longest size just fit: 4 * 262118 + 26 * 4 is exactly 1048576, and only
  // more than that is refused.
  if (sum + kEventOverheadBytes * count > kMaxRequestBytes) {
    return Fail("total amount of data in log events exceeds the 1 MB limit");
  }
  return Ok();
}

void TruncateMessage(std::string& message) {
  if (message.size() <= kMaxEventMessageBytes) return;
  // Room for the suffix is taken off first: 262118 - 14 leaves at most 262104 bytes of text, so
  // the result stays within the limit after the append.
  message.resize(cutPoint(message, kMaxEventMessageBytes - kTruncatedSuffix.size()));
  message.append(kTruncatedSuffix);
  message.shrink_to_fit();
}

std::shared_ptr<RequestProcessor> NewRequestProcessor(const storage::NearlogConfig& config, CloudPusherMaker makeCloud) {
  return std::make_shared<localRequestProcessor>(config, std::move(makeCloud));
}

std::shared_ptr<RequestProcessor> Singleton(const storage::NearlogConfig& config, CloudPusherMaker makeCloud) {
  static std::mutex mu;
  // The pointer is held on the heap and never deleted, so no static destructor tears the processor
  // down at exit while other threads may still log.
  static std::shared_ptr<RequestProcessor>* processor = new std::shared_ptr<RequestProcessor>;
  // Held while the processor is made, so callers racing for the first call wait and share one
  // object.
  std::lock_guard lock(mu);
  if (!*processor) *processor = NewRequestProcessor(config, std::move(makeCloud));
  return *processor;
}

}  // namespace fg::logupload::processor
