#include "routing/publish.h"

#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "commons/quote.h"
#include "logging/logging.h"
#include "ipcwire/client_context.h"
#include "routing/subject.h"
#include "commons/uuid.h"

namespace fg::routing {

namespace {

namespace lg = fg::logging;
using ipcwire::ClientContext;
using ipcwire::ClientContextBuilder;

constexpr std::string_view kInvalidRequest = "Invalid request error: ";
constexpr std::string_view kPutFailed = "runtime execution error: Failed to put route work.";

lg::Logger& logger() {
  static lg::Logger& l = lg::GetLogger("runtime");
  return l;
}

// The function that serves a route's target.
std::string_view targetFunction(const Route& r) {
  switch (r.TargetType) {
    case ZrnTypeDevice: return kConnManagerZrn;
    case ZrnTypeCloud: return kCloudSpoolerZrn;
    default: return r.Target;  // a function, or the shadow service or sync by their ZRNs
  }
}

// The encoded client contexts of one publish's routes. All share the subject; they differ only
// by the target device and whether the source is told, so each distinct combination is encoded
// once (every function route of a publish shares one) and its text copied into each item.
class RouteContexts {
 public:
  RouteContexts(std::string_view subject, bool subjectWellFormed, std::string_view source)
      : subject_(subject), subjectWellFormed_(subjectWellFormed), source_(source) {}

  const Result<std::string>& Get(bool isDevice, std::string_view device, bool withSource) {
    if (!isDevice) {
      std::optional<Result<std::string>>& slot = plain_[withSource ? 1 : 0];
      if (!slot) slot.emplace(encode(nullptr, withSource));
      return *slot;
    }
    // Keyed by the route's target, which outlives the publish.
    auto [it, added] = devices_.try_emplace(std::pair(device, withSource));
    if (added) it->second = encode(&device, withSource);
    return it->second;
  }

 private:
  Result<std::string> encode(const std::string_view* device, bool withSource) const {
    ClientContextBuilder b;
    b.WithSubject(subject_);
    if (!subjectWellFormed_) b.MarkNotWellFormed(ipcwire::kSubjectKey);
    if (device) b.WithTargetDevice(*device);
    if (withSource) b.WithSource(source_);
    return b.Build().Encode();
  }

  std::string_view subject_;
  bool subjectWellFormed_;
  std::string_view source_;
  std::optional<Result<std::string>> plain_[2];
  std::map<std::pair<std::string_view, bool>, Result<std::string>> devices_;
};

}  // namespace

RouteRefusalLog::RouteRefusalLog(Clock::duration interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

std::optional<uint64_t> RouteRefusalLog::Admit(std::string_view key) {
  logging::RepeatLimiter* limiter = nullptr;
  {
    std::lock_guard lk(mu_);
    auto it = limiters_.find(key);
    if (it == limiters_.end()) {
      if (limiters_.size() >= kMaxKeys) key = {};
      it = limiters_.try_emplace(std::string(key), 1, interval_).first;
    }
    limiter = &it->second;  // a map's entries stay put, and none is ever removed
  }
  return limiter->Admit(now_());
}

bool GetQueueFullPolicyAllOrError(const ClientContext& ctx) {
  return ctx.Get(ipcwire::kQueueFullPolicyKey) == ipcwire::kQueueFullPolicyAllOrError;
}

Status RouteMessage(const RouteTable& table, WorkPoster& poster, std::string_view workerId,
                    std::string_view publisherZrn, std::string_view clientContext, Payload payload,
                    RouteRefusalLog* refusals) {
  if (!payload) payload = std::make_shared<const std::string>();
  const uint64_t size = payload->size();
  return RouteMessage(table, poster, workerId, publisherZrn, clientContext, size,
                      [&payload] { return std::move(payload); }, refusals);
}

Status RouteMessage(const RouteTable& table, WorkPoster& poster, std::string_view workerId,
                    std::string_view publisherZrn, std::string_view clientContext, uint64_t payloadSize,
                    const std::function<Payload()>& takePayload, RouteRefusalLog* refusals) {
  static RouteRefusalLog processRefusals;
  if (!refusals) refusals = &processRefusals;
  lg::Logger& log = logger();

  auto ctx = ipcwire::ParseClientContext(clientContext);
  if (!ctx) return Fail(Error::Wrap(kInvalidRequest, ctx.error()));
  auto origin = GetMessageSourceAndSubject(*ctx);
  if (!origin) return Fail(Error::Wrap(kInvalidRequest, origin.error()));
  const std::string& src = origin->Source;
  const std::string& subject = origin->Subject;

  if (!IsSystemLumo(publisherZrn) && src != publisherZrn) {
    // The source is the publisher's own text, of any bytes and length.
    return Fail(Error::Format("Function [{}] is not allowed to publish with the source [{}]", publisherZrn,
                              commons::CutToLine(src, 384, 128, "the source"))
                    .Tagged(kPublishSourceRefused, src));
  }
  const bool allOrError = GetQueueFullPolicyAllOrError(*ctx);
  if (payloadSize > kMaxPayloadBytes) {
    return Fail(Error::Wrap(
        kInvalidRequest,
        Error::Format("The message size exceeded the max allowed size of {} bytes.", kMaxPayloadBytes)));
  }

  log.Debugf("POST work to route message.", lg::String("src", src), lg::String("subject", subject),
             lg::String("fromWorkerId", workerId));
  auto routes = table.GetRoute(src, subject);
  if (!routes) {
    log.Debugf("Failed to get routes. Discarding message.", lg::String("src", src),
               lg::String("subject", subject));
    return Ok();
  }

  // The subject and source every per-route record carries, encoded once for all of them.
  const bool debug = log.Enabled(lg::LogLevel::Debug);
  std::string originFields;
  if (debug) {
    const lg::Field fields[] = {lg::String("subject", subject), lg::String("src", src)};
    originFields = lg::EncodeFields(fields);
  }

  Payload payload = takePayload();
  if (!payload) payload = std::make_shared<const std::string>();
  RouteContexts contexts(subject, ctx->WellFormed(ipcwire::kSubjectKey), src);
  std::string destinations;
  std::vector<RoutedWork> batch;
  batch.reserve(routes->size());
  // Each item's target function, which outlives the publish, for the line of its refusal.
  std::vector<std::string_view> targets;
  targets.reserve(routes->size());
  const auto now = std::chrono::system_clock::now();
  for (const RoutePtr& route : *routes) {
    if (!destinations.empty()) destinations += ", ";
    destinations += route->Target;

    std::string_view dst = targetFunction(*route);
    log.Debugf("Sending message.", lg::Encoded(originFields), lg::String("dst", dst));
    if (auto known = poster.CheckTarget(dst); !known) {
      if (auto held = refusals->Admit(fmt::format("unknown target {}", dst))) {
        log.Errorf("Failed to get function configurations.", lg::String("function", dst),
                   lg::NamedErrorString("errorString", known.error()), lg::Uint("suppressed", *held));
      }
      continue;
    }

    // Only system functions learn where a message came from.
    const Result<std::string>& encoded =
        contexts.Get(route->TargetType == ZrnTypeDevice, route->Target, IsSystemLumo(dst));
    if (!encoded) {
      if (auto held = refusals->Admit(fmt::format("unencodable context for {}", route->Target))) {
        log.Errorf("runtime execution error: failed to encode client context.", lg::String("subject", subject),
                   lg::String("src", src), lg::String("dst", route->Target),
                   lg::NamedErrorString("errorString", encoded.error()), lg::Uint("suppressed", *held));
      }
      continue;
    }
    batch.push_back(RoutedWork{std::string(workerId), std::string(dst), src, payload, commons::UUID(), *encoded, now});
    targets.push_back(dst);
  }

  // "Routed message." carries the whole destination list; in best-effort mode it is written once
  // per route, so the list is encoded once and copied into each record.
  std::string routed;
  if (debug) {
    const lg::Field fields[] = {lg::Encoded(originFields), lg::String("destinations", destinations)};
    routed = lg::EncodeFields(fields);
  }

  if (allOrError) {
    // An empty batch admits trivially; the pool is not asked.
    if (!batch.empty()) {
      if (auto ok = poster.PutWork(std::move(batch)); !ok) {
        if (auto held = refusals->Admit(destinations)) {
          log.Errorf(kPutFailed, lg::String("subject", subject), lg::String("src", src),
                     lg::String("destinations", destinations), lg::NamedErrorString("errorString", ok.error()),
                     lg::Uint("suppressed", *held));
        }
        return Fail(ok.error());
      }
    }
    log.Debugf("Routed message.", lg::Encoded(routed));
    return Ok();
  }

  for (std::size_t i = 0; i < batch.size(); ++i) {
    RoutedWork& item = batch[i];
    const std::string_view dst = targets[i];
    std::vector<RoutedWork> one;
    one.push_back(std::move(item));
    if (auto ok = poster.PutWork(std::move(one)); !ok) {
      const lg::LogLevel level = ok.error().Is(kWorkItemPoolFull) ? lg::LogLevel::Warn : lg::LogLevel::Error;
      if (auto held = refusals->Admit(dst)) {
        const lg::Field fields[] = {lg::String("subject", subject), lg::String("src", src),
                                    lg::String("destinations", destinations), lg::String("dst", dst),
                                    lg::NamedErrorString("errorString", ok.error()), lg::Uint("suppressed", *held)};
        log.LogFields(level, kPutFailed, fields);
      }
      continue;
    }
    log.Debugf("Routed message.", lg::Encoded(routed));
  }
  return Ok();
}

}  // namespace fg::routing
