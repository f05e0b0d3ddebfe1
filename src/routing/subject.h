#pragma once
// The checks every published message and every subscription goes through: the subject rules,
// the shape of a subscription filter and of a published topic, and the source and subject a
// message names in its client context.
#include <cstddef>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "ipcwire/client_context.h"

namespace fg::routing {

inline constexpr size_t kMaxSubjectSlashes = 7;
inline constexpr size_t kMaxSubjectBytes = 256;
// Subjects under this prefix are the system's own and have no slash limit.
inline constexpr std::string_view kSystemSubjectPrefix = "$zanth";

// At most seven "/" (unless the subject begins with "$zanth"), then at most 256 bytes; the
// slash rule is checked first. Errors: "The message subject contains more than 7 slashes.",
// "The message topic exceeded the max allowed size of 256 bytes.".
Status ValidateSubject(std::string_view subject);

// A subscription filter: levels split at "/" (empty levels allowed), each a run of "+"
// followed by bytes other than "+", "#", "/" and NUL; the last level may instead be a run of
// "+" followed by a final "#". So "#" stands only at the very end, alone or after "/" or "+",
// and "+" only at the start of a level ("+a" and "++" are ordinary levels no topic matches).
// The empty text passes here; callers refuse it first.
bool IsValidSubscribeFilter(std::string_view filter);

// A published topic: any bytes but "+", "#" and NUL.
bool IsValidTopic(std::string_view topic);

struct MessageOrigin {
  std::string Source;
  std::string Subject;
};

// The "source" and "subject" of a message's client context: both must be there and not empty
// ("Invalid ClientContext. Source is required.", "Invalid ClientContext. Subject is
// required."), and the subject must pass ValidateSubject (its error unchanged).
Result<MessageOrigin> GetMessageSourceAndSubject(const ipcwire::ClientContext& ctx);

}  // namespace fg::routing
