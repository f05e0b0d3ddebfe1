/*
 * Looks up a topic's handler and QoS in two maps and passes both to the client's Subscribe, with
 * the keys of the handler map deciding which topics are listed.
 */
#include <fmt/format.h>

#include "cloudmqtt/pool/pool.h"

namespace fg::cloudmqtt::pool {

Result<TopicSubscription> PerTopicSubscriptionCallbackAdapter::CallbackFuncByTopic(const std::string& topic) const {
  auto cb = PerTopicCallback.find(topic);
  if (cb == PerTopicCallback.end()) return Failf("callback for {} does not exist", topic);
  // A topic with a handler but no QoS is still listed by TopicNames; it fails here rather than
  // being subscribed with a default.
  auto qos = PerTopicQos.find(topic);
  if (qos == PerTopicQos.end()) return Failf("qos for {} does not exist", topic);
  return TopicSubscription{qos->second, cb->second};
}

std::vector<std::string> PerTopicSubscriptionCallbackAdapter::TopicNames() const {
  std::vector<std::string> out;
  out.reserve(PerTopicCallback.size());
  for (const auto& [topic, cb] : PerTopicCallback) out.push_back(topic);
  return out;
}

Status PerTopicSubscriptionCallbackAdapter::TrySubscribe(IDevice& client, const std::string& topic) const {
  auto sub = CallbackFuncByTopic(topic);
  if (!sub) return Fail(sub.error());
  return client.Subscribe(topic, sub->Qos, sub->Callback);
}

}  // namespace fg::cloudmqtt::pool
