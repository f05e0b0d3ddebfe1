// DISCONNECT: the client leaves; the connection closes.
#include "functions/connmanager/mqtt/session_internal.h"

namespace fg::functions::connmanager::mqtt {

void Session::onDisconnect() {
  Log().Debugf("Processing Disconnect message.", logging::String("address", link_.Peer()));
  link_.CloseNow();
}

}  // namespace fg::functions::connmanager::mqtt
