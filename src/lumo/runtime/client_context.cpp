/*
 * Carries string pairs as base64 text over a JSON object with one member, "custom". The builder
 * fills a map, Encode turns a context into text, and ParseClientContext turns such text back into
 * a context. A context may hold no map at all: lookups then see an empty one, while Encode writes
 * null.
 */
#include "lumo/runtime/client_context.h"

#include "commons/base64.h"
#include "commons/json.h"
#include "commons/json_writer.h"

namespace fg::lumo::runtime {

namespace {
// Lives for the whole program, so Custom can hand out a reference even when the context has no
// map.
const CustomValues kNoValues;
}  // namespace

const CustomValues& ClientContext::Custom() const { return values_ ? *values_ : kNoValues; }

// The view points into the map's own string and must not outlive it. A missing key and an empty
// value both come back empty.
std::string_view ClientContext::Get(std::string_view key) const {
  const CustomValues& m = Custom();
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

Result<std::string> ClientContext::Encode() const {
  commons::JsonWriter w;
  w.BeginObject().Key("custom");
  // No map gives {"custom":null}, while a map without entries gives {"custom":{}}.
  if (!values_) {
    w.Null();
  } else {
    w.BeginObject();
    // The map's byte order of names is the order peers write, so equal maps give equal text.
    for (const auto& [k, v] : *values_) w.Member(k, v);
    w.EndObject();
  }
  w.EndObject();
  auto json = w.Finish();
  if (!json) return Fail(json.error());
  return commons::Base64Encode(*json);
}

// A repeated key keeps one entry with the last value: "a" set to "1" and then "2" leaves "2".
// values_ must already point to a map here.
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
        fmt::format("Failed to decode client context: {}, error: {}", text, raw.error().Message()),
        raw.error()));
  }
  auto unmarshalError = [](const Error& cause) {
    return Fail(Error::WithCause(
        fmt::format("Failed to unmarshal client context, error: {}", cause.Message()), cause));
  };
  auto doc = commons::json::Parse(*raw);
  if (!doc) return unmarshalError(doc.error());
  auto values = std::make_shared<CustomValues>();
  auto custom = doc->Get("custom");
  if (auto ok = custom.Check(); !ok) return unmarshalError(ok.error());
  auto members = custom.Members();
  if (!members) return unmarshalError(members.error());
  for (auto& [name, value] : *members) {
    // One value that does not read as a string fails the whole parse, and the partly filled map is
    // dropped with it.
    auto s = value.As<std::string>();
    if (!s) return unmarshalError(s.error());
    (*values)[name] = std::move(*s);
  }
  return ClientContext(std::move(values));
}

}  // namespace fg::lumo::runtime
