// PUBLISH from a device: QoS 0 goes to the translator, anything else closes the connection.
#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

void Session::onPublish(fg::mqtt::Publish& p) {
  if (p.qos != 0) {
    if (Log().Enabled(logging::LogLevel::Error))
      LogRepeatable(Limit(&LogLimits::qos), logging::LogLevel::Error,
                    fmt::format("MQTT QoS Error: Ferngate does not support QoS {}.", p.qos));
    link_.NoteDrop(DropKind::QosRefused, clientid_);
    return link_.CloseNow();
  }
  // The connection, and the server with its translator, live until the call has run.
  link_.OffLoop([t = &shared_.Translator, id = clientid_, topic = std::move(p.topic), payload = std::move(p.payload)] {
    (void)t->ProcessMessage(id, topic, payload);  // it reports its own failures
  });
}

}  // namespace fg::components::connmanager::deviceserver
