#include "ipcwire/client_context.h"

#include <optional>

#include "commons/base64.h"
#include "commons/json.h"
#include "commons/json_record.h"
#include "commons/json_writer.h"
#include "commons/quote.h"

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
  return commons::json::ReplaceMalformedInStrings(t, "\\u0000", "\\u0000");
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
  if (!values_ || !malformed_ || malformed_->empty()) {
    auto json = commons::ToJson(kWire, wireContext{values_});
    if (!json) return Fail(json.error());
    return commons::Base64Encode(*json);
  }
  // The same text, but for the marked values: one U+FFFD of each (which the value holds where its
  // text was not UTF-8) is written as a lone surrogate escape, which reads as U+FFFD again and
  // marks the value for the reader as the bytes that came did.
  commons::JsonWriter w;
  w.BeginObject().Key("custom").BeginObject();
  for (const auto& [key, value] : *values_) {
    w.Key(key);
    if (!malformed_->contains(key)) {
      w.String(value);
      continue;
    }
    std::string text = commons::JsonString(value);
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    if (const size_t at = text.find(kReplacement); at != std::string::npos) {
      text.replace(at, kReplacement.size(), "\\ud800");
    } else {
      text.insert(text.size() - 1, "\\ud800");
    }
    w.Raw(text);
  }
  w.EndObject().EndObject();
  auto json = w.Finish();
  if (!json) return Fail(json.error());
  return commons::Base64Encode(*json);
}

ClientContextBuilder::ClientContextBuilder(const ClientContext& from)
    : values_(std::make_shared<CustomValues>(from.Custom())),
      malformed_(std::make_shared<CustomValues>(from.malformed_ ? *from.malformed_ : CustomValues{})) {}

ClientContextBuilder& ClientContextBuilder::WithKeyValue(std::string_view key, std::string_view value) {
  auto it = values_->find(key);
  if (it == values_->end()) {
    values_->emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }
  if (auto marked = malformed_->find(key); marked != malformed_->end()) malformed_->erase(marked);
  return *this;
}

ClientContextBuilder& ClientContextBuilder::MarkNotWellFormed(std::string_view key) {
  if (!malformed_->contains(key)) malformed_->emplace(std::string(key), std::string());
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
