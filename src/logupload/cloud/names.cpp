/*
 * Builds the log group and stream names that uploads carry, reads the account, group and thing
 * names out of ZRNs, and checks names and regions against patterns. The builders do not validate
 * what they return, so a caller runs IsLogGroupName or IsLogStreamName on the result, and IsRegion
 * before FipsEndpoint.
 */
#include "logupload/cloud/names.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <ctime>

#include "commons/path.h"
#include "group/model/model.h"

namespace fg::logupload::cloud {
namespace {

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

std::string Cut(std::string s) {
  // The cut counts bytes, not characters.
  if (s.size() > kMaxNameBytes) s.resize(kMaxNameBytes);
  return s;
}

}  // namespace

std::string CalculateLogGroupName(std::string_view componentType, std::string_view name) {
  const std::string prefix = commons::JoinPath({kLogGroupPrefix, componentType});
  std::string out;
  // Handles a full name that lacks only its leading slash: "zanth/ferngate/X/a" with type "X"
  // becomes "/zanth/ferngate/X/a".
  if (name.starts_with(std::string_view(prefix).substr(1))) {
    out = "/" + std::string(name);
  } else if (name.starts_with(prefix)) {
    out = std::string(name);
  } else if (name.starts_with("/" + std::string(componentType)) || name.starts_with(componentType)) {
    // The name already begins with the type, so the type is not put in again: "X/a" with type "X"
    // gives "/zanth/ferngate/X/a".
    out = commons::JoinPath({kLogGroupPrefix, name});
  } else {
    out = commons::JoinPath({kLogGroupPrefix, componentType, name});
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return Cut(std::move(out));
}

std::string CalculateLogStreamName(std::chrono::system_clock::time_point now, std::string_view accountId,
                                   std::string_view groupId, std::string_view fgcName) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // UTC keeps the stream's day independent of the device's time zone. tm_year counts from 1900 and
  // tm_mon from 0, hence the additions below.
  gmtime_r(&t, &tm);
  return Cut(fmt::format("{}/{:02}/{:02}/{}/{}/{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, accountId, groupId,
                         fgcName));
}

std::optional<std::pair<std::string, std::string>> ExtractAccountIdAndGroupId(std::string_view groupZrn) {
  // Compiled once, on the first call, and shared by later ones.
  static const RE2 kZrn(
      R"(^zrn:zanth(?:-[a-z]+)*:ferngate:[a-z]{2}(?:-[a-z]+)+-\d{1}:(\d{12}):/ferngate/groups/([a-z0-9-]+)/versions/[a-z0-9-]+$)");
  std::string account, group;
  if (!RE2::FullMatch(Piece(groupZrn), kZrn, &account, &group)) return std::nullopt;
  return std::make_pair(account, group);
}

std::optional<std::string> LocateThingName(std::string_view thingZrn) {
  auto name = group::model::MatchThingZrn(thingZrn);
  if (!name || name->empty()) return std::nullopt;
  static const RE2 kThing(R"([a-zA-Z0-9_-]+)");
  if (!RE2::FullMatch(*name, kThing)) return std::nullopt;
  return name;
}

bool IsRegion(std::string_view region) {
  // "aa-north-1" matches; "aa-1" does not, as at least one word must stand between the two letters
  // and the digit.
  static const RE2 kRegion(R"(^[a-z]{2}(?:-[a-z]+)+-\d{1}$)");
  return RE2::FullMatch(Piece(region), kRegion);
}

bool IsLogGroupName(std::string_view name) {
  // The + also refuses an empty name.
  static const RE2 kGroup(R"([.\-_/#A-Za-z0-9]+)");
  return name.size() <= kMaxNameBytes && RE2::FullMatch(Piece(name), kGroup);
}

bool IsLogStreamName(std::string_view name) {
  static const RE2 kStream(R"([^:*]+)");
  return name.size() <= kMaxNameBytes && RE2::FullMatch(Piece(name), kStream);
}

// The region goes into the host name as it is, so it has to pass IsRegion first.
std::string FipsEndpoint(std::string_view region) { return fmt::format("https://logs-fips.{}.zanthcloud.com", region); }

}  // namespace fg::logupload::cloud
