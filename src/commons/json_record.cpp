/*
 * Turns a JSON value into a record and back by walking the record's field list; members are
 * reached as void*, and only the field's kind tells their type. ReadJsonRecord and WriteJsonRecord
 * send each field to its codec, to the enum table or down its layers. The layer path peels one
 * optional, list or map per recursion and ends at a plain value, or at a nested record, which
 * starts the walk again. A fault comes back as a Status and stops the walk, leaving in place what
 * was already read or written. The enum lookups and base64 codecs serve the same field lists.
 */
#include "commons/json_record.h"

#include <fmt/format.h>

#include "commons/base64.h"
#include "commons/json_bytes.h"
#include "commons/json_internal.h"

namespace fg::commons {

namespace {

using json_record_internal::Layer;

// p must point at a live T, as the field's kind is all that ties this cast to the member's real
// type. The member is assigned only once the conversion has succeeded, so a failed read leaves
// this value as it was.
template <class T>
Status readAs(const JsonValue& v, void* p) {
  auto r = v.As<T>();
  if (!r) return Fail(r.error());
  *static_cast<T*>(p) = std::move(*r);
  return Ok();
}

// Reads the innermost value once no layer is left. The type in each case must stay the one
// kindOf() maps to that kind, because p carries no type to check against.
Status readElement(const JsonValue& v, const JsonField& f, void* p) {
  switch (f.kind) {
    case JsonKind::Text: return readAs<std::string>(v, p);
    case JsonKind::Bool: return readAs<bool>(v, p);
    case JsonKind::Int8: return readAs<int8_t>(v, p);
    case JsonKind::Int16: return readAs<int16_t>(v, p);
    case JsonKind::Int32: return readAs<int32_t>(v, p);
    case JsonKind::Int64: return readAs<int64_t>(v, p);
    case JsonKind::Uint8: return readAs<uint8_t>(v, p);
    case JsonKind::Uint16: return readAs<uint16_t>(v, p);
    case JsonKind::Uint32: return readAs<uint32_t>(v, p);
    case JsonKind::Uint64: return readAs<uint64_t>(v, p);
    case JsonKind::Double: return readAs<double>(v, p);
    case JsonKind::Duration: {
      // The number is a count of nanoseconds: 1500000000 reads as one and a half seconds.
      auto r = v.As<int64_t>();
      if (!r) return Fail(r.error());
      *static_cast<std::chrono::nanoseconds*>(p) = std::chrono::nanoseconds(*r);
      return Ok();
    }
    case JsonKind::Raw:
      // Raw() gives no result to test, so a faulty value has to be caught by Check() beforehand.
      if (auto st = v.Check(); !st) return st;
      // Null, like absent, is the empty text.
      static_cast<std::string*>(p)->assign(v.IsNull() ? std::string_view() : v.Raw());
      return Ok();
    case JsonKind::Record: return ReadJsonRecord(v, *f.record, p);
    // ReadJsonRecord handles these two kinds itself and never sends them down the layers, so they
    // fall through to the error.
    case JsonKind::Codec:
    case JsonKind::Enum: break;
  }
  return Fail("json: a field of unknown kind");
}

// The member at p, through its layers from layer inwards.
Status readMember(const JsonValue& v, const JsonField& f, const Layer* layer, void* p) {
  if (!layer) return readElement(v, f, p);
  switch (layer->kind) {
    case Layer::Kind::Optional:
      // Check() comes before the null test so that a faulty value ends in its own error and not in
      // an emptied member.
      if (auto st = v.Check(); !st) return st;
      if (v.IsNullOrAbsent()) {
        layer->reset(p);
        return Ok();
      }
      // emplace() makes a fresh value, so nothing of an earlier one shows through where the
      // document sets only some members.
      return readMember(v, f, layer->inner, layer->emplace(p));
    case Layer::Kind::List: {
      auto items = v.Items();
      if (!items) return Fail(items.error());
      // Emptying before resizing makes every element new. Resizing alone would keep old elements,
      // and a null record element, which ReadJsonRecord leaves untouched, would then show its
      // former content.
      layer->reset(p);
      layer->resize(p, items->size());
      for (size_t i = 0; i < items->size(); ++i) {
        if (auto st = readMember((*items)[i], f, layer->inner, layer->at(p, i)); !st) return st;
      }
      return Ok();
    }
    case Layer::Kind::Map: {
      auto members = v.Members();
      if (!members) return Fail(members.error());
      layer->reset(p);
      for (auto& [name, value] : *members) {
        // insert() puts a fresh value under the name, so if a name comes up twice the later value
        // replaces the earlier one whole and is not merged into it.
        if (auto st = readMember(value, f, layer->inner, layer->insert(p, name)); !st) return st;
      }
      return Ok();
    }
  }
  return Ok();
}

Status writeMember(JsonWriter& w, const JsonField& f, const Layer* layer, const void* p);

// Carries the state of writeMember through Layer::each, whose callback is a plain function pointer
// and cannot capture. st keeps the first failure.
struct MapVisit {
  JsonWriter* w;
  const JsonField* f;
  const Layer* inner;
  Status st;
};

// Writes one value with no layers left. The writer's calls are not tested here: a fault such as a
// NaN in a Double stays inside the writer and comes out of its Finish(), so Ok() does not prove
// that the output is good.
Status writeElement(JsonWriter& w, const JsonField& f, const void* p) {
  switch (f.kind) {
    case JsonKind::Text: w.String(*static_cast<const std::string*>(p)); break;
    case JsonKind::Bool: w.Bool(*static_cast<const bool*>(p)); break;
    case JsonKind::Int8: w.Int(*static_cast<const int8_t*>(p)); break;
    case JsonKind::Int16: w.Int(*static_cast<const int16_t*>(p)); break;
    case JsonKind::Int32: w.Int(*static_cast<const int32_t*>(p)); break;
    case JsonKind::Int64: w.Int(*static_cast<const int64_t*>(p)); break;
    case JsonKind::Uint8: w.Uint(*static_cast<const uint8_t*>(p)); break;
    case JsonKind::Uint16: w.Uint(*static_cast<const uint16_t*>(p)); break;
    case JsonKind::Uint32: w.Uint(*static_cast<const uint32_t*>(p)); break;
    case JsonKind::Uint64: w.Uint(*static_cast<const uint64_t*>(p)); break;
    case JsonKind::Double: w.Double(*static_cast<const double*>(p)); break;
    case JsonKind::Duration: w.Int(static_cast<const std::chrono::nanoseconds*>(p)->count()); break;
    case JsonKind::Raw: {
      const auto& text = *static_cast<const std::string*>(p);
      // Empty text would leave the key without a value. Null stands in for it, and readElement
      // turns null back into the empty text.
      if (text.empty()) w.Null();
      else w.Raw(text);
      break;
    }
    case JsonKind::Record: return WriteJsonRecord(w, *f.record, p);
    case JsonKind::Codec:
    case JsonKind::Enum: return Fail("json: a field of unknown kind");
  }
  return Ok();
}

// The counterpart of readMember: each call strips one layer and passes the same field on, so the
// field's flags hold at every depth. With kJsonNullWhenEmpty, a list holding one empty list is
// written as [null].
Status writeMember(JsonWriter& w, const JsonField& f, const Layer* layer, const void* p) {
  if (!layer) return writeElement(w, f, p);
  void* mp = const_cast<void*>(p);  // the layer functions only find elements; nothing is changed
  switch (layer->kind) {
    case Layer::Kind::Optional:
      if (!layer->has(p)) {
        w.Null();
        return Ok();
      }
      // For an optional, at() ignores the index and reaches the held value directly, which is why
      // has() must be tested first.
      return writeMember(w, f, layer->inner, layer->at(mp, 0));
    case Layer::Kind::List: {
      const size_t n = layer->size(p);
      if (n == 0 && (f.flags & kJsonNullWhenEmpty)) {
        w.Null();
        return Ok();
      }
      w.BeginArray();
      for (size_t i = 0; i < n; ++i) {
        if (auto st = writeMember(w, f, layer->inner, layer->at(mp, i)); !st) return st;
      }
      w.EndArray();
      return Ok();
    }
    case Layer::Kind::Map: {
      if (layer->size(p) == 0 && (f.flags & kJsonNullWhenEmpty)) {
        w.Null();
        return Ok();
      }
      w.BeginObject();
      MapVisit visit{&w, &f, layer->inner, Ok()};
      layer->each(p, &visit, [](void* ctx, const std::string& key, const void* value) {
        auto* m = static_cast<MapVisit*>(ctx);
        // each() cannot be stopped from the callback, so after a failure the remaining entries are
        // visited but not written.
        if (!m->st) return;
        m->w->Key(key);
        m->st = writeMember(*m->w, *m->f, m->inner, value);
      });
      if (!visit.st) return visit.st;
      w.EndObject();
      return Ok();
    }
  }
  return Ok();
}

// An enumerated member that is present: read from its name, null as the name "" where the
// table has one.
Status readEnum(const JsonValue& v, const JsonField& f, void* p) {
  auto text = v.As<std::string>();
  if (!text) return Fail(text.error());
  // Without this test a null would be refused as an unknown name. A "" in the document is not
  // null, so it still fails when the table lacks that name.
  if (v.IsNull() && !ParseEnumName(*f.enumeration, "")) return Ok();
  auto value = ParseEnumName(*f.enumeration, *text);
  if (!value) return Fail(value.error());
  f.integer->set(p, *value);
  return Ok();
}

// The number form needs no entry in the table; only the name form can fail, for a value that has
// no name.
Status writeEnum(JsonWriter& w, const JsonField& f, const void* p) {
  const int64_t value = f.integer->get(p);
  if (f.enumeration->flags & kJsonEnumAsNumber) {
    w.Int(value);
    return Ok();
  }
  auto name = EnumName(*f.enumeration, value);
  if (!name) return Fail(name.error());
  w.String(*name);
  return Ok();
}

// Decides what kJsonOmitEmpty leaves out, looking at the outermost layer only: an optional that
// holds 0 or an empty list counts as filled. Codec and enum fields are settled first, as they have
// no layers. An enum is empty when its number is 0, whatever 0 is called, and a codec without an
// empty function is never left out.
bool isEmpty(const JsonField& f, const void* p) {
  if (f.kind == JsonKind::Codec) return f.codec->empty && f.codec->empty(p);
  if (f.kind == JsonKind::Enum) return f.integer->get(p) == 0;
  if (const Layer* layer = f.layers) {
    if (layer->kind == Layer::Kind::Optional) return !layer->has(p);
    return layer->size(p) == 0;
  }
  switch (f.kind) {
    case JsonKind::Text:
    case JsonKind::Raw: return static_cast<const std::string*>(p)->empty();
    case JsonKind::Bool: return !*static_cast<const bool*>(p);
    case JsonKind::Int8: return *static_cast<const int8_t*>(p) == 0;
    case JsonKind::Int16: return *static_cast<const int16_t*>(p) == 0;
    case JsonKind::Int32: return *static_cast<const int32_t*>(p) == 0;
    case JsonKind::Int64: return *static_cast<const int64_t*>(p) == 0;
    case JsonKind::Uint8: return *static_cast<const uint8_t*>(p) == 0;
    case JsonKind::Uint16: return *static_cast<const uint16_t*>(p) == 0;
    case JsonKind::Uint32: return *static_cast<const uint32_t*>(p) == 0;
    case JsonKind::Uint64: return *static_cast<const uint64_t*>(p) == 0;
    case JsonKind::Double: return *static_cast<const double*>(p) == 0;
    case JsonKind::Duration: return static_cast<const std::chrono::nanoseconds*>(p)->count() == 0;
    // A nested record that is not in an optional is written even when all its members are empty.
    case JsonKind::Record:
    case JsonKind::Codec:
    case JsonKind::Enum: return false;
  }
  return false;
}

}  // namespace

// Looks each listed name up in the object, so the list's order, not the document's, decides which
// fault is reported first. Values go straight into out, and a failure leaves the earlier fields
// changed; ParseJson avoids exposing that by filling a record of its own.
Status ReadJsonRecord(const JsonValue& v, const JsonFieldList& fields, void* out) {
  if (auto st = v.Check(); !st) return st;
  // This returns before the field loop, so the required fields of a null record are not asked for.
  // To refuse the null, the field that holds the record must itself be kJsonRequired.
  if (v.IsNullOrAbsent()) return Ok();
  if (!v.IsObject()) {
    if (!fields.notObject.empty()) {
      return Fail(fmt::format(fmt::runtime(fields.notObject), fmt::arg("type", v.TypeName()),
                              fmt::arg("path", json_internal::Shown(v.Path(), "path"))));
    }
    // Members() words the type error as the parser words every other one.
    auto members = v.Members();
    if (!members) return Fail(members.error());
  }
  for (const JsonField& f : fields.fields) {
    const JsonValue m = v.Get(f.name);
    if ((f.flags & kJsonRequired) && m.IsNullOrAbsent()) {
      return Failf("json: required field {} is missing", json_internal::Shown(m.Path(), "path"));
    }
    void* p = f.member(out);
    Status st = Ok();
    if (f.kind == JsonKind::Codec) {
      // This is tested before absence, so a codec that can only write fails the reading even when
      // the document lacks the member.
      if (!f.codec->read) return Failf("json: field {} is only written", json_internal::Shown(m.Path(), "path"));
      if (!m.IsAbsent()) st = f.codec->read(m, f.name, p);
    } else if (f.kind == JsonKind::Enum) {
      if (!m.IsAbsent()) st = readEnum(m, f, p);
    } else {
      // Absent members are passed on here, unlike in the two branches above, because an absent
      // optional, list or map has to be emptied.
      st = readMember(m, f, f.layers, p);
    }
    if (!st) return st;
  }
  return Ok();
}

Status WriteJsonRecord(JsonWriter& w, const JsonFieldList& fields, const void* in) {
  void* record = const_cast<void*>(in);  // member() only finds the member
  w.BeginObject();
  for (const JsonField& f : fields.fields) {
    const void* p = f.member(record);
    // The test must come before Key(): a key cannot be taken back, and EndObject() refuses an
    // object whose last key has no value.
    if ((f.flags & kJsonOmitEmpty) && isEmpty(f, p)) continue;
    w.Key(f.name);
    Status st = f.kind == JsonKind::Codec  ? f.codec->write(w, p)
                : f.kind == JsonKind::Enum ? writeEnum(w, f, p)
                                           : writeMember(w, f, f.layers, p);
    // The object stays open on failure, so the writer cannot finish its document and the output
    // has to be dropped.
    if (!st) return st;
  }
  w.EndObject();
  return Ok();
}

// Scans in table order and takes the first match, which matters under kJsonEnumFoldCase if two
// names differ only in letter case.
Result<int64_t> ParseEnumName(const JsonEnum& e, std::string_view text) {
  const bool fold = e.flags & kJsonEnumFoldCase;
  for (const JsonEnumName& n : e.names) {
    if (fold ? EqualFoldAscii(n.name, text) : n.name == text) return n.value;
  }
  if (!fold) return Fail(fmt::format(fmt::runtime(e.unknownName), json_internal::Shown(text, "name")));
  // Only the bytes A to Z change, so multi-byte UTF-8 sequences in the text stay whole.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Fail(fmt::format(fmt::runtime(e.unknownName), json_internal::Shown(lower, "name")));
}

// The returned view points at the text the table refers to, so that text must outlive its use.
Result<std::string_view> EnumName(const JsonEnum& e, int64_t value) {
  for (const JsonEnumName& n : e.names) {
    if (n.value == value) return n.name;
  }
  return Fail(fmt::format(fmt::runtime(e.unknownValue), value));
}

namespace {

// The member is replaced only after decoding has succeeded, so a refused text leaves it unchanged.
Status readOptionalBase64(const JsonValue& v, std::string_view name, void* member) {
  auto& out = *static_cast<std::optional<std::string>*>(member);
  if (v.IsNull()) {
    out.reset();
    return Ok();
  }
  auto text = v.As<std::string>();
  if (!text) return Failf("json: field {} is not a text", name);
  auto bytes = Base64Decode(*text);
  if (!bytes) return Failf("json: field {} is not base64", name);
  out = std::move(*bytes);
  return Ok();
}
// An optional holding zero bytes is written as "" and not as null, so no value and an empty value
// stay apart.
Status writeOptionalBase64(JsonWriter& w, const void* member) {
  const auto& v = *static_cast<const std::optional<std::string>*>(member);
  if (v) w.String(Base64Encode(*v));
  else w.Null();
  return Ok();
}
bool emptyOptionalBase64(const void* member) {
  return !static_cast<const std::optional<std::string>*>(member)->has_value();
}

// Shares the checks of the optional reader through a temporary; null becomes empty bytes, which
// writeBase64 later writes as "" and not as null.
Status readBase64(const JsonValue& v, std::string_view name, void* member) {
  std::optional<std::string> bytes;
  if (auto st = readOptionalBase64(v, name, &bytes); !st) return st;
  *static_cast<std::string*>(member) = bytes.value_or(std::string());
  return Ok();
}
Status writeBase64(JsonWriter& w, const void* member) {
  w.String(Base64Encode(*static_cast<const std::string*>(member)));
  return Ok();
}
bool emptyBase64(const void* member) { return static_cast<const std::string*>(member)->empty(); }

// All elements exist before the loop, so &out[i] stays valid throughout. An error names the list's
// field without an index, and the elements decoded before it stay in the member.
Status readBase64List(const JsonValue& v, std::string_view name, void* member) {
  auto& out = *static_cast<std::vector<std::string>*>(member);
  auto items = v.Items();
  if (!items) return Fail(items.error());
  out.assign(items->size(), std::string());
  for (size_t i = 0; i < items->size(); ++i) {
    if (auto st = readBase64((*items)[i], name, &out[i]); !st) return st;
  }
  return Ok();
}
Status writeBase64List(JsonWriter& w, const void* member) {
  w.BeginArray();
  for (const auto& bytes : *static_cast<const std::vector<std::string>*>(member)) w.String(Base64Encode(bytes));
  w.EndArray();
  return Ok();
}
bool emptyBase64List(const void* member) { return static_cast<const std::vector<std::string>*>(member)->empty(); }

}  // namespace

// These functions cast the member without a check, and Field() takes a codec for a member of any
// type. The member must therefore be exactly std::optional<std::string>, std::string or
// std::vector<std::string>, in the order of these three codecs.
const JsonCodec kOptionalBase64Bytes{readOptionalBase64, writeOptionalBase64, emptyOptionalBase64};
const JsonCodec kBase64Bytes{readBase64, writeBase64, emptyBase64};
const JsonCodec kBase64BytesList{readBase64List, writeBase64List, emptyBase64List};

}  // namespace fg::commons
