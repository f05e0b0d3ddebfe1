// PINGREQ: answered with PINGRESP. The keep-alive interval itself is not supervised.
#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

void Session::onPingreq() { link_.Submit(fg::mqtt::Pingresp{}); }

}  // namespace fg::components::connmanager::deviceserver
