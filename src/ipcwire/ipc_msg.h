#pragma once
// IpcMsg: the body of every request and response frame and the record of the functions API
// operations. It is the proto3 message "ipc.IpcMsg" (schema file "ipc.proto"):
//
//   message IpcMsg {
//     string function_name = 1;  string invocation_type = 2;  string invocation_id = 3;
//     string invoker_zrn = 4;    string client_context = 5;   string function_error = 6;
//     bytes payload = 15;
//   }
//
// encoded and decoded here by hand so the bytes and the error texts are exactly ours. Encoding
// writes fields in ascending number and leaves out every empty one. Decoding skips fields it
// does not know (varint, fixed 32/64-bit, length-delimited, groups) and keeps the last of a
// repeated field.
#include <cstddef>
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

// Decodes a whole body into a new message.
Result<IpcMsg> UnmarshalIpcMsg(std::string_view data);

}  // namespace fg::ipcwire
