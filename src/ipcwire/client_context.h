#pragma once
// The client context: the small set of named texts that travels with an invocation (the topic
// of a routed message, where it came from, the device it is meant for, markers between system
// components). On the wire it is the compact JSON {"custom":{name:text,...}} in standard base64
// with "=" padding.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::ipcwire {

// Keys in use.
inline constexpr std::string_view kSourceKey = "source";
inline constexpr std::string_view kSubjectKey = "subject";
inline constexpr std::string_view kDeviceIdKey = "deviceId";
inline constexpr std::string_view kQueueFullPolicyKey = "queueFullPolicy";
inline constexpr std::string_view kSubscribeTopicKey = "SubscribeTopic";
// The one queue-full policy in use: deliver a routed message to all its targets or to none.
inline constexpr std::string_view kQueueFullPolicyAllOrError = "AllOrError";

using CustomValues = std::map<std::string, std::string, std::less<>>;

// A context refers to its map: copies, and the builder that made it, share the one map, so a
// context is not to be changed by one task while another reads it.
class ClientContext {
 public:
  // A context without a map: Custom is empty and it encodes as {"custom":null}.
  ClientContext() = default;
  explicit ClientContext(std::shared_ptr<CustomValues> values) : values_(std::move(values)) {}

  // The named texts (empty when there is no map).
  const CustomValues& Custom() const;
  // The value under key, or "" when absent.
  std::string_view Get(std::string_view key) const;
  // The wire form; the only failure is the JSON writer's. A value WellFormed denies is written so
  // that it reads back the same and still denied (one U+FFFD of it as a lone surrogate escape).
  Result<std::string> Encode() const;
  // False when the value under key was read from text that is not well-formed UTF-8 (a byte
  // outside a valid sequence, an overlong form, a lone surrogate escape): the value holds U+FFFD
  // in its place, which a check of the value itself can no longer tell from a real one.
  bool WellFormed(std::string_view key) const;

 private:
  friend Result<ClientContext> ParseClientContext(std::string_view text);
  friend class ClientContextBuilder;
  ClientContext(std::shared_ptr<CustomValues> values, std::shared_ptr<const CustomValues> malformed)
      : values_(std::move(values)), malformed_(std::move(malformed)) {}
  std::shared_ptr<CustomValues> values_;
  std::shared_ptr<const CustomValues> malformed_;  // the keys WellFormed denies (values unused)
};

// Fills a map; each With... replaces an earlier value of its key (and its mark) and returns the
// builder. Build hands out the builder's own map, so later calls on the builder show in built
// contexts.
class ClientContextBuilder {
 public:
  ClientContextBuilder()
      : values_(std::make_shared<CustomValues>()), malformed_(std::make_shared<CustomValues>()) {}
  // Starts from a copy of a context's values and of its marks (what WellFormed denies), so a
  // context rebuilt with other values still says which came as text that is not UTF-8.
  explicit ClientContextBuilder(const ClientContext& from);

  ClientContextBuilder& WithSource(std::string_view source) { return WithKeyValue(kSourceKey, source); }
  ClientContextBuilder& WithSubject(std::string_view subject) { return WithKeyValue(kSubjectKey, subject); }
  ClientContextBuilder& WithTargetDevice(std::string_view deviceId) {
    return WithKeyValue(kDeviceIdKey, deviceId);
  }
  ClientContextBuilder& WithQueueFullPolicy(std::string_view policy) {
    return WithKeyValue(kQueueFullPolicyKey, policy);
  }
  ClientContextBuilder& WithKeyValue(std::string_view key, std::string_view value);
  // Marks the value under key as read from text that is not UTF-8: built contexts deny it
  // WellFormed, and so does a context read from their wire form.
  ClientContextBuilder& MarkNotWellFormed(std::string_view key);

  ClientContext Build() const { return ClientContext(values_, malformed_); }

 private:
  std::shared_ptr<CustomValues> values_;
  std::shared_ptr<CustomValues> malformed_;  // the marked keys (values unused)
};

// The longest client context (its base64 text) an invocation may carry, over either transport:
// over HTTP the whole header is held to 32 KiB, and the IPC socket holds it to the same.
inline constexpr std::size_t kMaxClientContextSize = 32 * 1024;
// How much of a text that is not base64 its error shows (escaped, cut by the one cutter).
inline constexpr std::size_t kMaxShownClientContext = 256;

// Reads the wire form. Errors: "Failed to decode client context: <text>, error: <cause>" for
// text that is not strict standard base64, "Failed to unmarshal client context, error: <cause>"
// for bytes that are not the JSON form; the text shows at most kMaxShownClientContext bytes, escaped (an empty text included). Members other than "custom"
// are ignored; a missing or null "custom" gives an empty map; a value that is not a text (or
// null, which reads as "") fails.
Result<ClientContext> ParseClientContext(std::string_view text);

}  // namespace fg::ipcwire
