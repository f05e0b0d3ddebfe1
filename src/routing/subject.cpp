/*
 * Stateless checks on subjects, filters and topics, plus a reader that takes a message's source
 * and subject from its client context and applies the subject limits. Wildcards are judged by
 * position in a filter and refused outright in a topic.
 */
#include "routing/subject.h"

#include <algorithm>

namespace fg::routing {

Status ValidateSubject(std::string_view subject) {
  // "a/b/c/d/e/f/g/h" has seven slashes and passes; one more level fails. The prefix lifts only
  // the slash limit, not the size limit below.
  if (!subject.starts_with(kSystemSubjectPrefix) &&
      static_cast<size_t>(std::count(subject.begin(), subject.end(), '/')) > kMaxSubjectSlashes) {
    return Failf("The message subject contains more than {} slashes.", kMaxSubjectSlashes);
  }
  if (subject.size() > kMaxSubjectBytes) {
    return Failf("The message topic exceeded the max allowed size of {} bytes.", kMaxSubjectBytes);
  }
  return Ok();
}

bool IsValidSubscribeFilter(std::string_view filter) {
  // One pass: plusAllowed holds while the current level has seen nothing but "+".
  bool plusAllowed = true;
  for (size_t i = 0; i < filter.size(); ++i) {
    switch (filter[i]) {
      case '\0':
        return false;
      case '/':
        plusAllowed = true;
        break;
      case '+':
        if (!plusAllowed) return false;
        break;
      case '#':
        // "#" settles the answer at once: "a/#" passes, "a#" fails because "a" cleared
        // plusAllowed, and "#/a" fails because text follows.
        return plusAllowed && i + 1 == filter.size();
      default:
        plusAllowed = false;
    }
  }
  return true;
}

bool IsValidTopic(std::string_view topic) {
  // The explicit length keeps the NUL in the set; a view made from the bare literal would stop
  // before it.
  return topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

Result<MessageOrigin> GetMessageSourceAndSubject(const ipcwire::ClientContext& ctx) {
  std::string_view source = ctx.Get(ipcwire::kSourceKey);
  if (source.empty()) return Fail("Invalid ClientContext. Source is required.");
  std::string_view subject = ctx.Get(ipcwire::kSubjectKey);
  if (subject.empty()) return Fail("Invalid ClientContext. Subject is required.");
  if (auto ok = ValidateSubject(subject); !ok) return Fail(ok.error());
  return MessageOrigin{std::string(source), std::string(subject)};
}

}  // namespace fg::routing
