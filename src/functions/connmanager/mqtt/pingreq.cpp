// PINGREQ: answered with PINGRESP. The keep-alive interval itself is not supervised.
#include "functions/connmanager/mqtt/server_internal.h"

namespace fg::functions::connmanager::mqtt {

void IncomingConn::onPingreq() { submit(fg::mqtt::Pingresp{}); }

}  // namespace fg::functions::connmanager::mqtt
