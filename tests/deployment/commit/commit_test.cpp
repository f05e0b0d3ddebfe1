// The commit of a deployment on a real tree: a function whose code changes (a file dropped), a
// new function, the group file; staged beside their places. A commit ended at each of its steps
// (the process ends there, as with kill -9) and the start after it leave one group whole, the
// old or the new; a commit that fails part-way puts the old group back; the record's states.
#include "deployment/commit/commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace fg::deployment::commit {
namespace {

namespace fs = std::filesystem;
using fg::testing::ReadFile;
using fg::testing::ReadFileIfPresent;
using fg::testing::WriteFile;

// An old group in place and a new one staged: "fn" gets new code without its file "dropped",
// "fresh" is new, the group file changes.
struct Tree {
  fg::testing::TempDir dir{"fg-commit"};
  std::string lumo = dir / "lumo", group = dir / "group", record = dir / "group/deployment.json";

  std::string fn() const { return lumo + "/fn"; }
  std::string fresh() const { return lumo + "/fresh"; }
  std::string confirmation(const std::string& name) const { return lumo + "/.deploy_complete_" + name; }
  std::string groupFile() const { return group + "/group.json"; }

  Tree() {
    WriteFile(fn() + "/run.sh", "old code");
    WriteFile(fn() + "/dropped", "old only");
    WriteFile(confirmation("fn"), "old-sha");
    WriteFile(groupFile(), "old group");
    WriteFile(StagedPath(fn()) + "/run.sh", "new code");
    WriteFile(StagedPath(confirmation("fn")), "new-sha");
    WriteFile(StagedPath(fresh()) + "/run.sh", "fresh code");
    WriteFile(StagedPath(confirmation("fresh")), "fresh-sha");
    WriteFile(StagedPath(groupFile()), "new group");
  }

  std::vector<Move> moves() const {
    return {MoveIn(fn()), MoveIn(confirmation("fn")), MoveIn(fresh()), MoveIn(confirmation("fresh")), MoveIn(groupFile())};
  }

  Status stage() { return Stage(record, "d1", "g1", moves(), {}); }

  // What a function of each group would find.
  std::string oldWhole() const {
    std::string out;
    if (ReadFile(fn() + "/run.sh") != "old code") out += "fn's code is not the old one; ";
    if (!fs::exists(fn() + "/dropped")) out += "fn's dropped file is gone; ";
    if (ReadFile(confirmation("fn")) != "old-sha") out += "fn's confirmation is not the old one; ";
    if (fs::exists(fresh()) || fs::exists(confirmation("fresh"))) out += "fresh is in place; ";
    if (ReadFile(groupFile()) != "old group") out += "the group file is not the old one; ";
    return out;
  }
  std::string newWhole() const {
    std::string out;
    if (ReadFile(fn() + "/run.sh") != "new code") out += "fn's code is not the new one; ";
    if (fs::exists(fn() + "/dropped")) out += "fn's dropped file stayed; ";
    if (ReadFile(confirmation("fn")) != "new-sha") out += "fn's confirmation is not the new one; ";
    if (ReadFile(fresh() + "/run.sh") != "fresh code" || ReadFile(confirmation("fresh")) != "fresh-sha")
      out += "fresh is not in place; ";
    if (ReadFile(groupFile()) != "new group") out += "the group file is not the new one; ";
    for (const std::string& d : {lumo, group}) {
      for (const auto& e : fs::directory_iterator(d)) {
        const std::string name = e.path().filename();
        if (name.starts_with(kStagedPrefix) || name.starts_with(kAsidePrefix)) out += "left behind: " + name + "; ";
      }
    }
    return out;
  }

  std::string state() const {
    auto r = ReadRecord(record);
    if (!r) return "unreadable: " + r.error().Message();
    return *r ? (*r)->State : "none";
  }
};

TEST(Commit, MovesTheStagedGroupInAndRemovesWhatItReplaced) {
  Tree t;
  ASSERT_TRUE(t.stage());
  EXPECT_EQ(t.state(), kStaged);
  EXPECT_EQ(t.oldWhole(), "");
  auto c = Commit(t.record, "d1");
  ASSERT_EQ(c.outcome, Outcome::Committed) << c.status.error().Message();
  EXPECT_EQ(t.newWhole(), "");
  EXPECT_EQ(t.state(), kCommitted);
  // Once the status is reported the record goes.
  ASSERT_TRUE(Finish(t.record));
  EXPECT_EQ(t.state(), "none");
}

TEST(Commit, OnlyTheStagedRecordOfThatDeploymentIsCommitted) {
  Tree t;
  auto none = Commit(t.record, "d1");
  EXPECT_EQ(none.outcome, Outcome::Restored);
  EXPECT_EQ(none.status.error().Message(), "no staged deployment d1 to commit");
  ASSERT_TRUE(Begin(t.record, "d1", "g1", "NewDeployment"));
  EXPECT_EQ(Commit(t.record, "d1").outcome, Outcome::Restored);  // only started
  ASSERT_TRUE(t.stage());
  EXPECT_EQ(Commit(t.record, "d2").outcome, Outcome::Restored);
  EXPECT_EQ(t.oldWhole(), "");
}

// The process ends before each change of the commit in turn (as a kill -9 there would end it);
// the start after it finds the old group whole when the record was not yet Committing, the new
// one whole after that.
TEST(Commit, EndedAtAnyStepTheNextStartRunsOneGroupWhole) {
  std::vector<std::string> steps;
  {
    Tree t;
    ASSERT_TRUE(t.stage());
    auto c = Commit(t.record, "d1", {.beforeStep = [&](std::string_view s) {
                                       steps.emplace_back(s);
                                       return Ok();
                                     }});
    ASSERT_EQ(c.outcome, Outcome::Committed);
  }
  // Committing, 3 asides (fn, its confirmation, the group file), 5 moves, Committed.
  ASSERT_EQ(steps.size(), 1u + 3u + 5u + 1u);
  EXPECT_EQ(steps.front(), "record Committing");
  EXPECT_EQ(steps.back(), "record Committed");

  for (size_t end = 0; end <= steps.size(); ++end) {
    SCOPED_TRACE(end < steps.size() ? "ended before " + steps[end] : "ended after the commit");
    Tree t;
    ASSERT_TRUE(t.stage());
    auto child = fg::testing::RunInChild([&](int) {
      size_t n = 0;
      (void)Commit(t.record, "d1", {.beforeStep = [&](std::string_view) {
                                      if (n++ == end) ::_exit(0);
                                      return Ok();
                                    }});
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    // The next start.
    auto r = Recover(t.record);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(*r);
    if (end == 0) {
      EXPECT_EQ((*r)->State, kStaged);
      EXPECT_EQ(t.oldWhole(), "");
      // The deployment can still be committed as it was staged.
      ASSERT_EQ(Commit(t.record, "d1").outcome, Outcome::Committed);
    } else {
      EXPECT_EQ((*r)->State, kCommitted);
    }
    EXPECT_EQ(t.newWhole(), "");
    EXPECT_EQ(t.state(), kCommitted);
  }
}

// A change that fails part-way: what moved goes back, and the staged deployment stays as it was,
// ready for another try.
TEST(Commit, AFailurePartWayPutsTheOldGroupBack) {
  for (const std::string failing : {"record Committing", "aside", "move", "access", "the group file"}) {
    SCOPED_TRACE(failing);
    Tree t;
    WriteFile(t.lumo + "/kept/run.sh", "kept");
    ::chmod((t.lumo + "/kept").c_str(), 0755);
    ASSERT_TRUE(Stage(t.record, "d1", "g1", t.moves(),
                      {{.Path = t.lumo + "/kept", .Uid = 0, .Gid = 0, .Mode = 0750,
                        .Undo = AccessChange::Previous{0, 0, 0755}},
                       {.Path = t.lumo + "/missing", .Uid = 0, .Gid = 0, .Mode = 0750}}));
    bool failed = false;
    auto c = Commit(t.record, "d1", {.beforeStep = [&](std::string_view s) -> Status {
                                       const bool hit =
                                           (failing == "the group file" && s == "move " + StagedPath(t.groupFile())) ||
                                           (failing == "aside" && s == "aside " + t.fn()) ||
                                           (failing == "move" && s == "move " + StagedPath(t.fresh())) ||
                                           (failing == "access" && s == "access " + t.lumo + "/missing") ||
                                           s == failing;
                                       if (!hit || failed) return Ok();
                                       failed = true;
                                       return Fail("disk on fire");
                                     }});
    ASSERT_TRUE(failed);
    EXPECT_EQ(c.outcome, Outcome::Restored);
    EXPECT_NE(c.status.error().Message().find("disk on fire"), std::string::npos) << c.status.error().Message();
    EXPECT_EQ(t.oldWhole(), "");
    EXPECT_EQ(t.state(), kStaged);
    struct stat st{};
    ASSERT_EQ(::stat((t.lumo + "/kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The staged entries are all back under their staging names.
    EXPECT_EQ(ReadFile(StagedPath(t.fn()) + "/run.sh"), "new code");
    EXPECT_EQ(ReadFile(StagedPath(t.groupFile())), "new group");
  }
}

TEST(Commit, OwnerChangesOfArtifactsInPlaceWaitForTheCommit) {
  Tree t;
  WriteFile(t.lumo + "/kept/run.sh", "kept");
  ::chmod((t.lumo + "/kept").c_str(), 0755);
  ASSERT_TRUE(Stage(t.record, "d1", "g1", t.moves(),
                    {{.Path = t.lumo + "/kept", .Uid = 0, .Gid = 65534, .Mode = 0750}}));
  struct stat st{};
  ASSERT_EQ(::stat((t.lumo + "/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  ASSERT_EQ(Commit(t.record, "d1").outcome, Outcome::Committed);
  ASSERT_EQ(::stat((t.lumo + "/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(DeploymentRecord, CountsTheStartsOfOneDeploymentAndStaysWhileACommitIsUnfinished) {
  Tree t;
  EXPECT_EQ(t.state(), "none");
  auto first = Begin(t.record, "d1", "g1", "NewDeployment");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Attempts, 1);
  EXPECT_EQ(Begin(t.record, "d1", "g1", "NewDeployment")->Attempts, 2);
  ASSERT_TRUE(t.stage());
  auto staged = ReadRecord(t.record);
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ((*staged)->Attempts, 2);
  EXPECT_EQ((*staged)->DeploymentType, "NewDeployment");
  EXPECT_EQ((*staged)->Moves.size(), 5u);
  // The same id for another group is another deployment.
  EXPECT_EQ(Begin(t.record, "d1", "g2", "NewDeployment")->Attempts, 1);

  // A record whose commit is unfinished outlives the report.
  Record r = **staged;
  r.State = std::string(kCommitting);
  ASSERT_TRUE(WriteRecord(t.record, r));
  ASSERT_TRUE(Finish(t.record));
  EXPECT_EQ(t.state(), kCommitting);
  // The start finishes it.
  auto recovered = Recover(t.record);
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ((*recovered)->State, kCommitted);
  EXPECT_EQ(t.newWhole(), "");

  // An unreadable record is an error to read, and replaced by the next start of a deployment.
  WriteFile(t.record, "{not json");
  EXPECT_FALSE(ReadRecord(t.record));
  EXPECT_FALSE(Recover(t.record));
  EXPECT_EQ(Begin(t.record, "d3", "g1", "NewDeployment")->Attempts, 1);
  EXPECT_EQ(t.state(), kStarted);
  struct stat st{};
  ASSERT_EQ(::stat(t.record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SweepStaging, RemovesStagingEntriesAndAsidesButWhatItIsToldToKeep) {
  Tree t;
  WriteFile(AsidePath(t.fn()) + "/run.sh", "older");
  ASSERT_TRUE(SweepStaging(t.lumo, {StagedPath("fresh")}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t.lumo)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".deploy_complete_fn", ".deploy_new_fresh", "fn"}));
  EXPECT_TRUE(SweepStaging(t.dir / "absent"));
}

}  // namespace
}  // namespace fg::deployment::commit
