#include "mqtt/decoder.h"

#include <string.h>

#include <algorithm>

namespace fg::mqtt {

namespace {
// A body buffer larger than this is given back once its packet is done, so one large message
// does not pin its size for the connection's life.
constexpr size_t kKeepCapacity = 64 * 1024;
// What the buffer starts at for a body that arrives in pieces; it doubles from there up to
// the body's size.
constexpr size_t kFirstCapacity = 4 * 1024;
}  // namespace

Decoder::Decoder(uint32_t maxRemainingLength) : max_(std::min(maxRemainingLength, kMaxRemainingLength)) {}

Result<std::optional<Packet>> Decoder::fail(Error e) {
  error_ = e;
  body_ = {};
  return Fail(std::move(e));
}

Result<std::optional<Packet>> Decoder::finish(std::string_view body) {
  stage_ = Stage::First;
  auto p = DecodePacket(first_, body);
  if (!body_.empty()) {
    // A CONNECT body holds the password: wipe it rather than leave it in freed memory.
    if ((first_ >> 4) == static_cast<uint8_t>(PacketType::Connect)) ::explicit_bzero(body_.data(), body_.size());
    body_.clear();
    if (body_.capacity() > kKeepCapacity) body_ = {};
  }
  if (!p) return fail(p.error());
  return std::optional<Packet>(std::move(*p));
}

Result<std::optional<Packet>> Decoder::Feed(std::string_view& data) {
  if (error_) return Fail(*error_);
  for (;;) {
    switch (stage_) {
      case Stage::First: {
        if (data.empty()) return std::nullopt;
        auto b = static_cast<uint8_t>(data[0]);
        data.remove_prefix(1);
        // The type and flags are known from this byte alone: refuse them before reading on.
        if (auto st = CheckFirstByte(b); !st) return fail(st.error());
        first_ = b;
        length_.Reset();
        stage_ = Stage::Length;
        break;
      }
      case Stage::Length: {
        if (data.empty()) return std::nullopt;
        auto b = static_cast<uint8_t>(data[0]);
        data.remove_prefix(1);
        auto done = length_.Push(b);
        if (!done) return fail(Error::Wrap(PacketTypeName(first_ >> 4), done.error()).Tagged(kMalformedPacket));
        if (!*done) break;
        uint32_t n = length_.Value();
        if (n > max_)
          return fail(Error::Format("{}: remaining length {} exceeds the limit of {}", PacketTypeName(first_ >> 4), n, max_)
                          .Tagged(kPacketTooLarge));
        if (data.size() >= n) {
          // The whole body is at hand: decode it where it lies.
          auto body = data.substr(0, n);
          data.remove_prefix(n);
          return finish(body);
        }
        stage_ = Stage::Body;
        break;
      }
      case Stage::Body: {
        uint32_t n = length_.Value();
        size_t take = std::min<size_t>(n - body_.size(), data.size());
        if (take == 0) return std::nullopt;
        size_t need = body_.size() + take;
        if (need > body_.capacity())
          body_.reserve(std::min<size_t>(n, std::max({need, 2 * body_.capacity(), kFirstCapacity})));
        body_.insert(body_.end(), data.begin(), data.begin() + take);
        data.remove_prefix(take);
        if (body_.size() < n) return std::nullopt;
        return finish(std::string_view(body_.data(), body_.size()));
      }
    }
  }
}

}  // namespace fg::mqtt
