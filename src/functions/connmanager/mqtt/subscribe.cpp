// SUBSCRIBE: acknowledged with QoS 0 for every filter, nothing recorded (routes decide what a
// device receives).
#include "functions/connmanager/mqtt/server_internal.h"

namespace fg::functions::connmanager::mqtt {

void IncomingConn::onSubscribe(const fg::mqtt::Subscribe& p) {
  fg::mqtt::Suback a;
  a.packetId = p.packetId;
  a.returnCodes.assign(p.subscriptions.size(), 0);
  submit(a);
}

}  // namespace fg::functions::connmanager::mqtt
