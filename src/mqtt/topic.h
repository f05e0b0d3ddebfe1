#pragma once
// Topic names and topic filters. A name is what a message is published to: at least one
// character, the UTF-8 string rules, no wildcard. A filter is what a subscription matches
// against: levels split by '/', where '+' stands for exactly one whole level and '#', only as
// the whole last level, for the parent level and any number of levels below it. Filters that
// start with a wildcard do not match names that start with '$' (the broker's own topics).
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

// Ok, or "topic name is empty", "topic name contains wildcard '+'", "topic name: invalid
// UTF-8 at byte N" ...
Status ValidateTopicName(std::string_view name);
// Ok, or "topic filter is empty", "topic filter: '#' is not the whole last level",
// "topic filter: '+' is not a whole level", "topic filter: <UTF-8 problem>".
Status ValidateTopicFilter(std::string_view filter);

// Whether a valid name matches a valid filter.
bool TopicMatches(std::string_view filter, std::string_view name);

}  // namespace fg::mqtt
