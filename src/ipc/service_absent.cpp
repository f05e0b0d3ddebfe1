// The remote-crypto route while the key server is not part of the daemon: it answers as the
// key server does when it holds no principal, so callers see the statuses they will see from the
// real one in that state.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ipc/service.h"
#include "httproutes/shown.h"
#include "ipc/logger.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::ipc {

using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponse;
using httproutes::WritePlainText;

namespace {

// As the remote-crypto handler answers over a key server that holds no principal.
class AbsentRemoteCrypto final : public HttpHandler {
 public:
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override {
    const std::string& m = request.Method;
    const httproutes::RequestTarget& t = request.Target;
    if (m == "GET" && t.StartsWith("/2016-11-01/remoteCrypto/publickey")) {
      WritePlainText(response, 404, "Error retrieving key data");
    } else if (m == "GET" && t.StartsWith("/2016-11-01/remoteCrypto/certificate")) {
      logging::LogLimitedText(logger(), certificateLog_, logging::LogLevel::Warn,
                              "Error retrieving certificate data: unknown security principal: {}",
                              principal(t, "certificate"));
      WritePlainText(response, 404, "Error retrieving certificate data");
    } else if (m == "POST" && t.StartsWith("/2016-11-01/remoteCrypto/sign")) {
      logging::LogLimitedText(logger(), signLog_, logging::LogLevel::Warn,
                              "KS Remote: Error while processing signature request: unknown security principal: {}",
                              principal(t, "sign"));
      WritePlainText(response, 500, "Error while processing signature");
    } else if (m == "POST" && t.StartsWith("/2016-11-01/remoteCrypto/decrypt")) {
      logging::LogLimitedText(logger(), decryptLog_, logging::LogLevel::Warn,
                              "KS Remote: Error while processing decrypt request: unknown security principal: {}",
                              principal(t, "decrypt"));
      WritePlainText(response, 500, "Error while processing decryption request");
    } else {
      const std::string msg =
          fmt::format("unexpected URI or method: {} {}", httproutes::ShownTarget(m), t.Shown());
      logger().Infof(fmt::format("KS Remote: HTTP handler received invalid request: {}", msg));
      WritePlainText(response, 400, msg);
    }
  }

 private:
  static std::string principal(const httproutes::RequestTarget& target, std::string_view op) {
    return target.ShownAfter(fmt::format("/2016-11-01/remoteCrypto/{}/", op));
  }

  // Any caller of the route may repeat a request at will.
  logging::RepeatLimiter certificateLog_, signLog_, decryptLog_;
};

}  // namespace

std::shared_ptr<HttpHandler> NewAbsentRemoteCryptoHandler() { return std::make_shared<AbsentRemoteCrypto>(); }

}  // namespace fg::ipc
