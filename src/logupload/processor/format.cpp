/*
 * Renders a record to text and pairs it with its time as a cloud event.
 */
#include "logupload/processor/format.h"

#include "commons/utf8.h"

namespace fg::logupload::processor {

cloudsdk::logs::InputLogEvent FormatLogEvent(const logging::LogRecordT& record) {
  return EventOfText(logging::FormatLogBytes(record), record.Timestamp);
}

cloudsdk::logs::InputLogEvent EventOfText(std::string text, int64_t timestampMillis) {
  cloudsdk::logs::InputLogEvent event;
  // The text is consumed here, so a caller still needing the bytes passes a copy.
  event.Message = commons::utf8::ToValid(std::move(text));
  event.Timestamp = timestampMillis;
  return event;
}

}  // namespace fg::logupload::processor
