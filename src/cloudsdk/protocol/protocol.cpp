/*
 * Converts timestamps, doubles, embedded JSON documents and idempotency tokens between their C++
 * values and their wire texts. FormatTime and ParseTime choose a helper by format name, and both
 * refuse an unknown name with the same error. EncodeJSONValue and DecodeJSONValue share one
 * canonical writer and differ in the order of work: encoding normalizes and then escapes, decoding
 * removes the escape and then normalizes. Token creation reads 16 random bytes and formats them as
 * a UUID, while CanSetIdempotencyToken tells whether a field may receive one. Nothing is
 * remembered between calls, and failures come back as Result errors.
 */
#include "cloudsdk/protocol/protocol.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/base64.h"
#include "commons/json.h"
#include "commons/json_writer.h"
#include "commons/quote.h"
#include "commons/timefmt.h"

namespace fg::cloudsdk::protocol {

namespace {

using namespace std::chrono;

Error unknownFormat(std::string_view name) {
  return Error::Format("unknown timestamp format name, {}", name);
}

// The cast truncates toward zero, which changes nothing for FormatTime, as it passes a time
// already cut to whole milliseconds.
int64_t unixMillis(TimePoint t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// The day and month names come from fixed tables, so the process locale cannot change the wire
// text. Seconds are floored, so half a second before the epoch prints as 23:59:59 on 31 Dec 1969.
// The epoch itself gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string rfc822(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(floor<seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct Layout {
  const char* format;  // strptime's form, also shown in the error text
};

// The RFC 822 layouts, in the order they are tried. strptime takes a day in one or two
// digits and a blank before it, which covers the padded and unpadded forms alike.
constexpr Layout kRfc822Layouts[] = {
    {"%a, %d %b %Y %H:%M:%S GMT"},
    {"%a, %e %b %Y %H:%M:%S GMT"},
    {"%a, %e %b %y %H:%M:%S GMT"},
    {"%A, %d-%b-%y %H:%M:%S %Z"},
    {"%a %b %e %H:%M:%S %Y"},
};

// Shown in error messages only: commons::ParseRfc3339 does the parsing, so editing this list does
// not change what is accepted.
constexpr const char* kIsoLayouts[] = {
    "%Y-%m-%dT%H:%M:%S[.fraction]Z",
    "%Y-%m-%dT%H:%M:%S(Z|+hh:mm|-hh:mm)",
    "%Y-%m-%dT%H:%M:%S[.fraction](Z|+hh:mm|-hh:mm)",
};

// A time text as the errors of its parse show it: from the peer, so escaped and cut.
std::string quotedTime(std::string_view text) { return commons::QuoteCut(text, commons::kMaxShownTimeText, "time"); }

Error parseErrors(std::string_view text, const std::vector<std::pair<std::string, std::string>>& tried) {
  std::string msg = "unable to parse time string, parse errors:";
  for (const auto& [layout, err] : tried) msg += fmt::format("\n * {}: {}", commons::Quote(layout), err);
  (void)text;
  return Error(std::move(msg));
}

Result<TimePoint> parseRfc822(std::string_view text) {
  std::string s(text);
  std::vector<std::pair<std::string, std::string>> tried;
  for (const auto& l : kRfc822Layouts) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), l.format, &tm);
    // %Y takes fewer digits than the four the layout means.
    const bool shortYear = std::string_view(l.format).find("%Y") != std::string_view::npos && tm.tm_year + 1900 < 1000;
    // The whole text must be consumed. The short year test lets two-digit years reach the %y
    // layout: for "Mon, 02 Jan 06 15:04:05 GMT" the first two layouts read year 6 and are turned
    // down, and the third reads 2006.
    if (end != nullptr && *end == '\0' && !shortYear) {
      // timegm takes the fields as UTC; mktime would shift the result by the machine's time zone.
      time_t secs = timegm(&tm);
      return TimePoint(seconds(secs));
    }
    tried.emplace_back(l.format, fmt::format("parsing time {} as {}: cannot parse", quotedTime(text),
                                           commons::Quote(l.format)));
  }
  return Fail(parseErrors(text, tried));
}

Result<TimePoint> parseIso(std::string_view text) {
  auto t = commons::ParseRfc3339(text);
  if (t) return *t;
  std::vector<std::pair<std::string, std::string>> tried;
  // There was a single parse attempt, so its one error is repeated for each layout, giving the
  // message the same form as the RFC 822 one.
  for (const char* l : kIsoLayouts) tried.emplace_back(l, t.error().Message());
  return Fail(parseErrors(text, tried));
}

Result<TimePoint> parseUnix(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  // strtod leaves errno alone on success, so a stale ERANGE from an earlier call would otherwise
  // reject a good number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // Comparing end with the full length rejects trailing text and also an embedded NUL, where
  // strtod stops early. The isfinite test is needed because strtod accepts "inf" and "nan".
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) {
    return Failf("parsing {}: not a number", quotedTime(text));
  }
  // Both parts carry the sign of v, so they can simply be added: -1.25 splits into -1 and -0.25,
  // giving -1000 - 250 = -1250 ms.
  double whole = std::trunc(v);
  double frac = std::round((v - whole) * 1000) / 1000;  // halves away from zero
  if (std::fabs(whole) > 9.2e15) return Failf("timestamp {} is out of range", quotedTime(text));
  auto ms = static_cast<int64_t>(whole) * 1000 + static_cast<int64_t>(std::llround(frac * 1000));
  return TimePoint(milliseconds(ms));
}

// The general encoder's form of a parsed value: compact, members in key order.
Status writeCanonical(commons::JsonWriter& w, const commons::JsonValue& v) {
  using T = commons::JsonValue::Type;
  switch (v.type()) {
    case T::Object: {
      auto members = v.Members();
      if (!members) return Fail(members.error());
      std::sort(members->begin(), members->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, m] : *members) {
        w.Key(k);
        if (auto st = writeCanonical(w, m); !st) return st;
      }
      w.EndObject();
      return Ok();
    }
    case T::Array: {
      auto items = v.Items();
      if (!items) return Fail(items.error());
      w.BeginArray();
      for (const auto& m : *items) {
        if (auto st = writeCanonical(w, m); !st) return st;
      }
      w.EndArray();
      return Ok();
    }
    case T::String: {
      auto s = v.As<std::string>();
      if (!s) return Fail(s.error());
      w.String(*s);
      return Ok();
    }
    // The number's source text is copied, not converted through a double, so a long integer such
    // as 12345678901234567890 keeps all its digits.
    case T::Number: w.Raw(v.Raw()); return Ok();
    case T::Bool: w.Bool(v.Raw() == "true"); return Ok();
    default: w.Null(); return Ok();
  }
}

// Reads a text in the quoted form commons::Quote writes.
Result<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return Fail("malformed quoted text");
  q = q.substr(1, q.size() - 2);
  std::string out;
  auto hex = [](std::string_view d, uint32_t& v) {
    v = 0;
    for (char c : d) {
      int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (x < 0) return false;
      v = v * 16 + static_cast<uint32_t>(x);
    }
    return true;
  };
  // Appends a code point as UTF-8 in one to four bytes: 0x20AC takes the three-byte branch and
  // becomes E2 82 AC.
  auto putRune = [&](uint32_t r) {
    if (r < 0x80) out += static_cast<char>(r);
    else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  };
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    // The outer quotes are already stripped, so a bare quote here means the text ended early or
    // was never escaped.
    if (c == '"') return Fail("malformed quoted text");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return Fail("malformed quoted text");
    uint32_t v;
    switch (q[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
        if (i + 2 >= q.size() + 1 || !hex(q.substr(i + 1, 2), v)) return Fail("malformed quoted text");
        out += static_cast<char>(v);
        i += 2;
        break;
      case 'u':
        if (i + 4 >= q.size() + 1 || !hex(q.substr(i + 1, 4), v)) return Fail("malformed quoted text");
        putRune(v);
        i += 4;
        break;
      case 'U':
        if (i + 8 >= q.size() + 1 || !hex(q.substr(i + 1, 8), v) || v > 0x10FFFF) return Fail("malformed quoted text");
        putRune(v);
        i += 8;
        break;
      default: return Fail("malformed quoted text");
    }
  }
  return out;
}

constexpr FieldInfo kResponseMetadataFields[] = {
    Describe<&ResponseMetadata::StatusCode>("StatusCode", {}),
    Describe<&ResponseMetadata::RequestID>("RequestID", {}),
};
const ShapeInfo kResponseMetadataShape{"ResponseMetadata", kResponseMetadataFields, false,
                                           &MakeShape<ResponseMetadata>, &DestroyShape<ResponseMetadata>};

}  // namespace

// The shape has static storage, so the reference stays valid while the program runs and callers
// must not free it.
const ShapeInfo& ResponseMetadataShape() { return kResponseMetadataShape; }

// Uses the shortest digits that read back as the same double, never an exponent: 1e21 is written
// as 1 followed by 21 zeros. The largest double needs 309 digits, so the buffer has room to spare.
// NaN and infinities fail, having no JSON number form.
Result<std::string> FormatPlainDouble(double v) {
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return Fail("json: unsupported value: out of range");
  return std::string(buf, r.ptr);
}

Result<std::string> FormatTime(std::string_view name, TimePoint t) {
  // Cutting to milliseconds first gives the three formats the same precision to start from; the
  // RFC 822 form then drops the milliseconds as well.
  auto ms = time_point_cast<milliseconds>(t);
  if (name == kISO8601TimeFormatName) return commons::FormatRfc3339MillisTrimmed(ms);
  if (name == kRFC822TimeFormatName) return rfc822(ms);
  // Whole seconds come out without a decimal point, and 1500 ms becomes 1.5.
  if (name == kUnixTimeFormatName) return FormatPlainDouble(static_cast<double>(unixMillis(ms)) / 1000.0);
  return Fail(unknownFormat(name));
}

Result<TimePoint> ParseTime(std::string_view name, std::string_view text) {
  if (name == kISO8601TimeFormatName) return parseIso(text);
  if (name == kRFC822TimeFormatName) return parseRfc822(text);
  if (name == kUnixTimeFormatName) return parseUnix(text);
  return Fail(unknownFormat(name));
}

// The array is taken by value, so setting the bits leaves the caller's bytes alone. Byte 6 gets
// the version in its high half (FF becomes 4F) and byte 8 the variant in its top two bits (FF
// becomes BF, 00 becomes 80). The other 122 bits stay as given.
std::string UUIDVersion4(std::array<uint8_t, 16> b) {
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

namespace {
// With flags 0, getrandom waits until the kernel's pool has been initialized instead of failing.
ssize_t kernelRandom(void* buf, size_t n) { return getrandom(buf, n, 0); }
}  // namespace

// A null read selects the kernel source. A custom reader may return fewer bytes than asked for,
// and the loop requests the rest, but it must set errno whenever it returns a negative count.
Result<std::string> GetIdempotencyToken(RandomRead read) {
  if (read == nullptr) read = kernelRandom;
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = read(b.data() + got, b.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it; retrying instead could loop forever.
    if (n <= 0) return Fail(Error::Wrap("reading random bytes for an idempotency token", Error::FromErrno(n < 0 ? errno : EIO)));
    got += static_cast<size_t>(n);
  }
  return UUIDVersion4(b);
}

// value points at the field's own storage, not at the record. Only a flagged string qualifies,
// either plain or under a single Optional; lists and maps of strings do not.
bool CanSetIdempotencyToken(const FieldInfo& field, const void* value) {
  if (!(field.flags & kIdempotencyToken) || field.kind != ValueKind::String) return false;
  if (field.layers == nullptr) return static_cast<const std::string*>(value)->empty();
  if (field.layers->kind != Layer::Kind::Optional || field.layers->inner != nullptr) return false;
  if (!field.layers->has(value)) return true;
  // A string that is set but empty counts as missing, just like an unset one. The const_cast only
  // satisfies the signature of at(), as the value is merely read here.
  return static_cast<const std::string*>(field.layers->at(const_cast<void*>(value), 0))->empty();
}

Result<std::string> EncodeJSONValue(const JSONValue& v, EscapeMode mode) {
  // An empty json member stands for the empty object. Parsing before writing rejects malformed
  // text and normalizes the rest: {"b":1, "a":2} is sent as {"a":2,"b":1}. Unlike decoding, this
  // does not insist on an object.
  auto doc = commons::json::Parse(v.json.empty() ? std::string_view("{}") : std::string_view(v.json));
  if (!doc) return Fail(doc.error());
  commons::JsonWriter w;
  if (auto st = writeCanonical(w, *doc); !st) return Fail(st.error());
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  switch (mode) {
    case EscapeMode::NoEscape: return std::move(*text);
    case EscapeMode::Base64Escape: return commons::Base64Encode(*text);
    case EscapeMode::QuotedEscape: return commons::Quote(*text);
  }
  // Reached only by a value outside the enum, and only after the document itself has parsed, so a
  // malformed document is reported first.
  return Failf("EncodeJSONValue called with unknown EscapeMode, {}", static_cast<int>(mode));
}

// mode must match the one used for encoding, since the escape is removed before parsing. Empty
// text is not replaced by {} here, as it is when encoding.
Result<JSONValue> DecodeJSONValue(std::string_view text, EscapeMode mode) {
  std::string bytes;
  switch (mode) {
    case EscapeMode::NoEscape: bytes = std::string(text); break;
    case EscapeMode::Base64Escape: {
      auto b = commons::Base64Decode(text);
      if (!b) return Fail(b.error());
      bytes = std::move(*b);
      break;
    }
    case EscapeMode::QuotedEscape: {
      auto b = unquote(text);
      if (!b) return Fail(b.error());
      bytes = std::move(*b);
      break;
    }
    default: return Failf("DecodeJSONValue called with unknown EscapeMode, {}", static_cast<int>(mode));
  }
  auto doc = commons::json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  // Arrays, plain scalars and null are valid JSON but are refused here, so a decoded JSONValue
  // holds an object.
  if (!doc->IsObject()) {
    return Failf("json: a JSON value document must be an object, not a JSON {}", doc->TypeName());
  }
  // Storing the rewritten text, not the received bytes, means documents that differ only in
  // spacing or member order decode to the same string.
  commons::JsonWriter w;
  if (auto st = writeCanonical(w, *doc); !st) return Fail(st.error());
  auto out = w.Finish();
  if (!out) return Fail(out.error());
  return JSONValue{std::move(*out)};
}

}  // namespace fg::cloudsdk::protocol
