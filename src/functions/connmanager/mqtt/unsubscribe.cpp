// UNSUBSCRIBE: acknowledged, nothing recorded.
#include "functions/connmanager/mqtt/server_internal.h"

namespace fg::functions::connmanager::mqtt {

void IncomingConn::onUnsubscribe(const fg::mqtt::Unsubscribe& p) { submit(fg::mqtt::Unsuback{p.packetId}); }

}  // namespace fg::functions::connmanager::mqtt
