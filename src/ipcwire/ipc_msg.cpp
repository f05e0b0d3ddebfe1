#include "ipcwire/ipc_msg.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace fg::ipcwire {
namespace {

constexpr uint8_t kWireVarint = 0;
constexpr uint8_t kWireFixed64 = 1;
constexpr uint8_t kWireBytes = 2;
constexpr uint8_t kWireStartGroup = 3;
constexpr uint8_t kWireEndGroup = 4;
constexpr uint8_t kWireFixed32 = 5;

constexpr int kFieldPayload = 15;

// Every field is length-delimited with a number below 16, so each key is one byte:
// field << 3 | wire type 2.
constexpr uint8_t keyOf(int field) { return static_cast<uint8_t>(field << 3 | kWireBytes); }

Error unexpectedEOF() { return Error("unexpected EOF"); }
Error intOverflow() { return Error("proto: integer overflow"); }
Error negativeLength() { return Error("proto: negative length found during unmarshaling"); }

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t fieldSize(std::string_view v) { return v.empty() ? 0 : 1 + varintSize(v.size()) + v.size(); }

// Writes one non-empty field so that it ends at offset end of buf; returns its start.
size_t putFieldBackward(char* buf, size_t end, uint8_t key, std::string_view v) {
  if (v.empty()) return end;
  size_t i = end - v.size();
  std::memcpy(buf + i, v.data(), v.size());
  // The length varint, laid out forward in the bytes just before the value.
  const size_t n = varintSize(v.size());
  i -= n;
  uint64_t len = v.size();
  for (size_t k = 0; k < n; ++k, len >>= 7)
    buf[i + k] = static_cast<char>((len & 0x7F) | (k + 1 < n ? 0x80 : 0));
  buf[--i] = static_cast<char>(key);
  return i;
}

// A reader over the input. Positions are 64-bit so that adding a length of up to 2^31 - 1 can
// never wrap, also where size_t is 32 bits wide.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(reinterpret_cast<const uint8_t*>(d.data())), n_(d.size()) {}

  uint64_t Pos() const { return pos_; }
  uint64_t Len() const { return n_; }
  void SetPos(uint64_t p) { pos_ = p; }
  const char* At(uint64_t p) const { return reinterpret_cast<const char*>(d_ + p); }

  // A base-128 varint of at most 10 bytes; bits beyond the 64th are dropped.
  Status Varint(uint64_t& out) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return Fail(intOverflow());
      if (pos_ >= n_) return Fail(unexpectedEOF());
      const uint8_t b = d_[pos_++];
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    out = v;
    return Ok();
  }

  // A length prefix. Lengths are signed 32-bit values on the wire's other end, so anything
  // that does not fit one is refused rather than read modulo 2^32.
  Status Length(uint64_t& out) {
    uint64_t v = 0;
    if (auto st = Varint(v); !st) return st;
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return Fail(negativeLength());
    out = v;
    return Ok();
  }

 private:
  const uint8_t* d_;
  uint64_t n_;
  uint64_t pos_ = 0;
};

// Skips one field from its key on, groups with everything nested in them included, and gives
// the number of bytes it spans. The span may end past the input; the caller checks that.
Result<uint64_t> skipField(std::string_view data) {
  Reader r(data);
  int depth = 0;
  while (r.Pos() < r.Len()) {
    uint64_t key = 0;
    if (auto st = r.Varint(key); !st) return Fail(st.error());
    const int wireType = static_cast<int>(key & 7);
    switch (wireType) {
      case kWireVarint: {
        uint64_t ignored = 0;
        if (auto st = r.Varint(ignored); !st) return Fail(st.error());
        break;
      }
      case kWireFixed64:
        r.SetPos(r.Pos() + 8);
        break;
      case kWireBytes: {
        uint64_t len = 0;
        if (auto st = r.Length(len); !st) return Fail(st.error());
        r.SetPos(r.Pos() + len);
        break;
      }
      case kWireStartGroup:
        ++depth;
        break;
      case kWireEndGroup:
        if (depth == 0) return Failf("proto: unexpected end of group");
        --depth;
        break;
      case kWireFixed32:
        r.SetPos(r.Pos() + 4);
        break;
      default:
        return Failf("proto: illegal wireType {}", wireType);
    }
    if (depth == 0) return r.Pos();
  }
  return Fail(unexpectedEOF());
}

const char* memberName(int field) {
  switch (field) {
    case 1: return "FunctionName";
    case 2: return "InvocationType";
    case 3: return "InvocationId";
    case 4: return "InvokerZrn";
    case 5: return "ClientContext";
    case 6: return "FunctionError";
    default: return "Payload";
  }
}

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
  return fieldSize(FunctionName) + fieldSize(InvocationType) + fieldSize(InvocationId) + fieldSize(InvokerZrn) +
         fieldSize(ClientContext) + fieldSize(FunctionError) + fieldSize(GetPayload());
}

std::string IpcMsg::Marshal() const {
  std::string out(Size(), '\0');
  (void)MarshalToSizedBuffer(out);  // cannot fail: the buffer has exactly the size needed
  return out;
}

Result<size_t> IpcMsg::MarshalTo(std::span<char> buf) const {
  const size_t size = Size();
  if (buf.size() < size) return Failf("IpcMsg needs {} bytes, buffer holds {}", size, buf.size());
  return MarshalToSizedBuffer(buf.first(size));
}

Result<size_t> IpcMsg::MarshalToSizedBuffer(std::span<char> buf) const {
  const size_t size = Size();
  if (buf.size() < size) return Failf("IpcMsg needs {} bytes, buffer holds {}", size, buf.size());
  size_t i = buf.size();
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
  Reader r(data);
  while (r.Pos() < r.Len()) {
    const uint64_t keyAt = r.Pos();
    uint64_t key = 0;
    if (auto st = r.Varint(key); !st) return st;
    const int32_t field = static_cast<int32_t>(key >> 3);
    const int wireType = static_cast<int>(key & 7);
    if (wireType == kWireEndGroup) return Fail("proto: IpcMsg: wiretype end group for non-group");
    if (field <= 0) return Failf("proto: IpcMsg: illegal tag {} (wire type {})", field, key);

    std::string* target = nullptr;
    switch (field) {
      case 1: target = &FunctionName; break;
      case 2: target = &InvocationType; break;
      case 3: target = &InvocationId; break;
      case 4: target = &InvokerZrn; break;
      case 5: target = &ClientContext; break;
      case 6: target = &FunctionError; break;
      case kFieldPayload: break;
      default: {
        // A field this message does not have: step over it and drop its content.
        auto span = skipField(std::string_view(r.At(keyAt), r.Len() - keyAt));
        if (!span) return Fail(span.error());
        if (keyAt + *span > r.Len()) return Fail(unexpectedEOF());
        r.SetPos(keyAt + *span);
        continue;
      }
    }

    if (wireType != kWireBytes) return Failf("proto: wrong wireType = {} for field {}", wireType, memberName(field));
    uint64_t len = 0;
    if (auto st = r.Length(len); !st) return st;
    const uint64_t end = r.Pos() + len;
    if (end > r.Len()) return Fail(unexpectedEOF());
    std::string value(r.At(r.Pos()), static_cast<size_t>(len));
    if (target) {
      *target = std::move(value);
    } else {
      Payload = std::move(value);
    }
    r.SetPos(end);
  }
  if (r.Pos() > r.Len()) return Fail(unexpectedEOF());
  return Ok();
}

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
  return out;
}

Result<IpcMsg> UnmarshalIpcMsg(std::string_view data) {
  IpcMsg m;
  if (auto st = m.Unmarshal(data); !st) return Fail(st.error());
  return m;
}

}  // namespace fg::ipcwire
