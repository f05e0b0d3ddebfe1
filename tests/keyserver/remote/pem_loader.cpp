/*
 * Passes PEM text on to the key parser and runs commands through /bin/sh, returning only their
 * standard output.
 */
#include "keyserver/remote/pem_loader.h"

#include "keyserver/file_key.h"
#include "support/child_program.h"

namespace fg::keyserver::testing {

Result<std::shared_ptr<const PrivateKey>> PemKey(std::string_view pem) { return ParsePrivateKeyPem(pem); }

std::string Shell(const std::string& cmd) {
  return fg::testing::RunProgram({"/bin/sh", "-c", cmd}, {.mergeErr = false}).out;
}

}  // namespace fg::keyserver::testing
