#pragma once
// A log record as the log service takes it: the record's one text form (the very bytes the local
// file gets) and its time. The text is made once; the local file and the cloud share it.
#include <string>

#include "cloudsdk/logs/shapes.h"
#include "logging/logging.h"

namespace fg::logupload::processor {

// An event whose message is FormatLogBytes(record) and whose timestamp is the record's.
cloudsdk::logs::InputLogEvent FormatLogEvent(const logging::LogRecordT& record);
// The event of a text already made by FormatLogBytes(record): the text is taken, made valid
// UTF-8 (the service refuses anything else; the local file keeps the bytes as they were).
cloudsdk::logs::InputLogEvent EventOfText(std::string text, int64_t timestampMillis);

}  // namespace fg::logupload::processor
