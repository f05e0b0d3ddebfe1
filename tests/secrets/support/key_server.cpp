/*
 * Makes the key material for the vault tests and hands out loaders configured against it. The
 * constructor writes a self-signed RSA and EC pair into the directory and, where the SoftHSM2
 * provider library can be read, sets up a token there and imports the RSA key, so the PEM file and
 * the token hold the same key. Loader turns a location into a JSON configuration through configFor
 * and gives it to a new loader; a step that fails throws, so a test never goes on with half a
 * setup.
 */
#include "secrets/support/key_server.h"

#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "keyserver/loader.h"
#include "keyserver/support/tls_peer.h"
#include "support/child_program.h"
#include "support/files.h"

namespace fg::secrets::testing {
namespace {

constexpr const char* kProvider = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPin = "60417";

// Turns a non-zero result into an exception that carries the program's output, so a broken token
// setup stops the constructor instead of showing up later as a puzzling test failure.
void run(const std::vector<std::string>& argv) {
  fg::testing::ChildProgram p(argv);
  if (p.Wait(std::chrono::seconds(60)) != 0) throw std::runtime_error(argv[0] + " failed: " + p.Output());
}

}  // namespace

VaultKeys::VaultKeys(std::string dir) : dir_(std::move(dir)) {
  keyserver::testing::MakeSelfSigned(dir_, "rsa", "rsa");
  keyserver::testing::MakeSelfSigned(dir_, "ec", "ec");
  // Without the provider the object is still usable: hasToken_ stays false and the two PEM
  // locations can still be asked for.
  if (access(kProvider, R_OK) != 0) return;
  fg::testing::WriteFile(dir_ + "/softhsm2.conf", "directories.tokendir = " + dir_ +
                                                       "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
  fg::testing::WriteFile(dir_ + "/tokens/.keep", "");
  // SoftHSM2 finds its configuration through this variable, so it must be set before the utility
  // runs or the provider is loaded; otherwise they would look in the system's own token directory.
  setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
  run({"softhsm2-util", "--init-token", "--free", "--label", "fg-vault", "--pin", kPin, "--so-pin", "3388112"});
  run({"softhsm2-util", "--import", dir_ + "/rsa.key", "--token", "fg-vault", "--label", "vault-key", "--id", "d4",
       "--pin", kPin});
  // Reached only when both commands succeeded, since run throws otherwise.
  hasToken_ = true;
}

// The token session must close while the provider library is still loaded.
VaultKeys::~VaultKeys() { keyserver::SetPkcs11Shim(nullptr); }

// Doubled braces are fmt's escape for a literal brace. The PKCS11 member brings its own trailing
// comma, so the JSON stays well formed when it is left out.
std::string VaultKeys::configFor(const std::string& location) const {
  const std::string pkcs11 =
      hasToken_ ? fmt::format(R"("PKCS11":{{"P11Provider":"{}","SlotLabel":"fg-vault","SlotUserPin":"{}"}},)", kProvider, kPin)
                : "";
  return fmt::format(R"({{"crypto":{{"caPath":"file://rsa.pem",{}"principals":{{"IvrelCertificate":)"
                     R"({{"privateKeyPath":"file://rsa.key","certificatePath":"file://rsa.pem"}},)"
                     R"("Secretkeep":{{"privateKeyPath":"{}"}}}}}}}})",
                     pkcs11, location);
}

std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> VaultKeys::Loader(const std::string& location) const {
  auto loader = keyserver::NewSecurityObjectLoader();
  auto c = keyserver::ConfigureFromNewSchema(configFor(location));
  if (!c) throw std::runtime_error(c.error().Message());
  if (auto st = loader->SetConfiguration(dir_, *c); !st) throw std::runtime_error(st.error().Message());
  return loader;
}

}  // namespace fg::secrets::testing
