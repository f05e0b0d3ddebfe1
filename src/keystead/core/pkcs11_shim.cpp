/*
 * Supplies a PKCS#11 shim for running without a token: configuring it and finding a key pair both
 * return the same error, so callers get a failed result, not a null shim.
 */
#include "keystead/core/pkcs11_shim_internal.h"

namespace fg::keystead {

namespace {

class noToken final : public Pkcs11Shim {
 public:
  Status Configure(const Pkcs11Config&) override { return Fail("PKCS#11 keys are not available"); }
  Result<std::shared_ptr<const PrivateKey>> FindKeyPair(const std::optional<std::string>&,
                                                        const std::optional<std::string>&) override {
    return Fail("PKCS#11 keys are not available");
  }
};

}  // namespace

std::shared_ptr<Pkcs11Shim> NewTokenPkcs11Shim() { return std::make_shared<noToken>(); }

}  // namespace fg::keystead
