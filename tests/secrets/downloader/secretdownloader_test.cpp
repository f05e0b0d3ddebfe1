// The daemon's vault builder on real files with the daemon's key server: whole deployments,
// the file modes, stale files of a stopped builder, readers that run through flips, and a
// builder killed in the middle of flips.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/in_child.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "secrets/vault/accessor.h"
#include "secrets/downloader/secretdownloader.h"
#include "secrets/support/key_server.h"

namespace fg::secrets::downloader {
namespace {

namespace accessor = secrets::vault;
using namespace std::chrono_literals;

constexpr std::string_view kZrnPrefix = "zrn:zanth:secretkeep:::secret:";

// SecretBinary is left unset, so the value is stored as a string, and the version is marked
// current, which is what a read without a stage returns.
PersistSecretRequest text(const std::string& name, const std::string& value, const std::string& version = "v1") {
  PersistSecretRequest r;
  r.SecretZrn = std::string(kZrnPrefix) + name;
  r.SecretName = name;
  r.VersionId = version;
  r.VersionStages = {"ZANTHCURRENT"};
  r.SecretString = value;
  r.CreatedDate = 1700000000;
  return r;
}

using Keys = std::shared_ptr<const keyserver::SecurityObjectResolverLoader>;

// One whole run of the builder: Init, PersistSecrets, Flip, CleanUp. A failed Init returns at
// once; a later failure goes through Recover first, and CleanUp runs either way.
Status deploy(const Keys& keys, const std::string& dir, const std::vector<PersistSecretRequest>& secrets) {
  auto d = NewSecretDownloaderWithPath({.KeyLoader = keys}, dir);
  if (auto st = d->Init(); !st) return st;
  Status st = d->PersistSecrets(secrets);
  // Flip is skipped when persisting failed, so a partly filled file never replaces the vault.
  if (st) st = d->Flip();
  if (!st) (void)d->Recover();  // the failure above is what the caller hears about
  d->CleanUp();
  return st;
}

// The value of a secret as a reader of "secrets.db" sees it, or the error's text.
std::string readSecret(const Keys& keys, const std::string& db, const std::string& name) {
  auto v = accessor::NewEncryptedSecretsAccessor(db, accessor::NewLocalEdkAccessorWithPath(db, keys),
                                                 logging::GetLogger("vault-reader"));
  // Errors come back as text starting with "error: ", which no secret value in these tests does,
  // so one string can carry either result.
  if (auto st = v->Init(); !st) return "error: " + st.error().Message();
  secrets::vault::GetSecretRequest q;
  q.Zrn = std::string(kZrnPrefix) + name;
  auto r = v->GetSecret(q);
  (void)v->Close();  // a read-only connection: nothing to lose
  if (!r) return "error: " + r.error().Message();
  return r->SecretValue;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no defined order; sorting lets the callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns one.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits, so
  // 0600 also means that none of those is set.
  return st.st_mode & 07777;
}

// The keys are made once for the whole suite and shared, while root_ is new for each test, so no
// vault carries over from one test to the next.
class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keysDir_ = new fg::testing::TempDir("fg-vault-keys");
    keys_ = new secrets::testing::VaultKeys(keysDir_->path());
    // Uses the key in the token where there is one and falls back to an RSA key file, so the suite
    // runs on machines without a token too.
    daemonKeys_ = keys_->Loader(keys_->HasToken() ? secrets::testing::kTokenKeyLocation : "file://rsa.key");
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of creation: the loader, then the keys it came from, then
    // their directory.
    daemonKeys_.reset();
    delete keys_;
    delete keysDir_;
  }
  static fg::testing::TempDir* keysDir_;
  static secrets::testing::VaultKeys* keys_;
  static Keys daemonKeys_;  // the daemon's key server
  fg::testing::TempDir root_{"fg-vault-state"};
  // Nothing in the fixture creates this nested path, so the first deployment has to.
  std::string dir_ = root_ / "var/state/secretkeep";
  std::string db_ = dir_ + "/secrets.db";
};
fg::testing::TempDir* DownloaderTest::keysDir_;
secrets::testing::VaultKeys* DownloaderTest::keys_;
Keys DownloaderTest::daemonKeys_;

TEST_F(DownloaderTest, EachDeploymentReplacesTheVaultWholeAndLeavesNothingBehind) {
  ASSERT_TRUE(deploy(daemonKeys_, dir_, {text("db", "first-db"), text("api", "first-api")}));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"secrets.db"});
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(db_), 0600u);
  EXPECT_EQ(readSecret(daemonKeys_, db_, "db"), "first-db");

  // Leaves out "api" on purpose. A deployment replaces the set of secrets and does not merge into
  // it, so "api" must be gone afterwards.
  ASSERT_TRUE(deploy(daemonKeys_, dir_, {text("db", "second-db", "v2")}));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"secrets.db"});
  EXPECT_EQ(modeOf(db_), 0600u);
  EXPECT_EQ(readSecret(daemonKeys_, db_, "db"), "second-db");
  EXPECT_NE(readSecret(daemonKeys_, db_, "api").find("ErrSecretResourceNotFound"), std::string::npos);
}

TEST_F(DownloaderTest, InitSweepsFilesOfAStoppedBuilderAndNothingElse) {
  ASSERT_TRUE(deploy(daemonKeys_, dir_, {text("db", "kept")}));
  // Two names with the temporary prefix, one of them a journal, one with the backup prefix, and
  // one foreign file that must survive.
  for (const char* stale : {"secrets_tmp_1.db", "secrets_tmp_1.db-journal", "secrets_bkp_2.db", "notes.txt"})
    fg::testing::WriteFile(dir_ + "/" + stale, "junk");
  auto d = NewSecretDownloaderWithPath({.KeyLoader = daemonKeys_}, dir_);
  ASSERT_TRUE(d->Init());
  auto left = names(dir_);
  // notes.txt, secrets.db and one more file, which exists between Init and CleanUp and is gone in
  // the last check.
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(std::find(left.begin(), left.end(), "notes.txt") != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "secrets_tmp_1.db") == left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "secrets_bkp_2.db") == left.end());
  d->CleanUp();
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"notes.txt", "secrets.db"}));
  EXPECT_EQ(readSecret(daemonKeys_, db_, "db"), "kept");
}

// No Flip has run in this builder, so there is no backup to go back to. Recover must report that
// and leave the existing secrets.db alone.
TEST_F(DownloaderTest, RecoverWithoutABackupFailsAndLeavesTheVault) {
  ASSERT_TRUE(deploy(daemonKeys_, dir_, {text("db", "kept")}));
  auto d = NewSecretDownloaderWithPath({.KeyLoader = daemonKeys_}, dir_);
  ASSERT_TRUE(d->Init());
  EXPECT_FALSE(d->Recover());
  d->CleanUp();
  EXPECT_EQ(readSecret(daemonKeys_, db_, "db"), "kept");
}

// A binary that is set and not empty wins, even over a text. An empty one falls through to the
// text, and with both empty the request is refused. The error still says IsSecretBinary true for
// an empty but set binary, so the last two rows differ only there.
TEST(ToPutSecretRequest, ValueAndTypeComeFromWhatIsSet) {
  struct Case {
    std::optional<std::string> binary;
    std::string text;
    std::string wantValue;
    int wantType;
    std::string wantError;
  } cases[] = {
      {std::string("\x01\x02", 2), "t", std::string("\x01\x02", 2), 1, ""},
      {std::string(), "t", "t", 0, ""},
      {std::nullopt, "t", "t", 0, ""},
      {std::nullopt, "", "", 0,
       "corrupted secret value and type with:Zrn z, Name n, VersionId v, IsSecretBinary false, IsSecretString false"},
      {std::string(), "", "", 0,
       "corrupted secret value and type with:Zrn z, Name n, VersionId v, IsSecretBinary true, IsSecretString false"},
  };
  for (const Case& c : cases) {
    PersistSecretRequest r;
    r.SecretZrn = "z";
    r.SecretName = "n";
    r.VersionId = "v";
    r.SecretBinary = c.binary;
    r.SecretString = c.text;
    auto put = ToPutSecretRequest(r);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(put);
    EXPECT_EQ(put->SecretValue, c.wantValue);
    EXPECT_EQ(put->ValueType, c.wantType);
    EXPECT_EQ(put->Zrn, "z");
  }
}

// Three threads reopen the vault over and over while eight deployments replace it. A read that
// fails to open or decrypt returns "error: ..." and counts as torn, just like a wrong value.
TEST_F(DownloaderTest, ReadersNeverSeeATornVaultWhileItIsReplaced) {
  ASSERT_TRUE(deploy(daemonKeys_, dir_, {text("db", "gen-0")}));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::mutex mu;
  std::vector<std::string> bad;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        std::string v = readSecret(daemonKeys_, db_, "db");
        if (!v.starts_with("gen-")) {
          // Guards bad, which all three readers append to; the main thread reads it without the
          // lock only after they are joined.
          std::lock_guard l(mu);
          bad.push_back(v);
        }
        ++reads;
      }
    });
  }
  // Padding makes each new file big enough for a copy to be caught half way.
  std::vector<PersistSecretRequest> padding;
  for (int i = 0; i < 30; ++i) padding.push_back(text("pad" + std::to_string(i), std::string(2000, 'p')));
  for (int gen = 1; gen <= 8; ++gen) {
    auto secrets = padding;
    secrets.push_back(text("db", "gen-" + std::to_string(gen)));
    ASSERT_TRUE(deploy(daemonKeys_, dir_, secrets));
  }
  // Makes sure the readers really ran: on a slow machine the deployments could end after only a
  // handful of reads.
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return reads.load() > 20; }, 30s));
  // Must come before clear(), which joins the readers; they loop until this is set.
  done = true;
  readers.clear();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(bad.empty()) << bad.size() << " torn reads, first: " << bad.front();
  EXPECT_EQ(readSecret(daemonKeys_, db_, "db"), "gen-8");
}

TEST_F(DownloaderTest, AKillDuringFlipsLeavesTheOldOrTheNewVaultNeverNeither) {
  ASSERT_TRUE(deploy(daemonKeys_, dir_, {text("db", "gen-0")}));
  // Kept outside dir_, so that it does not show up in the list of vault files.
  const std::string progress = root_ / "progress";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    fg::testing::WriteFile(progress, "");
    auto end = fg::testing::RunInChild(
        [&](int) {
          // Has no end of its own: the child leaves only by the kill or, when a deployment fails,
          // by exit code 3.
          for (int gen = 1;; ++gen) {
            std::vector<PersistSecretRequest> secrets;
            for (int i = 0; i < 10; ++i) secrets.push_back(text("pad" + std::to_string(i), std::string(1000, 'p')));
            secrets.push_back(text("db", "gen-" + std::to_string(round) + "-" + std::to_string(gen)));
            // _exit skips the exit handlers and static destructors that the child shares with the
            // test process. The plain exit code then fails the WIFSIGNALED check in the parent.
            if (!deploy(daemonKeys_, dir_, secrets)) _exit(3);
            // One byte for each finished deployment, so the file's size tells the parent how far
            // the child has come.
            fg::testing::AppendFile(progress, "x");
          }
        },
        [&](pid_t pid) {
          // After a few whole deployments, odd rounds stop it at once (mostly while it fills
          // the new file) and even rounds the moment a backup name appears (inside a flip).
          (void)fg::testing::WaitUntil([&] { return fg::testing::ReadFile(progress).size() >= 2; }, 30s);
          // Bounds the polling: a backup name may exist so briefly that no listing catches it, and
          // then the child is killed at the deadline anyway.
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          while (round % 2 == 0 && std::chrono::steady_clock::now() < deadline) {
            auto now = names(dir_);
            if (std::any_of(now.begin(), now.end(), [](const std::string& n) { return n.starts_with(kBackupPrefix); }))
              break;
          }
          ::kill(pid, SIGKILL);
        });
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    ASSERT_GE(fg::testing::ReadFile(progress).size(), 2u);
    // Any generation is accepted, from this round or an earlier one, since the kill can land
    // before or after the new file is in place. What may not happen is an error, which would mean
    // a missing or unreadable vault.
    const std::string v = readSecret(daemonKeys_, db_, "db");
    EXPECT_TRUE(v.starts_with("gen-")) << v;
  }
  // The next builder clears what the killed ones left.
  ASSERT_TRUE(deploy(daemonKeys_, dir_, {text("db", "after")}));
  // Temporary and backup files left by six killed builders must all be gone after one ordinary
  // deployment.
  EXPECT_EQ(names(dir_), std::vector<std::string>{"secrets.db"});
  EXPECT_EQ(readSecret(daemonKeys_, db_, "db"), "after");
}

}  // namespace
}  // namespace fg::secrets::downloader
