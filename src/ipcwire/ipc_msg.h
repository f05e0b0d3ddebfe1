#pragma once
// IpcMsg: the body of every request and response frame and the record of the functions API
// operations. It is the proto3 message "ipc.IpcMsg" (schema file "ipc.proto"):
//
//   message IpcMsg {
//     string function_name = 1;  string invocation_type = 2;  string invocation_id = 3;
//     string invoker_zrn = 4;    string client_context = 5;   string function_error = 6;
//     bytes payload = 15;
//     uint64 payload_size = 16;
//   }
//
// payload_size is ours: the daemon sets it in a work item whose payload it holds only the start
// of (a body beyond the bound of the system function it goes to), so the component learns the
// whole length without the rest crossing the socket. A decoder without it skips it as unknown.
//
// encoded and decoded here by hand so the bytes and the error texts are exactly ours. Encoding
// writes fields in ascending number and leaves out every empty one. Decoding skips fields it
// does not know (varint, fixed 32/64-bit, length-delimited, groups) and keeps the last of a
// repeated field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::ipcwire {

class IpcMsg {
 public:
  std::string FunctionName;    // 1: target function name or ZRN
  std::string InvocationType;  // 2: "Event" or "RequestResponse"
  std::string InvocationId;    // 3
  std::string InvokerZrn;      // 4
  std::string ClientContext;   // 5: base64 client context
  std::string FunctionError;   // 6: "Handled", "Unhandled" or empty
  // 15: opaque bytes. Absent and present-but-empty are told apart (a decoded field of length 0
  // is present); both encode to nothing.
  std::optional<std::string> Payload;
  // 16: the payload's whole length when Payload holds only its start; 0 when Payload is whole.
  // Encoded only when not 0.
  uint64_t PayloadSize = 0;

  // The encoded length.
  size_t Size() const;
  // A buffer of exactly Size() bytes.
  std::string Marshal() const;
  // Encodes into the first Size() bytes of buf and returns the count; fails when buf is smaller.
  Result<size_t> MarshalTo(std::span<char> buf) const;
  // Encodes so the encoding ends at the end of buf (fields written last to first) and returns
  // its length; fails when buf is smaller than Size().
  Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;
  // Decodes into this message (fields not in the input keep their values). Errors:
  // "unexpected EOF", "proto: integer overflow", "proto: negative length found during
  // unmarshaling", "proto: IpcMsg: wiretype end group for non-group", "proto: IpcMsg: illegal
  // tag %d (wire type %d)", "proto: wrong wireType = %d for field <Member>", "proto: illegal
  // wireType %d", "proto: unexpected end of group".
  Status Unmarshal(std::string_view data);

  void Reset() { *this = IpcMsg{}; }
  // The compact text form, as `function_name:"f" payload:"hi" ` (empty fields left out, bytes
  // outside printable ASCII as three-digit octal escapes).
  std::string String() const;

  const std::string& GetFunctionName() const { return FunctionName; }
  const std::string& GetInvocationType() const { return InvocationType; }
  const std::string& GetInvocationId() const { return InvocationId; }
  const std::string& GetInvokerZrn() const { return InvokerZrn; }
  const std::string& GetClientContext() const { return ClientContext; }
  const std::string& GetFunctionError() const { return FunctionError; }
  // The payload, empty when absent.
  std::string_view GetPayload() const { return Payload ? std::string_view(*Payload) : std::string_view(); }

  bool operator==(const IpcMsg&) const = default;
};

// The longest function name, invocation id and invocation type a caller may send, over either
// transport: each is repeated in answers and log lines, so one beyond it is refused (400) rather
// than served. Names in use are a few dozen bytes.
inline constexpr std::size_t kMaxNameBytes = 1024;

// The refusal of the first of those three fields that is longer than kMaxNameBytes: "Invalid
// request error: a function name|an invocation id|an invocation type of <n> bytes is larger than the
// bound of 1024 bytes: <its start and end, escaped, on one line>", a few hundred bytes whatever
// the field's size. Nothing when all are within the bound.
std::optional<std::string> OversizedName(const IpcMsg& msg);
// The same for one field of the given name.
std::optional<std::string> OversizedName(std::string_view field, std::string_view value);

// Decodes a whole body into a new message.
Result<IpcMsg> UnmarshalIpcMsg(std::string_view data);

// Decodes an encoding that arrives in pieces of any size into a message, as Unmarshal does with
// the whole (Unmarshal is this reader fed once), but keeping at most payloadKeep bytes of the
// payload: the rest of it is counted and dropped as it arrives, so a payload far beyond what the
// reader wants never lies whole in memory. A field is set once all its bytes have come.
class IpcMsgReader {
 public:
  // valueRoom: a caller that holds the whole encoding's length (at most this many bytes) lets a
  // field's buffer take its whole length when the field starts, up to this, so a value that
  // comes in many pieces is never copied to a larger buffer on its way; 0: buffers grow as
  // their bytes come.
  explicit IpcMsgReader(IpcMsg& into, size_t payloadKeep = SIZE_MAX, size_t valueRoom = 0)
      : msg_(into), keep_(payloadKeep), room_(valueRoom) {}

  // Takes the next bytes. Gives Unmarshal's error once the bytes read so far show one; after
  // an error the rest is ignored and Finish gives the same error.
  Status Feed(std::string_view bytes);
  // Once every byte has been fed: the first error, else "unexpected EOF" when the encoding ends
  // inside a field or a group.
  Status Finish();
  // The whole length of the payload field read last, however much of it was kept (0: none), or
  // the length the message's payload_size says its payload was cut from, when that is larger.
  uint64_t PayloadSize() const { return std::max(payloadSize_, msg_.PayloadSize); }

 private:
  // What the bytes after a key (and its length) are for.
  enum class Value { None, Field, Skip };
  // Reads one key with whatever must follow it before its value from the front of in: the
  // count of bytes it takes, 0 when in ends first, or the error.
  Result<size_t> head(std::string_view in);
  void endField();

  IpcMsg& msg_;
  const size_t keep_;
  const size_t room_;
  std::string pending_;  // the start of a key and length cut between two pieces
  Value value_ = Value::None;
  std::string* target_ = nullptr;  // the field being read; none: the payload
  std::string bytes_;              // its bytes so far (of the payload, at most keep_)
  uint64_t remaining_ = 0;         // bytes of the current value still to come
  uint64_t length_ = 0;            // the current value's whole length
  int depth_ = 0;                  // groups being skipped
  uint64_t payloadSize_ = 0;
  std::optional<Error> err_;
};

}  // namespace fg::ipcwire
