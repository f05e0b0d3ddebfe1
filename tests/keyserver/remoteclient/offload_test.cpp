// The loader's keys inside OpenSSL async jobs, as the device server's handshakes call them: with
// a wake-up callback the job pauses while the daemon works on the request and is woken when the
// answer is in; requests beyond the bound fail at once; the daemon's connection is kept alive.
#include <gtest/gtest.h>
#include <openssl/async.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ipc/http_server.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remote/key_files.h"
#include "keyserver/remoteserver/server.h"
#include "keyserver/remote/stalling_handler.h"
#include "support/files.h"

namespace fg::keyserver::remote {
namespace {

using namespace std::chrono_literals;
using keyserver::testing::Keys;
using keyserver::testing::Shell;

// One signature made inside an async job with a wake-up callback, as a TLS server on an event
// loop would ask for it.
class SignJob {
 public:
  SignJob(std::shared_ptr<const PrivateKey> key, std::string digest)
      : key_(std::move(key)), digest_(std::move(digest)), wait_(ASYNC_WAIT_CTX_new()) {
    ASYNC_WAIT_CTX_set_callback(wait_, &SignJob::wake, this);
  }
  ~SignJob() { ASYNC_WAIT_CTX_free(wait_); }
  SignJob(const SignJob&) = delete;
  SignJob& operator=(const SignJob&) = delete;

  // Starts or resumes the job: ASYNC_PAUSE while it waits, ASYNC_FINISH once it has its answer.
  int Step() {
    SignJob* self = this;
    int ret = 0;
    return ASYNC_start_job(&job_, wait_, &ret, &SignJob::body, &self, sizeof self);
  }
  bool WaitWoken(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return woken_ > 0; });
  }
  int Woken() {
    std::lock_guard lk(mu_);
    return woken_;
  }
  const std::optional<Result<std::string>>& Signature() const { return sig_; }

 private:
  static int body(void* arg) {
    SignJob* self = *static_cast<SignJob**>(arg);
    self->sig_ = self->key_->Sign(self->digest_, SignerOptions{kHashSHA256});
    return 1;
  }
  static int wake(void* arg) {
    auto* self = static_cast<SignJob*>(arg);
    std::lock_guard lk(self->mu_);
    ++self->woken_;
    self->cv_.notify_all();
    return 1;
  }

  std::shared_ptr<const PrivateKey> key_;
  std::string digest_;
  ASYNC_WAIT_CTX* wait_;
  ASYNC_JOB* job_ = nullptr;
  std::optional<Result<std::string>> sig_;
  std::mutex mu_;
  std::condition_variable cv_;
  int woken_ = 0;
};

class RemoteKeyInAsyncJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ASYNC_is_capable() != 1) GTEST_SKIP() << "OpenSSL has no async jobs on this platform";
    handler_ = std::make_shared<keyserver::testing::StallingKeyHandler>(NewRemoteCryptoHandler(Keys().Loader()));
    server_ = std::make_unique<ipc::HttpServer>(handler_);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).has_value());
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    loader_ = std::make_shared<RemoteSecurityObjectLoader>(std::make_shared<OpaqueKeyProviderOverHTTP>(
        fmt::format("127.0.0.1:{}", server_->Port()), "Basic dG9rZW4="));
  }
  void TearDown() override {
    if (!server_) return;
    handler_->Release();
    server_->Shutdown();
    serving_.join();
  }

  std::shared_ptr<keyserver::testing::StallingKeyHandler> handler_;
  std::unique_ptr<ipc::HttpServer> server_;
  std::jthread serving_;
  std::shared_ptr<RemoteSecurityObjectLoader> loader_;
};

TEST_F(RemoteKeyInAsyncJobs, ASignaturePausesItsJobUntilTheDaemonAnswersAndTheCallbackWakesIt) {
  auto key = loader_->LoadKey("ec");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  const std::string digest = keyserver::testing::Sha256("paused");
  handler_->Stall();
  SignJob job(*key, digest);
  ASSERT_EQ(job.Step(), ASYNC_PAUSE) << "the job waited for the daemon on the caller's thread";
  ASSERT_TRUE(handler_->WaitHeld(1));
  EXPECT_EQ(job.Woken(), 0);
  handler_->Release();
  ASSERT_TRUE(job.WaitWoken());
  ASSERT_EQ(job.Step(), ASYNC_FINISH);
  ASSERT_TRUE(job.Signature() && job.Signature()->has_value()) << job.Signature()->error().Message();
  fg::testing::WriteFile(Keys().dir / "async-digest.bin", digest);
  fg::testing::WriteFile(Keys().dir / "async-sig.bin", **job.Signature());
  EXPECT_EQ(Shell(fmt::format("openssl pkeyutl -verify -pubin -inkey {} -in {} -sigfile {} 2>&1", Keys().ecPub,
                              Keys().dir / "async-digest.bin", Keys().dir / "async-sig.bin")),
            "Signature Verified Successfully\n");
  // Outside a job the caller waits itself.
  auto direct = (*key)->Sign(digest, SignerOptions{kHashSHA256});
  EXPECT_TRUE(direct.has_value());
}

TEST_F(RemoteKeyInAsyncJobs, OperationsBeyondTheBoundFailAtOnceWhileTheOthersWait) {
  auto key = loader_->LoadKey("rsa");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  handler_->Stall();
  const size_t bound = kKeyOperationThreads + kMaxQueuedKeyOperations;
  std::vector<std::unique_ptr<SignJob>> jobs;
  for (size_t i = 0; i < bound; ++i) {
    jobs.push_back(std::make_unique<SignJob>(*key, keyserver::testing::Sha256("job " + std::to_string(i))));
    ASSERT_EQ(jobs.back()->Step(), ASYNC_PAUSE) << "job " << i;
    // The threads have each taken one before the queue fills.
    if (i + 1 == kKeyOperationThreads) {
      ASSERT_TRUE(handler_->WaitHeld(static_cast<int>(kKeyOperationThreads)));
    }
  }
  SignJob over(*key, keyserver::testing::Sha256("one too many"));
  ASSERT_EQ(over.Step(), ASYNC_FINISH);
  ASSERT_TRUE(over.Signature());
  ASSERT_FALSE(over.Signature()->has_value());
  EXPECT_NE(over.Signature()->error().Message().find("too many key operations waiting"), std::string::npos)
      << over.Signature()->error().Message();

  handler_->Release();
  for (auto& j : jobs) {
    ASSERT_TRUE(j->WaitWoken());
    ASSERT_EQ(j->Step(), ASYNC_FINISH);
    ASSERT_TRUE(j->Signature() && j->Signature()->has_value());
  }
  // Four threads asked on connections they kept: no connection per request.
  EXPECT_LE(handler_->Connections(), kKeyOperationThreads);
  EXPECT_GT(handler_->Requests(), static_cast<int>(kKeyOperationThreads));
}

}  // namespace
}  // namespace fg::keyserver::remote
