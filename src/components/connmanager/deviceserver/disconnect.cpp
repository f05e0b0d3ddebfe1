// DISCONNECT: the client leaves; the connection closes.
#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

void Session::onDisconnect() {
  LogRepeatable(Limit(&LogLimits::disconnect), logging::LogLevel::Debug, "Processing Disconnect message.",
                logging::String("address", link_.Peer()));
  link_.CloseNow();
}

}  // namespace fg::components::connmanager::deviceserver
