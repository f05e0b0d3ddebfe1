// The vault's two layers with real keys: the data key wrapped under an RSA key in a PEM file
// or on a SoftHSM2 token, and secret values sealed with it in a real SQLite file.
#include <gtest/gtest.h>

#include "commons/base64.h"
#include "commons/json.h"
#include "support/child_program.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "secrets/vault/accessor.h"
#include "secrets/vault/errors.h"
#include "secrets/vault/stores.h"
#include "secrets/support/key_server.h"

namespace fg::secrets::vault {
namespace {

namespace fgc = ::fg::commons;
using secrets::testing::VaultKeys;

constexpr std::string_view kLogger = "vault-accessor-test";
constexpr std::string_view kZrn = "zrn:zanth:secretkeep:::secret:db-password";

// The key directory and the keys are made once for the suite and shared by its tests, while db_
// and path_ are ordinary members and so new for each test. A test may change its database freely
// but must leave the keys as they are.
class AccessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fg::testing::TempDir("fg-vault-keys");
    keys_ = new VaultKeys(dir_->path());
  }
  static void TearDownTestSuite() {
    // The keys go before their directory, because their destructor resets the PKCS#11 shim while
    // the token files still exist.
    delete keys_;
    delete dir_;
  }

  std::shared_ptr<IEncryptedDataKeyAccessor> edk(const std::string& location) {
    // path_ is read at the time of the call, so a test that points path_ elsewhere gets its next
    // accessor on the new file.
    return NewEncryptedDataKeyAccessor(path_, ks::KeyInfo{"SecretkeepKey"}, keys_->Loader(location));
  }
  // A vault file with a data key wrapped under the location's key.
  std::unique_ptr<ISecretsAccessor> vault(const std::string& location) {
    auto e = edk(location);
    EXPECT_TRUE(e->Init());
    auto key = e->GenerateDataKey();
    EXPECT_TRUE(key);
    EXPECT_TRUE(e->EncryptAndWrite({*key, keyserver::kHashSHA256, ks::kMechanismRSAESOAEP}, "SecretsEDK"));
    EXPECT_TRUE(e->Close());
    // The secrets accessor gets a second data-key accessor of its own, after the first has been
    // closed. It therefore has to start from the wrapped entry in the file and cannot lean on a
    // key the first one held in memory.
    auto v = NewEncryptedSecretsAccessor(path_, edk(location), logging::GetLogger(kLogger));
    EXPECT_TRUE(v->Init());
    return v;
  }
  // Reads the entry through a store of its own, beside the accessor under test, so the checks see
  // what was written to the file and not what the accessor reports.
  DataKeyEntry storedEntry() {
    auto store = vault::NewEdkStore(path_);
    EXPECT_TRUE(store->Init());
    auto raw = store->GetEDKByName("SecretsEDK");
    EXPECT_TRUE(raw);
    auto entry = ParseDataKeyEntry(*raw);
    EXPECT_TRUE(entry);
    return *entry;
  }
  // An empty string stands for a missing token; the loop over the cases skips such a location.
  std::string tokenOrSkip() { return keys_->HasToken() ? secrets::testing::kTokenKeyLocation : ""; }

  static fg::testing::TempDir* dir_;
  static VaultKeys* keys_;
  fg::testing::TempDir db_{"fg-vault-db"};
  std::string path_ = db_ / "secrets.db";
};
fg::testing::TempDir* AccessorTest::dir_;
VaultKeys* AccessorTest::keys_;

// Both cases ask for SHA-256, but the entry must record the hash that was really used: SHA-1 for
// the token. Reading back then depends on the recorded hash, not on the requested one.
TEST_F(AccessorTest, NewDataKeysAreWrappedWithOaepAndUnwrapToTheSameBytes) {
  struct Case {
    std::string location;
    keyserver::HashId storedHash;  // the token unwraps OAEP with SHA-1 only
  } cases[] = {{"file://rsa.key", keyserver::kHashSHA256}, {tokenOrSkip(), keyserver::kHashSHA1}};
  for (const Case& c : cases) {
    if (c.location.empty()) continue;
    SCOPED_TRACE(c.location);
    // Both cases write an entry of the same name, so each needs a new file. Setting path_ makes
    // edk and storedEntry work on that file.
    fg::testing::TempDir db("fg-vault-db");
    path_ = db / "secrets.db";
    auto e = edk(c.location);
    ASSERT_TRUE(e->Init());
    auto key = e->GenerateDataKey();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 64u);
    auto st = e->EncryptAndWrite({*key, keyserver::kHashSHA256, ks::kMechanismRSAESOAEP}, "SecretsEDK");
    ASSERT_TRUE(st) << st.error().Message();
    DataKeyEntry stored = storedEntry();
    EXPECT_EQ(stored.Mechanism, ks::kMechanismRSAESOAEP);
    EXPECT_EQ(stored.HashType, c.storedHash);
    // RSA output is as long as the modulus, so 256 bytes means a 2048-bit key. OAEP with SHA-256
    // leaves 256 - 2*32 - 2 = 190 bytes for the message, enough for the 64-byte data key.
    EXPECT_EQ(stored.Data.size(), 256u);
    EXPECT_EQ(stored.Data.find(*key), std::string::npos);
    auto back = e->ReadAndDecrypt("SecretsEDK");
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *key);
    EXPECT_TRUE(e->Close());
  }
}

TEST_F(AccessorTest, EntriesKeepTheirRecordedMechanism) {
  auto e = edk("file://rsa.key");
  ASSERT_TRUE(e->Init());
  // A file written with PKCS#1 v1.5 still reads.
  const std::string key(64, 'k');
  ASSERT_TRUE(e->EncryptAndWrite({key, keyserver::kHashSHA256, ks::kMechanismRSAESPKCS1v15}, "old"));
  // Only the name is passed, so the mechanism used to unwrap can come from nowhere but the stored
  // entry.
  auto back = e->ReadAndDecrypt("old");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, key);

  // An unknown mechanism is refused by name.
  auto store = vault::NewEdkStore(path_);
  ASSERT_TRUE(store->Init());
  // The entry is put straight into the store, past the accessor, to get a mechanism number into
  // the file that it refuses when reading.
  auto raw = MarshalDataKeyEntry({std::string(256, 'x'), keyserver::kHashSHA256, 3});
  ASSERT_TRUE(store->PutEDKWithName("odd", *raw));
  auto odd = e->ReadAndDecrypt("odd");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().Is(vault::kErrDataDecryptionFailure));
  // The error has the general decryption kind, while its text must still carry the cause with the
  // number 3 in it.
  EXPECT_NE(odd.error().Message().find("ErrMechanismNotSupported: Encryption mechanism: 3 not supported"),
            std::string::npos)
      << odd.error().Message();
}

TEST_F(AccessorTest, AKeyThatCannotWrapIsRefusedAndNothingIsWritten) {
  auto e = edk("file://ec.key");
  ASSERT_TRUE(e->Init());
  auto st = e->EncryptAndWrite({std::string(64, 'k'), keyserver::kHashSHA256, ks::kMechanismRSAESOAEP}, "SecretsEDK");
  ASSERT_FALSE(st);
  // One error answers to two kinds: the failed operation and, beneath it, the wrong type of key
  // that caused it.
  EXPECT_TRUE(st.error().Is(vault::kErrDataEncryptionFailure));
  EXPECT_TRUE(st.error().Is(vault::kErrInvalidObjectType)) << st.error().Message();
  // Not found, rather than a decryption failure, shows that no entry was left behind under the
  // name.
  EXPECT_TRUE(e->ReadAndDecrypt("SecretsEDK").error().Is(vault::kErrEDKResourceNotFound));
}

TEST_F(AccessorTest, SecretsRoundTripAndEachSealIsFresh) {
  // Runs on the token where there is one and on the PEM file otherwise, so the test is never
  // skipped.
  const std::string location = keys_->HasToken() ? secrets::testing::kTokenKeyLocation : "file://rsa.key";
  auto v = vault(location);
  struct Case {
    // The explicit length keeps the leading NUL; built from the literal alone, the string would
    // end there and repeat the empty case.
    std::string name, value;
  } cases[] = {{"text", "hunter2-correct-horse"}, {"binary", std::string("\0\x01\xff", 3)}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault::PutSecretRequest put;
    put.Name = c.name;
    put.Zrn = std::string(kZrn) + c.name;
    put.VersionId = "v1";
    put.VersionStages = {"ZANTHCURRENT"};
    put.SecretValue = c.value;
    ASSERT_TRUE(v->PutSecret(put));
    // The request has only a Zrn. The name must come back from the row, and the unset stage falls
    // to the default, ZANTHCURRENT.
    vault::GetSecretRequest get;
    get.Zrn = put.Zrn;
    auto got = v->GetSecret(get);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->SecretValue, c.value);
    EXPECT_EQ(got->Name, c.name);
  }
  // Two versions with the same value are sealed with their own salt and nonce.
  vault::PutSecretRequest put;
  put.Name = "twice";
  put.Zrn = std::string(kZrn);
  // Each version gets a stage of its own, so that the loop below can fetch exactly one of the two
  // rows.
  put.VersionStages = {"A"};
  put.SecretValue = "same";
  put.VersionId = "v1";
  ASSERT_TRUE(v->PutSecret(put));
  put.VersionId = "v2";
  put.VersionStages = {"B"};
  ASSERT_TRUE(v->PutSecret(put));
  // Reads beneath the accessor, so SecretValue is here the sealed JSON and not the value that was
  // put.
  auto rows = vault::NewSecretStore(path_, logging::GetLogger(kLogger));
  ASSERT_TRUE(rows->Init());
  std::vector<fgc::JsonValue> sealed;
  for (const char* stage : {"A", "B"}) {
    vault::GetSecretRequest q;
    q.Name = "twice";
    q.VersionStage = stage;
    auto row = rows->GetSecret(q);
    ASSERT_TRUE(row);
    sealed.push_back(*fgc::json::Parse(row->SecretValue));
  }
  for (const char* member : {"IV", "Nonce", "CipherText"})
    EXPECT_NE(*sealed[0].GetString(member), *sealed[1].GetString(member)) << member;
  // The value "same" has 4 bytes and sealing adds 16, the length of an authentication tag, without
  // padding: 20 in all.
  EXPECT_EQ(fgc::Base64Decode(*sealed[0].GetString("CipherText"))->size(), 4u + 16u);
  EXPECT_EQ(fgc::Base64Decode(*sealed[0].GetString("IV"))->size(), 12u);
  EXPECT_EQ(fgc::Base64Decode(*sealed[0].GetString("Nonce"))->size(), 32u);
}

TEST_F(AccessorTest, AValueOpensOnlyUnderItsOwnZrnAndDataKeyAndNeverShowsInErrorsOrLogs) {
  // Capturing starts before the vault is made, so messages from its setup are searched for the
  // secret too.
  fg::testing::LogCapture capture(kLogger);
  const std::string secret = "s3cr3t-never-printed";
  auto v = vault("file://rsa.key");
  vault::PutSecretRequest put;
  put.Name = "db";
  put.Zrn = std::string(kZrn);
  put.VersionId = "v1";
  put.VersionStages = {"ZANTHCURRENT"};
  put.SecretValue = secret;
  ASSERT_TRUE(v->PutSecret(put));

  std::vector<std::string> errors;
  // The row is still found by its name, so the refusal comes from opening the value and not from
  // the lookup. It also shows that the Zrn of the request takes part in opening, since the stored
  // row has the right one.
  for (std::string zrn : {std::string(""), std::string(kZrn) + "-other"}) {
    vault::GetSecretRequest q;
    q.Name = "db";
    q.Zrn = zrn;
    auto r = v->GetSecret(q);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(vault::kErrDataDecryptionFailure)) << r.error().Message();
    errors.push_back(r.error().Message());
  }
  // A data key from another file does not open it either.
  fg::testing::TempDir other("fg-vault-db");
  {
    // This data key is wrapped under the same RSA key as the first. After the swap it unwraps
    // without trouble, and what fails is opening the value with the wrong data key.
    auto e = NewEncryptedDataKeyAccessor(other / "secrets.db", ks::KeyInfo{"SecretkeepKey"}, keys_->Loader("file://rsa.key"));
    ASSERT_TRUE(e->Init());
    ASSERT_TRUE(e->EncryptAndWrite({*e->GenerateDataKey(), keyserver::kHashSHA256, ks::kMechanismRSAESOAEP}, "SecretsEDK"));
    ASSERT_TRUE(e->Close());
  }
  // The other file's data-key row put in this one, as SQLite's own shell does it.
  auto swapped = fg::testing::RunProgram(
      {"sqlite3", path_,
       "attach '" + other / "secrets.db" +
           "' as o; update edk set value = (select value from o.edk where name = 'SecretsEDK') where name = 'SecretsEDK';"});
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  // The accessor has stayed open since before the swap, so a failure here also means that it took
  // the data key from the file for this call and not from memory.
  vault::GetSecretRequest q;
  q.Zrn = std::string(kZrn);
  auto r = v->GetSecret(q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(vault::kErrDataDecryptionFailure));
  errors.push_back(r.error().Message());

  // The texts are collected first and searched at the end, so the refusals of a wrong Zrn and of a
  // wrong data key get the same check.
  for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  for (const auto& line : capture.Messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(AccessorTest, PuttingIntoAFileWithoutADataKeyFails) {
  auto v = NewEncryptedSecretsAccessor(path_, edk("file://rsa.key"), logging::GetLogger(kLogger));
  // Opening succeeds without a data key; its absence counts only once a value has to be sealed.
  ASSERT_TRUE(v->Init());
  vault::PutSecretRequest put;
  put.Name = "db";
  put.SecretValue = "x";
  auto st = v->PutSecret(put);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(vault::kErrEDKResourceNotFound)) << st.error().Message();
  // The refused put must leave no row, or the list would name a secret that has no value to open.
  EXPECT_TRUE(v->ListSecretsMetadata()->empty());
}

}  // namespace
}  // namespace fg::secrets::vault
