// The handler mounted on the daemon's real route: the system-token authorizer decides before
// any of the body is read, and the client reaches the keys through it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ipc/service_harness.h"
#include "keyserver/errors.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remote/key_files.h"
#include "keyserver/remoteserver/server.h"

namespace fg::keyserver::remote {
namespace {

using namespace fg::ipc::servicetest;
using keyserver::testing::Keys;

// Each test gets a fresh harness with one system worker and one user worker; the values Add
// returns for them go into BasicAuth, which is how the tests speak as either kind of caller.
class RemoteCryptoRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_ = Keys().Loader();
    h_.functions->Add(SystemConfig(kShadowFn));
    h_.functions->Add(UserConfig(kUserFn));
    system_ = h_.workers->Add("system", SystemConfig(kShadowFn));
    caller_ = h_.workers->Add("caller", UserConfig(kUserFn));
    ipc::ServiceDeps deps;
    deps.workerManager = h_.workers->Manager();
    deps.workerTokens = h_.workers;
    deps.workerListing = h_.workers;
    deps.registry = h_.functions;
    deps.monitor = h_.monitor;
    deps.lifecycleStop = [](const Error&) {};
    // The handler shares this loader with the fixture, so a test can read keyLoads after its
    // requests went through the service.
    deps.remoteCrypto = NewRemoteCryptoHandler(loader_);
    auto svc = ipc::NewService(std::move(deps), h_.settings);
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    h_.service = std::move(*svc);
    auto ch = h_.service->Serve();
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    h_.errors = *ch;
  }

  // Gives the request line and headers up to the blank line and no body, whatever length
  // announces. An empty auth leaves the Authorization header out.
  static std::string head(std::string_view method, std::string_view target, std::string_view auth, uint64_t length) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}Connection: close\r\nContent-Length: {}\r\n\r\n", method,
                       target, auth.empty() ? "" : fmt::format("Authorization: {}\r\n", auth), length);
  }

  Harness h_;
  std::shared_ptr<fg::testing::FakeKeyLoader> loader_;
  std::string system_, caller_;
};

TEST_F(RemoteCryptoRoute, OnlySystemCallersReachTheKeysAndBodiesWaitForTheirAdmission) {
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const std::string sign = "/2016-11-01/remoteCrypto/sign/rsa";
  // The 413 is decided from Content-Length alone, one byte over the limit, since not one byte of
  // the body is sent.
  const std::vector<Case> cases = {
      {"user function", head("GET", "/2016-11-01/remoteCrypto/publickey/rsa", BasicAuth(caller_), 0), 401,
       "Client is not authorized. \n"},
      {"user function with a large body", head("POST", sign, BasicAuth(caller_), 64 * 1024 * 1024), 401,
       "Client is not authorized. \n"},
      {"system function with a body over the limit", head("POST", sign, BasicAuth(system_), httproutes::kDefaultBodyLimit + 1),
       413, "request body too large\n"},
      {"system function", head("GET", "/2016-11-01/remoteCrypto/certificate/nocert", BasicAuth(system_), 0), 204, ""},
  };
  for (const auto& c : cases) {
    // The header alone: a reply that needs the body would never come.
    auto r = Exchange(h_.Port(), c.request);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << "\n" << r->raw;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
  // Asking for a public key counts as a key load as well, so zero shows that the refused
  // publickey/rsa request stopped before the loader.
  EXPECT_EQ(loader_->keyLoads, 0);
}

TEST_F(RemoteCryptoRoute, ClientSignsThroughTheRoute) {
  const auto endpoint = fmt::format("127.0.0.1:{}", h_.Port());
  OpaqueKeyProviderOverHTTP p(endpoint, BasicAuth(system_));
  // The digest has to be as long as the hash's output, 32 bytes for SHA-256, but its content may
  // be arbitrary.
  const std::string digest(32, '\x5a');
  auto sig = p.SignUsing("rsa", digest, SignerOptions{kHashSHA256});
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(sig->size(), 256u);

  // With an empty token the route answers 400, and the client puts that status and the reply body,
  // line feed included, into its error text.
  auto none = OpaqueKeyProviderOverHTTP(endpoint, "").SignUsing("rsa", digest, SignerOptions{kHashSHA256});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrGeneralError));
  EXPECT_EQ(none.error().Message(), "ErrGeneralError: HTTP returned code: 400 Msg: Request is missing auth token.\n");
}

}  // namespace
}  // namespace fg::keyserver::remote
