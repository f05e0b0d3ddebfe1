#pragma once
// The names the cloud pusher builds: the log group of a request, the stream of a day, the
// account and group of the group's ZRN, and the checks that keep a name or an endpoint from
// being built out of anything but what its pattern allows.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fg::logupload::cloud {

inline constexpr std::string_view kLogGroupPrefix = "/zanth/ferngate";
inline constexpr std::size_t kMaxNameBytes = 512;

// "/zanth/ferngate" joined with the component type and the name, unless the name already
// starts there; trailing "/" removed, cut to 512 bytes.
std::string CalculateLogGroupName(std::string_view componentType, std::string_view name);

// "%d/%02d/%02d/%s/%s/%s": the UTC date of now, the account, the group id, the core's thing name;
// cut to 512 bytes.
std::string CalculateLogStreamName(std::chrono::system_clock::time_point now, std::string_view accountId,
                                   std::string_view groupId, std::string_view fgcName);

// The account (12 digits) and group id of a group version ZRN; none when it does not match.
std::optional<std::pair<std::string, std::string>> ExtractAccountIdAndGroupId(std::string_view groupZrn);

// The thing name of a thing ZRN ("...:thing/<name>"); none when there is none, or when the name
// has a character outside [a-zA-Z0-9_-] (a stream name cannot carry ':' or '*').
std::optional<std::string> LocateThingName(std::string_view thingZrn);

// "^[a-z]{2}(?:-[a-z]+)+-\d{1}$"
bool IsRegion(std::string_view region);
// What the log service takes as names: a group of [.\-_/#A-Za-z0-9], a stream without ':'
// or '*'; 1 to 512 bytes each.
bool IsLogGroupName(std::string_view name);
bool IsLogStreamName(std::string_view name);

// The log service's FIPS endpoint for a (checked) region.
std::string FipsEndpoint(std::string_view region);

}  // namespace fg::logupload::cloud
