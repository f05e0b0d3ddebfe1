// UNSUBSCRIBE: acknowledged, nothing recorded.
#include "functions/connmanager/mqtt/session_internal.h"

namespace fg::functions::connmanager::mqtt {

void Session::onUnsubscribe(const fg::mqtt::Unsubscribe& p) { link_.Submit(fg::mqtt::Unsuback{p.packetId}); }

}  // namespace fg::functions::connmanager::mqtt
