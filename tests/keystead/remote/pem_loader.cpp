/*
 * Thin wrappers that pass PEM text to the key parser and commands to a child shell.
 */
#include "keystead/remote/pem_loader.h"

#include "keystead/core/file_key.h"
#include "support/child_program.h"

namespace fg::keystead::testing {

Result<std::shared_ptr<const PrivateKey>> PemKey(std::string_view pem) { return ParsePrivateKeyPem(pem); }

// Drops the exit status, so callers must judge failure by the output.
std::string Shell(const std::string& cmd) {
  return fg::testing::RunProgram({"/bin/sh", "-c", cmd}, {.mergeErr = false}).out;
}

}  // namespace fg::keystead::testing
