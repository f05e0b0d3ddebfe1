#pragma once
// What the query flattener and the XML reader share of a field's tag: the names of list items
// and map entries, whether the field is flattened, and the type names their failure texts print.
#include <string_view>

#include "cloudsdk/protocol/shape.h"

namespace fg::cloudsdk::protocol::tags_internal {

// The tag a value is written or read with: its field's, or an empty one (list items, map values),
// which still carries the field for the element's kind and shape.
struct Tag {
  const FieldInfo* field;
  bool empty;

  bool flattened() const { return !empty && (field->flags & kFlattened); }
  // The item name of a wrapped list.
  std::string_view listName() const {
    return empty || field->locationNameList.empty() ? std::string_view("member") : field->locationNameList;
  }
  std::string_view keyName() const {
    return empty || field->locationNameKey.empty() ? std::string_view("key") : field->locationNameKey;
  }
  std::string_view valueName() const {
    return empty || field->locationNameValue.empty() ? std::string_view("value") : field->locationNameValue;
  }
};

// The element name of a field in a record: its item name when flattened with one, else its wire name.
inline std::string_view ElementName(const FieldInfo& f) {
  return (f.flags & kFlattened) && !f.locationNameList.empty() ? f.locationNameList : f.WireName();
}

inline const char* TypeName(ValueKind k) {
  switch (k) {
    case ValueKind::String: return "string";
    case ValueKind::Blob: return "blob";
    case ValueKind::Int64: return "integer";
    case ValueKind::Double: return "float";
    case ValueKind::Bool: return "boolean";
    case ValueKind::Time: return "timestamp";
    case ValueKind::JSONValue: return "JSONValue";
    case ValueKind::Structure: return "structure";
    case ValueKind::ReadableStream: return "ReadableStream";
    case ValueKind::SeekableStream: return "SeekableStream";
  }
  return "unknown";
}

}  // namespace fg::cloudsdk::protocol::tags_internal
