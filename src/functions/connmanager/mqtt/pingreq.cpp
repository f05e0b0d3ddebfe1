// PINGREQ: answered with PINGRESP. The keep-alive interval itself is not supervised.
#include "functions/connmanager/mqtt/session_internal.h"

namespace fg::functions::connmanager::mqtt {

void Session::onPingreq() { link_.Submit(fg::mqtt::Pingresp{}); }

}  // namespace fg::functions::connmanager::mqtt
