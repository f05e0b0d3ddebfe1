// PUBLISH from a device: QoS 0 goes to the translator, anything else closes the connection.
#include "functions/connmanager/mqtt/server_internal.h"

namespace fg::functions::connmanager::mqtt {

void IncomingConn::onPublish(fg::mqtt::Publish& p) {
  if (p.qos != 0) {
    Log().Error("MQTT QoS Error: Ferngate does not support QoS {}.", p.qos);
    return closeNow();
  }
  auto self = shared_from_this();
  offLoop([self, id = clientid_, topic = std::move(p.topic), payload = std::move(p.payload)] {
    (void)self->svr_.deps().Translator->ProcessMessage(id, topic, payload);  // it reports its own failures
  });
}

}  // namespace fg::functions::connmanager::mqtt
