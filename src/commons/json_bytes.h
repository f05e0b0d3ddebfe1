#pragma once
// Record codecs (commons/json_record.h) for bytes that need not be UTF-8 (paths, arguments,
// environment entries): JSON text could carry them only altered, so they travel as standard
// base64 texts, byte for byte. Read from base64 texts, null or absent as empty; a value that is
// no base64 text fails naming its member only ("json: field <name> is not base64").
#include "commons/json_record.h"

namespace fg::commons {

// A std::string of bytes.
extern const JsonCodec kBase64Bytes;
// A std::vector<std::string> of bytes, each as above.
extern const JsonCodec kBase64BytesList;

}  // namespace fg::commons
