// CONNECT: the decision and its CONNACK, and registration of an accepted connection.
#include "functions/connmanager/mqtt/server_internal.h"

namespace fg::functions::connmanager::mqtt {

using logging::String;

namespace {

bool protocolAccepted(const fg::mqtt::Connect& p) {
  return (p.protocolName == "MQTT" || p.protocolName == "MQIsdp") && (p.protocolLevel == 4 || p.protocolLevel == 3);
}

}  // namespace

void IncomingConn::onConnect(fg::mqtt::Connect& p) {
  if (connected_) {
    // A second CONNECT breaks the protocol; the connection stays registered under its first id.
    Log().Errorf("MQTT protocol error: a second CONNECT on one connection.", String("clientId", clientid_),
                 String("address", peer_));
    return closeNow();
  }
  uint8_t code = 0;
  if (!protocolAccepted(p)) {
    LogRepeatable(limit(&LogLimits::version), logging::LogLevel::Info,
                  "The connection request is rejected as the protocol and version are not supported.",
                  String("protocol", p.protocolName), logging::Uint("version", p.protocolLevel));
    code = 1;
  }
  if (p.clientId.empty() || p.clientId.size() > 128) code = 2;
  bool listed = false;
  if (handshaken_ && !fingerprint_.empty()) {
    LogRepeatable(limit(&LogLimits::fingerprint), logging::LogLevel::Debug, "Checking if client fingerprint is valid.",
                  String("fingerprint", fingerprint_), String("clientId", p.clientId));
    // Exact comparison: the map holds lower-case hex, so an upper-case entry never matches.
    if (auto it = svr_.clientCerts().find(p.clientId); it != svr_.clientCerts().end())
      for (const auto& f : it->second) listed = listed || f == fingerprint_;
  }
  if (!listed) code = 5;

  clientid_ = std::move(p.clientId);
  {
    std::lock_guard lk(qmu_);
    qClientId_ = clientid_;
  }
  submit(fg::mqtt::Connack{false, code});

  if (code != 0) {
    LogRepeatable(limit(&LogLimits::refused), logging::LogLevel::Info, "Connection refused.", String("address", peer_),
                  String("reason", kRefusalTexts[code]));
    closeAfterWrite_ = true;  // the CONNACK goes out first; nothing more is read
    return;
  }
  addr_ = peer_;
  Log().Debugf("New MQTT client is connected.", String("address", addr_), String("clientId", clientid_),
               logging::Int("clean", p.cleanSession ? 1 : 0), logging::Uint("keepAlive", p.keepAlive));
  connected_ = true;
  framer_.AnyPacket();
  svr_.connected();
  connectTimer_.cancel();
  terminator_ = std::make_shared<ConnTerminator>(weak_from_this());
  auto self = shared_from_this();
  offLoop([self, id = clientid_] { self->svr_.addConnection(self, id); });
}

}  // namespace fg::functions::connmanager::mqtt
