/*
 * Covers how the device server obtains its certificate and how the manager takes one server
 * through creation, start, reload and stop. The certificate comes from a file; its key comes from
 * the key server or, when none is configured there, from a key file. The tests vary those files
 * and a fake key loader, then check the manager's state, the captured log, the port and, through
 * openssl, the certificate a device is shown. Order matters: CreateServer reads the certificate,
 * StartServer begins to serve, and a reload requested between the two is held until the start.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commons/base64.h"
#include "fakes/test_ca.h"
#include "components/connmanager/logger.h"
#include "components/connmanager/servermanager.h"
#include "keyserver/errors.h"
#include "keyserver/file_key.h"
#include "support/child_program.h"
#include "support/fake_key_loader.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/quiet_device_server.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::components::connmanager {
namespace {

using namespace std::chrono_literals;

// The key server as the component sees it: a key for the server principal, none, or a failure.
std::shared_ptr<testing::FakeKeyLoader> keyServer(Result<std::shared_ptr<const keyserver::PrivateKey>> key) {
  auto l = std::make_shared<testing::FakeKeyLoader>();
  l->anyName = true;
  // The whole result is stored, so one helper serves for a key, for a missing key and for any
  // other failure.
  l->key = std::move(key);
  return l;
}

// The DER bytes of each certificate block of a PEM file.
std::vector<std::string> derOf(const std::string& pemFile) {
  std::vector<std::string> out;
  std::string text = testing::ReadFile(pemFile);
  for (size_t at = 0; (at = text.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
    // 27 is the length of the BEGIN marker, so the body starts right after it.
    at += 27;
    const size_t end = text.find("-----END CERTIFICATE-----", at);
    std::string body;
    for (char c : text.substr(at, end - at)) {
      // The base64 body is wrapped over several lines, and the line breaks are not part of the
      // data.
      if (c != '\n') body.push_back(c);
    }
    out.push_back(*commons::Base64Decode(body));
    // The next search starts at the END marker, so text between two blocks is skipped.
    at = end;
  }
  return out;
}

class ServerManagerTest : public testing::LoggingTest {
 protected:
  void SetUp() override {
    CaptureLogger(connmanager::kDefaultLoggerName);
    ca = std::make_unique<fakes::TestCa>(dir.path());
    server = ca->Server("server", {});
    // Issued by the same CA as server, so it is a sound pair of its own and fails only when its
    // key is combined with server's certificate.
    other = ca->Server("other", {});
  }
  std::shared_ptr<const keyserver::PrivateKey> keyOf(const fakes::CertFiles& files) {
    auto k = keyserver::ParsePrivateKeyPem(testing::ReadFile(files.key));
    EXPECT_TRUE(k);
    return *k;
  }

  // Declared before ca, so it is destroyed after it and the CA's directory exists as long as the
  // CA does.
  testing::TempDir dir{"fg-servermanager"};
  std::unique_ptr<fakes::TestCa> ca;
  fakes::CertFiles server, other;
};

TEST_F(ServerManagerTest, TheServerCertificateComesWithTheKeyServersKeyOrElseTheKeyFile) {
  const std::string chainFile = dir / "chain.pem";
  // The stray line between the blocks has to be ignored, and the server's certificate has to stay
  // ahead of the CA's.
  testing::WriteFile(chainFile, testing::ReadFile(server.cert) + "comment between blocks\n" + testing::ReadFile(ca->CaFile()));
  const std::string keyBlockFile = dir / "withkey.pem";
  testing::WriteFile(keyBlockFile, testing::ReadFile(server.cert) + testing::ReadFile(server.key));
  const std::string emptyFile = dir / "empty.pem";
  testing::WriteFile(emptyFile, "nothing here\n");
  // This error code sends the loader to the key file. The last case returns kErrGeneralError with
  // an equally good file pair and must fail instead of falling back.
  const auto notConfigured = [] {
    return Result<std::shared_ptr<const keyserver::PrivateKey>>(
        Fail(keyserver::KsError(keyserver::kErrPrincipalNotConfigured, "no key")));
  };

  struct Case {
    const char* name;
    Result<std::shared_ptr<const keyserver::PrivateKey>> keyServer;
    std::string certPath, keyPath;
    std::vector<std::string> chain;  // empty: fails
    std::string error;               // a part of the error text
  };
  // Where the key server has a key, keyPath is empty, which shows that the key file is not needed
  // then.
  const Case cases[] = {
      {"key server's key, chain of two in file order", keyOf(server), chainFile, "", derOf(chainFile), ""},
      {"no key in the key server: the file pair", notConfigured(), server.cert, server.key, derOf(server.cert), ""},
      {"no key in the key server, a key of another certificate", notConfigured(), server.cert, other.key, {},
       "CertificateError: Failed to load server certificate: "},
      {"no key in the key server, no key file", notConfigured(), server.cert, dir / "absent.key", {},
       "CertificateError: Failed to load server certificate: "},
      {"no certificate file", keyOf(server), dir / "absent.pem", "", {},
       "CertificateError: Failed to load server certificate: "},
      {"a key block in the certificate file", keyOf(server), keyBlockFile, "", {},
       keyBlockFile + ":Certificate type unexpected, unable to load certificate of type PRIVATE KEY"},
      {"a file without certificates", notConfigured(), emptyFile, server.key, {}, "no certificates found in " + emptyFile},
      {"the key server fails otherwise", Fail(keyserver::KsError(keyserver::kErrGeneralError, "unreachable")),
       server.cert, server.key, {}, "Unable to load private key, error ErrGeneralError: unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = LoadServerCertificate(*keyServer(c.keyServer), c.certPath, c.keyPath);
    if (!c.chain.empty()) {
      ASSERT_TRUE(cert) << cert.error().Message();
      EXPECT_EQ(cert->Certificate, c.chain);
      EXPECT_TRUE(cert->PrivateKey);
      // The key server's key may keep a handshake waiting; the key file's never does.
      EXPECT_EQ(cert->KeyMayWait, c.keyServer.has_value());
    } else {
      ASSERT_FALSE(cert);
      EXPECT_NE(cert.error().Message().find(c.error), std::string::npos) << cert.error().Message();
    }
  }
}

TEST_F(ServerManagerTest, ReloadBeforeAServerExistsDoesNothing) {
  ServerManager m({dir / "absent.pem", dir / "absent.key", {}});
  m.ReloadServer();  // a reload with a server and no certificate would be fatal
  EXPECT_EQ(m.CurrentServer(), nullptr);
}

using fg::testing::NoRegistry;
using fg::testing::NoTranslator;

components::connmanager::deviceserver::ServerDeps serverDeps() {
  components::connmanager::deviceserver::ServerDeps deps;
  deps.Translator = std::make_shared<NoTranslator>();
  deps.Registry = std::make_shared<NoRegistry>();
  // Tests that reach the server from outside replace this with FreePort(), because they must know
  // the number beforehand.
  deps.Listen.Port = 0;  // a free port
  return deps;
}

TEST_F(ServerManagerTest, WithoutACertificateTheServerWaitsUntilAReloadBringsOne) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  const std::string certPath = dir / "server.crt", keyPath = dir / "server.key";
  const auto notConfigured = keyServer(
      Result<std::shared_ptr<const keyserver::PrivateKey>>(Fail(keyserver::KsError(keyserver::kErrPrincipalNotConfigured, "no key"))));
  ServerManager m({certPath, keyPath, serverDeps().Listen});
  // A missing certificate is not an error here: creation succeeds and yields a server that does
  // not listen yet.
  auto created = m.CreateServer({}, notConfigured, serverDeps());
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(log.Contains("Waiting for valid certificates."));
  // The line says what happens next, so a first start does not read as a fault.
  EXPECT_TRUE(log.Contains("the device certificate manager fetches one from the cloud"));
  EXPECT_EQ((*created)->Port(), 0);
  m.StartServer();
  EXPECT_EQ(m.CurrentServer(), *created);

  // Both files must be in place before the reload, which reads them as a pair.
  testing::WriteFile(certPath, testing::ReadFile(server.cert));
  testing::WriteFile(keyPath, testing::ReadFile(server.key));
  m.ReloadServer();
  // created still points to the server from before the reload, so the reload opened the port
  // within that same object.
  EXPECT_NE((*created)->Port(), 0);  // listening now

  // A certificate that cannot be loaded any more is fatal on a reload.
  testing::WriteFile(certPath, testing::ReadFile(server.key));
  // The fatal log call arrives as an exception under test, so the process survives and its line
  // can be checked.
  EXPECT_THROW(m.ReloadServer(), testing::FatalCalled);
  EXPECT_TRUE(log.Contains("Error reloading the server. Unable to get server certificate/key."));
}

// The certificate the server on port presents to a device, as PEM; empty when none is served.
std::string servedCertificate(uint16_t port, const fakes::TestCa& ca, const fakes::CertFiles& device) {
  // Input from /dev/null makes s_client end after the handshake instead of waiting for something
  // to send. The device's own certificate and key go along so that the server can ask for them.
  auto r = testing::RunProgram({"sh", "-c",
                                "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                                    ca.CaFile() + " -cert " + device.cert + " -key " + device.key +
                                    " -alpn mqtt </dev/null"},
                               {}, 20s);
  const auto b = r.out.find("-----BEGIN CERTIFICATE-----");
  const auto e = r.out.find("-----END CERTIFICATE-----");
  if (b == std::string::npos || e == std::string::npos) return {};
  // 25 is the length of the END marker. The added newline makes the result equal to the text of a
  // certificate file, which ends in one.
  return r.out.substr(b, e + 25 - b) + "\n";
}

// A reload asked for after the server read its certificate but before it started (the
// certificate manager's notice of a certificate written meanwhile) is not lost: it runs once the
// server has started. One asked for before the read leaves nothing to do.
TEST_F(ServerManagerTest, AReloadAskedForWhileTheServerIsBuiltRunsOnceItStarts) {
  const auto notConfigured = keyServer(Result<std::shared_ptr<const keyserver::PrivateKey>>(
      Fail(keyserver::KsError(keyserver::kErrPrincipalNotConfigured, "no key"))));
  const auto device = ca->Client("lamp", "lamp");
  struct Case {
    const char* name;
    const fakes::CertFiles* atRead;  // the certificate when the server reads it (none: it waits)
    const fakes::CertFiles* atStart;
    bool reloadAfterRead;  // the reload is asked for after the read (else before it)
    bool reloaded;
  };
  // In each case atStart is the certificate the device must be shown in the end. In the second,
  // losing the reload would leave it with the one from other.
  const Case cases[] = {
      {"no certificate at the read, one written before the start", nullptr, &server, true, true},
      {"an older certificate at the read, a new one written before the start", &other, &server, true, true},
      {"a reload before the read", &server, &server, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured afresh for each case: the last one expects no "Reloading server." line although the
    // two before it logged one.
    auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
    // A directory per case keeps one case's certificate from being found by the next.
    testing::TempDir files{"fg-servermanager-case"};
    const std::string certPath = files / "server.crt", keyPath = files / "server.key";
    auto write = [&](const fakes::CertFiles* f) {
      testing::WriteFile(certPath, testing::ReadFile(f->cert));
      testing::WriteFile(keyPath, testing::ReadFile(f->key));
    };
    auto deps = serverDeps();
    deps.Listen.Port = testing::FreePort();  // a reload opens its listener on the same port
    ServerManager m({certPath, keyPath, deps.Listen});
    if (c.atRead) write(c.atRead);
    // No server exists yet, so this request does nothing and is not kept for later either;
    // CreateServer reads the files afterwards anyway.
    if (!c.reloadAfterRead) m.ReloadServer();
    auto created = m.CreateServer({}, notConfigured, deps);
    ASSERT_TRUE(created) << created.error().Message();
    // Written after CreateServer has read the files, so a certificate that differs from the first
    // can reach devices only through a reload.
    write(c.atStart);
    if (c.reloadAfterRead) m.ReloadServer();
    m.StartServer();
    EXPECT_EQ(log.Contains("Reloading server."), c.reloaded);
    EXPECT_EQ(servedCertificate(deps.Listen.Port, *ca, device), testing::ReadFile(c.atStart->cert));
  }
}

// Stopped, the server closes its port and its connections, and reloads and starts do nothing.
TEST_F(ServerManagerTest, AStoppedServerIsGoneForReloadsAndStarts) {
  auto deps = serverDeps();
  deps.Listen.Port = testing::FreePort();
  // The files are a valid pair and stay in place, so after the stop nothing but the stop itself
  // keeps a reload or a start from serving again.
  ServerManager m({server.cert, server.key, deps.Listen});
  const auto notConfigured = keyServer(Result<std::shared_ptr<const keyserver::PrivateKey>>(
      Fail(keyserver::KsError(keyserver::kErrPrincipalNotConfigured, "no key"))));
  ASSERT_TRUE(m.CreateServer({}, notConfigured, deps));
  m.StartServer();
  // Shows that the port was open first; otherwise the closed port after the stop would prove
  // nothing.
  ASSERT_TRUE(testing::Listening(deps.Listen.Port));
  m.StopServer();
  EXPECT_EQ(m.CurrentServer(), nullptr);
  EXPECT_FALSE(testing::Listening(deps.Listen.Port));
  m.ReloadServer();
  m.StartServer();
  EXPECT_EQ(m.CurrentServer(), nullptr);
  EXPECT_FALSE(testing::Listening(deps.Listen.Port));
}

TEST_F(ServerManagerTest, AKeyServerThatFailsOtherwiseBuildsNoServer) {
  // The certificate and key files are good, so the failure below can come only from the key
  // server, and the files are not used in its place.
  ServerManager m({server.cert, server.key, serverDeps().Listen});
  auto failing = keyServer(
      Result<std::shared_ptr<const keyserver::PrivateKey>>(Fail(keyserver::KsError(keyserver::kErrGeneralError, "refused"))));
  auto created = m.CreateServer({}, failing, serverDeps());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "Unable to load private key, error ErrGeneralError: refused");
  EXPECT_EQ(m.CurrentServer(), nullptr);
}

TEST(NoOpListener, AcceptWaitsUntilClosed) {
  auto l = NewNoOpListener();
  // Atomic because the test polls it while the thread runs; accepted needs no such care, being
  // read only after the join.
  std::atomic<bool> returned{false};
  Status accepted;
  std::thread t([&] {
    accepted = l->Accept();
    returned = true;
  });
  // The wait is meant to run out: Accept must still be blocked after 100 ms.
  EXPECT_FALSE(testing::WaitUntil([&] { return returned.load(); }, 100ms));
  EXPECT_TRUE(l->Close());
  // Has to follow Close, which is what lets Accept return; joining earlier would hang.
  t.join();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().Message(), "NoOpListener is closed");
  EXPECT_EQ(l->Port(), 0);
}

}  // namespace
}  // namespace fg::components::connmanager
