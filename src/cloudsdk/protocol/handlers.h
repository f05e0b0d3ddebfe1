#pragma once
// The reply handlers every protocol shares: the one that reads a reply body to its end and drops
// it (operations without output), and the one that turns an error reply into the request's
// error through a protocol's error reader.
#include <memory>
#include <string_view>

#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/request/handlers.h"
#include "cloudsdk/request/http.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol {

inline constexpr std::string_view kUnmarshalDiscardBodyHandler = "zanthsdk.shared.UnmarshalDiscardBody";
inline constexpr std::string_view kUnmarshalErrorHandler = "zanthsdk.protocol.UnmarshalError";

// A protocol's reader of error replies.
class ErrorUnmarshaler {
 public:
  virtual ~ErrorUnmarshaler() = default;
  // The error the reply's body stands for, or the failure to decode it.
  virtual Result<Error> UnmarshalError(std::string_view body, const ResponseMetadata& meta) const = 0;
  // The same with the reply's headers at hand, for protocols that name the error in a header;
  // the default reads the body alone.
  virtual Result<Error> UnmarshalReplyError(const request::Header::Map& headers, std::string_view body,
                                            const ResponseMetadata& meta) const {
    (void)headers;
    return UnmarshalError(body, meta);
  }
};

// The error of an error reply as the request gets it: the reader's result, or when the reader
// fails the request failure "SerializationError" "failed to unmarshal response error" with the
// reader's error as cause, the status and the request id.
Error ErrorOfReply(const ErrorUnmarshaler& reader, std::string_view body, const ResponseMetadata& meta);

// Reads the reply body to its end, drops it and closes the body.
void UnmarshalDiscardBody(request::Request& r);
request::NamedHandler UnmarshalDiscardBodyHandler();

// The handler around an error reader: the request's error becomes the reader's result, or, when
// the reader fails (or the body cannot be read), the request failure "SerializationError"
// "failed to unmarshal response error" with the reader's error as cause, the status and the
// request id. The body is closed on every path.
class UnmarshalErrorHandler {
 public:
  explicit UnmarshalErrorHandler(std::shared_ptr<const ErrorUnmarshaler> unmarshaler)
      : unmarshaler_(std::move(unmarshaler)) {}
  void UnmarshalError(request::Request& r) const;
  request::NamedHandler NamedHandler() const;

 private:
  std::shared_ptr<const ErrorUnmarshaler> unmarshaler_;
};

// The reply body of the request, read whole and closed; empty without reply or body.
Result<std::string> ReadReplyBody(request::Request& r);

}  // namespace fg::cloudsdk::protocol
