#pragma once
// The cloud spooler's entry, the Sysparts mode "cloudSpooler": pipe logging, the proxy of
// all_proxy (shown with its password masked), the group's cloud subscriptions (FG_SUBSCRIPTIONS,
// those whose source is "cloud"), the accepted-update topics of the synced shadows
// (FG_SHADOW_SYNC), the two certificate-shadow delta topics of the core (ZANTH_IVREL_THING_NAME),
// the spool, the TLS configuration of the cloud connections from the daemon's key server, the
// connections (ZANTH_IVREL_MQTT_ENDPOINT and the FG_MQTT_ settings), the publisher, then the
// work loop until SIGTERM. Every failure before the work loop ends the process with a FATAL line.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commons/error.h"
#include "components/cloudspooler/connections/cloudmanager.h"
#include "group/model/model.h"

namespace fg::components::cloudspooler {

void Main();

// The proxy of the cloud connections (proxy::AllProxyFromEnvironment): logged without its
// password, with an ERROR line when its URL cannot be used, and HTTP CONNECT registered for the
// scheme "http".
void setupProxy();

// The update-accepted topic of a synced shadow's thing ZRN; an error for a ZRN that names no
// thing.
Result<std::string> ShadowTopic(std::string_view thingZrn);

// The subscriptions and the topic-to-owner map: the group's cloud routes (to the router; QoS 1
// and persisted with persistent sessions, else QoS 0), the shadow topics (to the shadow sync)
// and the certificate-shadow topics (to the device certificate manager), the latter two always
// at QoS 1 without persistence. A topic listed twice keeps its last owner in the map.
struct GeneratedSubscriptions {
  std::vector<components::cloudspooler::connections::Subscription> subscriptions;
  std::map<std::string, std::string> targets;
};
GeneratedSubscriptions generateSubscriptions(const std::vector<group::model::SubscriptionDefinition>& cloudDefinitions,
                                             const std::vector<std::string>& shadowTopics,
                                             const std::vector<std::string>& dcmTopics, bool persistentSessions);

// The connection settings from the environment (everything but TLS, subscriptions and
// callbacks). A malformed number ends the process with its FATAL line.
components::cloudspooler::connections::CloudManagerConfig setupCloudManagerConfig();

}  // namespace fg::components::cloudspooler
