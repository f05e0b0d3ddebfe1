#pragma once
// The connection manager: the system component of Sysparts's "connectionManager" mode. It
// reads its environment, loads the group's device certificate fingerprints and subscriptions,
// serves its work items (messages for devices, the certificate reload notice), and builds and
// starts the device MQTT server. On SIGTERM it stops the server, closing every device
// connection, and returns.
#include <string>
#include <vector>

#include "commons/error.h"
#include "components/connmanager/deviceserver/server.h"
#include "group/model/model.h"

namespace fg::components::connmanager {

// Thing name -> fingerprints, in the extract's order, from the ClientCertFingerprints extract at
// path. An entry whose ZRN is not a thing ZRN is left out (error "Invalid configuration error:
// Invalid ThingZrn in group.json."); an unreadable or malformed file fails.
Result<components::connmanager::deviceserver::ClientCertFingerprints> LoadClientFingerprints(const std::string& path);
// The subscriptions of the Subscriptions extract at path.
Result<std::vector<group::model::SubscriptionDefinition>> LoadSubscriptions(const std::string& path);

// The component's entry; returns after SIGTERM, or ends the process through a fatal exit.
void Main();

}  // namespace fg::components::connmanager
