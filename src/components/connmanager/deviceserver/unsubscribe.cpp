// UNSUBSCRIBE: acknowledged, nothing recorded.
#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

void Session::onUnsubscribe(const fg::mqtt::Unsubscribe& p) { link_.Submit(fg::mqtt::Unsuback{p.packetId}); }

}  // namespace fg::components::connmanager::deviceserver
