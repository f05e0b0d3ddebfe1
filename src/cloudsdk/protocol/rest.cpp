/*
 * Moves values between shapes and the parts of an HTTP exchange outside a structured body: path
 * labels, query, headers, status and raw payload. For a request, Build calls BindLocations, which
 * collects the bindings in a Binding through bindField and then rewrites the URL, and afterwards
 * sets a text, byte or stream payload as the body. For a reply, UnmarshalMeta takes the request id
 * and has UnmarshalResponse fill the status and header fields, while Unmarshal fills the raw
 * payload. Payloads that are structures are left alone in both directions. Failures are stored in
 * the request's Error.
 */
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/rest.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/sdkerror.h"
#include "cloudsdk/request/http.h"
#include "commons/base64.h"
#include "commons/json.h"
#include "commons/path.h"
#include "commons/quote.h"

namespace fg::cloudsdk::protocol {

namespace {

// Built at compile time with one slot per byte value, so an unsigned char can index it without a
// bounds check. EscapePath and formEscape share it.
constexpr auto kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['.'] = t['_'] = t['~'] = true;
  return t;
}();

// An empty prefix matches every name, which lets a "headers" map without a location name collect
// all headers.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && commons::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Changes ASCII letters only, so the result does not depend on the locale and keeps its length.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts these spellings and no others ("yes" or "tRUE" fail), and writes out only on success.
Status parseBool(std::string_view h, bool& out) {
  if (h == "1" || h == "t" || h == "T" || h == "TRUE" || h == "true" || h == "True") {
    out = true;
    return Ok();
  }
  if (h == "0" || h == "f" || h == "F" || h == "FALSE" || h == "false" || h == "False") {
    out = false;
    return Ok();
  }
  return Failf("parsing {}: not a boolean", errors::QuotePeerText(h, "header"));
}

// Converts one header text into the field (below its optional).
Status convertHeader(const FieldInfo& f, void* v, std::string_view h) {
  switch (f.kind) {
    case ValueKind::String: *static_cast<std::string*>(v) = std::string(h); return Ok();
    case ValueKind::Blob: {
      // Decoded into a local first, so a failed decode does not overwrite the field's text.
      auto b = commons::Base64Decode(h);
      if (!b) return Fail(b.error());
      *static_cast<std::string*>(v) = std::move(*b);
      return Ok();
    }
    case ValueKind::Bool: return parseBool(h, *static_cast<bool*>(v));
    case ValueKind::Int64: {
      std::string s(h);
      char* end = nullptr;
      // strtoll does not clear errno on success, so a stale ERANGE would otherwise make a good
      // number fail.
      errno = 0;
      long long n = std::strtoll(s.c_str(), &end, 10);
      // Comparing end with the full length rejects trailing text such as "12x". The empty text
      // needs its own test because there end already equals the start, and ERANGE catches numbers
      // that strtoll clamped.
      if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
        return Failf("parsing {}: not a 64-bit integer", errors::QuotePeerText(h, "header"));
      }
      *static_cast<int64_t*>(v) = n;
      return Ok();
    }
    case ValueKind::Double: {
      std::string s(h);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // The same whole-text check as for integers; strtod also reads names such as "inf" and
      // "nan", so those pass.
      if (s.empty() || end != s.c_str() + s.size()) {
        return Failf("parsing {}: not a number", errors::QuotePeerText(h, "header"));
      }
      *static_cast<double*>(v) = d;
      return Ok();
    }
    case ValueKind::Time: {
      // Headers default to RFC 822, the same default convertType uses when it writes them.
      auto t = ParseTime(f.timestampFormat.empty() ? kRFC822TimeFormatName : f.timestampFormat, h);
      if (!t) return Fail(t.error());
      *static_cast<TimePoint*>(v) = *t;
      return Ok();
    }
    case ValueKind::JSONValue: {
      // Documents in a header travel in base64, matching what convertType writes for the "header"
      // location.
      auto j = DecodeJSONValue(h, EscapeMode::Base64Escape);
      if (!j) return Fail(j.error());
      *static_cast<JSONValue*>(v) = std::move(*j);
      return Ok();
    }
    case ValueKind::Structure:
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream: break;
  }
  return Failf("Unsupported value for param {} ({})", errors::CutPeerText(h, "header"), f.name);
}

// The scalar slot of a header-bound field, made present; null when the field is not a
// plain optional scalar.
void* scalarSlot(const FieldInfo& f, void* v) {
  // No layers means the field is the value itself. A list or map returns null, and callers then
  // skip the field. Because an absent optional is filled here, before any conversion, a failed
  // conversion leaves it present.
  if (f.layers == nullptr) return v;
  if (f.layers->kind != Layer::Kind::Optional || f.layers->inner != nullptr) return nullptr;
  return f.layers->has(v) ? f.layers->at(v, 0) : f.layers->emplace(v);
}

}  // namespace

// With "a b/c" the result is "a%20b/c", or "a%20b%2Fc" when encodeSep is set. A "%" in the input
// is escaped too, so the text must not be escaped already.
std::string EscapePath(std::string_view path, bool encodeSep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // A plain char may be negative for bytes above 127, which would break both the table index and
    // the shift below.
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

// Names compare without regard to case and only the first value is returned. A missing header and
// an empty one look the same to the caller.
std::string HeaderValue(const HeaderMap& headers, std::string_view name) {
  for (const auto& [k, vs] : headers) {
    if (commons::EqualFoldAscii(k, name)) return vs.empty() ? std::string() : vs.front();
  }
  return {};
}

// The second name is consulted only when the first is absent or empty.
std::string ReplyRequestID(const HeaderMap& headers) {
  std::string id = HeaderValue(headers, "X-Zthn-Requestid");
  if (id.empty()) id = HeaderValue(headers, "X-Zth-Request-Id");
  return id;
}

// Fields bound to other locations are skipped. The first header that cannot be converted ends the
// loop, and fields filled before it keep their new values.
Status UnmarshalResponse(const ShapeInfo& shape, void* value, int statusCode, const HeaderMap& headers,
                         bool lowerCaseHeaderMaps) {
  for (const FieldInfo& f : shape.fields) {
    if (!f.Exported()) continue;
    void* v = f.At(value);
    if (f.location == "statusCode") {
      // A status field of another kind is skipped, since the cast below writes an int64_t.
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
      // Only an optional map is filled; any other layering leaves the field as it was.
      if (l->kind != Layer::Kind::Optional || l->inner == nullptr || l->inner->kind != Layer::Kind::Map) continue;
      std::string_view prefix = f.locationName;
      std::vector<std::pair<std::string, std::string>> found;
      for (const auto& [k, vs] : headers) {
        if (!hasPrefixFold(k, prefix)) continue;
        // The case is settled on the whole name and the prefix cut off afterwards. With the prefix
        // "X-Meta-", the header "x-meta-color" gives the key "color" when lower case is asked for.
        std::string key = lowerCaseHeaderMaps ? lower(k) : request::CanonicalHeaderKey(k);
        found.emplace_back(key.substr(prefix.size()), vs.empty() ? std::string() : vs.front());
      }
      // Matches are gathered first so that an absent map stays absent when no header fits, instead
      // of becoming present and empty.
      if (found.empty()) continue;
      // A map that is already present is added to, not emptied.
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

namespace fg::cloudsdk::protocol::rest {

// Gives the names used in PayloadType and in error texts; kinds that cannot be a raw payload, such
// as numbers, share "unsupported".
std::string_view PayloadKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Structure: return "structure";
    case ValueKind::Blob: return "blob";
    case ValueKind::String: return "string";
    case ValueKind::ReadableStream: return "ReadableStream";
    case ValueKind::SeekableStream: return "SeekableStream";
    default: return "unsupported";
  }
}

namespace {

constexpr std::string_view kEncodeFailure = "failed to encode REST request";
constexpr std::string_view kDecodeFailure = "failed to decode REST response";

// Returns -1 for a non-digit, which unescape uses to recognise a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" is a blank in a query. A bad escape stays as written.
std::string unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after the percent sign, so "%4" at the end or "%zz" is copied through.
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// A form component: letters, digits and "-_.~" kept, a blank as "+", every other byte "%XX".
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c]) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

using Query = std::map<std::string, std::vector<std::string>>;

// Cuts at each "&" and then at the first "=", so "a=1=2&&b" gives a: "1=2" and b: "", with the
// empty piece dropped. Repeated keys gather their values in order.
Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
    q[std::move(key)].push_back(std::move(value));
  }
  return q;
}

// The map puts the keys in byte order, and a key that came in without "=" goes out with one: "b"
// becomes "b=".
std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += formEscape(k);
      out += '=';
      out += formEscape(v);
    }
  }
  return out;
}

// Strips blanks, tabs and line ends from both ends; text of nothing else becomes empty.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// The search resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again and the loop ends. The searched text must not be empty.
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// The value of a plain optional scalar field, or null when it holds none.
const void* presentScalar(const FieldInfo& f, const void* v) {
  // A stream has no optional layer: its presence is whether it holds a reader, and the field
  // itself is returned. Lists and maps give null, as in scalarSlot, but nothing is created here.
  if (IsStream(f.kind)) return StreamReader(f.kind, v) ? v : nullptr;
  if (f.layers == nullptr) return v;
  if (f.layers->kind != Layer::Kind::Optional || f.layers->inner != nullptr) return nullptr;
  return f.layers->has(v) ? f.layers->at(const_cast<void*>(v), 0) : nullptr;
}

// The text of a scalar for a label, a query value or a header; none: not set.
Result<std::optional<std::string>> convertType(const FieldInfo& f, const void* v, std::string_view location) {
  switch (f.kind) {
    case ValueKind::String: return std::optional<std::string>(*static_cast<const std::string*>(v));
    case ValueKind::Blob:
      return std::optional<std::string>(commons::Base64Encode(*static_cast<const std::string*>(v)));
    case ValueKind::Bool: return std::optional<std::string>(*static_cast<const bool*>(v) ? "true" : "false");
    case ValueKind::Int64: return std::optional<std::string>(std::to_string(*static_cast<const int64_t*>(v)));
    case ValueKind::Double: {
      auto d = FormatPlainDouble(*static_cast<const double*>(v));
      if (!d) return Fail(d.error());
      return std::optional<std::string>(std::move(*d));
    }
    case ValueKind::Time: {
      std::string_view format = f.timestampFormat;
      // Without a format of its own, a time is ISO 8601 in the query and RFC 822 in labels and
      // headers.
      if (format.empty()) format = location == "querystring" ? kISO8601TimeFormatName : kRFC822TimeFormatName;
      auto t = FormatTime(format, *static_cast<const TimePoint*>(v));
      if (!t) return Fail(t.error());
      return std::optional<std::string>(std::move(*t));
    }
    case ValueKind::JSONValue: {
      const auto& j = *static_cast<const JSONValue*>(v);
      // An empty document counts as not set, the one case in which this succeeds without a text.
      if (j.json.empty() || j.json == "{}") return std::optional<std::string>();
      // Only the "header" location gets base64; labels, query values and "headers" maps carry the
      // compact JSON as it is.
      auto e = EncodeJSONValue(j, location == "header" ? EscapeMode::Base64Escape : EscapeMode::NoEscape);
      if (!e) return Fail(Error::Format("unable to encode JSONValue, {}", e.error().Message()));
      return std::optional<std::string>(std::move(*e));
    }
    case ValueKind::Structure: break;
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream:
      return Fail(Error::Format("unsupported value for param {} ({})", f.name, PayloadKindName(f.kind)));
  }
  return Fail(Error::Format("unsupported value for param {} ({})", f.name, "structure"));
}

// "." and ".." segments would name another resource than the label's.
Status checkLabel(const FieldInfo& f, std::string_view value) {
  // Running up to and including size() also covers the last segment. The label "a/../b" is split
  // into "a", ".." and "b" and fails at the second; "a..b" is one segment and passes.
  for (size_t i = 0; i <= value.size();) {
    size_t j = value.find('/', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view seg = value.substr(i, j - i);
    if (seg == "." || seg == "..") {
      return Failf("path label {} may not hold the segment {}", f.WireName(), commons::Quote(seg));
    }
    i = j + 1;
  }
  return Ok();
}

// The path is kept twice, decoded and escaped, and each label goes into both, so BindLocations can
// compare them at the end. The header pointer is borrowed from the request, so header fields take
// effect at once, while path and query wait.
struct Binding {
  std::string plain;
  std::string escaped;
  Query query;
  request::Header* header;
};

// Handles one field by its location; locations not named here succeed without effect. A value that
// is absent is skipped, so an absent label leaves its placeholder in the path.
Status bindField(const FieldInfo& f, const void* v, Binding& b) {
  const std::string_view loc = f.location;
  const std::string name(f.WireName());
  if (loc == "uri" || loc == "header") {
    const void* s = presentScalar(f, v);
    if (s == nullptr) return Ok();
    auto text = convertType(f, s, loc);
    if (!text) return Fail(text.error());
    if (!*text) return Ok();
    if (loc == "header") {
      b.header->Add(request::CanonicalHeaderKey(trimmed(name)), trimmed(**text));
      return Ok();
    }
    if (auto st = checkLabel(f, **text); !st) return st;
    // The "+" form of a placeholder keeps slashes. For the value "a/b c", "{Key}" becomes
    // "a%2Fb%20c" and "{Key+}" becomes "a/b%20c" in the escaped path; the plain path gets "a/b c"
    // for both.
    replaceAll(b.plain, "{" + name + "}", **text);
    replaceAll(b.plain, "{" + name + "+}", **text);
    replaceAll(b.escaped, "{" + name + "}", EscapePath(**text, true));
    replaceAll(b.escaped, "{" + name + "+}", EscapePath(**text, false));
    return Ok();
  }
  const Layer* l = f.layers;
  // True for an optional around a list or map, false for a plain optional scalar.
  const bool container = l != nullptr && l->kind == Layer::Kind::Optional && l->inner != nullptr;
  if (loc == "querystring") {
    if (!container) {
      const void* s = presentScalar(f, v);
      if (s == nullptr) return Ok();
      auto text = convertType(f, s, loc);
      if (!text) return Fail(text.error());
      // Assigned, so a scalar replaces a value of the same name already in the URL, whereas list
      // and map items below are appended.
      if (*text) b.query[name] = {std::move(**text)};
      return Ok();
    }
    if (!l->has(v)) return Ok();
    const void* c = l->at(const_cast<void*>(v), 0);
    const Layer* in = l->inner;
    // For a container, f.kind describes the innermost value, and the casts below read it as a
    // text.
    if (f.kind != ValueKind::String) return Failf("unsupported value for param {} (list or map)", f.name);
    if (in->kind == Layer::Kind::List && in->inner == nullptr) {
      for (size_t i = 0; i < in->size(c); ++i) {
        b.query[name].push_back(*static_cast<const std::string*>(in->at(const_cast<void*>(c), i)));
      }
      return Ok();
    }
    // The map's own keys become the query keys and the field's name is not used. An entry may hold
    // one text or a list: "a" with "1" and "2" gives "a=1&a=2".
    if (in->kind == Layer::Kind::Map) {
      const Layer* leaf = in->inner;
      if (leaf != nullptr && !(leaf->kind == Layer::Kind::List && leaf->inner == nullptr)) {
        return Failf("unsupported value for param {} (map)", f.name);
      }
      struct Ctx {
        Query* q;
        const Layer* leaf;
      } ctx{&b.query, leaf};
      in->each(c, &ctx, [](void* x, const std::string& key, const void* value) {
        auto* cx = static_cast<Ctx*>(x);
        if (cx->leaf == nullptr) {
          (*cx->q)[key].push_back(*static_cast<const std::string*>(value));
          return;
        }
        for (size_t i = 0; i < cx->leaf->size(value); ++i) {
          (*cx->q)[key].push_back(*static_cast<const std::string*>(cx->leaf->at(const_cast<void*>(value), i)));
        }
      });
      return Ok();
    }
    return Failf("unsupported value for param {} (list)", f.name);
  }
  if (loc == "headers") {
    // A shape that does not fit is passed over without an error here, unlike in the query string.
    if (!container || !l->has(v) || l->inner->kind != Layer::Kind::Map || l->inner->inner != nullptr) return Ok();
    const void* c = l->at(const_cast<void*>(v), 0);
    struct Ctx {
      const FieldInfo* f;
      std::string prefix;
      request::Header* h;
      std::optional<Error> err;
    } ctx{&f, std::string(f.locationName), b.header, std::nullopt};
    l->inner->each(c, &ctx, [](void* x, const std::string& key, const void* value) {
      auto* cx = static_cast<Ctx*>(x);
      // The iteration cannot be stopped from inside, so entries after the first failure are
      // skipped and that error is returned once it ends.
      if (cx->err) return;
      auto text = convertType(*cx->f, value, "headers");
      if (!text) {
        cx->err = text.error();
        return;
      }
      if (!*text) return;
      // The prefix goes in front of the trimmed key before the name is put in canonical form, the
      // reverse of the cut in UnmarshalResponse.
      cx->h->Add(request::CanonicalHeaderKey(cx->prefix + trimmed(key)), trimmed(**text));
    });
    if (ctx.err) return Fail(*ctx.err);
  }
  return Ok();
}

Error encodeFailure(const Error& cause) { return errors::New("SerializationError", std::string(kEncodeFailure), cause); }

// Gives null for an empty reference, which callers take as nothing to bind or fill.
const ShapeInfo* shapeOf(const request::ShapeRef& ref) {
  return ref ? static_cast<const ShapeInfo*>(ref.type) : nullptr;
}

}  // namespace

// Empty both for a missing shape and for a shape without a payload field.
std::string_view PayloadType(const ShapeInfo* shape) {
  if (shape == nullptr) return "";
  const FieldInfo* p = shape->Payload();
  if (p == nullptr) return "";
  return PayloadKindName(p->kind);
}

// The URL is written back only after every field has been bound, so a failure leaves path and
// query as they were; headers added before the failure stay.
Status BindLocations(const ShapeInfo& shape, const void* params, request::HTTPRequest& http, bool noCleaning) {
  Binding b;
  // The incoming path is taken as already escaped, so the plain copy is its decoded form; "+" is
  // kept because it means a blank only in a query.
  b.plain = unescape(http.URL.Path, false);
  b.escaped = http.URL.Path;
  b.query = parseQuery(http.URL.RawQuery);
  b.header = &http.Header;
  for (const FieldInfo& f : shape.fields) {
    if (!f.Exported() || (f.flags & kIgnore) || f.location.empty()) continue;
    if (auto st = bindField(f, f.At(params), b); !st) return Fail(encodeFailure(st.error()));
  }
  // The query is rebuilt from the map, so parameters already in the URL survive but come out
  // sorted by key and escaped anew.
  http.URL.RawQuery = encodeQuery(b.query);
  // An empty path stays empty: cleaning would make it ".".
  if (!noCleaning && !b.plain.empty()) {
    // Remembered because cleaning can drop a final slash, which is then put back on both forms.
    // The check on the cleaned path keeps the root "/" from turning into "//".
    const bool slash = !b.plain.empty() && b.plain.back() == '/';
    b.plain = commons::CleanPath(b.plain);
    // Cleaning may treat the two differently: a slash inside a label is "%2F" here but a real
    // separator in the plain path. If they no longer agree, the plain path is escaped afresh
    // below.
    b.escaped = commons::CleanPath(b.escaped);
    if (slash && b.plain.back() != '/') {
      b.plain += '/';
      b.escaped += '/';
    }
  }
  // The escaped form goes on the wire when it reads back as the plain path.
  http.URL.Path = unescape(b.escaped, false) == b.plain ? b.escaped : EscapePath(b.plain, false);
  return Ok();
}

// Works on the input shape and does nothing without one. Cleaning of the path is on unless the
// configuration turns it off.
void Build(request::Request& r) {
  const ShapeInfo* shape = shapeOf(r.Params);
  if (shape == nullptr) return;
  if (auto st = BindLocations(*shape, r.Params.ptr, *r.HTTPRequest, r.Config.DisableRestProtocolURICleaning.value_or(false));
      !st) {
    r.Error = st.error();
  }
  // The raw payload, also after a failed binding.
  const FieldInfo* p = shape->Payload();
  // A structure payload is not written here; only the raw kinds continue.
  if (p == nullptr || p->kind == ValueKind::Structure) return;
  const void* v = presentScalar(*p, p->At(r.Params.ptr));
  if (v == nullptr) return;  // nothing held: no body (the request's own is empty)
  switch (p->kind) {
    case ValueKind::String:
    case ValueKind::Blob: r.SetBufferBody(*static_cast<const std::string*>(v)); return;
    case ValueKind::SeekableStream:
      // Every attempt, and the signer, read it from where it stands now.
      r.SetReaderBody(static_cast<const SeekableStream*>(v)->Reader);
      return;
    default:
      // A stream that cannot seek could be neither hashed for the signature nor sent again.
      r.Error = errors::New("SerializationError", std::string(kEncodeFailure),
                            Error::Format("unknown payload type {}", PayloadType(shape)));
      return;
  }
}

// A readable stream is handed over without being read, so that branch has to come before
// ReadReplyBody. The other raw kinds are read in full first.
void Unmarshal(request::Request& r) {
  const ShapeInfo* shape = shapeOf(r.Data);
  if (shape == nullptr) return;
  const FieldInfo* p = shape->Payload();
  if (p == nullptr || p->kind == ValueKind::Structure) return;
  void* slot = p->At(r.Data.ptr);
  if (p->kind == ValueKind::ReadableStream) {
    // The caller owns the reply body from here on, open, and closes it.
    std::shared_ptr<body::Reader> open = r.HTTPResponse ? r.HTTPResponse->Body : nullptr;
    // Without a response or body the field gets a reader over no bytes, so it is not left null.
    static_cast<ReadableStream*>(slot)->Reader = open ? open : body::NewBytesReader({});
    return;
  }
  auto body = ReadReplyBody(r);
  if (p->kind == ValueKind::SeekableStream) {
    if (!body) {
      r.Error = errors::New("SerializationError", "failed to read response body", body.error());
      return;
    }
    // The reply as sent was already held within the reply cap; this is a reader over those bytes.
    static_cast<SeekableStream*>(slot)->Reader = body::NewBytesReader(std::move(*body));
    return;
  }
  if (p->kind != ValueKind::String && p->kind != ValueKind::Blob) {
    r.Error = errors::New("SerializationError", std::string(kDecodeFailure),
                          Error::Format("unknown payload type {}", PayloadType(shape)));
    return;
  }
  if (!body) {
    r.Error = errors::New("SerializationError", std::string(kDecodeFailure), body.error());
    return;
  }
  // The payload text may be the field itself or sit in one optional, which is filled when absent;
  // deeper layering leaves the output unchanged.
  if (p->layers != nullptr) {
    if (p->layers->kind != Layer::Kind::Optional || p->layers->inner != nullptr) return;
    slot = p->layers->has(slot) ? p->layers->at(slot, 0) : p->layers->emplace(slot);
  }
  *static_cast<std::string*>(slot) = std::move(*body);
}

// The request id is stored first, so it is there even when the output has no shape or a header
// fails to convert.
void UnmarshalMeta(request::Request& r) {
  if (!r.HTTPResponse) return;
  r.RequestID = ReplyRequestID(r.HTTPResponse->Header.map());
  const ShapeInfo* shape = shapeOf(r.Data);
  if (shape == nullptr) return;
  if (auto st = UnmarshalResponse(*shape, r.Data.ptr, r.HTTPResponse->StatusCode, r.HTTPResponse->Header.map(),
                                  r.Config.LowerCaseHeaderMaps.value_or(false));
      !st) {
    r.Error = st.error();
  }
}

}  // namespace fg::cloudsdk::protocol::rest
