#pragma once
// Package-private: places inside a record as the path walk and the search evaluator see them.
#include <optional>
#include <string_view>

#include "cloudsdk/reflection/reflection.h"
#include "commons/json.h"

namespace fg::cloudsdk::reflection::places_internal {

inline ValueRef fieldPlace(const FieldInfo& f, void* record) { return ValueRef{nullptr, &f, f.layers, f.At(record)}; }

// The place through its optional layers: none when one is empty and create is off; with create
// an empty one gets a fresh value. A stream without reader is empty too.
inline std::optional<ValueRef> deref(ValueRef r, bool create) {
  while (r.layer != nullptr && r.layer->kind == Layer::Kind::Optional) {
    if (!r.layer->has(r.ptr)) {
      if (!create) return std::nullopt;
      r.ptr = r.layer->emplace(r.ptr);
    } else {
      r.ptr = r.layer->at(r.ptr, 0);
    }
    r.layer = r.layer->inner;
  }
  if (r.layer == nullptr && r.field != nullptr && r.field->kind == protocol::ValueKind::Structure) r.shape = r.field->shape;
  if (!create && r.layer == nullptr && r.field != nullptr && protocol::IsStream(r.field->kind) &&
      !protocol::StreamReader(r.field->kind, r.ptr))
    return std::nullopt;
  return r;
}

// The exported field of exactly that name, else the first whose name differs only in case.
inline const FieldInfo* findField(const ShapeInfo& shape, std::string_view name) {
  for (const FieldInfo& f : shape.fields) {
    if (f.Exported() && f.name == name) return &f;
  }
  for (const FieldInfo& f : shape.fields) {
    if (f.Exported() && commons::EqualFoldAscii(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace fg::cloudsdk::reflection::places_internal
