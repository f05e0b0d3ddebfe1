#pragma once
// The commit of a deployment: until it commits, a deployment changes nothing the running group
// uses. Its new function code, models and archives are unpacked into fresh staging entries
// beside the live ones (<dir>/.deploy_new_<name>), its group file and secret vault are staged
// the same way, and the commit, run while the functions are stopped, moves them all into place:
// each live entry is renamed aside (<dir>/.deploy_old_<name>), the staged one renamed in, and
// the asides removed once every move is done.
//
// The deployment record (one JSON file beside the deployed group file) says how far a
// deployment got, so that a start after a crash or a kill knows which group is whole:
//   Started     the deployment runs its download phase; nothing live has changed.
//   Staged      everything is staged and the record lists the moves and the owner and mode
//               changes of artifacts already in place; nothing live has changed.
//   Committing  written (and flushed) before the first move: from here on the new group wins.
//               A start that finds this state finishes the moves (Recover) before it loads the
//               group file, so it runs the new group whole.
//   Committed   every move is done; the deployment's final status is still to be reported.
// The deployment shadow writes Started, reports a finished deployment and removes the record;
// the group downloader writes Staged; the agent commits. A record left behind tells the next
// start to report the deployment, or to run it again (see the deployment shadow).
//
// A move whose staged entry is gone was done already: finishing the moves again is harmless. A
// failure part-way through an in-process commit puts back what was moved, when it can, so the
// old group is whole again; when it cannot, the record stays Committing and the next start
// finishes the commit.
//
// The record and the staging entries are the daemon's own (root's, in directories only root
// may write); nothing here follows a link at the end of a path.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::deployment::commit {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kStaged = "Staged";
inline constexpr std::string_view kCommitting = "Committing";
inline constexpr std::string_view kCommitted = "Committed";

inline constexpr std::string_view kStagedPrefix = ".deploy_new_";
inline constexpr std::string_view kAsidePrefix = ".deploy_old_";

// How many times a deployment is started before an interruption counts as its failure.
inline constexpr int64_t kMaxAttempts = 3;

// One rename of the commit: what is at To goes to Aside, then From goes to To.
struct Move {
  std::string From;
  std::string To;
  std::string Aside;
};

// The owner, group and mode an artifact already in place gets at the commit (the new group may
// run its function under another group). Recursive: every entry below too, directories with the
// search bit of each class that has a permission. Undo: what the commit puts back when it has
// to give up (not kept for a recursive change).
struct AccessChange {
  std::string Path;
  bool Recursive = false;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Mode = 0;
  struct Previous {
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    uint32_t Mode = 0;
  };
  std::optional<Previous> Undo;
};

struct Record {
  std::string DeploymentId;
  std::string GroupId;
  std::string DeploymentType;
  std::string State;
  int64_t Attempts = 0;  // starts of this deployment so far, this one included
  std::vector<Move> Moves;
  std::vector<AccessChange> Accesses;
};

// <dir of live>/.deploy_new_<name of live> and <dir>/.deploy_old_<name>.
std::string StagedPath(const std::string& live);
std::string AsidePath(const std::string& live);
// The move of a staged entry into its live place.
Move MoveIn(const std::string& live);

// The record at path; none when there is no file. An unreadable record is an error.
Result<std::optional<Record>> ReadRecord(const std::string& path);
// Replaces the record: a new file flushed, renamed over the old one, and the directory flushed.
// Makes the directory (0700) when it is missing.
Status WriteRecord(const std::string& path, const Record& record);
// Removes the record; none is no error.
Status RemoveRecord(const std::string& path);

// The deployment begins: a Started record, whose Attempts count on from a record of the same
// deployment (group id and deployment id) and start at 1 otherwise. Returns that record.
Result<Record> Begin(const std::string& path, const std::string& deploymentId, const std::string& groupId,
                     const std::string& deploymentType);
// Everything is staged: the record becomes Staged with its moves and owner changes (a record of
// another deployment, or none, is replaced by a new one for this deployment).
Status Stage(const std::string& path, const std::string& deploymentId, const std::string& groupId,
             std::vector<Move> moves, std::vector<AccessChange> accesses);

enum class Outcome {
  Committed,   // the new group is in place
  Restored,    // nothing moved, or what moved is back: the old group is whole
  Unfinished,  // part moved and could not be put back: the next start finishes the commit
};
struct CommitResult {
  Outcome outcome = Outcome::Restored;
  Status status;  // the failure, unless Committed
};

struct CommitOptions {
  // Called before each change on disk, with a short description ("record Committing",
  // "aside <to>", "move <from>", "access <path>", "record Committed"); a failure it returns
  // stands for the change's own. Tests use it to fail or end the process at a chosen point.
  std::function<Status(std::string_view step)> beforeStep;
};

// Commits the Staged record of this deployment: Committing, the moves in order, the owner
// changes, Committed, then the asides are removed (a failure there is only logged).
CommitResult Commit(const std::string& path, const std::string& deploymentId, const CommitOptions& options = {});

// At the daemon's start, before the group file is loaded: a Committing record is finished (the
// moves that are left, the owner changes, Committed, the asides removed); a Committed one gets
// its asides removed. Returns the record as it then is (none when there is none); an error when
// the commit could not be finished (the record then stays Committing).
Result<std::optional<Record>> Recover(const std::string& path, const CommitOptions& options = {});

// The deployment's final status was reported: the record goes, unless it is Committing (a
// commit the next start must finish).
Status Finish(const std::string& path);

// Removes from dir every staging entry and aside (names with either prefix) whose name keep
// lacks. A missing directory is nothing to do; the first failure is returned after the rest was
// tried.
Status SweepStaging(const std::string& dir, const std::set<std::string>& keep = {});

}  // namespace fg::deployment::commit
