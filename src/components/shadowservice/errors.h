#pragma once
// The errors of shadow operations and the reject documents that answer them.
//
// Every failure of a shadow operation is an fg::Error tagged with one of the kinds below; code
// tells them apart with Error::Is, never by text. The six rejectable kinds turn into a reject
// document, {"code":C,"message":M,"timestamp":T,"clientToken":K} in exactly this member order
// ("clientToken" only when the request answered carries one), where T comes from the shadow clock
// (shadow/epoch.h). Every other error, plain ones included, is answered as 500
// "Internal Server Error".
//
// | kind                        | error text                                      | reject |
// | BadRequestError             | its message                                     | 400    |
// | NotFoundError               | "Shadow Not Found"                              | 404    |
// | VersionConflictError        | "Version conflict"                              | 409    |
// | PayloadTooLargeError        | "The payload exceeds the maximum size allowed"  | 413    |
// | InternalServerError         | "Internal Server Error"                         | 500    |
// | DiskFullError               | "Disk full"                                     | 503    |
// | UnauthorizedError, ForbiddenError, UnsupportedMediaTypeError, TooManyRequestsError,
// | UnknownHttpError            | their message                                   | none   |
//
// The client token of a reject is that of the request it answers: the caller passes it
// (RequestClientToken of the request's bytes, shadow/operations.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::components::shadowservice {

inline constexpr ErrorKind kBadRequestError{"BadRequestError"};
inline constexpr ErrorKind kNotFoundError{"NotFoundError"};
inline constexpr ErrorKind kVersionConflictError{"VersionConflictError"};
inline constexpr ErrorKind kPayloadTooLargeError{"PayloadTooLargeError"};
inline constexpr ErrorKind kInternalServerError{"InternalServerError"};
inline constexpr ErrorKind kDiskFullError{"DiskFullError"};
inline constexpr ErrorKind kUnauthorizedError{"UnauthorizedError"};
inline constexpr ErrorKind kForbiddenError{"ForbiddenError"};
inline constexpr ErrorKind kUnsupportedMediaTypeError{"UnsupportedMediaTypeError"};
inline constexpr ErrorKind kTooManyRequestsError{"TooManyRequestsError"};
inline constexpr ErrorKind kUnknownHttpError{"UnknownHttpError"};

// The errors themselves. The ones with a message keep it as the error's payload too.
Error BadRequestError(std::string message);
Error NotFoundError();
Error VersionConflictError();
Error PayloadTooLargeError();
Error InternalServerError();
Error DiskFullError();
Error UnauthorizedError(std::string message);
Error ForbiddenError(std::string message);
Error UnsupportedMediaTypeError(std::string message);
Error TooManyRequestsError(std::string message);
Error UnknownHttpError(std::string message);

// The reject document, written in this field order.
struct RejectDoc {
  int64_t Code = 0;
  std::string Message;
  int64_t Timestamp = 0;
  std::string ClientToken;  // left out when empty
};

// The reject code of a rejectable error (the first rejectable kind in its chain); none for
// every other error.
std::optional<int> RejectCode(const Error& e);
bool IsRejectable(const Error& e);

// The reject document's bytes for e, carrying clientToken when it is not empty. A non-rejectable
// error is logged at ERROR level ("Unknown type error: unrejectable error type <kind>") and
// answered as InternalServerError.
std::string Reject(const Error& e, std::string_view clientToken);
// The bytes of a reject document as written.
std::string MarshalRejectDoc(const RejectDoc& doc);

// A thing's name, a topic or an operation as a log line or an error shows it: a device or a
// function chose it, of any length, so it goes through the one cutter (escaped, on one line, its
// start and end kept, at most kMaxShownName bytes and the cut's note).
inline constexpr std::size_t kMaxShownName = 256;
std::string ShownName(std::string_view name);

// How much of a reply's text (a body, a reject's message) the error made of it shows.
inline constexpr std::size_t kMaxShownReplyText = 4096;

// The error for a reply of the cloud shadow service: none for status 200, else mapped by status
// (400, 401, 403 keep the body as message; 404, 409, 413, 500 are the fixed kinds; 415 and 429
// get an empty message; anything else is UnknownHttpError with the body). The body is the
// peer's: the message shows it with control bytes, invalid UTF-8 and invisible characters
// escaped (quote marks kept), cut between characters at kMaxShownReplyText bytes and then
// followed by "... (<size> bytes in all)".
std::optional<Error> ErrorByHttpResp(int status, std::string_view body);

// The error a reply of the local shadow service stands for: none for bytes that are no reject
// (no "code"), for undecodable bytes and for code 200; otherwise mapped by code as above, the
// reject's message shown as a body is (a 503 "Disk full" reject reads as UnknownHttpError
// "Disk full").
std::optional<Error> ParseRejectDoc(std::string_view bytes);

}  // namespace fg::components::shadowservice
