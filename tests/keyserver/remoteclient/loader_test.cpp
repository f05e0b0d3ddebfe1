// The Sysparts loader over the daemon's HTTP server on loopback: its keys keep only the public
// half and sign and decrypt through the routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "ipc/http_server.h"
#include "keyserver/errors.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remote/key_files.h"
#include "keyserver/remoteserver/server.h"

namespace fg::keyserver::remote {
namespace {

using keyserver::testing::Keys;
using keyserver::testing::Shell;

// The loader gets no handle on the key store: it finds the daemon through two environment
// variables, so what it returns has come over HTTP. These variables belong to the whole process,
// and for that reason TearDown unsets them again.
class RemoteLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ipc::HttpServer>(NewRemoteCryptoHandler(Keys().Loader()));
    // Port 0 lets the system choose a free port. Listening comes before the thread starts, so
    // Port() is settled below and an early connection waits in the backlog until Serve runs.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).has_value());
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    ::setenv("FG_DAEMON_PORT", std::to_string(server_->Port()).c_str(), 1);
    ::setenv(std::string(kAuthTokenEnv).c_str(), "Basic dG9rZW4=", 1);
    // The call takes no address, so the port and the token have to be in the environment first.
    loader_ = GetRemoteSecurityObjectLoader();
  }
  void TearDown() override {
    ::unsetenv("FG_DAEMON_PORT");
    ::unsetenv(std::string(kAuthTokenEnv).c_str());
    // Shutdown has to precede join, because the thread sits in Serve until then. The lambda takes
    // no stop token, so the jthread's own stop request would not end it.
    server_->Shutdown();
    serving_.join();
  }

  // Declared before serving_, whose lambda uses it: members are destroyed in reverse order, so the
  // thread is joined before the server goes.
  std::unique_ptr<ipc::HttpServer> server_;
  std::jthread serving_;
  std::shared_ptr<const SecurityObjectResolverLoader> loader_;
};

TEST_F(RemoteLoader, EveryNameIsAPrincipalAtItsOwnName) {
  // Looking up a principal succeeds even for a name without a key. An unknown name shows only on
  // loading, as kErrPrincipalNotFound below.
  EXPECT_EQ(loader_->GetPrincipalByName("anything"), (SecurityPrincipal{"anything", "anything"}));
  auto chain = loader_->LoadCertificate("rsa");
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  EXPECT_EQ(chain->Certificate, Keys().chainDer);
  auto missing = loader_->LoadKey("unknown");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrPrincipalNotFound));
}

TEST_F(RemoteLoader, RsaKeysSignAndDecryptRemotely) {
  auto key = loader_->LoadKey("rsa");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  const PrivateKey& k = **key;
  // The same key read straight from the daemon's loader, as the reference for the modulus and the
  // signature.
  auto local = Keys().Loader()->LoadKey(Keys().rsaKey);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(k.Type(), KeyType::Rsa);
  EXPECT_EQ(k.Public().n, (*local)->Public().n);
  EXPECT_TRUE(k.CanDecrypt());
  EXPECT_FALSE(k.HasRawRsa());
  EXPECT_TRUE(k.Pkcs1SignaturesOnly());

  // Sign takes a finished digest, so 32 arbitrary bytes, the length of a SHA-256 digest, will do.
  const std::string digest(32, '\x11');
  auto sig = k.Sign(digest, SignerOptions{kHashSHA256});
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  EXPECT_EQ(*sig, *(*local)->Sign(digest, SignerOptions{kHashSHA256}));  // PKCS#1 v1.5 is deterministic
  auto pss = k.Sign(digest, SignerOptions{kHashSHA256, true});
  ASSERT_FALSE(pss.has_value());
  EXPECT_TRUE(pss.error().Is(kErrUnsupportedObjectType));

  fg::testing::WriteFile(Keys().dir / "l-plain.bin", "remote secret");
  // Encrypting needs only the public half. Both the OAEP and the MGF1 digest are SHA-256 because
  // the options below name a single hash, and stderr is dropped so that messages cannot mix with
  // the ciphertext.
  const std::string ct = Shell(fmt::format(
      "openssl pkeyutl -encrypt -pubin -inkey {} -in {} -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
      "-pkeyopt rsa_mgf1_md:sha256 2>/dev/null",
      Keys().rsaPub, Keys().dir / "l-plain.bin"));
  DecrypterOptions o;
  o.scheme = DecrypterOptions::Scheme::Oaep;
  o.oaepHash = kHashSHA256;
  auto plain = k.Decrypt(ct, o);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, "remote secret");
}

TEST_F(RemoteLoader, EcKeysSignButDoNotDecrypt) {
  auto key = loader_->LoadKey("ec");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  const PrivateKey& k = **key;
  EXPECT_EQ(k.Type(), KeyType::Ec);
  EXPECT_EQ(k.Public().curve, "P-256");
  EXPECT_FALSE(k.CanDecrypt());
  EXPECT_FALSE(k.Pkcs1SignaturesOnly());
  const std::string digest(32, '\x22');
  // ECDSA signatures normally differ from run to run, so this one is verified with the public key
  // instead of being compared with a local signature.
  auto sig = k.Sign(digest, SignerOptions{kHashSHA256});
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  fg::testing::WriteFile(Keys().dir / "l-digest.bin", digest);
  fg::testing::WriteFile(Keys().dir / "l-sig.bin", *sig);
  EXPECT_EQ(Shell(fmt::format("openssl pkeyutl -verify -pubin -inkey {} -in {} -sigfile {} 2>&1", Keys().ecPub,
                              Keys().dir / "l-digest.bin", Keys().dir / "l-sig.bin")),
            "Signature Verified Successfully\n");
  // The input is no real ciphertext. The expected error shows that the kind of key is refused, not
  // the data.
  auto dec = k.Decrypt("x", DecrypterOptions{});
  ASSERT_FALSE(dec.has_value());
  EXPECT_TRUE(dec.error().Is(kErrUnsupportedObjectType));
}

}  // namespace
}  // namespace fg::keyserver::remote
