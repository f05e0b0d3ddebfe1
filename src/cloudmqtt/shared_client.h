#pragma once
// The daemon's shared cloud client: the connection of the daemon's system shadows, which they
// set once when they open it; the deployment shadow publishes its reported state through it and
// the telemetry publisher its telemetry. It is absent until then, and publishing fails.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "commons/error.h"
#include "cloudmqtt/device.h"

namespace fg::cloudmqtt {

class SharedCloudClient {
 public:
  void Set(std::shared_ptr<IDevice> client) {
    std::lock_guard l(mu_);
    client_ = std::move(client);
  }
  std::shared_ptr<IDevice> Get() const {
    std::lock_guard l(mu_);
    return client_;
  }
  // Publishes through the client; "no cloud connection" while none is set.
  Status Publish(std::string_view topic, std::string_view payload, uint8_t qos) const {
    auto client = Get();
    if (!client) return Fail("no cloud connection");
    return client->Publish(topic, payload, qos);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<IDevice> client_;
};

}  // namespace fg::cloudmqtt
