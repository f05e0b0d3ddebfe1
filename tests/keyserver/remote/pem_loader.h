#pragma once
// Key material helpers of the remote-crypto tests (their loader over PEM files is the shared
// one, support/fake_key_loader.h).
#include <memory>
#include <string>
#include <string_view>

#include "keyserver/key.h"

namespace fg::keyserver::testing {

// The key of PEM text, in memory.
Result<std::shared_ptr<const PrivateKey>> PemKey(std::string_view pem);

// Runs a shell command and gives what it printed on standard output.
std::string Shell(const std::string& cmd);

}  // namespace fg::keyserver::testing
