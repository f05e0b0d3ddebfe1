#pragma once
// The ends of a subscription: a function, a device, the cloud, the local shadow service or the
// shadow sync, told apart by the text a subscription names them with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::routing {

enum ZrnType : int32_t {
  ZrnTypeFunction = 0,    // named by the function ZRN exactly as written, qualifier included
  ZrnTypeDevice = 1,      // named "client/" + the client id or thing name
  ZrnTypeCloud = 2,       // named "cloud"
  ZrnTypeShadow = 3,      // named by the shadow service's function ZRN
  ZrnTypeShadowSync = 4,  // named by the shadow sync's function ZRN
};

// One parsed end: its kind and the name it has in a route table.
struct RouteEnd {
  ZrnType Type = ZrnTypeFunction;
  std::string Name;
  bool operator==(const RouteEnd&) const = default;
};

// The words that stand for the cloud and for the two shadow functions in a subscription.
inline constexpr std::string_view kCloudWord = "cloud";
inline constexpr std::string_view kShadowServiceWord = "FGShadowService";
inline constexpr std::string_view kShadowSyncWord = "FGShadowSyncManager";

// Parses a subscription's source or target. The first rule that holds decides: "cloud",
// "FGShadowService" (named shadowZrn), "FGShadowSyncManager" (named syncZrn), a device client
// ZRN, a device thing ZRN, a function ZRN; anything else fails with
// "The provided zrn is not in proper format. <text>".
Result<RouteEnd> ParseZrn(std::string_view text, std::string_view shadowZrn, std::string_view syncZrn);

// The three ZRN forms, each checked by one left-to-right pass over the text. Each gives the
// named part on a match:
//   client:   zrn:zanth(-word)*:ivrel:<region>:<account>:client/<clientId>
//   thing:    zrn:zanth(-word)*:ivrel:<region>:<account>:thing/<thingId>
//   function: zrn:zanth(-word)*:lumo:<region?>:<account?>:function:<lumoName>(:<qualifier>)?
// where a word is lower-case letters, a region letters, digits and "-" (may be empty in a
// function ZRN), an account digits (letters and digits, may be empty, in a function ZRN), an
// id letters, digits, "-", "_" and ":", a function name letters, digits, "-" and "_", and a
// qualifier letters, digits and "$".
std::optional<std::string_view> MatchClientZrn(std::string_view text);
std::optional<std::string_view> MatchThingZrn(std::string_view text);
std::optional<std::string_view> MatchFunctionZrn(std::string_view text);

}  // namespace fg::routing
