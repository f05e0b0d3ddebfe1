// DISCONNECT: the client leaves; the connection closes.
#include "functions/connmanager/mqtt/server_internal.h"

namespace fg::functions::connmanager::mqtt {

void IncomingConn::onDisconnect() {
  Log().Debugf("Processing Disconnect message.", logging::String("address", peer_));
  closeNow();
}

}  // namespace fg::functions::connmanager::mqtt
