// The one text encoding of log messages and their structured fields.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "commons/json_writer.h"
#include "commons/quote.h"
#include "logging/internal.h"
#include "logging/logging.h"

namespace fg::logging {

// Fields are copied into an array on every enabled record.
static_assert(std::is_trivially_copyable_v<Field>);

namespace {

// A record is made of many short texts (keys, ids, names), and most need no escape: printable
// ASCII (other than '"' and '\\' in a JSON string). Those are checked and copied eight bytes at a
// time, in one pass.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// What a text is written as: a JSON string of the fields, or the message, where quote marks and
// backslashes stay as they are.
enum class Form { Json, Message };

// Whether any of the eight bytes needs an escape in a log line: below 0x20, DEL, 0x80 and above
// and, in a JSON string, '"' or '\\'. (A byte below n shows as a high bit of (w - n) & ~w; one
// equal to c as a zero byte of w ^ c; DEL as a high bit of w + 1, whose carries start only from
// bytes that w itself shows.)
template <Form F>
bool needsEscape(uint64_t w) {
  uint64_t any = w | (w + kOnes) | ((w - kOnes * 0x20) & ~w);
  if constexpr (F == Form::Json) {
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    any |= ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
  }
  return (any & kHighBits) != 0;
}

template <Form F>
bool needsEscape(unsigned char c) {
  return c < 0x20 || c >= 0x7F || (F == Form::Json && (c == '"' || c == '\\'));
}

// Appends before, s and after, unless s needs an escape: then out is left as it was and the
// answer is false.
template <Form F = Form::Json>
bool appendPlain(std::string& out, std::string_view before, std::string_view s, std::string_view after) {
  const std::size_t at = out.size();
  const std::size_t size = at + before.size() + s.size() + after.size();
  bool plain = true;
  // The size is returned from what was asked for: the operation may be handed the capacity.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* to = buf + at;
    for (char c : before) *to++ = c;
    const char* from = s.data();
    const char* end = from + s.size();
    for (; end - from >= 8; from += 8, to += 8) {
      uint64_t w;
      std::memcpy(&w, from, 8);
      if (needsEscape<F>(w)) {
        plain = false;
        return at;
      }
      std::memcpy(to, &w, 8);
    }
    for (; from != end; ++from) {
      if (needsEscape<F>(static_cast<unsigned char>(*from))) {
        plain = false;
        return at;
      }
      *to++ = *from;
    }
    for (char c : after) *to++ = c;
    return size;
  });
  return plain;
}

// Log lines keep '<' '>' '&' as they are; every control, DEL and invisible or direction
// character is escaped (JsonEscapes::LogLine).
void AppendJsonString(std::string& out, std::string_view s) {
  if (appendPlain(out, "\"", s, "\"")) return;
  commons::AppendJsonString(out, s, commons::JsonEscapes::LogLine);
}

// What a cut text's note adds beside its bound, and escapes beside that, at most.
constexpr std::size_t kCutNoteRoom = 64;

// s as a JSON string of at most about limit bytes: whole when it fits, else shown by the cutter
// (its start and its end), at a bound halved until its JSON form fits.
void AppendJsonString(std::string& out, std::string_view s, std::size_t limit, std::string_view what) {
  const std::size_t at = out.size();
  if (s.size() <= limit) {
    if (appendPlain(out, "\"", s, "\"")) return;
    commons::AppendJsonString(out, s, commons::JsonEscapes::LogLine);
    if (out.size() - at <= limit + 2) return;
    out.resize(at);
  }
  for (std::size_t bound = limit;; bound /= 2) {
    commons::AppendJsonString(out, commons::CutToLine(s, bound - bound / 4, bound / 4, what),
                              commons::JsonEscapes::LogLine);
    if (out.size() - at <= limit + kCutNoteRoom || bound < 2 * kCutNoteRoom) return;
    out.resize(at);
  }
}

template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

// Seconds as the shortest decimal that reads back as the same double, never in exponent form.
void appendSeconds(std::string& out, std::chrono::nanoseconds d) {
  const double secs = static_cast<double>(d.count()) / 1e9;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(end - buf));
}

// ISO 8601 in local time with milliseconds, e.g. 2021-03-04T06:06:07.089+0100 (Z at UTC).
void appendIsoTime(std::string& out, std::chrono::system_clock::time_point tp) {
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  const internal::LocalTime t = internal::ToLocalTime(ms);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                        t.minute, t.second, t.millis);
  std::string text(buf, static_cast<size_t>(n));
  if (t.offsetSeconds == 0) {
    text.push_back('Z');
  } else {
    const long off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    n = std::snprintf(buf, sizeof buf, "%c%02ld%02ld", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    text.append(buf, static_cast<size_t>(n));
  }
  AppendJsonString(out, text);
}

class Members {
 public:
  // start: where the record's text begins in out, so that each value knows what the record has
  // taken already.
  Members(std::string& out, std::size_t start) : out_(out), start_(start) {}
  bool Any() const { return any_; }
  // Starts a member: separator, quoted key, colon and blank.
  std::string& Key(std::string_view key) {
    if (any_ ? appendPlain(out_, ", \"", key, "\": ") : appendPlain(out_, "\"", key, "\": ")) {
      any_ = true;
      return out_;
    }
    if (any_) out_.append(", ");
    any_ = true;
    AppendJsonString(out_, key, kMaxLogText, "a key");
    out_.append(": ");
    return out_;
  }
  // Appends members already encoded.
  void Raw(std::string_view members) {
    if (members.empty()) return;
    if (any_) out_.append(", ");
    any_ = true;
    out_.append(members);
  }
  // The most one more text of the record may take: kMaxLogText, less once the record nears
  // kMaxLogRecord, never below kMinLogText.
  std::size_t Room() const {
    const std::size_t used = out_.size() - start_;
    if (used >= kMaxLogRecord - kMinLogText) return kMinLogText;
    return std::min(kMaxLogText, kMaxLogRecord - used);
  }
  // A text value of the member just started.
  void Text(std::string_view s, std::string_view what) { AppendJsonString(out_, s, Room(), what); }
  // A list of texts, each cut as Text cuts it; the entries past the room of the whole list are
  // left out and counted in a last entry.
  template <class Range, class TextOf>
  void List(const Range& items, std::string_view what, TextOf textOf) {
    const std::size_t room = Room();
    const std::size_t at = out_.size();
    out_.push_back('[');
    std::size_t n = 0;
    for (const auto& item : items) {
      if (n > 0) out_.append(", ");
      if (out_.size() - at > room) {
        out_ += fmt::format("\"[{} more of {} cut]\"", std::size(items) - n, what);
        break;
      }
      AppendJsonString(out_, textOf(item), Room(), what);
      ++n;
    }
    out_.push_back(']');
  }

 private:
  std::string& out_;
  const std::size_t start_;
  bool any_ = false;
};

void appendField(Members& m, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Skip: return;
    case Field::Kind::Encoded: m.Raw(f.str); return;
    case Field::Kind::String: m.Key(f.key); m.Text(f.str, f.key); return;
    case Field::Kind::Int: appendInteger(m.Key(f.key), f.i); return;
    case Field::Kind::Uint: appendInteger(m.Key(f.key), f.u); return;
    case Field::Kind::Bool: m.Key(f.key).append(f.b ? "true" : "false"); return;
    case Field::Kind::Duration: appendSeconds(m.Key(f.key), f.dur); return;
    case Field::Kind::Time: appendIsoTime(m.Key(f.key), f.time); return;
    case Field::Kind::Strings:
      m.Key(f.key);
      m.List(f.strs, f.key, [](const std::string& s) -> std::string_view { return s; });
      return;
    case Field::Kind::Err: {
      if (!f.err) return;
      const Error& e = *f.err;
      m.Key(f.key);
      m.Text(e.Message(), f.key);
      if (e.HasVerbose()) {
        std::string key(f.key);
        key += "Verbose";
        m.Key(key);
        m.Text(e.Verbose(), key);
      }
      if (e.Group().size() > 1) {
        std::string key(f.key);
        key += "Causes";
        m.Key(key);
        m.List(e.Group(), key, [](const Error& c) -> std::string_view { return c.Message(); });
      }
      return;
    }
  }
}

}  // namespace

void AppendEncodedMessage(std::string& out, std::string_view message, std::span<const Field> fields) {
  const std::size_t start = out.size();
  // The message is escaped like any other text, whatever its length (a line feed, a tab, DEL, a
  // C1 or direction control, a line separator, invalid UTF-8): so neither a format-string text
  // nor a cutter's note can end the record early or start a forged one.
  if (message.size() > kMaxLogText || !appendPlain<Form::Message>(out, "", message, ""))
    out += commons::CutToLine(message, kMaxLogText - kMaxLogText / 4, kMaxLogText / 4, "the message");
  const size_t mark = out.size();
  out.append("\t{");
  Members members(out, start);
  for (const Field& f : fields) appendField(members, f);
  if (members.Any())
    out.push_back('}');
  else
    out.resize(mark);  // no field wrote anything: no tab, no braces
  out.push_back('\n');
}

std::string EncodeFields(std::span<const Field> fields) {
  std::string out;
  Members members(out, 0);
  for (const Field& f : fields) appendField(members, f);
  return out;
}

std::string EncodeMessage(std::string_view message, std::span<const Field> fields) {
  std::string out;
  out.reserve(std::min(message.size(), kMaxLogText) + 1 + (fields.empty() ? 0 : 32 * fields.size()));
  AppendEncodedMessage(out, message, fields);
  return out;
}

namespace detail {

std::string FormatSafely(fmt::string_view format, fmt::format_args args) noexcept {
  try {
    return fmt::vformat(format, args);
  } catch (const std::exception& e) {
    try {
      std::string text(format.data(), format.size());
      text += " (format error: ";
      text += e.what();
      text += ')';
      return text;
    } catch (...) {
    }
  }
  return {};
}

}  // namespace detail

}  // namespace fg::logging
