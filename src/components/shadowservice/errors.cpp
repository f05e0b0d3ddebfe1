#include "components/shadowservice/errors.h"

#include <utility>

#include <fmt/format.h>

#include "commons/json_record.h"
#include "commons/quote.h"
#include "logging/logging.h"
#include "components/shadowservice/epoch.h"

namespace fg::components::shadowservice {

namespace {

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

Error withMessage(ErrorKind kind, std::string message) {
  Error e(message);
  return e.Tagged(kind, std::move(message));
}

Error fixed(ErrorKind kind, std::string_view text) {
  // One shared instance per kind serves every use.
  return Error(std::string(text)).Tagged(kind);
}

struct Rejectable {
  ErrorKind kind;
  int code;
  Error (*fixed)();  // the shared instance of a kind without a message
};

const Rejectable kRejectables[] = {
    {kBadRequestError, 400, nullptr},
    {kNotFoundError, 404, NotFoundError},
    {kVersionConflictError, 409, VersionConflictError},
    {kPayloadTooLargeError, 413, PayloadTooLargeError},
    {kInternalServerError, 500, InternalServerError},
    {kDiskFullError, 503, DiskFullError},
};

constexpr ErrorKind kAllKinds[] = {
    kBadRequestError,  kNotFoundError,  kVersionConflictError,      kPayloadTooLargeError,
    kInternalServerError, kDiskFullError, kUnauthorizedError,       kForbiddenError,
    kUnsupportedMediaTypeError, kTooManyRequestsError, kUnknownHttpError,
};

constexpr commons::JsonField kRejectDocFields[] = {
    commons::Field<&RejectDoc::Code>("code"),
    commons::Field<&RejectDoc::Message>("message"),
    commons::Field<&RejectDoc::Timestamp>("timestamp"),
    commons::Field<&RejectDoc::ClientToken>("clientToken", commons::kJsonOmitEmpty),
};
constexpr commons::JsonRecord<RejectDoc> kRejectDoc{kRejectDocFields};

// A reply's text as its error holds it: the peer chose it, and the error is logged and kept.
// Control bytes, invalid UTF-8 and invisible characters escaped, quote marks kept (a JSON body
// reads as sent), cut between characters at kMaxShownReplyText bytes.
std::string shown(std::string_view text) {
  bool whole = false;
  std::string out = commons::ShowUnquoted(text, kMaxShownReplyText, whole);
  if (!whole) out += fmt::format("... ({} bytes in all)", text.size());
  return out;
}

// The error a reply status or reject code stands for, text being the reply's.
std::optional<Error> errorByCode(int64_t code, std::string_view text) {
  switch (code) {
    case 400: return BadRequestError(shown(text));
    case 401: return UnauthorizedError(shown(text));
    case 403: return ForbiddenError(shown(text));
    case 404: return NotFoundError();
    case 409: return VersionConflictError();
    case 413: return PayloadTooLargeError();
    case 415: return UnsupportedMediaTypeError("");
    case 429: return TooManyRequestsError("");
    case 500: return InternalServerError();
    default: return UnknownHttpError(shown(text));
  }
}

}  // namespace

Error BadRequestError(std::string message) { return withMessage(kBadRequestError, std::move(message)); }
Error NotFoundError() {
  static const Error e = fixed(kNotFoundError, "Shadow Not Found");
  return e;
}
Error VersionConflictError() {
  static const Error e = fixed(kVersionConflictError, "Version conflict");
  return e;
}
Error PayloadTooLargeError() {
  static const Error e = fixed(kPayloadTooLargeError, "The payload exceeds the maximum size allowed");
  return e;
}
Error InternalServerError() {
  static const Error e = fixed(kInternalServerError, "Internal Server Error");
  return e;
}
Error DiskFullError() {
  static const Error e = fixed(kDiskFullError, "Disk full");
  return e;
}
Error UnauthorizedError(std::string message) { return withMessage(kUnauthorizedError, std::move(message)); }
Error ForbiddenError(std::string message) { return withMessage(kForbiddenError, std::move(message)); }
Error UnsupportedMediaTypeError(std::string message) {
  return withMessage(kUnsupportedMediaTypeError, std::move(message));
}
Error TooManyRequestsError(std::string message) { return withMessage(kTooManyRequestsError, std::move(message)); }
Error UnknownHttpError(std::string message) { return withMessage(kUnknownHttpError, std::move(message)); }

namespace {
const Rejectable* rejectableOf(const Error& e) {
  for (const auto& r : kRejectables) {
    if (e.Is(r.kind)) return &r;
  }
  return nullptr;
}
}  // namespace

std::optional<int> RejectCode(const Error& e) {
  if (const Rejectable* r = rejectableOf(e)) return r->code;
  return std::nullopt;
}

bool IsRejectable(const Error& e) { return RejectCode(e).has_value(); }

std::string MarshalRejectDoc(const RejectDoc& doc) {
  auto text = commons::ToJson(kRejectDoc, doc);
  // Integers and texts always serialise; the writer escapes whatever bytes a text holds.
  return text ? *text : std::string();
}

std::string Reject(const Error& e, std::string_view clientToken) {
  RejectDoc doc;
  const Rejectable* r = rejectableOf(e);
  if (!r) {
    std::string_view type = "Error";
    for (ErrorKind k : kAllKinds) {
      if (e.Is(k)) {
        type = k.name;
        break;
      }
    }
    Logger().Error("Unknown type error: unrejectable error type {}", type);
    doc.Code = 500;
    doc.Message = InternalServerError().Message();
  } else {
    // A wrapped error answers with the text of the typed error it carries.
    doc.Code = r->code;
    doc.Message = r->fixed ? r->fixed().Message() : e.Payload(kBadRequestError).value_or(e.Message());
  }
  doc.Timestamp = Now();
  doc.ClientToken = std::string(clientToken);
  return MarshalRejectDoc(doc);
}

std::optional<Error> ErrorByHttpResp(int status, std::string_view body) {
  if (status == 200) return std::nullopt;
  return errorByCode(status, body);
}

std::optional<Error> ParseRejectDoc(std::string_view bytes) {
  RejectDoc doc;
  if (auto v = commons::json::Parse(bytes)) {
    // A reply that does not decode fully keeps what was read before the fault.
    (void)commons::ReadJson(*v, kRejectDoc, doc);
  }
  if (doc.Code == 0 || doc.Code == 200) return std::nullopt;
  return errorByCode(doc.Code, doc.Message);
}

std::string ShownName(std::string_view name) {
  return commons::CutToLine(name, kMaxShownName - kMaxShownName / 4, kMaxShownName / 4, "the name");
}

}  // namespace fg::components::shadowservice
