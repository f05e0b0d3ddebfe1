// CONNECT: the decision and its CONNACK, and registration of an accepted connection.
#include "commons/quote.h"
#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

using logging::String;

namespace {

bool protocolAccepted(const fg::mqtt::Connect& p) {
  return (p.protocolName == "MQTT" || p.protocolName == "MQIsdp") && (p.protocolLevel == 4 || p.protocolLevel == 3);
}

}  // namespace

std::string ShownClientId(std::string_view id) { return commons::CutText(id, kMaxClientIdBytes, "device id"); }

void Session::onConnect(fg::mqtt::Connect& p) {
  if (connected_) {
    // A second CONNECT breaks the protocol; the connection stays registered under its first id.
    LogRepeatable(Limit(&LogLimits::secondConnect), logging::LogLevel::Error,
                  "MQTT protocol error: a second CONNECT on one connection.",
                  String("clientId", ShownClientId(clientid_)), String("address", link_.Peer()));
    return link_.CloseNow();
  }
  uint8_t code = 0;
  if (!protocolAccepted(p)) {
    LogRepeatable(Limit(&LogLimits::version), logging::LogLevel::Info,
                  "The connection request is rejected as the protocol and version are not supported.",
                  String("protocol", p.protocolName), logging::Uint("version", p.protocolLevel));
    code = 1;
  }
  if (p.clientId.empty() || p.clientId.size() > kMaxClientIdBytes) code = 2;
  bool listed = false;
  if (handshaken_ && !fingerprint_.empty()) {
    // Before the bound above has refused it, the id is as long as the CONNECT allows.
    if (Log().Enabled(logging::LogLevel::Debug))
      LogRepeatable(Limit(&LogLimits::fingerprint), logging::LogLevel::Debug,
                    "Checking if client fingerprint is valid.", String("fingerprint", fingerprint_),
                    String("clientId", ShownClientId(p.clientId)));
    // Exact comparison: the map holds lower-case hex, so an upper-case entry never matches.
    if (auto it = shared_.ClientCerts.find(p.clientId); it != shared_.ClientCerts.end())
      for (const auto& f : it->second) listed = listed || f == fingerprint_;
  }
  if (!listed) code = 5;

  clientid_ = std::move(p.clientId);
  link_.NameQueue(clientid_);
  link_.Submit(fg::mqtt::Connack{false, code});

  if (code != 0) {
    LogRepeatable(Limit(&LogLimits::refused), logging::LogLevel::Info, "Connection refused.",
                  String("address", link_.Peer()), String("reason", kRefusalTexts[code]));
    return link_.CloseAfterWrite();  // the CONNACK goes out first; nothing more is read
  }
  addr_ = link_.Peer();
  connected_ = true;
  LogRepeatable(Limit(&LogLimits::accepted), logging::LogLevel::Debug, "New MQTT client is connected.",
                String("address", addr_), String("clientId", ShownClientId(clientid_)),
                logging::Int("clean", p.cleanSession ? 1 : 0), logging::Uint("keepAlive", p.keepAlive));
  framer_.AnyPacket();
  link_.Register(clientid_);
}

}  // namespace fg::components::connmanager::deviceserver
