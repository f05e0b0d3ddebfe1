#pragma once
// The shim over the PKCS#11 token layer that the loader uses unless a test replaces it.
#include <memory>

#include "keyserver/loader.h"

namespace fg::keyserver {

std::shared_ptr<Pkcs11Shim> NewTokenPkcs11Shim();

}  // namespace fg::keyserver
