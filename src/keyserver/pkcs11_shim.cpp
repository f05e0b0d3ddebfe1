#include "keyserver/pkcs11_shim_internal.h"

#include <openssl/crypto.h>

#include "keyserver/pkcs11.h"

namespace fg::keyserver {

namespace {

// The token layer's one context of the process: it is kept, logged in, until the process ends
// (finalizing the provider would break any other context on the same library).
class tokenShim final : public Pkcs11Shim {
 public:
  Status Configure(const Pkcs11Config& c) override {
    keyserver::Settings s{c.P11Provider, c.SlotLabel, c.SlotPin};
    auto ctx = keyserver::Configure(s);
    OPENSSL_cleanse(s.SlotPin.data(), s.SlotPin.size());
    if (!ctx) return Fail(ctx.error());
    ctx_ = std::move(*ctx);
    return Ok();
  }
  Result<std::shared_ptr<const PrivateKey>> FindKeyPair(const std::optional<std::string>& id,
                                                        const std::optional<std::string>& label) override {
    if (!ctx_) return Fail("the PKCS#11 token is not configured");
    return ctx_->FindKeyPair(id, label);
  }

 private:
  std::shared_ptr<keyserver::Context> ctx_;
};

}  // namespace

std::shared_ptr<Pkcs11Shim> NewTokenPkcs11Shim() { return std::make_shared<tokenShim>(); }

}  // namespace fg::keyserver
