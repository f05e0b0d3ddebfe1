#pragma once
// The connection status of each cloud topic the cloud spooler subscribes, as the spooler keeps
// it and as the components whose topics they are read it: a JSON object with one member per
// topic, named by the topic, whose value is the status number ({} when empty).
#include <map>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::componentruntime {

enum class TopicStatus : int {
  Disconnected = 0,  // at start and after the topic's connection was lost
  Connected = 1,     // the topic's connection is up, its subscription not yet done
  Subscribed = 2,    // the subscription succeeded
};

using TopicStatuses = std::map<std::string, TopicStatus, std::less<>>;

// A whole number that is none of the three statuses: the answer is well formed but says
// something no reader knows how to act on. The payload is the topic.
inline constexpr ErrorKind kErrUnknownStatus{"unknownTopicStatus"};

// The JSON form; topics are written as JSON strings, so any text is safe.
std::string ToJson(const TopicStatuses& statuses);
// Reads the JSON form back. A document that is not an object, or a value that is no whole
// number, fails; a whole number other than the three fails tagged kErrUnknownStatus.
Result<TopicStatuses> FromJson(std::string_view text);

}  // namespace fg::componentruntime
