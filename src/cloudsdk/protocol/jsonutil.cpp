/*
 * Writes a value as JSON, or fills one from JSON, by walking its shape descriptor. Both directions
 * recurse alike: a structure goes through its fields, a field through its layers (optional, list,
 * map), and once no layer is left the field's kind decides the form. BuildJSON measures the value
 * first to reserve room, then writes. Reading parses the whole text before it touches the value,
 * then fills field by field, so a failure part way leaves the earlier fields set.
 * UnmarshalJSONError uses no shape and takes just a code and a message.
 */
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/jsonutil.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/sdkerror.h"
#include "commons/base64.h"
#include "commons/json.h"
#include "commons/json_writer.h"
#include "commons/quote.h"
#include "httpclient/cloud_call.h"

namespace fg::cloudsdk::protocol {

namespace {

using commons::JsonValue;
using Kind = Layer::Kind;

// ---- building ----

void writeString(std::string& out, std::string_view s) {
  // The peers read '<', '>' and '&' as they are; the log-line escapes leave them alone.
  commons::AppendJsonString(out, s, commons::JsonEscapes::LogLine);
}

void writeInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room enough and
  // its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Status buildStruct(std::string& out, const ShapeInfo& shape, const void* value);

// Writes a value that has no layers left. v must point at the C++ type that belongs to the field's
// kind, as the casts check nothing.
Status buildScalar(std::string& out, const FieldInfo& f, const void* v) {
  switch (f.kind) {
    case ValueKind::String: writeString(out, *static_cast<const std::string*>(v)); return Ok();
    case ValueKind::Int64: writeInt(out, *static_cast<const int64_t*>(v)); return Ok();
    case ValueKind::Bool: out += *static_cast<const bool*>(v) ? "true" : "false"; return Ok();
    case ValueKind::Double: {
      auto text = FormatPlainDouble(*static_cast<const double*>(v));
      if (!text) return Fail(text.error());
      out += *text;
      return Ok();
    }
    case ValueKind::Blob:
      out += '"';
      out += commons::Base64Encode(*static_cast<const std::string*>(v));
      out += '"';
      return Ok();
    case ValueKind::JSONValue: {
      // Encoded twice: the value becomes JSON text, and that text is written as a JSON string, so
      // {"a":1} goes out as "{\"a\":1}".
      auto text = EncodeJSONValue(*static_cast<const JSONValue*>(v), EscapeMode::NoEscape);
      if (!text) return Failf("unable to encode JSONValue, {}", text.error().Message());
      writeString(out, *text);
      return Ok();
    }
    case ValueKind::Time: {
      std::string_view format = f.timestampFormat.empty() ? kUnixTimeFormatName : f.timestampFormat;
      auto text = FormatTime(format, *static_cast<const TimePoint*>(v));
      if (!text) return Fail(text.error());
      // Unix times go out as bare numbers, times in other formats as quoted strings.
      if (format == kUnixTimeFormatName) out += *text;
      else writeString(out, *text);
      return Ok();
    }
    case ValueKind::Structure:
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream: break;
  }
  // buildAny sends structures elsewhere and streams have no JSON form, so the kinds that leave the
  // switch are refused.
  return Fail("unsupported JSON value");
}

// Peels off one layer per call: f stays the same while layer and v move inwards. A list of
// optional strings holding "a" and an unset element is written as ["a",null].
Status buildAny(std::string& out, const FieldInfo& f, const Layer* layer, const void* v) {
  if (layer == nullptr) {
    if (f.kind == ValueKind::Structure) return buildStruct(out, *f.shape, v);
    return buildScalar(out, f, v);
  }
  switch (layer->kind) {
    case Kind::Optional:
      if (!layer->has(v)) {
        out += "null";  // only inside lists and maps: absent fields are skipped before this
        return Ok();
      }
      return buildAny(out, f, layer->inner, layer->at(const_cast<void*>(v), 0));
    case Kind::List: {
      out += '[';
      const size_t n = layer->size(v);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        if (auto st = buildAny(out, f, layer->inner, layer->at(const_cast<void*>(v), i)); !st) return st;
      }
      out += ']';
      return Ok();
    }
    case Kind::Map: {
      // The callback given to each captures nothing, so the state of the loop travels through the
      // context pointer in this struct.
      struct Ctx {
        std::string* out;
        const FieldInfo* f;
        const Layer* inner;
        bool first = true;
        Status st;
      } ctx{&out, &f, layer->inner};
      out += '{';
      layer->each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto* x = static_cast<Ctx*>(c);
        // The callback cannot stop the walk, so after a failure the remaining entries are passed
        // over and the first error is kept.
        if (!x->st) return;
        if (!x->first) *x->out += ',';
        x->first = false;
        writeString(*x->out, key);
        *x->out += ':';
        x->st = buildAny(*x->out, *x->f, x->inner, value);
      });
      if (!ctx.st) return ctx.st;
      out += '}';
      return Ok();
    }
  }
  return Ok();
}

// False when the field's value is absent: an absent optional, list or map.
bool present(const FieldInfo& f, const void* v) {
  // Only an outermost optional can make a field absent; a list or map without one counts as
  // present even when empty and is written as [] or {}.
  return f.layers == nullptr || f.layers->kind != Kind::Optional || f.layers->has(v);
}

Status buildStruct(std::string& out, const ShapeInfo& shape, const void* value) {
  // A payload field is written as the whole document, with no braces or name around it. When it is
  // absent nothing is appended, not even {}.
  if (const FieldInfo* p = shape.Payload()) {
    const void* v = p->At(value);
    if (!present(*p, v)) return Ok();
    return buildAny(out, *p, p->layers, v);
  }
  out += '{';
  // Follows the members written, not the fields visited, since a skipped field must not leave a
  // comma behind.
  bool first = true;
  for (const FieldInfo& f : shape.fields) {
    // A stream is a raw body, never a member of a document.
    if (!f.Exported() || !f.location.empty() || (f.flags & (kIgnore | kNoBody)) || IsStream(f.kind)) continue;
    const void* v = f.At(value);
    // Tested before present, which would skip an unset token field. The token goes into the
    // document alone, as the value is const, so building the same input again asks for another
    // one.
    if (CanSetIdempotencyToken(f, v)) {
      auto token = GetIdempotencyToken();
      if (!token) return Fail(token.error());
      if (!first) out += ',';
      first = false;
      writeString(out, f.WireName());
      out += ':';
      writeString(out, *token);
      continue;
    }
    if (!present(f, v)) continue;
    if (!first) out += ',';
    first = false;
    writeString(out, f.WireName());
    out += ':';
    if (auto st = buildAny(out, f, f.layers, v); !st) return st;
  }
  out += '}';
  return Ok();
}

// ---- sizing ----
// An upper-bound guess of the document's length, so the output grows once: a large body built by
// doubling spends most of its time in copies and fresh pages.

size_t sizeStruct(const ShapeInfo& shape, const void* value);

// Follows the same recursion as buildAny but only adds up lengths. A sum that is too small costs a
// later growth of the string, not a wrong document.
size_t sizeAny(const FieldInfo& f, const Layer* layer, const void* v) {
  if (layer == nullptr) {
    switch (f.kind) {
      case ValueKind::String: return static_cast<const std::string*>(v)->size() + 2;
      // Base64 makes 4 characters of 3 bytes, and the 6 covers the quotes, the rounding and the
      // padding: 10 bytes count as 13 + 6 = 19, and 18 are written.
      case ValueKind::Blob: return static_cast<const std::string*>(v)->size() * 4 / 3 + 6;
      // Doubled to leave room for the backslashes that quotes inside the text gain when it is
      // written as a string.
      case ValueKind::JSONValue: return static_cast<const JSONValue*>(v)->json.size() * 2 + 2;
      case ValueKind::Structure: return sizeStruct(*f.shape, v);
      default: return 24;
    }
  }
  switch (layer->kind) {
    // An unset optional counts 4, the length of "null".
    case Kind::Optional: return layer->has(v) ? sizeAny(f, layer->inner, layer->at(const_cast<void*>(v), 0)) : 4;
    case Kind::List: {
      // The 2 stands for the brackets, and each item adds 1 for a comma: "ab" and "c" give 2 + 5 +
      // 4 = 11, and ["ab","c"] has 10 characters.
      size_t n = 2;
      const size_t count = layer->size(v);
      for (size_t i = 0; i < count; ++i) n += 1 + sizeAny(f, layer->inner, layer->at(const_cast<void*>(v), i));
      return n;
    }
    case Kind::Map: {
      struct Ctx {
        const FieldInfo* f;
        const Layer* inner;
        size_t n = 2;
      } ctx{&f, layer->inner};
      layer->each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto* x = static_cast<Ctx*>(c);
        // The 4 is made up of the key's two quotes, the colon and a comma.
        x->n += key.size() + 4 + sizeAny(*x->f, x->inner, value);
      });
      return ctx.n;
    }
  }
  return 0;
}

// Fields that buildStruct leaves out, such as those with a location, are counted as well, which
// only makes the reservation larger.
size_t sizeStruct(const ShapeInfo& shape, const void* value) {
  size_t n = 2;
  for (const FieldInfo& f : shape.fields) {
    const void* v = f.At(value);
    if (f.layers != nullptr && f.layers->kind == Kind::Optional && !f.layers->has(v)) continue;
    n += f.WireName().size() + 4 + sizeAny(f, f.layers, v);
  }
  return n + 40;  // a token, should one be written
}

// ---- reading ----

// The data in a short source-like form for error texts: its JSON text, cut (the peer's, so
// escaped as a body is).
std::string sourceForm(const JsonValue& v) { return httpclient::QuoteBody(v.Raw(), 64); }

std::string_view targetName(ValueKind k) {
  switch (k) {
    case ValueKind::String: return "text";
    case ValueKind::Blob: return "bytes";
    case ValueKind::Int64: return "integer";
    case ValueKind::Double: return "double";
    case ValueKind::Bool: return "bool";
    case ValueKind::Time: return "time";
    case ValueKind::JSONValue: return "JSON value";
    case ValueKind::Structure: return "structure";
    case ValueKind::ReadableStream: return "readable stream";
    case ValueKind::SeekableStream: return "seekable stream";
  }
  return "value";
}

// Fills a value from parsed JSON. A null leaves its target as it was, whatever the type, and the
// first error ends the walk with the earlier fields already written. The only state is how member
// names are matched.
class Reader {
 public:
  explicit Reader(bool caseInsensitive) : ci_(caseInsensitive) {}

  Status Struct(const ShapeInfo& shape, void* value, const JsonValue& data) {
    if (data.IsNullOrAbsent()) return Ok();
    if (!data.IsObject()) return Failf("JSON value is not a structure ({})", sourceForm(data));
    // The whole object goes to the payload field, and the other fields are not looked at.
    if (const FieldInfo* p = shape.Payload()) return any(*p, p->layers, p->At(value), data);
    auto members = data.Members();
    if (!members) return Fail(members.error());
    // The shape's fields drive the loop, so members it does not name are ignored and fields
    // without a member keep their value.
    for (const FieldInfo& f : shape.fields) {
      if (!f.Exported() || (f.flags & kNoBody) || IsStream(f.kind)) continue;
      const JsonValue* m = find(*members, f.WireName());
      if (m == nullptr) continue;
      if (auto st = any(f, f.layers, f.At(value), *m); !st) return st;
    }
    return Ok();
  }

 private:
  using Members = std::vector<std::pair<std::string, JsonValue>>;

  // An exact match wins in both modes: with ci_ set, a search for "message" among "Message" and
  // "message" finds the second, whatever their order. The result points into members, which must
  // stay alive and unchanged while it is used.
  const JsonValue* find(const Members& members, std::string_view name) const {
    for (const auto& [k, v] : members) {
      if (k == name) return &v;
    }
    if (!ci_) return nullptr;
    const JsonValue* found = nullptr;
    for (const auto& [k, v] : members) {
      if (commons::EqualFoldAscii(k, name)) found = &v;  // the last one wins
    }
    return found;
  }

  Status any(const FieldInfo& f, const Layer* layer, void* v, const JsonValue& data) {
    // Tested ahead of the layers, so that null does not fill an unset optional or empty an
    // existing list.
    if (data.IsNullOrAbsent()) return Ok();
    if (layer == nullptr) {
      if (f.kind == ValueKind::Structure) return Struct(*f.shape, v, data);
      return scalar(f, v, data);
    }
    switch (layer->kind) {
      case Kind::Optional: {
        // Check the value's JSON type before the optional is filled, so a refused value leaves
        // the field unset.
        if (auto st = checkBeforeFilling(f, layer->inner, data); !st) return st;
        // An optional that already has a value is filled in place, so a structure in it keeps the
        // members that the document does not mention.
        void* inner = layer->has(v) ? layer->at(v, 0) : layer->emplace(v);
        return any(f, layer->inner, inner, data);
      }
      case Kind::List: {
        if (!data.IsArray()) return Failf("JSON value is not a list ({})", sourceForm(data));
        auto items = data.Items();
        if (!items) return Fail(items.error());
        // The reset comes before the resize so that items are not read over the elements of an
        // earlier list. A null item keeps the value that its new element starts with.
        layer->reset(v);
        layer->resize(v, items->size());
        for (size_t i = 0; i < items->size(); ++i) {
          if (auto st = any(f, layer->inner, layer->at(v, i), (*items)[i]); !st) return st;
        }
        return Ok();
      }
      case Kind::Map: {
        if (!data.IsObject()) return Failf("JSON value is not a map ({})", sourceForm(data));
        auto members = data.Members();
        if (!members) return Fail(members.error());
        for (auto& [k, m] : *members) {
          // The slot is made before the value is read, so a null member still leaves its key in
          // the map. There is no reset as for lists; members are added to the map as it stands.
          void* slot = layer->insert(v, k);
          if (auto st = any(f, layer->inner, slot, m); !st) return st;
        }
        return Ok();
      }
    }
    return Ok();
  }

  // Looks at the JSON type alone, not at the content: text that is not Base64, or a wrong item in
  // a list, passes here and fails later, when the optional has already been filled.
  static Status checkBeforeFilling(const FieldInfo& f, const Layer* inner, const JsonValue& data) {
    if (inner != nullptr) {
      if (inner->kind == Kind::List && !data.IsArray()) return Failf("JSON value is not a list ({})", sourceForm(data));
      if (inner->kind == Kind::Map && !data.IsObject()) return Failf("JSON value is not a map ({})", sourceForm(data));
      return Ok();
    }
    if (f.kind == ValueKind::Structure) {
      if (!data.IsObject()) return Failf("JSON value is not a structure ({})", sourceForm(data));
      return Ok();
    }
    return checkScalar(f, data);
  }

  // Objects and arrays get a text without a target; for other data the text names the kind the
  // field wanted, such as "integer".
  static Status mismatch(const FieldInfo& f, const JsonValue& data) {
    if (data.IsObject() || data.IsArray()) return Failf("unsupported JSON value ({})", sourceForm(data));
    return Failf("unsupported value: {} ({})", sourceForm(data), targetName(f.kind));
  }

  // Whether data can fill a scalar of the field's kind.
  static Status checkScalar(const FieldInfo& f, const JsonValue& data) {
    switch (f.kind) {
      case ValueKind::String:
      case ValueKind::Blob:
      case ValueKind::JSONValue:
        if (!data.IsString()) return mismatch(f, data);
        return Ok();
      case ValueKind::Int64:
      case ValueKind::Double:
        if (!data.IsNumber()) return mismatch(f, data);
        return Ok();
      case ValueKind::Bool:
        if (!data.IsBool()) return mismatch(f, data);
        return Ok();
      // Both forms are accepted: a number is seconds since the Unix epoch, a string is a formatted
      // time. scalar tells them apart again.
      case ValueKind::Time:
        if (!data.IsNumber() && !data.IsString()) return mismatch(f, data);
        return Ok();
      case ValueKind::Structure:
      case ValueKind::ReadableStream:
      case ValueKind::SeekableStream: break;
    }
    return mismatch(f, data);
  }

  static Status scalar(const FieldInfo& f, void* v, const JsonValue& data) {
    // Needed although optionals were checked before, because list items, map values and fields
    // without an optional arrive here directly.
    if (auto st = checkScalar(f, data); !st) return st;
    switch (f.kind) {
      case ValueKind::String: {
        auto s = data.As<std::string>();
        if (!s) return Fail(s.error());
        *static_cast<std::string*>(v) = std::move(*s);
        return Ok();
      }
      case ValueKind::Blob: {
        auto s = data.As<std::string>();
        if (!s) return Fail(s.error());
        auto b = commons::Base64Decode(*s);
        if (!b) return Fail(b.error());
        *static_cast<std::string*>(v) = std::move(*b);
        return Ok();
      }
      case ValueKind::JSONValue: {
        auto s = data.As<std::string>();
        if (!s) return Fail(s.error());
        // Undoes the writer's double encoding: the JSON string has been unescaped above, and its
        // text is now decoded as JSON of its own.
        auto j = DecodeJSONValue(*s, EscapeMode::NoEscape);
        if (!j) return Fail(j.error());
        *static_cast<JSONValue*>(v) = std::move(*j);
        return Ok();
      }
      case ValueKind::Int64: {
        // Read as a double and cut toward zero; beyond the 64-bit range it is refused rather
        // than left to an undefined conversion.
        auto d = data.As<double>();
        if (!d) return Fail(d.error());
        // 2.9 gives 2 and -2.9 gives -2. Because of the double, integers beyond 2^53 can be
        // rounded: 9007199254740993 is stored as 9007199254740992.
        double t = std::trunc(*d);
        // The bounds are -2^63, which fits, and 2^63, which does not, hence >= and <. Written as a
        // negation, the test refuses NaN too, since its comparisons are false.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
          return Failf("json: number {} overflows a 64-bit integer", sourceForm(data));
        }
        *static_cast<int64_t*>(v) = static_cast<int64_t>(t);
        return Ok();
      }
      case ValueKind::Double: {
        auto d = data.As<double>();
        if (!d) return Fail(d.error());
        *static_cast<double*>(v) = *d;
        return Ok();
      }
      case ValueKind::Bool: {
        auto b = data.As<bool>();
        if (!b) return Fail(b.error());
        *static_cast<bool*>(v) = *b;
        return Ok();
      }
      case ValueKind::Time: {
        if (data.IsString()) {
          auto s = data.As<std::string>();
          if (!s) return Fail(s.error());
          // A string for a field without a format is read as ISO 8601, whereas the writer sends
          // such a field as a Unix number.
          auto t = ParseTime(f.timestampFormat.empty() ? kISO8601TimeFormatName : f.timestampFormat, *s);
          if (!t) return Fail(t.error());
          *static_cast<TimePoint*>(v) = *t;
          return Ok();
        }
        // strtold needs a terminated string, so the number's raw text is copied.
        std::string raw(data.Raw());
        char* end = nullptr;
        long double secs = std::strtold(raw.c_str(), &end);
        // Seconds are cut to whole milliseconds toward zero: 1.2345 gives 1234 and -0.0015 gives
        // -1.
        long double ms = std::trunc(secs * 1000.0L);
        // The first test refuses text that strtold did not take whole. The range refuses
        // infinities, NaN and far-off times, and keeps the conversion to int64_t below defined.
        if (end != raw.c_str() + raw.size() || !(ms > -9.2e15L && ms < 9.2e15L)) {
          return Failf("unsupported float time representation: {}", sourceForm(data));
        }
        *static_cast<TimePoint*>(v) = TimePoint(std::chrono::milliseconds(static_cast<int64_t>(ms)));
        return Ok();
      }
      case ValueKind::Structure:
      case ValueKind::ReadableStream:
      case ValueKind::SeekableStream: break;
    }
    return mismatch(f, data);
  }

  bool ci_;
};

bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Status unmarshal(const ShapeInfo& shape, void* value, std::string_view body, bool ci) {
  // Blank text is a success that leaves the value untouched, so a reply without a body fills
  // nothing.
  if (blank(body)) return Ok();
  auto doc = commons::json::Parse(body);
  if (!doc) return Fail(doc.error());
  return Reader(ci).Struct(shape, value, *doc);
}

}  // namespace

// Appends to what out already holds. After a failure out keeps the part written so far, while the
// overload below drops it and returns the error.
Status BuildJSON(std::string& out, const ShapeInfo& shape, const void* value) {
  // Texts that need escapes grow past the guess; the string then grows as usual.
  out.reserve(out.size() + sizeStruct(shape, value));
  return buildStruct(out, shape, value);
}

Result<std::string> BuildJSON(const ShapeInfo& shape, const void* value) {
  std::string out;
  if (auto st = BuildJSON(out, shape, value); !st) return Fail(st.error());
  return out;
}

Status UnmarshalJSON(const ShapeInfo& shape, void* value, std::string_view body) {
  return unmarshal(shape, value, body, false);
}

Status UnmarshalJSONCaseInsensitive(const ShapeInfo& shape, void* value, std::string_view body) {
  return unmarshal(shape, value, body, true);
}

// Blank text, which unmarshal accepts, is a failure here, and so is a document that is not an
// object. Each failure carries the body, so that the caller can show what the peer sent.
Result<JsonErrorResponse> UnmarshalJSONError(std::string_view body, std::string_view codeKey) {
  if (blank(body)) return Fail(errors::NewUnmarshalError(std::nullopt, "error message missing", std::string(body)));
  auto doc = commons::json::Parse(body);
  if (!doc) return Fail(errors::NewUnmarshalError(doc.error(), "failed decoding error message", std::string(body)));
  if (!doc->IsObject()) {
    return Fail(errors::NewUnmarshalError(Error::Format("json: an error reply cannot be a JSON {}", doc->TypeName()),
                                  "failed decoding error message", std::string(body)));
  }
  JsonErrorResponse out;
  auto code = doc->Get(codeKey).AsOptional<std::string>();
  auto msg = doc->Get("message").AsOptional<std::string>();
  if (!code) return Fail(errors::NewUnmarshalError(code.error(), "failed decoding error message", std::string(body)));
  if (!msg) return Fail(errors::NewUnmarshalError(msg.error(), "failed decoding error message", std::string(body)));
  // A missing member becomes an empty string and not a failure: {"message":"x"} gives an empty
  // Code and the Message "x".
  out.Code = code->value_or("");
  out.Message = msg->value_or("");
  return out;
}

}  // namespace fg::cloudsdk::protocol
