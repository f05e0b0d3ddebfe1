/*
 * Turns an input shape into the form of a query call and reads the XML replies back. Build sets
 * the action and version, then Parse starts the walk: parseStruct visits the fields, parseValue
 * peels one layer (optional, list or map) per call, and parseScalar writes the text under the
 * dotted key built so far. The form is the state the walk shares, and the first failure ends it.
 * On the reply side unmarshalMeta has to run before unmarshal and unmarshalError for the header's
 * request id to reach the failures they build.
 */
#include "cloudsdk/protocol/query.h"

#include <cmath>

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/tags_internal.h"
#include "cloudsdk/protocol/xmlutil.h"
#include "cloudsdk/request/request.h"
#include "commons/base64.h"
#include "httpclient/cloud_call.h"

namespace fg::cloudsdk::protocol::query {

namespace {

using Kind = Layer::Kind;

using tags_internal::Tag;
using tags_internal::TypeName;

// Adds the dot only after a non-empty prefix, so a top-level field gives "Name" and a nested one
// "Outer.Name", never ".Name".
std::string join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string k;
  k.reserve(prefix.size() + 1 + name.size());
  k.append(prefix).append(".").append(name);
  return k;
}

// Replaces what the key held: a key set twice keeps the last value alone, although FormValues has
// room for several.
void set(FormValues& form, std::string key, std::string value) {
  auto& values = form[std::move(key)];
  values.clear();
  values.push_back(std::move(value));
}


// Declared ahead because it and parseValue call each other: a list or map may hold records that
// have lists of their own.
Status parseStruct(FormValues& form, const ShapeInfo& shape, const void* value, std::string_view prefix);

Status parseScalar(FormValues& form, const FieldInfo& f, const void* v, const std::string& key) {
  switch (f.kind) {
    case ValueKind::String: set(form, key, *static_cast<const std::string*>(v)); return Ok();
    case ValueKind::Blob: set(form, key, commons::Base64Encode(*static_cast<const std::string*>(v))); return Ok();
    case ValueKind::Bool: set(form, key, *static_cast<const bool*>(v) ? "true" : "false"); return Ok();
    case ValueKind::Int64: set(form, key, fmt::format("{}", *static_cast<const int64_t*>(v))); return Ok();
    case ValueKind::Double: {
      const double d = *static_cast<const double*>(v);
      // FormatPlainDouble fails on NaN and infinities, so these three are written by name before
      // it is called.
      if (std::isnan(d)) {
        set(form, key, "NaN");
      } else if (std::isinf(d)) {
        set(form, key, d > 0 ? "+Inf" : "-Inf");
      } else {
        auto text = FormatPlainDouble(d);
        if (!text) return Fail(text.error());
        set(form, key, std::move(*text));
      }
      return Ok();
    }
    case ValueKind::Time: {
      // The field's own format wins; ISO 8601 is the default here, unlike the RFC 822 default of
      // headers.
      auto text = FormatTime(f.timestampFormat.empty() ? kISO8601TimeFormatName : f.timestampFormat,
                             *static_cast<const TimePoint*>(v));
      if (!text) return Fail(text.error());
      set(form, key, std::move(*text));
      return Ok();
    }
    case ValueKind::JSONValue:
      return Failf("unsupported value for param {}: {} ({})", key, static_cast<const JSONValue*>(v)->json,
                   TypeName(f.kind));
    // A structure normally goes to parseStruct from parseValue; a stream that holds a reader does
    // end up here and fails the walk.
    case ValueKind::Structure:
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream: break;
  }
  return Failf("unsupported value for param {}: ({})", key, TypeName(f.kind));
}

// Layers run from the outside in, and a null layer means v is the bare value. An optional list of
// texts thus takes three calls: optional, list, then parseScalar for the items.
Status parseValue(FormValues& form, Tag tag, const Layer* layer, const void* v, const std::string& prefix) {
  const FieldInfo& f = *tag.field;
  if (layer == nullptr) {
    if (f.kind == ValueKind::Structure) return parseStruct(form, *f.shape, v, prefix);
    return parseScalar(form, f, v, prefix);
  }
  switch (layer->kind) {
    case Kind::Optional:
      if (!layer->has(v)) return Ok();  // holds nothing: adds nothing
      // The cast is there because at() takes a mutable pointer; the walk itself only reads the
      // input.
      return parseValue(form, tag, layer->inner, layer->at(const_cast<void*>(v), 0), prefix);
    case Kind::List: {
      const size_t n = layer->size(v);
      // An empty list still writes its bare key, which tells it apart from an absent optional,
      // which writes nothing.
      if (n == 0) {
        set(form, prefix, "");
        return Ok();
      }
      std::string base = prefix;
      // With two items under "Ids" the keys are "Ids.member.1" and "Ids.member.2", or "Ids.1" and
      // "Ids.2" when flattened.
      if (!tag.flattened()) base = join(base, tag.listName());
      for (size_t i = 0; i < n; ++i) {
        if (auto st = parseValue(form, Tag{&f, true}, layer->inner, layer->at(const_cast<void*>(v), i),
                                 join(base, std::to_string(i + 1)));
            !st) {
          return st;
        }
      }
      return Ok();
    }
    case Kind::Map: {
      if (layer->size(v) == 0) {
        set(form, prefix, "");
        return Ok();
      }
      std::string base = tag.flattened() ? prefix : join(prefix, "entry");
      // The callback captures nothing and gets its state through a pointer, so the running index
      // and the first failure live in this record.
      struct Ctx {
        FormValues* form;
        Tag tag;
        const Layer* inner;
        const std::string* base;
        size_t i = 0;
        Status st;
      } ctx{&form, tag, layer->inner, &base};
      // std::map walks its keys in byte order.
      layer->each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto* x = static_cast<Ctx*>(c);
        // The callback has no way to stop the iteration, so after a failure the remaining entries
        // are passed over and the first error is kept.
        if (!x->st) return;
        // The index goes up before use, so entries count from 1: the first one under "Tags" writes
        // "Tags.entry.1.key" and then its value beside it.
        const std::string entry = join(*x->base, std::to_string(++x->i));
        set(*x->form, join(entry, x->tag.keyName()), key);
        x->st = parseValue(*x->form, Tag{x->tag.field, true}, x->inner, value, join(entry, x->tag.valueName()));
      });
      return ctx.st;
    }
  }
  return Ok();
}

// Values set before a failure stay in the form, so a caller must drop the form when this fails, as
// Build does.
Status parseStruct(FormValues& form, const ShapeInfo& shape, const void* value, std::string_view prefix) {
  for (const FieldInfo& f : shape.fields) {
    if (!f.Exported() || (f.flags & (kIgnore | kNoBody))) continue;
    const void* v = f.At(value);
    if (IsStream(f.kind) && !StreamReader(f.kind, v)) continue;  // holds nothing
    std::string_view name = tags_internal::ElementName(f);
    const std::string key = join(prefix, name);
    // The fresh token goes into the form alone and the input stays untouched, so building the same
    // input again draws another token.
    if (CanSetIdempotencyToken(f, v)) {
      auto token = GetIdempotencyToken();
      if (!token) return Fail(token.error());
      set(form, key, std::move(*token));
      continue;
    }
    if (auto st = parseValue(form, Tag{&f, false}, f.layers, v, key); !st) return st;
  }
  return Ok();
}

// The status is 0 when no reply arrived; the id is whatever unmarshalMeta stored earlier.
ResponseMetadata metadataOf(const request::Request& r) {
  return ResponseMetadata{r.HTTPResponse ? r.HTTPResponse->StatusCode : 0, r.RequestID};
}

void build(request::Request& r) {
  const ShapeInfo* shape = r.ParamsFilled() ? static_cast<const ShapeInfo*>(r.Params.type) : nullptr;
  const std::string action = r.Operation ? r.Operation->Name : std::string();
  auto body = Build(action, r.ClientInfo.APIVersion, shape, r.Params.ptr);
  if (!body) {
    r.Error = body.error();
    return;
  }
  // The form replaces any query the URL already had, and no body or content type is set.
  if (r.IsPresigned()) {
    r.HTTPRequest->Method = "GET";
    r.HTTPRequest->URL.RawQuery = std::move(*body);
    return;
  }
  r.HTTPRequest->Method = "POST";
  r.HTTPRequest->Header.Set("Content-Type", std::string(kContentType));
  r.SetBufferBody(std::move(*body));
}

void unmarshal(request::Request& r) {
  // Read before the check for an output, so the reply body is consumed even when there is nothing
  // to fill.
  auto body = ReadReplyBody(r);
  if (!r.DataFilled()) return;
  const ResponseMetadata meta = metadataOf(r);
  auto failed = [&](const Error& cause) {
    r.Error = errors::NewRequestFailure(errors::New("SerializationError", "failed decoding Query response", cause),
                                        static_cast<int>(meta.StatusCode), meta.RequestID);
  };
  if (!body) {
    failed(body.error());
    return;
  }
  const auto* shape = static_cast<const ShapeInfo*>(r.Data.type);
  // For an operation named "ListItems" the output is taken from the element "ListItemsResult".
  const std::string wrapper = (r.Operation ? r.Operation->Name : std::string()) + "Result";
  if (auto st = UnmarshalXML(*shape, r.Data.ptr, *body, wrapper); !st) failed(st.error());
}

void unmarshalMeta(request::Request& r) {
  if (!r.HTTPResponse) return;
  r.RequestID = r.HTTPResponse->Header.Get("X-Zthn-Requestid");
}

void unmarshalError(request::Request& r) {
  const ResponseMetadata meta = metadataOf(r);
  auto failed = [&](const Error& cause) {
    r.Error = errors::NewRequestFailure(errors::New("SerializationError", "failed to unmarshal error message", cause),
                                        static_cast<int>(meta.StatusCode), meta.RequestID);
  };
  auto body = ReadReplyBody(r);
  if (!body) {
    // A body that could not be read and a document that could not be parsed both end as
    // "SerializationError"; only the cause differs.
    failed(errors::NewUnmarshalError(body.error(), "failed to unmarshal error message", std::string()));
    return;
  }
  auto doc = UnmarshalXMLError(*body);
  if (!doc) {
    failed(doc.error());
    return;
  }
  // The request id in the document is preferred, and the header's fills in when the document has
  // none.
  r.Error = errors::NewRequestFailure(errors::NewPeerError(doc->Code, doc->Message), static_cast<int>(meta.StatusCode),
                                      doc->RequestID.empty() ? meta.RequestID : doc->RequestID);
}

}  // namespace

Status Parse(FormValues& form, const ShapeInfo& shape, const void* value, std::string_view prefix) {
  if (value == nullptr) return Ok();
  return parseStruct(form, shape, value, prefix);
}

std::string Encode(const FormValues& form) {
  std::string out;
  for (const auto& [key, values] : form) {
    const std::string k = httpclient::QueryEscape(key);
    for (const auto& v : values) {
      // Testing out for emptiness is enough to place the separators, since each pair adds at least
      // "=".
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += httpclient::QueryEscape(v);
    }
  }
  return out;
}

Result<std::string> Build(std::string_view action, std::string_view version, const ShapeInfo* shape,
                          const void* params) {
  FormValues form;
  set(form, "Action", std::string(action));
  set(form, "Version", std::string(version));
  // A null shape, or a null params inside Parse, gives a form of just the action and version.
  if (shape != nullptr) {
    if (auto st = Parse(form, *shape, params); !st) {
      return Fail(errors::New("SerializationError", "failed encoding Query request", st.error()));
    }
  }
  return Encode(form);
}

request::NamedHandler BuildHandler() { return {std::string(kBuildHandler), build}; }
request::NamedHandler UnmarshalHandler() { return {std::string(kUnmarshalHandler), unmarshal}; }
request::NamedHandler UnmarshalMetaHandler() { return {std::string(kUnmarshalMetaHandler), unmarshalMeta}; }
request::NamedHandler UnmarshalErrorHandler() { return {std::string(kUnmarshalErrorHandler), unmarshalError}; }

}  // namespace fg::cloudsdk::protocol::query
