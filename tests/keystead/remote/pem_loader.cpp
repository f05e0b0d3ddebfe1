#include "keystead/remote/pem_loader.h"

#include <array>
#include <cstdio>

#include "keystead/core/file_key.h"

namespace fg::keystead::testing {

Result<std::shared_ptr<const PrivateKey>> PemKey(std::string_view pem) { return ParsePrivateKeyPem(pem); }

std::string Shell(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while (p && (n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

}  // namespace fg::keystead::testing
