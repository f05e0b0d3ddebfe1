// The signer as a handler of an SDK request's Sign list.
#include <memory>

#include "cloudsdk/config/config.h"
#include "cloudsdk/request/request.h"
#include "cloudsdk/signer/signer.h"

namespace fg::cloudsdk::signer {

void SignSDKRequestWithCurrentTime(request::Request& r, const std::function<TimePoint()>& clock,
                                   const std::vector<Option>& options) {
  if (r.Config.Credentials == config::AnonymousCredentials()) return;
  if (!r.HTTPRequest) return;

  std::string region = r.ClientInfo.SigningRegion;
  if (region.empty()) region = r.Config.Region.value_or("");
  std::string name = r.ClientInfo.SigningName;
  if (name.empty()) name = r.ClientInfo.ServiceName;

  Signer v4 = NewSigner(r.Config.Credentials, {[&](Signer& s) {
                          s.Debug = config::Value(r.Config.LogLevel);
                          s.Logger = r.Config.Logger;
                          s.DisableHeaderHoisting = r.NotHoist;
                          s.currentTimeFn = clock;
                          s.DisableURIPathEscaping = name == "storix";
                          s.DisableRequestBodyOverwrite = true;
                        }});
  for (const auto& o : options) o(v4);

  const TimePoint now = clock();
  // The current body reader reads the request's Body itself, from the same position: a body held
  // in memory is then hashed where it lies instead of being copied through a buffer.
  std::shared_ptr<body::Reader> body = r.GetBody();
  if (body && std::dynamic_pointer_cast<body::BytesReader>(r.Body)) body = r.Body;

  auto signing = v4.SignWithBody(*r.HTTPRequest, std::move(body), name, region, r.ExpireTime,
                                 r.ExpireTime > request::Duration{0}, now);
  if (!signing) {
    r.Error = signing.error();
    r.SignedHeaderVals = request::Header();
    return;
  }
  r.SignedHeaderVals.map() = std::move(signing->SignedHeaderVals);
  r.LastSignedAt = now;
}

void SignSDKRequest(request::Request& r) {
  // The request's clock (the real one unless its configuration holds another), the clock its
  // re-sign check reads too.
  SignSDKRequestWithCurrentTime(r, [&r] { return r.Clock().WallNow(); });
}

request::NamedHandler SignRequestHandler() { return {std::string(kSignRequestHandlerName), SignSDKRequest}; }

}  // namespace fg::cloudsdk::signer
