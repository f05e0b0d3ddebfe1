#pragma once
// The cloud SDK's errors: every failure the SDK reports carries a short machine-readable code, a
// human-readable message and, optionally, the errors that caused it; a failure tied to an HTTP
// reply also carries the reply's status and the service's request id, and a failure to decode a
// reply the bytes that failed. Callers branch on the code.
//
// An SDK error is an ordinary fg::Error: its Message() is the SDK's standard text (SprintError),
// its Cause() the first underlying error, and it carries its record (As) under the kind
// kSdkError. Like every error it is immutable and read from any thread. A plain error that wraps
// an SDK error (Error::Wrap, WithCause) answers with the wrapped record; to tag an SDK error
// with a kind of one's own (a service's typed error), wrap it first and tag the wrapper, as
// Tagged replaces the kind of the error it is called on.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::cloudsdk::errors {

// "<code>: <message>", then "\n\t<extra>" when extra is not empty, then "\ncaused by: <cause>"
// when a cause is given.
std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const Error* origErr);

// The kind every SDK error carries.
inline constexpr ErrorKind kSdkError{"cloudsdk.SdkError"};

// The record behind an SDK error. Three forms:
//   Base      code, message and a list of underlying errors (also a batch of errors);
//   Request   an SDK error of a failed request: the wrapped error plus the reply's status code
//             and the service's request id;
//   Unmarshal the wrapped error plus the bytes that failed to decode.
// Code, Message and OrigErr of the Request and Unmarshal forms are the wrapped error's.
struct SdkError {
  enum class Form { Base, Request, Unmarshal };

  Form form = Form::Base;
  // Base form.
  std::string code;
  std::string message;
  std::vector<Error> errs;
  // Made by NewBatchError: a request failure around it hands out its list.
  bool batch = false;
  // Request and Unmarshal forms: the wrapped SDK error (a plain error reads as code "" and its
  // text as the message).
  std::optional<Error> wrapped;
  int statusCode = 0;
  std::string requestID;
  std::string bytes;

  std::string Code() const;
  std::string Message() const;
  // Base: none for no cause; the one cause; for several, a batch error whose code and message
  // are the first cause's when that is an SDK error (holding the rest), else "BatchedErrors",
  // "multiple errors occurred" holding them all. Request/Unmarshal: the wrapped error's.
  std::optional<Error> OrigErr() const;
  // Base: the list as given. Request: the wrapped batch error's list, else exactly one entry,
  // the wrapped error's OrigErr (possibly absent). Unmarshal: the wrapped error's OrigErrs.
  std::vector<std::optional<Error>> OrigErrs() const;
  // The standard text (SprintError): Request adds "status code: %d, request id: %s" as the extra
  // line, Unmarshal the hexadecimal dump of the bytes.
  std::string Text() const;

  bool IsRequestFailure() const { return form == Form::Request; }
  bool IsUnmarshalError() const { return form == Form::Unmarshal; }
};

// The error carrying the record: its message is the record's Text(), its cause the record's
// first underlying error.
Error Make(const SdkError& record);

// An SDK error; the cause is kept only when one is given.
Error New(std::string code, std::string message, std::optional<Error> origErr = std::nullopt);
// An SDK error holding every cause, in order.
Error NewBatchError(std::string code, std::string message, std::vector<Error> errs);
// The SDK error of a failed request: err (an SDK error) with the reply's status and request id.
// The request id is always the peer's (a header, a reply document): it is kept as CutPeerText
// shows it, so no error nor RequestID() holds it raw.
Error NewRequestFailure(const Error& err, int statusCode, std::string requestID);
// The SDK error of what a peer says of its own failure (an error reply's or a refusal's code
// and message): both kept as CutPeerText shows them. Every decoder of an error reply makes its
// error here, so that no code or message a peer chose reaches an error raw; a caller that looks
// the code up (a service's typed errors) does so on the code as sent, before it comes here.
Error NewPeerError(std::string_view code, std::string_view message);
// An error with code "UnmarshalError", the message and the cause, and the bytes that failed.
Error NewUnmarshalError(std::optional<Error> cause, std::string message, std::string bytes);

// The record of an SDK error: the error's own, else that of the first SDK error it wraps
// through plain wrappers; none when there is none.
std::optional<SdkError> As(const Error& err);
bool IsSdkError(const Error& err);
// Code of an SDK error; empty for any other error.
std::string Code(const Error& err);
// Message of an SDK error (without its code); the text of any other error.
std::string MessageOf(const Error& err);
// The status code and request id of a request failure; 0 and empty for any other error.
int StatusCode(const Error& err);
std::string RequestID(const Error& err);

// How much of a peer's text (a reply body, a message in it) an error holds: errors are logged and
// kept, and the peer chooses the length.
inline constexpr std::size_t kMaxPeerText = 4096;
// The text as an error holds it (commons::CutText): its control bytes escaped, up to kMaxPeerText
// bytes, and when the text is longer, a line "[<what> cut at 4096 bytes]" after them.
std::string CutPeerText(std::string_view text, std::string_view what);
// The same in quotes on one line (commons::QuoteCut), for a value a decoder could not read.
std::string QuotePeerText(std::string_view text, std::string_view what);

// The canonical hexadecimal dump: per line an 8-digit offset, sixteen bytes in two groups of
// eight, and the printable bytes between bars; every line ends with a line feed.
std::string HexDump(std::string_view bytes);

}  // namespace fg::cloudsdk::errors
