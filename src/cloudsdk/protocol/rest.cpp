#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/rest.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/sdkerror.h"
#include "cloudsdk/request/http.h"
#include "commons/base64.h"
#include "commons/json.h"
#include "commons/quote.h"

namespace fg::cloudsdk::protocol {

namespace {

constexpr auto kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['.'] = t['_'] = t['~'] = true;
  return t;
}();

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && commons::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status parseBool(std::string_view h, bool& out) {
  if (h == "1" || h == "t" || h == "T" || h == "TRUE" || h == "true" || h == "True") {
    out = true;
    return Ok();
  }
  if (h == "0" || h == "f" || h == "F" || h == "FALSE" || h == "false" || h == "False") {
    out = false;
    return Ok();
  }
  return Failf("parsing {}: not a boolean", commons::Quote(h));
}

// Converts one header text into the field (below its optional).
Status convertHeader(const FieldInfo& f, void* v, std::string_view h) {
  switch (f.kind) {
    case ValueKind::String: *static_cast<std::string*>(v) = std::string(h); return Ok();
    case ValueKind::Blob: {
      auto b = commons::Base64Decode(h);
      if (!b) return Fail(b.error());
      *static_cast<std::string*>(v) = std::move(*b);
      return Ok();
    }
    case ValueKind::Bool: return parseBool(h, *static_cast<bool*>(v));
    case ValueKind::Int64: {
      std::string s(h);
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
        return Failf("parsing {}: not a 64-bit integer", commons::Quote(h));
      }
      *static_cast<int64_t*>(v) = n;
      return Ok();
    }
    case ValueKind::Double: {
      std::string s(h);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) {
        return Failf("parsing {}: not a number", commons::Quote(h));
      }
      *static_cast<double*>(v) = d;
      return Ok();
    }
    case ValueKind::Time: {
      auto t = ParseTime(f.timestampFormat.empty() ? kRFC822TimeFormatName : f.timestampFormat, h);
      if (!t) return Fail(t.error());
      *static_cast<TimePoint*>(v) = *t;
      return Ok();
    }
    case ValueKind::JSONValue: {
      auto j = DecodeJSONValue(h, EscapeMode::Base64Escape);
      if (!j) return Fail(j.error());
      *static_cast<JSONValue*>(v) = std::move(*j);
      return Ok();
    }
    case ValueKind::Structure: break;
  }
  return Failf("Unsupported value for param {} ({})", h, f.name);
}

// The scalar slot of a header-bound field, made present; null when the field is not a
// plain optional scalar.
void* scalarSlot(const FieldInfo& f, void* v) {
  if (f.layers == nullptr) return v;
  if (f.layers->kind != Layer::Kind::Optional || f.layers->inner != nullptr) return nullptr;
  return f.layers->has(v) ? f.layers->at(v, 0) : f.layers->emplace(v);
}

}  // namespace

std::string EscapePath(std::string_view path, bool encodeSep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c] || (c == '/' && !encodeSep)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string HeaderValue(const HeaderMap& headers, std::string_view name) {
  for (const auto& [k, vs] : headers) {
    if (commons::EqualFoldAscii(k, name)) return vs.empty() ? std::string() : vs.front();
  }
  return {};
}

std::string ReplyRequestID(const HeaderMap& headers) {
  std::string id = HeaderValue(headers, "X-Zthn-Requestid");
  if (id.empty()) id = HeaderValue(headers, "X-Zth-Request-Id");
  return id;
}

Status UnmarshalResponse(const ShapeInfo& shape, void* value, int statusCode, const HeaderMap& headers,
                         bool lowerCaseHeaderMaps) {
  for (const FieldInfo& f : shape.fields) {
    if (!f.Exported()) continue;
    void* v = f.At(value);
    if (f.location == "statusCode") {
      if (f.kind != ValueKind::Int64) continue;
      if (void* slot = scalarSlot(f, v)) *static_cast<int64_t*>(slot) = statusCode;
    } else if (f.location == "header") {
      std::string h = HeaderValue(headers, f.WireName());
      if (h.empty()) {
        // An empty header empties a text that holds a value and leaves anything else alone.
        if (f.kind == ValueKind::String && f.layers != nullptr && f.layers->kind == Layer::Kind::Optional &&
            f.layers->has(v)) {
          static_cast<std::string*>(f.layers->at(v, 0))->clear();
        }
        continue;
      }
      void* slot = scalarSlot(f, v);
      if (slot == nullptr) continue;
      if (auto st = convertHeader(f, slot, h); !st) {
        return Fail(errors::New("SerializationError", "failed to decode REST response", st.error()));
      }
    } else if (f.location == "headers") {
      if (headers.empty() || f.layers == nullptr) continue;
      const Layer* l = f.layers;
      if (l->kind != Layer::Kind::Optional || l->inner == nullptr || l->inner->kind != Layer::Kind::Map) continue;
      std::string_view prefix = f.locationName;
      std::vector<std::pair<std::string, std::string>> found;
      for (const auto& [k, vs] : headers) {
        if (!hasPrefixFold(k, prefix)) continue;
        std::string key = lowerCaseHeaderMaps ? lower(k) : request::CanonicalHeaderKey(k);
        found.emplace_back(key.substr(prefix.size()), vs.empty() ? std::string() : vs.front());
      }
      if (found.empty()) continue;
      void* map = l->has(v) ? l->at(v, 0) : l->emplace(v);
      for (auto& [k, val] : found) {
        void* slot = l->inner->insert(map, k);
        if (l->inner->inner == nullptr && f.kind == ValueKind::String) *static_cast<std::string*>(slot) = val;
      }
    }
  }
  return Ok();
}

}  // namespace fg::cloudsdk::protocol
