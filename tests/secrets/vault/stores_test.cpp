// The vault's stores on a real SQLite file: the stage of a request matches a version's stage
// exactly (ASCII case aside) and never as a pattern, choices are stable, and failures are told
// apart by kind.
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlite/sqlite.h"
#include "support/child_program.h"
#include "support/sqlite_query.h"
#include "support/temp_dir.h"
#include "secrets/vault/errors.h"
#include "secrets/vault/stores.h"

namespace fg::secrets::vault {
namespace {

using vault::GetSecretRequest;
using vault::PutSecretRequest;

// Builds a request whose Zrn follows from its name. Versions made with the default created date
// tie on age, so a test about order has to pass dates of its own.
PutSecretRequest version(std::string name, std::string id, std::vector<std::string> stages, std::string value,
                         int64_t created = 1) {
  PutSecretRequest r;
  r.Name = std::move(name);
  r.VersionId = std::move(id);
  // Takes the name from r.Name, because the parameter has been moved from by now.
  r.Zrn = "zrn:zanth:secretkeep:::secret:" + r.Name;
  r.VersionStages = std::move(stages);
  r.SecretValue = std::move(value);
  r.CreatedDate = created;
  return r;
}

// Gives each test both stores on one new file, as the vault uses them. The directory is declared
// before the stores and so destroyed after them, when nothing has the file open any more.
class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secrets_->Init());
    ASSERT_TRUE(edk_->Init());
  }
  void TearDown() override {
    EXPECT_TRUE(secrets_->Close());
    EXPECT_TRUE(edk_->Close());
  }
  // Folds every outcome into one string: the version id, a mark for not found, or the text of an
  // unexpected error. A failed comparison then shows what went wrong without further checks.
  std::string get(const std::string& name, const std::string& zrn, const std::string& stage) {
    GetSecretRequest q;
    q.Name = name;
    q.Zrn = zrn;
    q.VersionStage = stage;
    auto r = secrets_->GetSecret(q);
    if (!r) return r.error().Is(vault::kErrSecretResourceNotFound) ? "<not found>" : r.error().Message();
    return r->VersionId;
  }

  fg::testing::TempDir dir_{"fg-vault-store"};
  std::string path_ = dir_ / "secrets.db";
  std::unique_ptr<vault::SecretStore> secrets_ = NewSecretStore(path_, logging::GetLogger("vault-test"));
  std::unique_ptr<vault::EdkStore> edk_ = NewEdkStore(path_);
};

TEST_F(StoresTest, StagesMatchWholeAndWithoutRegardToCaseButNeverAsPatterns) {
  ASSERT_TRUE(secrets_->PutSecret(version("db", "v1", {"ZANTHCURRENT", "blue"}, "a")));
  ASSERT_TRUE(secrets_->PutSecret(version("db", "v0", {"ZANTHPREVIOUS", "b_d", "100%"}, "b")));
  // This version has no stage, so no request may return it; none of the cases below expects it.
  ASSERT_TRUE(secrets_->PutSecret(version("db", "v-none", {}, "c")));
  const std::string zrn = "zrn:zanth:secretkeep:::secret:db";
  // The stages of a version share one column, set between "|" separators. A LIKE search would let
  // "%" match any row, and a plain substring search would find "ZANTHCURRENT|blue" across two
  // stages of v1; both must come back as not found.
  struct Case {
    std::string name, zrn, stage, want;
  } cases[] = {
      {"db", "", "", "v1"},                   // default stage
      {"db", "", "zanthcurrent", "v1"},       // case folded
      {"", zrn, "Blue", "v1"},                // by ZRN only
      {"db", "", "ZANTHPREVIOUS", "v0"},
      {"db", "", "b_d", "v0"},                // the characters of a stage are its own
      {"db", "", "bad", "<not found>"},       // "_" is no wildcard
      {"db", "", "%", "<not found>"},         // "%" is no wildcard
      {"db", "", "100%", "v0"},
      {"db", "", "ZANTHCURRENT|blue", "<not found>"},  // a stage never spans the separator
      {"db", "", "ZANTH", "<not found>"},     // no prefix match
      {"other", "", "", "<not found>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.zrn + " " + c.stage);
    EXPECT_EQ(get(c.name, c.zrn, c.stage), c.want);
  }
}

// The date decides first, which rules out b-old (10 against 20). The other two tie at 20, and the
// lower version id wins, so a-new comes before c-new. Without that second rule SQLite would be
// free to return either.
TEST_F(StoresTest, OfSeveralMatchingVersionsTheNewestIsChosenEveryTime) {
  ASSERT_TRUE(secrets_->PutSecret(version("k", "b-old", {"ZANTHCURRENT"}, "1", 10)));
  ASSERT_TRUE(secrets_->PutSecret(version("k", "a-new", {"ZANTHCURRENT"}, "2", 20)));
  ASSERT_TRUE(secrets_->PutSecret(version("k", "c-new", {"ZANTHCURRENT"}, "3", 20)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("k", "", ""), "a-new");
}

TEST_F(StoresTest, AStoredVersionKeepsItsFirstValueAndTheRowIsReadBack) {
  // The length is 5 + 1 + 5 = 11 bytes; the NUL in the middle shows that the value is bound and
  // read by length.
  ASSERT_TRUE(secrets_->PutSecret(version("k", "v1", {"ZANTHCURRENT"}, std::string("first\0bytes", 11), 77)));
  // The second put of the same name and version id succeeds but changes nothing: value and date
  // stay those of the first, 77 and not 88.
  ASSERT_TRUE(secrets_->PutSecret(version("k", "v1", {"ZANTHCURRENT"}, "second", 88)));
  GetSecretRequest q;
  q.Name = "k";
  // No stored version has this id, yet the row is found, so the lookup goes by name and stage
  // alone.
  q.VersionId = "ignored";
  auto r = secrets_->GetSecret(q);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SecretValue, std::string("first\0bytes", 11));
  EXPECT_EQ(r->CreatedDate, 77);
  EXPECT_EQ(r->Zrn, "zrn:zanth:secretkeep:::secret:k");
  EXPECT_EQ(r->VersionStages, std::vector<std::string>{"ZANTHCURRENT"});
  // The row as another reader of the file sees it.
  auto cli = fg::testing::RunProgram({"sqlite3", path_, "select stages, type from secrets"});
  // The shell puts "|" between columns. The stages column is "|ZANTHCURRENT|", then comes the
  // column separator and then the type 0, which gives two bars in a row.
  EXPECT_EQ(cli.out, "|ZANTHCURRENT||0\n");
}

TEST_F(StoresTest, MetadataIsOneOrderedEntryPerSecret) {
  ASSERT_TRUE(secrets_->PutSecret(version("zeta", "v1", {"A"}, "1")));
  ASSERT_TRUE(secrets_->PutSecret(version("alpha", "v1", {"A"}, "1")));
  // The second version of alpha must not add a second entry. zeta was put first, so the expected
  // order comes from the names and not from the order of insertion.
  ASSERT_TRUE(secrets_->PutSecret(version("alpha", "v2", {"B"}, "2")));
  auto list = secrets_->ListSecretsMetadata();
  ASSERT_TRUE(list);
  std::vector<vault::SecretMetadata> want{{"alpha", "zrn:zanth:secretkeep:::secret:alpha"},
                                               {"zeta", "zrn:zanth:secretkeep:::secret:zeta"}};
  EXPECT_EQ(*list, want);
}

TEST_F(StoresTest, DataKeyRowsAreWrittenOnceAndMissingOnesHaveTheirOwnKind) {
  // Eight bytes with two NULs, one inside and the literal's own terminator at the end, so a store
  // that cut the value at a NUL would be noticed below.
  ASSERT_TRUE(edk_->PutEDKWithName("SecretsEDK", std::string("{\"x\":\0}", 8)));
  // Unlike a repeated secret version, a repeated data key is an error and not quietly ignored. The
  // caller must learn that its new key was not kept, since values sealed under that key could not
  // be opened later.
  auto again = edk_->PutEDKWithName("SecretsEDK", "other");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(vault::kErrPersistenceOperationFailure));
  EXPECT_TRUE(again.error().Message().starts_with(
      "ErrPersistenceOperationFailure: Fail to persist the encrypted data key entry: "))
      << again.error().Message();
  EXPECT_EQ(*edk_->GetEDKByName("SecretsEDK"), std::string("{\"x\":\0}", 8));
  // The call without a name looks for an entry of another name, so it finds nothing although
  // "SecretsEDK" is there.
  auto missing = edk_->GetEDK();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(vault::kErrEDKResourceNotFound)) << missing.error().Message();
}

// Every statement of the stores that finds rows, one table per store, and how SQLite must find
// them: a secret by its name through the primary key or by its zrn through its own index, a data
// key by the primary key; never by reading the whole table.
const std::vector<fg::testing::KeyedStatement> kSecretStatements = {
    {"select name, versionid, zrn, stages, value, type, createddate from secrets "
     "where (name = ? or zrn = ?) order by createddate desc, versionid asc",
     {"SEARCH secrets USING INDEX sqlite_autoindex_secrets_1 (name=?)",
      "SEARCH secrets USING INDEX secrets_by_zrn (zrn=?)"}},
};
// sqlite_autoindex_edk_1 is the name SQLite itself gives to the index behind the table's primary
// key. A change of that key or of the table's name changes the expected plan as well.
const std::vector<fg::testing::KeyedStatement> kEdkStatements = {
    {"select value from edk where name = ?", {"SEARCH edk USING INDEX sqlite_autoindex_edk_1 (name=?)"}},
};

// Works in two steps: the recorder collects what the stores run and compares it with the tables
// above, then SQLite's plan for each listed statement is checked. A new lookup in a store needs a
// call in the first step and a row in its table, or the plan check never sees it.
TEST(StoresIndex, EveryStatementThatFindsARowSearchesAnIndex) {
  fg::testing::TempDir dir("fg-vault-store");
  const std::string path = dir / "secrets.db";
  // Declared outside the block so that the list outlives the recorder.
  std::vector<std::string> ran;
  {
    // What the stores run, recorded as they run it: the tables above must hold every statement
    // that finds rows.
    fg::testing::StatementRecorder recorder;
    ASSERT_EQ(recorder.Failure(), "");
    auto secrets = NewSecretStore(path, logging::GetLogger("vault-test"));
    auto edk = NewEdkStore(path);
    ASSERT_TRUE(secrets->Init());
    ASSERT_TRUE(edk->Init());
    ASSERT_TRUE(secrets->PutSecret(version("db", "v1", {"ZANTHCURRENT"}, "a")));
    ASSERT_TRUE(edk->PutEDKWithName("SecretsEDK", "k"));
    GetSecretRequest q;
    q.Name = "db";
    ASSERT_TRUE(secrets->GetSecret(q));
    // Fetches the secret and the data key in one call, yet no statement of its own is listed for
    // it, so it must use the same two lookups as the single calls.
    ASSERT_TRUE(secrets->GetSecretAndEDK(q, "SecretsEDK"));
    ASSERT_TRUE(edk->GetEDKByName("SecretsEDK"));
    // The list of secrets looks up no key, and its statement is absent from the tables on purpose.
    ASSERT_TRUE(secrets->ListSecretsMetadata());
    EXPECT_TRUE(secrets->Close());
    EXPECT_TRUE(edk->Close());
    ran = recorder.KeyedStatements();
  }
  std::vector<std::string> listed = fg::testing::Texts(kSecretStatements);
  for (auto& sql : fg::testing::Texts(kEdkStatements)) listed.push_back(sql);
  // The match is exact in both directions: a statement that ran but is not listed fails, and so
  // does a listed one that no longer runs. Each text is expected once, although the calls above
  // run the lookups more than once.
  EXPECT_THAT(ran, ::testing::UnorderedElementsAreArray(listed));

  // The recorder is gone by now, so the queries that ask for the plans cannot mix with the
  // recorded statements.
  auto secrets = NewSecretStore(path, logging::GetLogger("vault-test"));
  ASSERT_TRUE(secrets->Init());
  EXPECT_EQ(fg::testing::PlanFaults(path, "secrets", kSecretStatements), "");
  EXPECT_EQ(fg::testing::PlanFaults(path, "edk", kEdkStatements), "");
  EXPECT_TRUE(secrets->Close());
}

TEST(StoresIndex, AFileWrittenWithoutTheIndexGetsItOnOpenAndKeepsItsRows) {
  fg::testing::TempDir dir("fg-vault-store");
  const std::string path = dir / "secrets.db";
  {
    // The file as the store wrote it before it made the index, rows and all.
    auto db = sqlite::Database::Open(path);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Exec(
        "create table if not exists secrets (name text not null, versionid text not null, zrn text, stages text, "
        "value blob, type int, createddate bigint, PRIMARY KEY (name, versionid));"));
    // Three rows in the stored form of the stages, with the bars written out: two versions of db
    // that share a zrn, and a version of api without a stage.
    for (auto [name, id, stages, created] : {std::tuple{"db", "v1", "|ZANTHCURRENT|", 7}, {"db", "v0", "|ZANTHPREVIOUS|", 3},
                                             {"api", "v9", "||", 5}}) {
      auto put = sqlite::Exec(*db,
                              "insert or ignore into secrets(name, versionid, zrn, stages, value, type, createddate) "
                              "values(?, ?, ?, ?, ?, ?, ?);",
                              {name, id, std::string("zrn:zanth:secretkeep:::secret:") + name, stages,
                               sqlite::Param::Blob(std::string("v\0x", 3)), 1, created});
      ASSERT_TRUE(put) << put.error().Message();
    }
    // Proves the starting point: without an index on zrn the "or" forces a scan of the whole
    // table. Only then does the later plan check show that opening the store made the index.
    ASSERT_THAT(fg::testing::QueryPlan(*db, kSecretStatements[0].sql), ::testing::HasSubstr("SCAN secrets"));
  }
  const std::string before = fg::testing::TableRows(path, "secrets");
  // Makes sure that the dump holds the rows, since two empty dumps would also compare equal.
  ASSERT_THAT(before, ::testing::HasSubstr("'api'"));

  auto secrets = NewSecretStore(path, logging::GetLogger("vault-test"));
  ASSERT_TRUE(secrets->Init());
  EXPECT_EQ(fg::testing::PlanFaults(path, "secrets", kSecretStatements), "");
  EXPECT_EQ(fg::testing::TableRows(path, "secrets"), before);
  // Searches by zrn alone, the path that needs the new index. v1 and v0 both match it, and the
  // default stage picks v1.
  GetSecretRequest q;
  q.Zrn = "zrn:zanth:secretkeep:::secret:db";
  auto got = secrets->GetSecret(q);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->VersionId, "v1");
  EXPECT_EQ(got->SecretValue, std::string("v\0x", 3));
  EXPECT_TRUE(secrets->Close());
}

TEST(StoresLifecycle, ClosingANeverOpenedStoreIsFineAndAClosedStoreReopens) {
  fg::testing::TempDir dir("fg-vault-store");
  auto store = NewEdkStore(dir / "x.db");
  EXPECT_TRUE(store->Close());
  // A read before Init returns an error and must not create or open the file by itself.
  EXPECT_FALSE(store->GetEDK());
  ASSERT_TRUE(store->Init());
  ASSERT_TRUE(store->PutEDK("v"));
  ASSERT_TRUE(store->Close());
  // The same object is opened a second time, and the value must come from the file, since Close
  // ended the first connection.
  ASSERT_TRUE(store->Init());
  EXPECT_EQ(*store->GetEDK(), "v");
  EXPECT_TRUE(store->Close());
  // SQLite makes a missing file but not missing directories, so Init cannot open this path and
  // reports a failure of setup rather than of an operation.
  auto bad = NewSecretStore(dir / "missing/dir/x.db", logging::GetLogger("vault-test"))->Init();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(vault::kErrPersistenceSetupFailure)) << bad.error().Message();
}

}  // namespace
}  // namespace fg::secrets::vault
