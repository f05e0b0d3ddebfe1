#include "ipcwire/client_context.h"

#include <optional>

#include "commons/base64.h"
#include "commons/json_record.h"
#include "commons/quote.h"
#include "commons/utf8.h"

namespace fg::ipcwire {

namespace {

const CustomValues kNoValues;

// The wire form: {"custom":{name:text,...}}; a context without a map has "custom" null.
struct wireContext {
  std::shared_ptr<CustomValues> custom;
};
constexpr commons::JsonField kWireFields[] = {commons::Field<&wireContext::custom>("custom")};
constexpr commons::JsonRecord<wireContext> kWire{kWireFields};

// The JSON text with each byte of its strings that starts no valid UTF-8 sequence, and each
// escaped surrogate that is not half of a pair, written as the escape \u0000 instead; nothing
// when the text has none. Read beside the text as it came, it tells which values were not
// well-formed: theirs differ.
std::optional<std::string> markMalformed(std::string_view t) {
  auto surrogateAt = [&](size_t i, unsigned lo, unsigned hi) {
    if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const char c = t[k];
      const bool digit = c >= '0' && c <= '9';
      const char lower = static_cast<char>(c | 0x20);
      if (!digit && !(lower >= 'a' && lower <= 'f')) return false;
      v = v * 16 + static_cast<unsigned>(digit ? c - '0' : lower - 'a' + 10);
    }
    return v >= lo && v <= hi;
  };
  std::string out;
  size_t flushed = 0;
  auto mark = [&](size_t at, size_t len) {
    out.append(t.substr(flushed, at - flushed)).append("\\u0000");
    flushed = at + len;
  };
  bool inString = false;
  size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (!inString) {
      inString = c == '"';
      ++i;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      if (surrogateAt(i, 0xD800, 0xDBFF) && surrogateAt(i + 6, 0xDC00, 0xDFFF)) {
        i += 12;
      } else if (surrogateAt(i, 0xD800, 0xDFFF)) {
        mark(i, 6);
        i += 6;
      } else {
        i += 2;
      }
    } else if (c < 0x80) {
      ++i;
    } else if (const size_t n = commons::utf8::ValidSequenceLength(t.substr(i)); n > 0) {
      i += n;
    } else {
      mark(i, 1);
      ++i;
    }
  }
  if (flushed == 0) return std::nullopt;
  out.append(t.substr(flushed));
  return out;
}

}  // namespace

bool ClientContext::WellFormed(std::string_view key) const { return !malformed_ || !malformed_->contains(key); }

const CustomValues& ClientContext::Custom() const { return values_ ? *values_ : kNoValues; }

std::string_view ClientContext::Get(std::string_view key) const {
  const CustomValues& m = Custom();
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

Result<std::string> ClientContext::Encode() const {
  // The map's byte order of names is the order peers write, so equal maps give equal text.
  auto json = commons::ToJson(kWire, wireContext{values_});
  if (!json) return Fail(json.error());
  return commons::Base64Encode(*json);
}

ClientContextBuilder& ClientContextBuilder::WithKeyValue(std::string_view key, std::string_view value) {
  auto it = values_->find(key);
  if (it == values_->end()) {
    values_->emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }
  return *this;
}

Result<ClientContext> ParseClientContext(std::string_view text) {
  auto raw = commons::Base64Decode(text);
  if (!raw) {
    return Fail(Error::WithCause(
        fmt::format("Failed to decode client context: {}, error: {}",
                    commons::CutText(text, kMaxShownClientContext, "client context"), raw.error().Message()),
        raw.error()));
  }
  auto unmarshalError = [](const Error& cause) {
    return Fail(Error::WithCause(
        fmt::format("Failed to unmarshal client context, error: {}", cause.Message()), cause));
  };
  auto wire = commons::ParseJson(*raw, kWire);
  if (!wire) return unmarshalError(wire.error());
  if (!wire->custom) wire->custom = std::make_shared<CustomValues>();
  ClientContext ctx(std::move(wire->custom));
  if (auto marked = markMalformed(*raw)) {
    auto seen = commons::ParseJson(*marked, kWire);
    auto malformed = std::make_shared<CustomValues>();
    if (seen && seen->custom) {
      for (const auto& [key, value] : *seen->custom) {
        if (ctx.Get(key) != value) malformed->emplace(key, std::string());
      }
    }
    ctx.malformed_ = std::move(malformed);
  }
  return ctx;
}

}  // namespace fg::ipcwire
