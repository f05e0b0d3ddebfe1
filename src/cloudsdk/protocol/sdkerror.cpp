#include "cloudsdk/protocol/sdkerror.h"

#include "cloudsdk/errors/errors.h"

namespace fg::cloudsdk::protocol {

namespace {
// The typed error's shape document; the payload is "<code>\n<document>".
constexpr ErrorKind kTypedErrorShape{"cloudsdk.TypedErrorShape"};
}  // namespace

Error WithText(std::string text, const Error& sdkErr) { return Error::WithCause(std::move(text), sdkErr); }

Error NewTypedError(std::string text, std::string code, std::string message, int64_t statusCode,
                    std::string requestID, std::string shapeJSON) {
  std::string payload = code + "\n" + shapeJSON;
  Error failure = errors::NewRequestFailure(errors::NewPeerError(code, message), static_cast<int>(statusCode),
                                            std::move(requestID));
  return WithText(std::move(text), failure).Tagged(kTypedErrorShape, std::move(payload));
}

std::optional<std::string> TypedErrorJSON(const Error& err, std::string_view code) {
  auto payload = err.Payload(kTypedErrorShape);
  if (!payload) return std::nullopt;
  std::string_view p = *payload;
  auto nl = p.find('\n');
  if (nl == std::string_view::npos || p.substr(0, nl) != code) return std::nullopt;
  return std::string(p.substr(nl + 1));
}

}  // namespace fg::cloudsdk::protocol
