// SUBSCRIBE: acknowledged with QoS 0 for every filter, nothing recorded (routes decide what a
// device receives).
#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

void Session::onSubscribe(const fg::mqtt::Subscribe& p) {
  fg::mqtt::Suback a;
  a.packetId = p.packetId;
  a.returnCodes.assign(p.subscriptions.size(), 0);
  link_.Submit(a);
}

}  // namespace fg::components::connmanager::deviceserver
