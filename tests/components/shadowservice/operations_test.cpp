/*
 * Feeds request texts to the shadow operations and compares the answers byte for byte, mostly over
 * a real SQLite store in a temporary directory. AnswerOn calls the operation and turns a failure
 * into its reject document, while Query reads the table directly to show what was or was not
 * written. Timestamps are part of the answers, so tests that compare them pin the clock first. The
 * operations see only the store in their context, so a test that swaps the store has to replace
 * that pointer too. The remaining tests cover request marshalling and topic parsing and need no
 * store.
 */
#include "components/shadowservice/operations.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "commons/thing_name.h"
#include "components/shadowservice/errors.h"
#include "components/shadowservice/store.h"
#include "sqlite/sqlite.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/sqlite_query.h"
#include "clock_scope.h"

namespace fg::components::shadowservice {
namespace {

// What an operation answers: update gives its accepted, documents and delta replies (the delta
// empty when it is not sent); the others their reply; a failure its reject document.
std::vector<std::string> AnswerOn(const OperationContext& ctx, std::string_view op, std::string_view thing,
                                  std::string_view payload) {
  // An accepted update gives three strings and anything else gives one, so tests can tell
  // acceptance by the size alone. The delta keeps its place as an empty string when there is none.
  if (op == "update") {
    auto r = UpdateDoc(ctx, thing, payload);
    // The token is read from the payload again, because a failed call returns only its error and
    // no parsed request.
    if (!r) return {Reject(r.error(), RequestClientToken(payload))};
    return {r->AcceptedDoc().String(), r->DocumentsDoc().String(),
            r->DeltaDoc().IsDocEmpty() ? std::string() : r->DeltaDoc().String()};
  }
  // Any name other than the ones compared here ends up as a delete, so a misspelt operation in a
  // table would remove the shadow.
  Result<std::string> r = op == "get"      ? GetDoc(ctx, thing, payload)
                          : op == "fg_get" ? GetInternalDoc(ctx, thing, payload)
                                           : DeleteDoc(ctx, thing, payload);
  if (!r) return {Reject(r.error(), RequestClientToken(payload))};
  return {*r};
}

std::string Query(const std::string& path, std::string_view sql) { return fg::testing::FirstColumn(path, sql); }

class OperationsTest : public ::testing::Test {
 protected:
  // The store is initialised before an operation can reach it, and the operations share it with
  // the fixture through the same pointer.
  void SetUp() override {
    store_->Init();
    ops_.store = store_;
  }
  // Cleans up whatever store_ points to at the end; a test that replaces it has to clean up the
  // first one itself.
  void TearDown() override { store_->Cleanup(); }

  // An operation's answer on the store the operations are given.
  std::vector<std::string> Answer(std::string_view op, std::string_view thing, std::string_view payload) {
    return AnswerOn(ops_, op, thing, payload);
  }

  // The order of these members matters: the path is made from the directory and the store from the
  // path, and since members are destroyed in reverse, the directory outlives the store.
  testing::TempDir dir_{"fg-shadow-ops"};
  std::string path_ = dir_ / "shadow.db";
  std::shared_ptr<SQLiteBookKeeper> store_ = std::make_shared<SQLiteBookKeeper>(path_);
  // What the operations are given.
  OperationContext ops_;
};

// The external forms the documents replies hold, one per version of the script below.
#define V1                                                                                       \
  R"({"metadata":{"desired":{"color":{"timestamp":1000}}},"state":{"desired":{"color":"red"}},"version":1})"
// The last brace closes the metadata object around "reported", so whoever uses this piece has to
// open that object first. These pieces are joined as adjacent string literals and must stay
// literals.
#define STAMPS_2 R"("reported":{"color":{"timestamp":1001},"temp":{"timestamp":1001}}})"
// Closes the state object in the same way as the piece above closes metadata.
#define REPORTED_2 R"("reported":{"color":"red","temp":20}})"
#define V2                                                                                       \
  R"({"metadata":{"desired":{"color":{"timestamp":1000}},)" STAMPS_2                            \
  R"(,"state":{"desired":{"color":"red"},)" REPORTED_2 R"(,"version":2})"
// Differs from version 2 only in the version and in the time of the desired color, 1002 for 1000:
// writing the same value again still renews its timestamp.
#define V3                                                                                       \
  R"({"metadata":{"desired":{"color":{"timestamp":1002}},)" STAMPS_2                            \
  R"(,"state":{"desired":{"color":"red"},)" REPORTED_2 R"(,"version":3})"
#define STAMPS_4 R"({"desired":{"color":{"timestamp":1003}},)" STAMPS_2
// The temp that was sent as null in desired appears neither in the state nor in the metadata.
#define V4 R"({"metadata":)" STAMPS_4 R"(,"state":{"desired":{"color":"blue"},)" REPORTED_2 R"(,"version":4})"

TEST_F(OperationsTest, ALifeOfOneShadowAnswersWithTheseBytes) {
  // The steps run in order on one shadow, each relying on the version the last one left. The fgFlv
  // numbers count writes per leaf: desired color is written at versions 1, 3 and 4 and so has 3,
  // while the reported leaves were written once and have 1. A deleted shadow is a 404 to get and
  // delete, but fg_get still answers, with isDeleted set and version 0.
  const struct {
    int64_t t;
    std::string op;
    std::string payload;
    std::vector<std::string> want;
  } steps[] = {
      {1000, "update", R"({"state":{"desired":{"color":"red"}},"clientToken":"tok"})",
       {R"({"clientToken":"tok","metadata":{"desired":{"color":{"timestamp":1000}}},"state":{"desired":{"color":"red"}},"version":1})",
        R"({"clientToken":"tok","current":)" V1 R"(,"previous":null})",
        R"({"clientToken":"tok","metadata":{"color":{"timestamp":1000}},"state":{"color":"red"},"version":1})"}},
      // Reporting what is desired: no delta.
      {1001, "update", R"({"state":{"reported":{"color":"red","temp":20}},"version":1})",
       {R"({"metadata":{)" STAMPS_2 R"(,"state":{)" REPORTED_2 R"(,"version":2})",
        R"({"current":)" V2 R"(,"previous":)" V1 "}", ""}},
      // Desiring what is reported: no delta either.
      {1002, "update", R"({"state":{"desired":{"color":"red"}}})",
       {R"({"metadata":{"desired":{"color":{"timestamp":1002}}},"state":{"desired":{"color":"red"}},"version":3})",
        R"({"current":)" V3 R"(,"previous":)" V2 "}", ""}},
      // A null member is sent back as sent and stored nowhere.
      {1003, "update", R"({"state":{"desired":{"color":"blue","temp":null}},"clientToken":"c"})",
       {R"({"clientToken":"c","metadata":{"desired":{"color":{"timestamp":1003},"temp":{"timestamp":1003}}},)"
        R"("state":{"desired":{"color":"blue","temp":null}},"version":4})",
        R"({"clientToken":"c","current":)" V4 R"(,"previous":)" V3 "}",
        R"({"clientToken":"c","metadata":{"color":{"timestamp":1003}},"state":{"color":"blue"},"version":4})"}},
      {1004, "get", "",
       {R"({"metadata":)" STAMPS_4 R"(,"state":{"delta":{"color":"blue"},"desired":{"color":"blue"},)" REPORTED_2
        R"(,"version":4})"}},
      // A get names its version without its being compared.
      {1004, "get", R"({"clientToken":"g","version":99})",
       {R"({"clientToken":"g","metadata":)" STAMPS_4 R"(,"state":{"delta":{"color":"blue"},"desired":{"color":"blue"},)"
        REPORTED_2 R"(,"version":4})"}},
      {1004, "fg_get", "",
       {R"({"fgFlv":{"desired":{"color":{"version":3}},"reported":{"color":{"version":1},"temp":{"version":1}}},)"
        R"("isDeleted":false,"metadata":)" STAMPS_4 R"(,"state":{"desired":{"color":"blue"},)" REPORTED_2
        R"(,"version":4})"}},
      {1004, "update", R"({"state":{},"version":3,"clientToken":"old"})",
       {R"({"code":409,"message":"Version conflict","timestamp":1004,"clientToken":"old"})"}},
      {1005, "update", R"({"state":null})",
       {R"({"metadata":{"timestamp":1005},"state":null,"version":5})",
        R"({"current":{"metadata":{},"state":{},"version":5},"previous":)" V4 "}", ""}},
      {1005, "delete", R"({"version":4})", {R"({"code":409,"message":"Version conflict","timestamp":1005})"}},
      {1005, "delete", R"({"version":5,"clientToken":"d"})", {R"({"clientToken":"d","version":5})"}},
      {1005, "get", "{}", {R"({"code":404,"message":"Shadow Not Found","timestamp":1005})"}},
      {1005, "fg_get", "", {R"({"fgFlv":{},"isDeleted":true,"metadata":{},"state":{},"version":0})"}},
      {1005, "delete", "", {R"({"code":404,"message":"Shadow Not Found","timestamp":1005})"}},
      // A deleted shadow comes back at version 1, expecting version 0 or none.
      {1006, "update", R"({"state":{"reported":{"on":true}},"version":1})",
       {R"({"code":409,"message":"Version conflict","timestamp":1006})"}},
      {1006, "update", R"({"state":{"reported":{"on":true}},"version":0})",
       {R"({"metadata":{"reported":{"on":{"timestamp":1006}}},"state":{"reported":{"on":true}},"version":1})",
        R"({"current":{"metadata":{"reported":{"on":{"timestamp":1006}}},"state":{"reported":{"on":true}},"version":1},)"
        R"("previous":null})",
        ""}},
      {1006, "get", "", {R"({"metadata":{"reported":{"on":{"timestamp":1006}}},"state":{"reported":{"on":true}},"version":1})"}},
  };
  int n = 0;
  for (const auto& s : steps) {
    // Pinned anew for each step, as the expected timestamps tell which step wrote a leaf.
    ClockScope clock(s.t);
    EXPECT_EQ(Answer(s.op, "lamp", s.payload), s.want) << "step " << n << ": " << s.op << " " << s.payload;
    ++n;
  }
  // The shadow that came back after its deletion took over the old row and did not add a second
  // one.
  EXPECT_EQ(Query(path_, "select count(*) from doc"), "1");
}

TEST_F(OperationsTest, RequestsAreCheckedBeforeAnythingIsStored) {
  ClockScope clock(2000);
  // The longest token accepted; the table appends one more k to get the 65 bytes that are refused.
  const std::string token64(64, 'k');
  // Seven names, a to g, lie below desired. The limit is 6, and the edge test below has the same
  // shape ending at f accepted.
  const std::string deep = R"({"state":{"desired":{"a":{"b":{"c":{"d":{"e":{"f":{"g":1}}}}}}}}})";
  // The version rows sit at the borders of an unsigned 32-bit number: 4294967296 is 2^32, one more
  // than fits. -0.5 is refused although dropping its fraction would give 0, so the sign counts
  // first. Version 1 is well formed but conflicts, as a shadow that does not exist is expected at
  // 0. A bad payload gives 400 even to a get of a missing shadow, so parsing comes before the
  // lookup.
  const struct {
    std::string op;
    std::string payload;
    std::string reject;
  } cases[] = {
      {"update", "", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"update", "[1]", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"update", R"({"version":0})", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"update", R"({"state":{"desired":{},"other":1}})", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"update", R"({"state":{"desired":5}})", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"update", R"({"state":{"reported":[1]}})", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"update", R"({"state":"on"})", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"update", R"({"state":{},"clientToken":5})", R"({"code":400,"message":"Invalid client token","timestamp":2000})"},
      {"update", R"({"state":{},"clientToken":""})", R"({"code":400,"message":"Invalid client token","timestamp":2000})"},
      {"update", R"({"state":{},"clientToken":")" + token64 + R"(k"})",
       R"({"code":400,"message":"Invalid client token","timestamp":2000})"},
      {"get", R"({"clientToken":null})", R"({"code":400,"message":"Invalid client token","timestamp":2000})"},
      // The token is recorded before the version is read, so the reject carries it.
      {"update", R"({"state":{},"clientToken":"t","version":-1})",
       R"({"code":400,"message":"Invalid version","timestamp":2000,"clientToken":"t"})"},
      {"update", R"({"state":{},"version":-0.5})", R"({"code":400,"message":"Invalid version","timestamp":2000})"},
      {"update", R"({"state":{},"version":"1"})", R"({"code":400,"message":"Invalid version","timestamp":2000})"},
      {"update", R"({"state":{},"version":4294967296})", R"({"code":400,"message":"Invalid version","timestamp":2000})"},
      {"update", R"({"state":{},"version":1e300})", R"({"code":400,"message":"Invalid version","timestamp":2000})"},
      {"get", R"({"version":null})", R"({"code":400,"message":"Invalid version","timestamp":2000})"},
      {"delete", R"({"version":true})", R"({"code":400,"message":"Invalid version","timestamp":2000})"},
      {"update", deep,
       R"({"code":400,"message":"JSON contains too many levels of nesting; maximum is 6","timestamp":2000})"},
      {"update", R"({"state":{},"version":1})", R"({"code":409,"message":"Version conflict","timestamp":2000})"},
      {"get", "not json", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"fg_get", "[]", R"({"code":400,"message":"Invalid JSON","timestamp":2000})"},
      {"get", "", R"({"code":404,"message":"Shadow Not Found","timestamp":2000})"},
      {"fg_get", "", R"({"code":404,"message":"Shadow Not Found","timestamp":2000})"},
      {"delete", "", R"({"code":404,"message":"Shadow Not Found","timestamp":2000})"},
  };
  for (const auto& c : cases) {
    // One thing serves all the rows. The 404 answers at the end of the table hold only as long as
    // no earlier row has stored anything for it.
    EXPECT_EQ(Answer(c.op, "fresh", c.payload), std::vector<std::string>{c.reject}) << c.op << " " << c.payload;
  }
  // Counts rows of any name, so an empty document left behind by a refused request would show too.
  EXPECT_EQ(Query(path_, "select count(*) from doc"), "0");
}

TEST_F(OperationsTest, EdgeRequestsThatAreAccepted) {
  ClockScope clock(3000);
  const std::string token64(64, 'k');
  // The rows share one thing and each raises its version by one, so their order is fixed: the row
  // sending 2.9 must find version 2. In metadata an array is answered element by element, with a
  // timestamp for the 1 and one for b inside the object next to it. A side set to null carries its
  // timestamp on the side itself.
  const struct {
    std::string payload;
    std::string accepted;
  } cases[] = {
      {R"({"state":{}})", R"({"metadata":{},"state":{},"version":1})"},
      {R"({"state":{"reported":null},"clientToken":")" + token64 + R"("})",
       R"({"clientToken":")" + token64 + R"(","metadata":{"reported":{"timestamp":3000}},"state":{"reported":null},"version":2})"},
      // A fraction is dropped: 2.9 expects version 2.
      {R"({"state":{"desired":{"a":[1,{"b":null}]}},"version":2.9,"ignored":1})",
       R"({"metadata":{"desired":{"a":[{"timestamp":3000},{"b":{"timestamp":3000}}]}},"state":{"desired":{"a":[1,{"b":null}]}},"version":3})"},
      {R"({"state":{"desired":{"a":{"b":{"c":{"d":{"e":{"f":1}}}}}}}})",
       R"({"metadata":{"desired":{"a":{"b":{"c":{"d":{"e":{"f":{"timestamp":3000}}}}}}}},)"
       R"("state":{"desired":{"a":{"b":{"c":{"d":{"e":{"f":1}}}}}}},"version":4})"},
  };
  for (const auto& c : cases) {
    auto got = Answer("update", "edge", c.payload);
    // A refused update has a single answer, so the size is checked first and the reject is printed
    // in place of a text mismatch.
    ASSERT_EQ(got.size(), 3u) << c.payload << ": " << got[0];
    EXPECT_EQ(got[0], c.accepted) << c.payload;
  }
}

TEST_F(OperationsTest, AnOversizedStateIsRefusedAndTheStoredVersionKept) {
  ClockScope clock(4000);
  ASSERT_EQ(Answer("update", "big", R"({"state":{"reported":{"a":"x"}}})").size(), 3u);
  // The value alone is 8192 bytes, and the names and quotes around it push the state over the
  // limit. The 8000 bytes used in the full database test stay within it.
  const std::string filler(8192, 'f');
  EXPECT_EQ(Answer("update", "big", R"({"state":{"reported":{"b":")" + filler + R"("}}})"),
            std::vector<std::string>{R"({"code":413,"message":"The payload exceeds the maximum size allowed","timestamp":4000})"});
  // Still version 1 with only a in it: the refused update has neither merged b nor used up a
  // version.
  EXPECT_EQ(Answer("get", "big", ""),
            std::vector<std::string>{R"({"metadata":{"reported":{"a":{"timestamp":4000}}},"state":{"reported":{"a":"x"}},"version":1})"});
}

TEST_F(OperationsTest, AStoredDocumentThatNoLongerParsesIsNeverOverwritten) {
  ClockScope clock(5000);
  // Valid JSON whose version is a string, so it is the reading of the document that fails and not
  // the parsing of its text.
  const std::string bad = R"({"state":{"desired":{"a":1}},"version":"seven"})";
  // Written straight into the table, since the store's own calls take a document and not raw text.
  ASSERT_EQ(Query(path_, "insert into doc (zrn, state, name) values ('broken', '" + bad + "', 'broken')"), "<none>");
  // Treating the unreadable row as missing would start again at version 1 and destroy what is
  // stored, so the update fails with 500.
  EXPECT_EQ(Answer("update", "broken", R"({"state":{"desired":{"a":2}}})"),
            std::vector<std::string>{R"({"code":500,"message":"Internal Server Error","timestamp":5000})"});
  EXPECT_EQ(Answer("fg_get", "broken", ""),
            std::vector<std::string>{R"({"code":500,"message":"Internal Server Error","timestamp":5000})"});
  // Get returns the parse error itself.
  auto get = GetDoc(ops_, "broken", "");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), "Document does not contain version number");
  // Compared with the exact text inserted, so even a rewrite with the same meaning would be
  // noticed.
  EXPECT_EQ(Query(path_, "select state from doc where name = 'broken'"), bad);
}

// The real store, whose reads fail with a chosen error while one is set.
class FailingReads final : public BookKeeper {
 public:
  explicit FailingReads(std::shared_ptr<BookKeeper> inner) : inner_(std::move(inner)) {}
  // Tests set this from outside between calls; while it is empty, reads go to the inner store.
  std::optional<Error> readError;
  Status DeleteDoc(std::string_view name) override { return inner_->DeleteDoc(name); }
  Result<ShadowJSONDoc> GetDoc(std::string_view name) override {
    // Looked at on each read, so one wrapper can go through several errors in a row.
    if (readError) return Fail(*readError);
    return inner_->GetDoc(name);
  }
  Status PurgeDoc(std::string_view name) override { return inner_->PurgeDoc(name); }
  // Writes still reach the real store, so an update that wrongly went ahead after a failed read
  // would change the row the test looks at.
  Status PutDoc(std::string_view name, ShadowJSONDoc& doc) override { return inner_->PutDoc(name, doc); }

 private:
  std::shared_ptr<BookKeeper> inner_;
};

TEST_F(OperationsTest, OnlyAMissingDocumentStartsAnUpdateAfresh) {
  ClockScope clock(6000);
  ASSERT_EQ(Answer("update", "kept", R"({"state":{"reported":{"a":1}}})").size(), 3u);
  // Read from the database and not through the operations, so the failing reads set up below do
  // not affect it.
  const std::string stored = Query(path_, "select state from doc where name = 'kept'");
  // Kept under its own type, as the error is set through it and the context's pointer does not
  // offer that member.
  auto failing = std::make_shared<FailingReads>(store_);
  ops_.store = failing;
  // Only the full disk keeps its own code, 503. The others all become 500, even a bad request
  // error: coming from the store it says nothing about the caller's request, so it must not be
  // answered with 400.
  const struct {
    Error readError;
    std::string reject;
  } cases[] = {
      {DiskFullError(), R"({"code":503,"message":"Disk full","timestamp":6000})"},
      {InternalServerError(), R"({"code":500,"message":"Internal Server Error","timestamp":6000})"},
      {Error("sqlite: database is closed"), R"({"code":500,"message":"Internal Server Error","timestamp":6000})"},
      {BadRequestError("Invalid JSON"), R"({"code":500,"message":"Internal Server Error","timestamp":6000})"},
  };
  for (const auto& c : cases) {
    failing->readError = c.readError;
    EXPECT_EQ(Answer("update", "kept", R"({"state":{"reported":{"a":2}}})"), std::vector<std::string>{c.reject})
        << c.readError.Message();
    EXPECT_EQ(Answer("fg_get", "kept", ""), std::vector<std::string>{c.reject}) << c.readError.Message();
    // Checked after each case, so a write is pinned to the error that let it through.
    EXPECT_EQ(Query(path_, "select state from doc where name = 'kept'"), stored);
  }
  // The row is still there, but the store says it is not, and the update believes it: the answer
  // starts again at version 1. This comes last because it replaces the document the cases above
  // compare with.
  failing->readError = NotFoundError();
  auto fresh = Answer("update", "kept", R"({"state":{"reported":{"a":2}}})");
  ASSERT_EQ(fresh.size(), 3u) << fresh[0];
  EXPECT_EQ(fresh[0], R"({"metadata":{"reported":{"a":{"timestamp":6000}}},"state":{"reported":{"a":2}},"version":1})");
}

TEST_F(OperationsTest, AFullDatabaseRejectsTheUpdateWith503) {
  ClockScope clock(7000);
  // TearDown will see only the replacement, so the first store is cleaned up here.
  store_->Cleanup();
  // Three pages are enough for the table and the first small document, but not for the large one
  // that follows.
  store_ = std::make_shared<SQLiteBookKeeper>(dir_ / "full.db", SQLiteBookKeeperOptions{.maxPageCount = 3});
  store_->Init();
  // Without this the operations would go on using the store that was just cleaned up.
  ops_.store = store_;
  ASSERT_EQ(Answer("update", "t", R"({"state":{"reported":{"a":1}}})").size(), 3u);
  // Within the size limit, but more pages than the cap leaves.
  const std::string filler(8000, 'f');
  // The answer is 503 and not 413, which shows that the size check let the state through and the
  // database refused it.
  EXPECT_EQ(Answer("update", "t", R"({"state":{"reported":{"b":")" + filler + R"("}}})"),
            std::vector<std::string>{R"({"code":503,"message":"Disk full","timestamp":7000})"});
  EXPECT_EQ(Answer("get", "t", ""),
            std::vector<std::string>{R"({"metadata":{"reported":{"a":{"timestamp":7000}}},"state":{"reported":{"a":1}},"version":1})"});
}

// An update refused on a real full disk: its 503 answer, and one ERROR line that says why with
// SQLite's own words (no second line for the same failure, no rollback of what SQLite already
// rolled back). Once there is room the next update is stored.
TEST_F(OperationsTest, AnUpdateRefusedOnAFullDiskIsSaidOnceWithItsCause) {
  const std::string disk = dir_ / "disk";
  std::filesystem::create_directories(disk);
  // The body uses no test macros: each check that fails adds a sentence to a string, and the empty
  // string expected at the end means that all of them held.
  EXPECT_EQ(testing::InChildWithSmallDisk(disk, 512, [&]() -> std::string {
              ClockScope clock(9000);
              testing::LogCapture service(""), layer("runtime");
              auto store = std::make_shared<SQLiteBookKeeper>(disk + "/shadow.db");
              store->Init();
              OperationContext ops;
              ops.store = store;
              std::string out;
              // The small document has to be stored while there is still room, because the version
              // check at the end counts from it.
              if (AnswerOn(ops, "update", "t", R"({"state":{"reported":{"a":1}}})").size() != 3)
                out += "the first update was not stored; ";
              // The path of the file that takes up the space is kept, since removing it is how the
              // test makes room again.
              const std::string filler = testing::FillDisk(disk);
              if (filler.empty()) return "no filler";
              const std::string value(6000, 'v');
              const std::string update = R"({"state":{"reported":{"b":")" + value + R"("}}})";
              // Refused twice, to show that the first failure leaves the store able to give the
              // same answer again.
              for (int i = 0; i < 2; ++i) {
                const auto refused = AnswerOn(ops, "update", "t", update);
                if (refused != std::vector<std::string>{R"({"code":503,"message":"Disk full","timestamp":9000})"})
                  out += "not refused with 503: " + refused[0].substr(0, 200) + "; ";
              }
              // The lines of both captures are added up, so a failure reported once in each would
              // give four lines and not the two expected.
              std::vector<std::string> errors = service.appender().Messages(logging::LogLevel::Error);
              for (const auto& e : layer.appender().Messages(logging::LogLevel::Error)) errors.push_back(e);
              if (errors.size() != 2) out += "want one ERROR line per refused update, got " + std::to_string(errors.size()) + "; ";
              for (const auto& e : errors) {
                // Both parts have to be in the same line: the step that failed and SQLite's own
                // text for a full disk.
                if (e.find("SQLite error: Put doc error: ") == std::string::npos ||
                    e.find("database or disk is full") == std::string::npos)
                  out += "an ERROR line that does not say the cause: " + e + "; ";
              }
              std::filesystem::remove(filler);
              // The same store and the same request as before, so nothing has to be reopened after
              // the failures.
              if (AnswerOn(ops, "update", "t", update).size() != 3) out += "no update once there is room; ";
              const auto got = AnswerOn(ops, "get", "t", "");
              // Version 2 is the first update plus this one; the two refused attempts in between
              // have not used up any version.
              if (got.size() != 1 || got[0].find(R"("version":2)") == std::string::npos)
                out += "the stored version: " + got[0].substr(0, 200) + "; ";
              // The store was made inside the body and is not the fixture's, so TearDown would not
              // clean it up.
              store->Cleanup();
              return out;
            }),
            "");
}

TEST_F(OperationsTest, NoDocumentOrBodyReachesTheLog) {
  // The capture starts before the first request, so that nothing the operations log escapes the
  // check.
  testing::LogCapture log("");
  ClockScope clock(8000);
  // The value travels by each path that might print it: a stored update, a version conflict, a
  // state with a member that is not allowed, and a get that reads it back.
  const std::string secret = "s3cr3t-value";
  (void)Answer("update", "quiet", R"({"state":{"desired":{"k":")" + secret + R"("}}})");
  (void)Answer("update", "quiet", R"({"state":{"desired":{"k":")" + secret + R"("}},"version":9})");
  (void)Answer("update", "quiet", R"({"state":{"desired":{"k":")" + secret + R"("},"x":1}})");
  (void)Answer("get", "quiet", "");
  EXPECT_FALSE(log.Contains(secret)) << ::testing::PrintToString(log.Messages());
  // This and the next check prove that the capture was working, since an empty log would pass the
  // check above as well. The lines may name the thing and the versions, but not the content.
  EXPECT_TRUE(log.Contains("Invalid version. req version: 9; doc verion: 1"));
  EXPECT_TRUE(log.Contains("fail to parse update request: quiet"));
}

TEST(ShadowRequestTest, MarshalWritesTheStateAndANonZeroVersion) {
  ClockScope clock(1);
  ShadowRequest req;
  // No version is given, so it stays 0 and the first text below has none. The members come in as
  // b, a and are written out as a, b.
  ASSERT_TRUE(ParseShadowRequestWithState(R"({"state":{"desired":{"b":[1,"x"],"a":null}},"clientToken":"t"})", req));
  // A failed marshal gives "?", which cannot equal the expected JSON.
  EXPECT_EQ(req.Marshal().value_or("?"), R"({"state":{"desired":{"a":null,"b":[1,"x"]}}})");
  req.SetVersion(7);
  EXPECT_EQ(req.Marshal().value_or("?"), R"({"state":{"desired":{"a":null,"b":[1,"x"]}},"version":7})");
  // The token belongs to the answer: it appears here but not in the marshalled request above.
  EXPECT_EQ(req.Response().String(), R"({"clientToken":"t"})");
  auto doc = req.BuildShadowDoc();
  ASSERT_TRUE(doc);
  // A side the request does not name is none in the document, not an empty object, while a null
  // member inside a named side is kept.
  EXPECT_EQ(doc->root->stateN->reportedN.node, nullptr);
  EXPECT_EQ(String(doc->root->stateN->desiredN.node), R"({"a":null,"b":[1,"x"]})");
}

TEST(ParseTopicTest, AgreesWithThePattern) {
  // The reference that the parser is held to. In RE2 the closing $ matches only at the very end of
  // the text, so the topic ending in a newline must be refused. The pattern sets no bound on the
  // name, while the parser refuses more than 128 bytes, so the names listed here have to stay
  // short.
  const RE2 pattern(R"(^\$zanth/things/([a-zA-Z0-9:_-]+)/shadow/([a-z_]+)$)");
  ASSERT_TRUE(pattern.ok());
  const std::string topics[] = {
      "$zanth/things/lamp-1/shadow/get",
      "$zanth/things/Core:Thing_9/shadow/fg_get",
      "$zanth/things/x/shadow/update",
      "$zanth/things/x/shadow/update/delta",
      "$zanth/things/x/shadow/",
      "$zanth/things//shadow/get",
      "$zanth/things/a b/shadow/get",
      "$zanth/things/a.b/shadow/get",
      "$zanth/things/x/shadow/Get",
      "$zanth/things/x/shadow/get2",
      "$zanth/things/x/shadow/get\n",
      "$zanth/things/x/shadows/get",
      "zanth/things/x/shadow/get",
      "$zanth/things/x/y/shadow/get",
      "x$zanth/things/x/shadow/get",
      "",
  };
  for (const auto& t : topics) {
    std::string name, op;
    const bool matches = RE2::FullMatch(t, pattern, &name, &op);
    auto got = ParseTopic(t);
    // Both directions count: a topic refused though the pattern takes it fails just as one
    // accepted against it.
    ASSERT_EQ(got.has_value(), matches) << t;
    if (matches) {
      EXPECT_EQ(got->thingName, name) << t;
      EXPECT_EQ(got->operation, op) << t;
    } else {
      // The topic is the caller's: shown escaped and cut.
      EXPECT_EQ(got.error().Message(), "Unparsable topic: " + ShownName(t));
    }
  }
}

// The cloud keeps no shadow of a thing whose name is longer than 128 bytes, and neither does the
// store: a topic naming one is unparsable, however long.
TEST(ParseTopicTest, AThingNameIsHeldToTheCloudsBound) {
  // Lengths on both sides of the bound, 128 and 129, and one of 6 MiB to show that size alone does
  // no harm.
  const struct {
    size_t length;
    bool parsed;
  } cases[] = {{1, true}, {128, true}, {129, false}, {size_t{6} << 20, false}};
  for (const auto& c : cases) {
    const std::string name(c.length, 'n');
    auto got = ParseTopic("$zanth/things/" + name + "/shadow/update");
    ASSERT_EQ(got.has_value(), c.parsed) << c.length;
    if (c.parsed) {
      EXPECT_EQ(got->thingName, name);
    }
    // The shared name check must agree with the parser at each length, so that the two bounds
    // cannot drift apart.
    EXPECT_EQ(commons::IsThingName(name), c.parsed) << c.length;
  }
}

}  // namespace
}  // namespace fg::components::shadowservice

namespace fg::components::shadowservice {
namespace {

// What any device or function may publish on a shadow topic: each request ends in a reject
// (never a crash, a hang or a write), and the stored document stays as it was.
TEST_F(OperationsTest, HostileRequestsAreRejectedAndLeaveTheDocument) {
  // Leaves the shadow at version 1, the number the final check relies on.
  ASSERT_TRUE(UpdateDoc(ops_, "lamp", R"({"state":{"reported":{"a":1}}})"));
  // Each text has to be refused by itself. Several are a megabyte long or nested very deeply, so a
  // parser that recursed without a limit could run out of stack here.
  std::vector<std::string> inputs = {
      std::string(1 << 20, '['),
      std::string(1 << 20, '{'),
      "{\"state\":" + std::string(200000, '[') + std::string(200000, ']') + "}",
      [] {
        // The braces balance: 100000 inner ones and two for state and reported. The text is well
        // formed, so it is its depth that gets it refused.
        std::string deep = "{\"state\":{\"reported\":";
        for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
        return deep + "1" + std::string(100000, '}') + "}}";
      }(),
      R"({"state":{"reported":{"a":1e999999}}})",
      R"({"state":{"reported":{"a":-1e999999}}})",
      std::string(R"({"state":{"reported":{"a":")") + std::string(1 << 20, 'x') + R"("}}})",
      std::string("{\"state\":{\"reported\":{\"\0\":1}}}", 26),
      R"({"state":{"reported":{"a":1}},"version":18446744073709551616})",
      R"({"state":{"reported":{"a":1}},"clientToken":)" + std::string(1 << 16, '1') + "}",
  };
  // Random bytes and truncations of a valid request, from a fixed seed.
  const std::string valid = R"({"state":{"desired":{"x":[1,2,{"y":"z"}]},"reported":{"x":null}},"version":1})";
  // The numbers wrap at 32 bits, which is defined for unsigned types, and start from a constant,
  // so each run sees the same inputs.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 200; ++i) {
    // From 0 to 63 bytes, so the empty payload can occur among them.
    std::string noise(next() % 64, '\0');
    for (auto& c : noise) c = static_cast<char>(next());
    inputs.push_back(noise);
    // The remainder is always less than the length, so the request is never complete. That
    // matters: whole, it names version 1, the stored one, and would be accepted.
    inputs.push_back(valid.substr(0, next() % valid.size()));
  }
  for (const auto& in : inputs) {
    auto r = UpdateDoc(ops_, "lamp", in);
    if (r) {
      // Only the first 80 bytes are shown, as some inputs are a megabyte long. The loop then moves
      // on, since a result that succeeded has no error to look at.
      ADD_FAILURE() << "accepted: " << in.substr(0, 80);
      continue;
    }
    // Each failure must be one that can be sent back as a reject. The get that follows takes the
    // same payload and only has to return.
    EXPECT_TRUE(IsRejectable(r.error())) << r.error().Message();
    (void)GetDoc(ops_, "lamp", in);
  }
  auto stored = store_->GetDoc("lamp");
  ASSERT_TRUE(stored);
  // An accepted update raises the version by one, so a 1 here means that none of the inputs was
  // stored.
  EXPECT_EQ(stored->Version(), 1u);
}

}  // namespace
}  // namespace fg::components::shadowservice
