/*
 * Turns work items delivered to the shadow sync into events on the manager's per-thing queues.
 * Handle reads subject and source from the client context, checks the source against the invoker,
 * and passes updates and subscription notices to handleEvent, which parses the topic, finds the
 * thing's queue and enqueues. Separately, Before starts a task that asks the cloud spooler for its
 * connection status and may have the manager sync every thing. The listener holds the manager and
 * the client by reference, so both must outlive it.
 */
#include "components/shadowsync/handler.h"

#include <optional>
#include <string_view>

#include "componentruntime/connection_status.h"
#include "commons/json.h"
#include "commons/quote.h"
#include "commons/thing_name.h"
#include "commons/task_group.h"
#include "group/system/system_lumos.h"
#include "componentruntime/invoke_retry.h"
#include "components/shadowsync/logger.h"

namespace fg::components::shadowsync {
namespace {

using fg::components::shadowsync::Logger;
using logging::NamedErrorString;
using logging::String;
using logging::Uint;

constexpr uint32_t kStartupAttempts = 5;
// Enough for the five attempts and their waits (at most 1.5 s together), so that each of them
// really happens.
constexpr auto kStartupTotalWait = std::chrono::seconds(5);

// A topic or thing name in an error is its sender's choice: shown escaped and cut.
constexpr size_t kShownTopicBytes = 256;

std::string shown(std::string_view text, std::string_view what) {
  return commons::CutText(text, kShownTopicBytes, what);
}

// The first place in a topic that reads "$zanth/things/<thing>/shadow/<operation>/accepted", the
// thing of thing-name characters and the operation of lower-case letters, each at least one; the
// topic may hold more before and after. Matched by hand: the topic's length is its sender's
// choice. Neither run of characters reaches the "$" of the next candidate, so the whole search
// takes time linear in the topic.
std::optional<ParsedTopic> findAcceptedTopic(std::string_view topic) {
  constexpr std::string_view kPrefix = "$zanth/things/";
  constexpr std::string_view kShadow = "/shadow/";
  constexpr std::string_view kAccepted = "/accepted";
  // A candidate that fails does not end the search; it goes on one character further. In
  // "$zanth/things/lamp/shadow/update/accepted" the prefix is found at 0, the thing runs from 14
  // to 18, the operation from 26 to 32, and "/accepted" follows, which gives lamp and update.
  for (size_t at = topic.find(kPrefix); at != std::string_view::npos; at = topic.find(kPrefix, at + 1)) {
    const size_t thing = at + kPrefix.size();
    size_t end = thing;
    while (end < topic.size() && commons::IsThingNameChar(topic[end])) ++end;
    // An empty thing name is no match. Neither end nor opEnd passes the topic's size, so substr
    // cannot throw on a topic that stops early; it yields a shorter text that fails the
    // comparison.
    if (end == thing || topic.substr(end, kShadow.size()) != kShadow) continue;
    const size_t op = end + kShadow.size();
    size_t opEnd = op;
    while (opEnd < topic.size() && topic[opEnd] >= 'a' && topic[opEnd] <= 'z') ++opEnd;
    if (opEnd == op || topic.substr(opEnd, kAccepted.size()) != kAccepted) continue;
    return ParsedTopic{std::string(topic.substr(thing, end - thing)), std::string(topic.substr(op, opEnd - op))};
  }
  return std::nullopt;
}

// Logs the refusal through the limiter and returns it as an error, so each refusal in Handle is
// one expression. The reason is moved only after it has been logged.
Error invalidRequest(logging::RepeatLimiter& limiter, std::string reason) {
  logging::LogLimitedText(Logger(), limiter, logging::LogLevel::Error, "Invalid request error: {}", reason);
  return Error(std::move(reason));
}

}  // namespace

struct UmbrelLocalUpdateListener::Startup {
  commons::TaskGroup tasks{commons::TaskGroup::Options{.name = "shadow sync status query"}};
};

Result<bool> defaultGetConnectionStatus(componentruntime::Client& client, const std::string& target,
                                        const ipcwire::ClientContext& ctx, uint32_t maxAttempts) {
  auto& log = Logger();
  auto encoded = ctx.Encode();
  if (!encoded) {
    log.Errorf("unable to marshal client context.", NamedErrorString("errorString", encoded.error()));
    return Fail(encoded.error());
  }
  // The payload stays empty: the question is carried by the subject in the client context.
  componentruntime::InvokeInput input{.ClientContext = *encoded,
                          .FunctionName = target,
                          .InvocationType = std::string(componentruntime::kInvocationRequestResponse),
                          .Payload = {}};
  auto r = componentruntime::InvokeRetry(client, input, std::chrono::milliseconds(1), 100, 2, 1000, maxAttempts,
                                        kStartupTotalWait, true);
  if (!r.Err) {
    log.Errorf("failed to forward to function after retries.", NamedErrorString("errorString", r.Err.error()),
               Uint("max attempts", maxAttempts));
    return Fail(r.Err.error());
  }
  log.Debug("CloudSpooler successfully invoked");
  const std::string& payload = r.Output.Payload;
  // JSON null has to be caught before FromJson, because it means "not connected" and not a
  // malformed answer. Text that does not parse goes on to FromJson, whose error is returned.
  if (auto doc = commons::json::Parse(payload); doc && doc->IsNull()) {
    log.Debug("Unable to get connection state");
    return false;
  }
  auto statuses = componentruntime::FromJson(payload);
  if (!statuses) {
    log.Debug("Unable to get connection state");
    // Passed on unchanged, so that startupGetConnectionStatus can still recognise
    // kErrUnknownStatus.
    return Fail(statuses.error());
  }
  // One topic that is not Disconnected is enough: with one topic disconnected and another
  // subscribed the answer is true. An answer without topics gives false.
  for (const auto& [topic, status] : *statuses) {
    if (status != componentruntime::TopicStatus::Disconnected) {
      log.Debug("ShadowSync connected");
      return true;
    }
  }
  log.Debug("ShadowSync disconnected");
  return false;
}

Result<ParsedTopic> parseTopic(std::string_view topic) {
  auto parsed = findAcceptedTopic(topic);
  if (!parsed) return Failf("Unparsable topic: {}", shown(topic, "topic"));
  return std::move(*parsed);
}

UmbrelLocalUpdateListener::UmbrelLocalUpdateListener(fg::components::shadowsync::UmbrelSyncManager& manager,
                                                     componentruntime::Client& client, GetConnectionStatus getConnectionStatus)
    : manager_(manager),
      client_(client),
      getConnectionStatus_(std::move(getConnectionStatus)),
      startup_(std::make_unique<Startup>()) {}

// Defined here because the unique_ptr can delete a Startup only where that type is complete; the
// header just declares it.
UmbrelLocalUpdateListener::~UmbrelLocalUpdateListener() = default;

const std::string& UmbrelLocalUpdateListener::FuncName() const { return manager_.Configuration().FunctionZrn; }

Status UmbrelLocalUpdateListener::Before() {
  // Runs on a task because the query may retry and wait, which would hold up the start. The task
  // uses this, so the listener has to live until it is done.
  startup_->tasks.StartOrRun("shadow sync status query", [this](std::stop_token) { startupGetConnectionStatus(); });
  return Ok();
}

void UmbrelLocalUpdateListener::WaitForStartup() { startup_->tasks.Wait(); }

void UmbrelLocalUpdateListener::startupGetConnectionStatus() {
  const auto& config = manager_.Configuration();
  auto ctx = ipcwire::ClientContextBuilder()
                 .WithSubject(kPresenceGetTopic)
                 .WithSource(config.FunctionZrn)
                 .Build();
  auto connected = getConnectionStatus_(client_, config.CloudSpoolerFunctionZrn, ctx, kStartupAttempts);
  // A status no reader knows is refused rather than guessed at: a full sync of every thing is
  // what an answer of connected asks for, and this answer did not say so. The spooler's
  // subscription notices still bring each thing's sync.
  if (!connected && connected.error().Is(componentruntime::kErrUnknownStatus)) {
    Logger().Errorf("Refusing the cloud spooler's connection status; no full sync at start.",
                    NamedErrorString("errorString", connected.error()));
    return;
  }
  // Without an answer the state of the cloud is unknown: syncing costs one round of reads,
  // waiting could leave the shadows apart until the next subscription.
  if (!connected || *connected) manager_.fullSyncAllShadows();
}

Result<std::string> UmbrelLocalUpdateListener::Handle(std::string_view payload, const componentruntime::Context& ctx) {
  auto& log = Logger();
  const auto& config = manager_.Configuration();
  const auto& custom = ctx.ClientContext().Custom();
  if (custom.empty()) return Fail(invalidRequest(refusedLog_, "invalid context provided"));
  const auto subject = custom.find(ipcwire::kSubjectKey);
  if (subject == custom.end()) return Fail(invalidRequest(refusedLog_, "unable to fetch subject from input"));
  const auto source = custom.find(ipcwire::kSourceKey);
  if (source == custom.end()) return Fail(invalidRequest(refusedLog_, "unable to fetch source from input"));

  // The daemon's word on who invoked; "source" is the caller's own.
  const std::string& invoker = ctx.Invoker();
  const bool fromSpooler = invoker == config.CloudSpoolerFunctionZrn;
  // Notices need both the spooler's ZRN as source and the spooler as invoker. An item of this kind
  // with some other subject falls through to the source check below and is refused there.
  if (source->second == config.CloudSpoolerFunctionZrn && fromSpooler) {
    if (subject->second == kPresenceConnectedTopic) {
      log.Infof("Received message from CloudSpooler that FGC is now connected to ZANTH Ivrel");
      return std::string();
    }
    if (subject->second == kSubscribedTopic) {
      const auto topic = custom.find(ipcwire::kSubscribeTopicKey);
      // The subject of this notice only says what kind it is; the shadow topic comes under a key
      // of its own.
      if (topic == custom.end()) {
        const Error err("unable to fetch subscribed topic");
        log.Errorf("Invalid request error: ", NamedErrorString("errorString", err));
        return Fail(err);
      }
      if (auto st = handleEvent(topic->second, payload, fg::components::shadowsync::kSubscribe); !st) return Fail(st.error());
      return std::string();
    }
  }

  std::string_view eventSource;
  // The source alone does not decide: "cloud" from an invoker other than the spooler ends in the
  // refusal below, as does the shadow service's ZRN from another function.
  if (source->second == "cloud" && fromSpooler) eventSource = fg::components::shadowsync::kCloudUpdate;
  else if (source->second == config.ShadowFunctionZrn && invoker == config.ShadowFunctionZrn)
    eventSource = fg::components::shadowsync::kLocalUpdate;
  else return Fail(invalidRequest(refusedLog_, fmt::format("invalid source from input: {}", source->second)));
  // Comes after the source check, so a caller with a wrong source gets that error first. Notices
  // have returned by now and need no such check, since their payload is not used.
  if (auto whole = ctx.CutInputSize()) {
    return Fail(invalidRequest(refusedLog_, fmt::format("a document of {} bytes is larger than the bound of {} bytes",
                                                        *whole, InputBound())));
  }

  // For updates the subject is itself the shadow topic.
  if (auto st = handleEvent(subject->second, payload, eventSource); !st) return Fail(st.error());
  return std::string();
}

Status UmbrelLocalUpdateListener::handleEvent(std::string_view topic, std::string_view payload,
                                              std::string_view eventSource) {
  auto& log = Logger();
  log.Debugf("Handling event with", String("topic", topic), String("source", eventSource));
  auto parsed = parseTopic(topic);
  if (!parsed) return Fail(parsed.error());
  const std::string& thing = parsed->thingName;
  fg::components::shadowsync::queueEventType* q = manager_.QueueOf(thing);
  if (!q) {
    // The doubled braces print as single ones: "{ShadowName: lamp, EventSource: CloudUpdate}".
    const Error err =
        Error::Format("thing not in sync list - {{ShadowName: {}, EventSource: {}}}", shown(thing, "thing name"),
                      eventSource);
    logging::LogLimited(log, notListedLog_, logging::LogLevel::Error, "Invalid request error: ",
                        NamedErrorString("errorString", err));
    return Fail(err);
  }
  // Other operations, such as delete, are accepted and dropped: the caller sees success and
  // nothing is queued. The sync list is checked first, so an unlisted thing is an error whatever
  // the operation.
  if (parsed->operation != "update") return Ok();
  if (eventSource == fg::components::shadowsync::kSubscribe) {
    // Held across draining and inserting, so that no other holder of this mutex can put an event
    // between the two steps.
    std::lock_guard l(q->mux);
    log.Debug("Topic subscribed for device {}: draining and inserting full sync event", thing);
    manager_.drainAndEnqueueFullSync(*q, thing, fg::components::shadowsync::kSubscribe);
    return Ok();
  }
  // The payload is only a view, so the event gets a copy of its own that can outlast this call.
  manager_.enqueueNewSyncEventGuaranteed(thing, eventSource, std::string(payload));
  return Ok();
}

void DefaultListenToLocalShadowUpdateFunc(fg::components::shadowsync::UmbrelSyncManager& manager, componentruntime::Client& client) {
  componentruntime::ServeWork(std::make_shared<UmbrelLocalUpdateListener>(manager, client));
}

}  // namespace fg::components::shadowsync
