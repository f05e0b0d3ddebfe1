/*
 * Turns the topic status map into JSON object text and back, with the enum's numbers as the stored
 * values. One bad member fails the whole read, so no partial map is returned.
 */
#include "componentruntime/connection_status.h"

#include "commons/json.h"
#include "commons/json_writer.h"

namespace fg::componentruntime {
using namespace fg::commons;

std::string ToJson(const TopicStatuses& statuses) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [topic, status] : statuses) w.Key(topic).Int(static_cast<int>(status));
  w.EndObject();
  auto text = w.Finish();
  // Only non-finite numbers can fail the writer, and none are written.
  return text ? *text : "{}";
}

Result<TopicStatuses> FromJson(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) return Fail("topic statuses are not a JSON object");
  TopicStatuses out;
  auto members = doc->Members();
  if (!members) return Fail(members.error());
  for (const auto& [topic, value] : *members) {
    auto n = value.template As<int64_t>();
    if (!n) return Failf("invalid status of topic {}", topic);
    // The bounds are the lowest and highest TopicStatus values, so a new enumerator must widen
    // them; a 3 is refused here, before the cast.
    if (*n < 0 || *n > 2)
      return Fail(Error::Format("unknown status {} of topic {}", *n, topic).Tagged(kErrUnknownStatus, topic));
    out[topic] = static_cast<TopicStatus>(*n);
  }
  return out;
}

}  // namespace fg::componentruntime
