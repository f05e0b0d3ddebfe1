/*
 * Encodes and decodes an IpcMsg in the protobuf wire format. Encoding measures the message with
 * Size, then fills the buffer from its end to its start, which leaves the fields in ascending
 * number order. Decoding works on pieces of any length: Feed has head read a key with the length
 * or number after it, then copies or skips the value, and keeps its place in the reader's members
 * between calls. Finish must follow the last piece, as only it reports a message that was cut
 * short. The rest prints a message and words the error for names that are too long.
 */
#include "ipcwire/ipc_msg.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "commons/quote.h"

namespace fg::ipcwire {
namespace {

// The wire type is the low three bits of a key and tells how the value is laid out, which is
// enough to step over a field of unknown number.
constexpr uint8_t kWireVarint = 0;
constexpr uint8_t kWireFixed64 = 1;
constexpr uint8_t kWireBytes = 2;
constexpr uint8_t kWireStartGroup = 3;
constexpr uint8_t kWireEndGroup = 4;
constexpr uint8_t kWireFixed32 = 5;

constexpr int kFieldPayload = 15;
constexpr int kFieldPayloadSize = 16;
// The key of payload_size, a varint: 16 << 3 | 0, itself a two-byte varint.
constexpr char kPayloadSizeKey[] = {static_cast<char>(0x80), 0x01};

// Every field but payload_size is length-delimited with a number below 16, so each key is one byte:
// field << 3 | wire type 2.
constexpr uint8_t keyOf(int field) { return static_cast<uint8_t>(field << 3 | kWireBytes); }

Error unexpectedEOF() { return Error("unexpected EOF"); }
Error intOverflow() { return Error("proto: integer overflow"); }
Error negativeLength() { return Error("proto: negative length found during unmarshaling"); }

// Each byte carries seven bits: 0 to 127 take one byte, 300 takes two and the largest 64-bit value
// ten.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Must agree byte for byte with putFieldBackward, because Marshal allocates exactly this much. A
// text of 200 bytes takes 1 + 2 + 200 = 203.
size_t fieldSize(std::string_view v) { return v.empty() ? 0 : 1 + varintSize(v.size()) + v.size(); }

// Writes one non-empty field so that it ends at offset end of buf; returns its start.
size_t putFieldBackward(char* buf, size_t end, uint8_t key, std::string_view v) {
  // Leaves the offset alone, matching the size of 0 that fieldSize gives an empty value.
  if (v.empty()) return end;
  size_t i = end - v.size();
  std::memcpy(buf + i, v.data(), v.size());
  // The length varint, laid out forward in the bytes just before the value.
  const size_t n = varintSize(v.size());
  i -= n;
  uint64_t len = v.size();
  // Every byte but the last carries the continuation bit 0x80: a length of 300 becomes AC 02.
  for (size_t k = 0; k < n; ++k, len >>= 7)
    buf[i + k] = static_cast<char>((len & 0x7F) | (k + 1 < n ? 0x80 : 0));
  buf[--i] = static_cast<char>(key);
  return i;
}

// What varintAt and lengthAt give besides a count of bytes.
constexpr int kIncomplete = 0;   // in ends first
constexpr int kOverflow = -1;    // more than ten bytes
constexpr int kNegative = -2;    // a length that is no signed 32-bit count

// A base-128 varint at the front of in: the count of its bytes, its value in out. At most 10
// bytes are read; bits beyond the 64th are dropped.
int varintAt(std::string_view in, uint64_t& out) {
  uint64_t v = 0;
  size_t i = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifts run 0, 7, ... 63, which makes ten bytes. This test comes before the one for the end
    // of input, so ten bytes that all ask for more are an overflow and not an incomplete varint
    // that more input could finish.
    if (shift >= 64) return kOverflow;
    if (i >= in.size()) return kIncomplete;
    const auto b = static_cast<uint8_t>(in[i++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return static_cast<int>(i);
}

// A length prefix. Lengths are signed 32-bit values on the wire's other end, so anything
// that does not fit one is refused rather than read modulo 2^32.
int lengthAt(std::string_view in, uint64_t& out) {
  const int n = varintAt(in, out);
  // 2147483647 is the largest length accepted; 2147483648 is refused. A count of zero or below
  // passes through unchanged, and out is not looked at then.
  if (n > 0 && out > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return kNegative;
  return n;
}

// The error of a count below kIncomplete.
Error varintError(int n) { return n == kOverflow ? intOverflow() : negativeLength(); }

// The most bytes a key and the varint after it take.
constexpr size_t kMaxHead = 20;

// The default stands for field 15: callers pass only numbers they have recognised, so no unknown
// field gets that name.
const char* memberName(int field) {
  switch (field) {
    case 1: return "FunctionName";
    case 2: return "InvocationType";
    case 3: return "InvocationId";
    case 4: return "InvokerZrn";
    case 5: return "ClientContext";
    case 6: return "FunctionError";
    case kFieldPayloadSize: return "PayloadSize";
    default: return "Payload";
  }
}

// Bytes outside printable ASCII become a backslash and exactly three octal digits, 0xE9 giving
// \351, so a digit that follows in the text cannot be taken as part of the escape. The loop
// variable is unsigned to keep the first digit within 0 to 3.
void appendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  out += '"';
}

}  // namespace

size_t IpcMsg::Size() const {
  // PayloadSize is a number of its own, not taken from the payload's length. At 300 it adds four
  // bytes, two for the key and two for the varint; at 0 it is left out.
  return fieldSize(FunctionName) + fieldSize(InvocationType) + fieldSize(InvocationId) + fieldSize(InvokerZrn) +
         fieldSize(ClientContext) + fieldSize(FunctionError) + fieldSize(GetPayload()) +
         (PayloadSize == 0 ? 0 : sizeof kPayloadSizeKey + varintSize(PayloadSize));
}

std::string IpcMsg::Marshal() const {
  std::string out(Size(), '\0');
  (void)MarshalToSizedBuffer(out);  // cannot fail: the buffer has exactly the size needed
  return out;
}

Result<size_t> IpcMsg::MarshalTo(std::span<char> buf) const {
  const size_t size = Size();
  if (buf.size() < size) return Failf("IpcMsg needs {} bytes, buffer holds {}", size, buf.size());
  // Narrowing to the first size bytes makes the message start at the front of buf; the backward
  // writer would otherwise put it at the end of a larger buffer.
  return MarshalToSizedBuffer(buf.first(size));
}

Result<size_t> IpcMsg::MarshalToSizedBuffer(std::span<char> buf) const {
  const size_t size = Size();
  if (buf.size() < size) return Failf("IpcMsg needs {} bytes, buffer holds {}", size, buf.size());
  // Writing starts at the end, so in a buffer larger than needed the message takes the last bytes
  // and those before it stay untouched. The result is the count of bytes written, not the offset
  // where they start.
  size_t i = buf.size();
  if (PayloadSize != 0) {
    const size_t n = varintSize(PayloadSize);
    i -= n;
    uint64_t v = PayloadSize;
    for (size_t k = 0; k < n; ++k, v >>= 7) buf[i + k] = static_cast<char>((v & 0x7F) | (k + 1 < n ? 0x80 : 0));
    i -= sizeof kPayloadSizeKey;
    std::memcpy(buf.data() + i, kPayloadSizeKey, sizeof kPayloadSizeKey);
  }
  // The calls run from the highest field number to the lowest because each one writes in front of
  // the one before; swapping them changes the order on the wire.
  i = putFieldBackward(buf.data(), i, keyOf(kFieldPayload), GetPayload());
  i = putFieldBackward(buf.data(), i, keyOf(6), FunctionError);
  i = putFieldBackward(buf.data(), i, keyOf(5), ClientContext);
  i = putFieldBackward(buf.data(), i, keyOf(4), InvokerZrn);
  i = putFieldBackward(buf.data(), i, keyOf(3), InvocationId);
  i = putFieldBackward(buf.data(), i, keyOf(2), InvocationType);
  i = putFieldBackward(buf.data(), i, keyOf(1), FunctionName);
  return buf.size() - i;
}

Status IpcMsg::Unmarshal(std::string_view data) {
  // The reader writes straight into this message, so fields decoded before an error stay changed.
  IpcMsgReader r(*this);
  if (auto st = r.Feed(data); !st) return st;
  return r.Finish();
}

// Reads one key and the length or number after it, and returns the bytes used. A return of 0 means
// the input ends too early; nothing has been changed then, which lets Feed call again with the
// same bytes and more. On success value_, target_, length_ and remaining_ tell Feed what to do
// with the bytes that follow.
Result<size_t> IpcMsgReader::head(std::string_view in) {
  uint64_t key = 0;
  const int keyBytes = varintAt(in, key);
  if (keyBytes <= kIncomplete) {
    if (keyBytes == kIncomplete) return 0;
    return Fail(varintError(keyBytes));
  }
  const auto n = static_cast<size_t>(keyBytes);
  // A key of 42 splits into field 5 (42 >> 3) and wire type 2 (42 & 7), the client context.
  const int32_t field = static_cast<int32_t>(key >> 3);
  const int wireType = static_cast<int>(key & 7);
  // Inside a group every field is stepped over, whatever its number.
  if (depth_ == 0) {
    if (wireType == kWireEndGroup) return Fail("proto: IpcMsg: wiretype end group for non-group");
    if (field <= 0) return Failf("proto: IpcMsg: illegal tag {} (wire type {})", field, key);
    if (field == kFieldPayloadSize) {
      if (wireType != kWireVarint) return Failf("proto: wrong wireType = {} for field {}", wireType, memberName(field));
      uint64_t size = 0;
      const int sizeBytes = varintAt(in.substr(n), size);
      if (sizeBytes <= kIncomplete) {
        if (sizeBytes == kIncomplete) return 0;
        return Fail(varintError(sizeBytes));
      }
      // This field is complete within its head: remaining_ stays 0, so Feed goes straight on to
      // the next key.
      msg_.PayloadSize = size;
      return n + static_cast<size_t>(sizeBytes);
    }
    std::string* target = nullptr;
    bool known = true;
    switch (field) {
      case 1: target = &msg_.FunctionName; break;
      case 2: target = &msg_.InvocationType; break;
      case 3: target = &msg_.InvocationId; break;
      case 4: target = &msg_.InvokerZrn; break;
      case 5: target = &msg_.ClientContext; break;
      case 6: target = &msg_.FunctionError; break;
      // The payload leaves target null, and that null is how Feed and endField recognise it, since
      // it alone is cut to keep_ and has its full length recorded.
      case kFieldPayload: break;
      default: known = false;
    }
    if (known) {
      if (wireType != kWireBytes) return Failf("proto: wrong wireType = {} for field {}", wireType, memberName(field));
      uint64_t len = 0;
      const int lenBytes = lengthAt(in.substr(n), len);
      if (lenBytes <= kIncomplete) {
        if (lenBytes == kIncomplete) return 0;
        return Fail(varintError(lenBytes));
      }
      value_ = Value::Field;
      target_ = target;
      // A field that occurs twice does not add up: the later value replaces the earlier one.
      bytes_.clear();
      // remaining_ counts down as bytes arrive while length_ stays, so the two are equal only
      // until the first byte of a non-empty value is taken.
      length_ = remaining_ = len;
      return n + static_cast<size_t>(lenBytes);
    }
  }
  // A field this message does not have: its content is dropped.
  switch (wireType) {
    case kWireVarint: {
      uint64_t ignored = 0;
      const int skipped = varintAt(in.substr(n), ignored);
      if (skipped <= kIncomplete) {
        if (skipped == kIncomplete) return 0;
        return Fail(varintError(skipped));
      }
      return n + static_cast<size_t>(skipped);
    }
    case kWireFixed64:
      // The eight bytes are not part of the head; Feed counts them off through remaining_, across
      // pieces if need be.
      value_ = Value::Skip;
      remaining_ = 8;
      return n;
    case kWireBytes: {
      uint64_t len = 0;
      const int lenBytes = lengthAt(in.substr(n), len);
      if (lenBytes <= kIncomplete) {
        if (lenBytes == kIncomplete) return 0;
        return Fail(varintError(lenBytes));
      }
      value_ = Value::Skip;
      remaining_ = len;
      return n + static_cast<size_t>(lenBytes);
    }
    case kWireStartGroup:
      // Groups nest by count alone: until depth_ is back at 0, the fields inside come through this
      // same switch and are dropped, even those with numbers the message knows.
      ++depth_;
      return n;
    case kWireEndGroup:
      if (depth_ == 0) return Fail("proto: unexpected end of group");
      --depth_;
      return n;
    case kWireFixed32:
      value_ = Value::Skip;
      remaining_ = 4;
      return n;
    default:
      return Failf("proto: illegal wireType {}", wireType);
  }
}

// Closes the current value once its last byte is in. An empty value comes here too, so a field
// sent with length 0 clears what an earlier occurrence set, and skipped content leaves the message
// as it was.
void IpcMsgReader::endField() {
  if (value_ == Value::Field) {
    if (target_ != nullptr) {
      *target_ = std::move(bytes_);
    } else {
      msg_.Payload = std::move(bytes_);
      // Records the length from the wire, which is larger than the stored text when keep_ has cut
      // the payload.
      payloadSize_ = length_;
    }
    bytes_ = std::string();
  }
  value_ = Value::None;
}

Status IpcMsgReader::Feed(std::string_view in) {
  // The first error sticks: the position in the stream is lost after it, so later calls repeat it
  // and read nothing.
  if (err_) return Fail(*err_);
  while (!in.empty()) {
    if (remaining_ > 0) {
      // An empty bytes_ alone does not prove the value untouched: with keep_ at 0 it stays empty
      // while parts of a payload go by, hence the comparison with length_.
      if (value_ == Value::Field && bytes_.empty() && remaining_ == length_ && remaining_ <= in.size()) {
        // The whole value is in this piece: it goes to its field without a copy between.
        const auto n = static_cast<size_t>(remaining_);
        if (target_ != nullptr) {
          target_->assign(in.data(), n);
        } else {
          msg_.Payload.emplace(in.data(), std::min(n, keep_));
          payloadSize_ = length_;
        }
        in.remove_prefix(n);
        remaining_ = 0;
        value_ = Value::None;
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
      if (value_ == Value::Field) {
        if (bytes_.empty() && remaining_ == length_ && room_ > 0) {
          // The length is only a claim by the sender and may be near 2 GiB with few bytes behind
          // it, so at most room_ bytes are reserved ahead; beyond that the string grows as data
          // arrives.
          const uint64_t whole = target_ != nullptr ? length_ : std::min<uint64_t>(length_, keep_);
          bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(whole, room_)));
        }
        // With keep_ at 10, 8 bytes held and 5 arriving, 2 are appended. The inner min stops the
        // unsigned subtraction from wrapping, and remaining_ still falls by all 5.
        const size_t room = target_ != nullptr ? n : std::min(n, keep_ - std::min(keep_, bytes_.size()));
        bytes_.append(in.data(), room);
      }
      remaining_ -= n;
      in.remove_prefix(n);
      if (remaining_ == 0) endField();
      continue;
    }
    Result<size_t> took = 0;
    if (pending_.empty()) {
      took = head(in);
      if (took && *took == 0) {
        pending_.assign(in);  // less than a whole key and length
        return Ok();
      }
      if (took) in.remove_prefix(*took);
    } else {
      // The start of the head came with an earlier piece; a head is never longer than kMaxHead.
      const size_t before = pending_.size();
      // May take more than the head needs, which does no harm, since in itself is not shortened
      // until head has told the true length.
      const size_t add = std::min(in.size(), kMaxHead);
      pending_.append(in.substr(0, add));
      took = head(pending_);
      if (took && *took == 0) {
        // Reached only when add was all of in, because 20 further bytes always settle a head; the
        // loop then ends and pending_ waits for the next piece.
        in.remove_prefix(add);
        continue;
      }
      if (took) {
        // Removes just the part of the head that came from this piece: with 1 byte pending and a
        // head of 2, one byte goes. The difference is above zero because the pending bytes alone
        // were incomplete.
        in.remove_prefix(*took - before);
        pending_.clear();
      }
    }
    if (!took) {
      err_ = took.error();
      return Fail(*err_);
    }
    if (remaining_ == 0) endField();  // an empty value, or a head with nothing after it
  }
  return Ok();
}

Status IpcMsgReader::Finish() {
  if (err_) return Fail(*err_);
  // Three ways to be cut short: within a key or length, within a value, or inside a group that was
  // not closed.
  if (!pending_.empty() || remaining_ > 0 || depth_ > 0) return Fail(unexpectedEOF());
  return Ok();
}

// Each field printed is followed by a space, the last one included. An empty payload is left out
// just as an absent one is.
std::string IpcMsg::String() const {
  std::string out;
  auto field = [&out](std::string_view name, std::string_view v) {
    if (v.empty()) return;
    out += name;
    out += ':';
    appendQuoted(out, v);
    out += ' ';
  };
  field("function_name", FunctionName);
  field("invocation_type", InvocationType);
  field("invocation_id", InvocationId);
  field("invoker_zrn", InvokerZrn);
  field("client_context", ClientContext);
  field("function_error", FunctionError);
  field("payload", GetPayload());
  if (PayloadSize != 0) out += "payload_size:" + std::to_string(PayloadSize) + " ";
  return out;
}

Result<IpcMsg> UnmarshalIpcMsg(std::string_view data) {
  IpcMsg m;
  if (auto st = m.Unmarshal(data); !st) return Fail(st.error());
  return m;
}

std::optional<std::string> OversizedName(std::string_view field, std::string_view value) {
  if (value.size() <= kMaxNameBytes) return std::nullopt;
  // The article follows the first letter, giving "an invocation id" but "a function name"; the
  // test for an empty name keeps field[0] within bounds.
  const std::string_view article = !field.empty() && std::string_view("aeiou").find(field[0]) != std::string_view::npos
                                       ? "an"
                                       : "a";
  return fmt::format("Invalid request error: {} {} of {} bytes is larger than the bound of {} bytes: {}", article,
                     field, value.size(), kMaxNameBytes, commons::CutToLine(value, 96, 32, field));
}

// Reports only the first name over the bound, in this order, and does not look at the other
// fields.
std::optional<std::string> OversizedName(const IpcMsg& msg) {
  if (auto r = OversizedName("function name", msg.FunctionName)) return r;
  if (auto r = OversizedName("invocation id", msg.InvocationId)) return r;
  return OversizedName("invocation type", msg.InvocationType);
}

}  // namespace fg::ipcwire
