/*
 * Builds the daemon's own cloud connection for its shadows and hands the client to the rest of the
 * daemon. New checks its dependencies, works out the core name and client id, turns the tracked
 * shadows into a topic table and has the builder make a pool from both. The connection callbacks
 * are made before the pool exists, so they share a mutex-guarded holder that New fills between
 * building and connecting. Through it the subscribe callback finds the client on which it asks for
 * a shadow's document. Once connected, the client is published to the shared client and the pool
 * passes to the ShadowManager, which closes it on destruction.
 */
#include "daemon/systemshadows/systemshadows.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "logging/logging.h"
#include "proxy/proxy.h"

namespace fg::daemon::systemshadows {
namespace {

using logging::NamedErrorString;
using logging::String;

// Has to match the end of what GetAcceptedTopic builds: if only one of them changes, OnSubscribe
// no longer recognises the topic and no document is requested.
constexpr std::string_view kGetAcceptedSuffix = "/get/accepted";

// Takes the thing name from a zrn that matches as a whole:
// "zrn:zanth:ivrel:eu-1:123:thing/My_Core" gives "My_Core". Anything else gives an empty string,
// which New reports as an invalid zrn. The pattern is compiled once, on the first call.
std::string thingNameOfZrn(std::string_view zrn) {
  static const RE2 re(R"(^zrn:zanth(?:-[a-z]+)*:ivrel:[a-zA-Z0-9-]+:[0-9]+:thing\/(?P<thingId>[a-zA-Z0-9-_:]+)$)");
  std::string thing;
  if (!RE2::FullMatch(zrn, re, &thing)) return {};
  return thing;
}

// The MQTT connection dials through the proxy shown here (proxy::FromEnvironment reads the same
// setting); the URL is shown without its password.
void setupProxy(logging::Logger& log) {
  auto setup = proxy::SetUpFromEnvironment();
  if (!setup.proxy) {
    log.Infof("No proxy URL found.");
    return;
  }
  log.Infof("Using proxy.", String("proxyURL", setup.proxy->Shown()));
  // Logged without stopping New, which goes on to build and connect the pool.
  if (setup.problem) {
    log.Errorf("The proxy cannot be used; the cloud connection fails until it is corrected.",
               NamedErrorString("errorString", *setup.problem));
  }
}

// The pool, for the callbacks it calls: set once it is built, before it connects, so that the
// first connection's get requests go out on its client (the shared client is set only after the
// pool has started).
struct poolRef {
  // Guards the pointer, which New writes on its thread while the pool's tasks may read it in
  // OnSubscribe.
  std::mutex mu;
  // Borrowed: New's local pointer owns the pool first, the ShadowManager afterwards.
  cloudmqtt::pool::SubscriptionPoolI* pool = nullptr;

  std::shared_ptr<cloudmqtt::IDevice> Connection() {
    std::lock_guard l(mu);
    return pool ? pool->Connection() : nullptr;
  }
};

// The callbacks keep a reference to the logger, which must therefore outlive the pool. The holder
// is shared, so a pool set in it later is seen by the copy inside OnSubscribe.
cloudmqtt::pool::MQTTConnectionCallBacks callbacks(logging::Logger& log, std::shared_ptr<poolRef> ref) {
  cloudmqtt::pool::MQTTConnectionCallBacks cb;
  cb.OnConnect = [&log] { log.Infof("Daemon connected to cloud."); };
  cb.OnDisconnect = [&log](const Error& err) {
    log.Infof("Daemon disconnected from the cloud.", NamedErrorString("errorString", err));
  };
  cb.OnSubscribe = [&log, ref](const std::string& topic) {
    log.Debugf("Subscribed to topic.", String("topic", topic));
    // One request per shadow is enough, so the rejected and delta topics end here.
    if (!topic.ends_with(kGetAcceptedSuffix)) return;
    // Asks for the shadow's document now that its answer can arrive.
    const std::string get = topic.substr(0, topic.size() - std::string_view("/accepted").size());
    auto client = ref->Connection();
    if (!client) return;
    // A failed publish is not retried here; the next subscription of the topic asks again.
    if (auto st = client->Publish(get, "", 1); !st) {
      log.Debugf("Unable to ask for the shadow document.", String("topic", get), NamedErrorString("errorString", st.error()));
    }
  };
  cb.OnSubscribeError = [&log](const std::string& topic, const Error& err) {
    log.Errorf("Failed to subscribe to topic.", String("topic", topic), NamedErrorString("errorString", err));
  };
  cb.OnInfo = [&log](const std::string& text) { log.Infof(text); };
  return cb;
}

}  // namespace

std::string GetRejectedTopic(std::string_view shadowName) {
  return fmt::format("$zanth/things/{}/shadow/get/rejected", shadowName);
}
std::string GetAcceptedTopic(std::string_view shadowName) {
  return fmt::format("$zanth/things/{}/shadow/get/accepted", shadowName);
}
std::string DeltaTopic(std::string_view shadowName) {
  return fmt::format("$zanth/things/{}/shadow/update/delta", shadowName);
}

std::shared_ptr<cloudmqtt::pool::PerTopicSubscriptionCallbackAdapter> constructSubscriptions(
    const std::vector<TrackedShadowConfig>& trackedShadows) {
  auto adapter = std::make_shared<cloudmqtt::pool::PerTopicSubscriptionCallbackAdapter>();
  auto add = [&](std::string topic, const cloudmqtt::MessageCallback& handler) {
    // Without a handler the topic enters neither map, so both maps hold the same topics.
    if (!handler) return;
    // The QoS entry comes first because the next line moves the topic away; in the other order it
    // would be stored under a moved-from key.
    adapter->PerTopicQos[topic] = 0;
    adapter->PerTopicCallback[std::move(topic)] = handler;
  };
  for (const auto& s : trackedShadows) {
    add(GetRejectedTopic(s.ShadowName), s.GetRejectedHandler);
    add(GetAcceptedTopic(s.ShadowName), s.GetAcceptedHandler);
    add(DeltaTopic(s.ShadowName), s.DeltaHandler);
  }
  return adapter;
}

// Takes over a pool that New has already connected; nothing is started here. Pool() dereferences
// it, so it must not be null for callers of that method.
ShadowManager::ShadowManager(std::string clientId, std::string coreName, std::vector<TrackedShadowConfig> trackedShadows,
                             std::unique_ptr<cloudmqtt::pool::SubscriptionPoolI> pool)
    : clientId_(std::move(clientId)),
      coreName_(std::move(coreName)),
      trackedShadows_(std::move(trackedShadows)),
      subscriptionPool_(std::move(pool)) {}

ShadowManager::~ShadowManager() {
  if (subscriptionPool_) subscriptionPool_->Close();
}

// The shared client is set last, so an error return leaves it as it was.
Result<std::unique_ptr<ShadowManager>> New(const std::optional<std::vector<TrackedShadowConfig>>& trackedShadows,
                                           ShadowManagerDeps deps) {
  if (!trackedShadows) return Fail("nil config passed to shadow manager");
  logging::Logger& log = deps.Logger ? *deps.Logger : logging::GetLogger("runtime");
  if (!deps.SharedClient) return Fail("invalid required attribute: sharedClient");
  if (!deps.GenerateTlsConfig) return Fail("invalid required attribute: generateTlsConfig");

  // The daemon goes on without its cloud connection when this fails, so it is an error here
  // rather than the end of the process.
  auto tls = deps.GenerateTlsConfig();
  if (!tls) return Fail(Error::Wrap("Error occured while generating TLS config", tls.error()));

  setupProxy(log);

  std::string coreName = thingNameOfZrn(deps.ThingZrn);
  if (coreName.empty()) return Fail("invalid core thing zrn provided: " + deps.ThingZrn);
  // A name of exactly 124 characters passes, one of 125 is refused.
  if (coreName.size() > kMaxCoreNameLength) {
    return Failf("core name length has exceeded the limit length {}", kMaxCoreNameLength);
  }

  std::string clientId = deps.CoreClientId;
  if (!cloudmqtt::pool::ValidClientId(clientId)) {
    // An unset id falls back to the core name quietly; the warning is for a configured id that is
    // not used.
    if (!clientId.empty()) {
      log.Warnf("Cannot use invalid coreClientId, so defaulting to coreName.", String("coreClientId", clientId),
                String("coreName", coreName));
    }
    clientId = coreName;
  }

  cloudmqtt::pool::MQTTConfigOverrides overrides;
  overrides.ConnectDisconnectTimeout = deps.ConnectTimeout;
  overrides.MQTTOperationTimeout = deps.OperationTimeout;
  overrides.MaxRetryInterval = deps.MaxConnectionRetryInterval;
  overrides.KeepAlive = deps.KeepAlive;
  overrides.PingTimeout = deps.PingTimeout;
  overrides.ClientId = clientId;
  overrides.PersistentSession = false;

  // The server name is the host the client dials: the endpoint's host.
  cloudmqtt::pool::SubscriptionPoolBuilder builder(deps.IvrelMQTTEndpoint, *tls, constructSubscriptions(*trackedShadows), log);
  auto ref = std::make_shared<poolRef>();
  builder.WithConnectionCallback(callbacks(log, ref)).WithConfigOverrides(overrides);
  if (deps.ClientCreate) builder.WithClientCreate(deps.ClientCreate);
  auto pool = builder.Build();
  if (!pool) return Fail(pool.error());

  std::unique_ptr<cloudmqtt::pool::SubscriptionPoolI> p = std::move(*pool);
  {
    // Released before connecting, as OnSubscribe takes the same mutex on its way to the client.
    std::lock_guard l(ref->mu);
    ref->pool = p.get();
  }
  const Status connected = deps.ConnectPool ? deps.ConnectPool(*p) : p->ConnectAndSubscribe();
  if (!connected) return Fail(connected.error());

  // Has to read the client before the next line moves the pool into the manager.
  deps.SharedClient->Set(p->Connection());
  return std::make_unique<ShadowManager>(std::move(clientId), std::move(coreName), *trackedShadows, std::move(p));
}

}  // namespace fg::daemon::systemshadows
