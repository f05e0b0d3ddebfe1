#pragma once
// Keys held in this process's memory: what a PEM key file holds.
#include <memory>
#include <string_view>

#include "commons/error.h"
#include "keyserver/key.h"

namespace fg::keyserver {

// The key of the first PEM block of a key file. No block, or a first block whose type does not
// contain "PRIVATE KEY": "unable to decode private key". The block is read as a PKCS#1 RSA key,
// then as PKCS#8 (RSA or ECDSA only), then as a SEC 1 EC key; none fits:
// ErrUnsupportedObjectType "no valid parsers found for key type". Only the NIST curves P-224,
// P-256, P-384 and P-521 are taken.
Result<std::shared_ptr<const PrivateKey>> ParsePrivateKeyPem(std::string_view pem);

}  // namespace fg::keyserver
