#pragma once
// Reads MQTT packets from a byte stream as it arrives, in pieces of any size (one byte at a
// time included). The remaining length is checked against the caller's limit as soon as the
// fixed header is complete, before any of the body is kept, so a peer cannot make the decoder
// hold more than the limit; the body buffer grows with the bytes that actually came. After an
// error the decoder stays failed and gives the same error again: the connection must close.
//
//   std::string_view in(buf, n);
//   while (!in.empty()) {
//     auto r = decoder.Feed(in);
//     if (!r) return close(r.error());
//     if (*r) handle(std::move(**r));
//   }
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "mqtt/fixed_header.h"
#include "mqtt/packet.h"

namespace fg::mqtt {

class Decoder {
 public:
  // maxRemainingLength: the largest packet body the caller takes (capped at the protocol's
  // kMaxRemainingLength).
  explicit Decoder(uint32_t maxRemainingLength = kMaxRemainingLength);

  // Consumes bytes from the front of data until a packet is complete (returned, with data
  // advanced past it) or data is used up (nothing returned, all of it kept). Errors carry
  // kMalformedPacket or kPacketTooLarge.
  Result<std::optional<Packet>> Feed(std::string_view& data);

  bool Failed() const { return error_.has_value(); }
  // Whether bytes of an unfinished packet are held (the stream ended mid-packet if it closes
  // now).
  bool Partial() const { return stage_ != Stage::First; }
  // The memory held for an unfinished body (its buffer's capacity); never above the limit.
  size_t Buffered() const { return body_.capacity(); }
  uint32_t Limit() const { return max_; }

 private:
  enum class Stage { First, Length, Body };
  Result<std::optional<Packet>> fail(Error e);
  Result<std::optional<Packet>> finish(std::string_view body);

  uint32_t max_;
  Stage stage_ = Stage::First;
  uint8_t first_ = 0;
  RemainingLengthReader length_;
  std::vector<char> body_;
  std::optional<Error> error_;
};

}  // namespace fg::mqtt
