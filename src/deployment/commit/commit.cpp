/*
 * Swaps a staged deployment into place by renames, and keeps a JSON record on disk that tells a
 * later start how far the swap got. Begin, Stage and Commit carry that record from Started to
 * Committed, and Finish drops it. Commit and Recover share applyMove, applyAccess and syncMoved,
 * but Commit answers a failure by undoing, while Recover only goes forward. Both need the
 * Committing record on disk before the first rename, and both judge a move by which of its three
 * paths exist rather than by a counter.
 */
#include "deployment/commit/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commons/fd.h"
#include "commons/file.h"
#include "commons/json_record.h"
#include "commons/path.h"
#include "logging/logging.h"
#include "fileaccess/file_access.h"

namespace fg::deployment::commit {
namespace {

namespace fgc = ::fg::commons;
namespace ufu = ::fg::fileaccess;
using logging::NamedErrorString;
using logging::String;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

constexpr fgc::JsonField kMoveFields[] = {
    fgc::Field<&Move::From>("From"),
    fgc::Field<&Move::To>("To"),
    fgc::Field<&Move::Aside>("Aside"),
};
constexpr fgc::JsonRecord<Move> kMove{kMoveFields};

constexpr fgc::JsonField kPreviousFields[] = {
    fgc::Field<&AccessChange::Previous::Uid>("Uid"),
    fgc::Field<&AccessChange::Previous::Gid>("Gid"),
    fgc::Field<&AccessChange::Previous::Mode>("Mode"),
};
constexpr fgc::JsonRecord<AccessChange::Previous> kPrevious{kPreviousFields};

// An empty Undo is left out of the JSON.
constexpr fgc::JsonField kAccessFields[] = {
    fgc::Field<&AccessChange::Path>("Path"),
    fgc::Field<&AccessChange::Recursive>("Recursive"),
    fgc::Field<&AccessChange::Uid>("Uid"),
    fgc::Field<&AccessChange::Gid>("Gid"),
    fgc::Field<&AccessChange::Mode>("Mode"),
    fgc::Field<&AccessChange::Undo>("Undo", kPrevious, fgc::kJsonOmitEmpty),
};
constexpr fgc::JsonRecord<AccessChange> kAccess{kAccessFields};

// State is the one field marked required: Commit, Recover and Finish choose what to do by it.
constexpr fgc::JsonField kRecordFields[] = {
    fgc::Field<&Record::DeploymentId>("DeploymentId"),
    fgc::Field<&Record::GroupId>("GroupId"),
    fgc::Field<&Record::DeploymentType>("DeploymentType"),
    fgc::Field<&Record::State>("State", fgc::kJsonRequired),
    fgc::Field<&Record::Attempts>("Attempts"),
    fgc::Field<&Record::Moves>("Moves", kMove),
    fgc::Field<&Record::Accesses>("Accesses", kAccess),
};
constexpr fgc::JsonRecord<Record> kRecord{kRecordFields};

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so a path with a name in it does not
// yield an empty directory.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Only the last component changes: "/a/fn" becomes "/a/.deploy_new_fn". The result stays in live's
// directory, because rename cannot cross filesystems and syncMoved flushes just the one parent for
// all names of a move.
std::string withPrefix(const std::string& live, std::string_view prefix) {
  const auto slash = live.rfind('/');
  if (slash == std::string::npos) return std::string(prefix) + live;
  return live.substr(0, slash + 1) + std::string(prefix) + live.substr(slash + 1);
}

// Present at the path itself (a link is not followed). An lstat that fails for another reason
// than absence counts as present, so that nothing is put over it.
bool present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename " + from + " to", to));
  return Ok();
}

// Flushing a file does not flush its name: a rename is sure to outlast a crash only once the
// directory holding it is flushed too.
Status syncDirectory(const std::string& dir) {
  fgc::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", dir));
  if (::fsync(fd.Get()) != 0) return Fail(PathError("fsync", dir));
  return Ok();
}

bool sameDeployment(const Record& r, const std::string& deploymentId, const std::string& groupId) {
  return r.DeploymentId == deploymentId && r.GroupId == groupId;
}

Status step(const CommitOptions& o, std::string_view what) { return o.beforeStep ? o.beforeStep(what) : Ok(); }

// The move, from wherever an earlier try left it: a staged entry that is gone was moved in
// already; an aside left by an earlier commit makes room for this one.
Status applyMove(const Move& m, const CommitOptions& o) {
  if (!present(m.From)) {
    if (present(m.To)) return Ok();
    // With neither a staged nor a live entry there is nothing to put in place, so this cannot pass
    // for a move already done.
    return Failf("the staged {} is missing", m.From);
  }
  // The aside has to go first because rename fails onto a directory that is not empty. After a
  // stop between the two renames below, this aside is the old entry itself; To is then absent, so
  // a repeat only moves the staged entry in.
  if (present(m.Aside)) {
    if (auto st = ufu::RemoveAll(m.Aside); !st) return st;
  }
  // With no live entry, as for an artifact the old group lacked, nothing goes aside and undoMove
  // later has no old entry to bring back.
  if (present(m.To)) {
    if (auto st = step(o, "aside " + m.To); !st) return st;
    if (auto st = renamePath(m.To, m.Aside); !st) return st;
  }
  if (auto st = step(o, "move " + m.From); !st) return st;
  return renamePath(m.From, m.To);
}

// Puts a move back: the new entry to its staging name, the old one from aside to its place.
Status undoMove(const Move& m) {
  // Looks at what exists, so the move may have stopped at any point. Fully done: To goes back to
  // From, then Aside to To. Stopped after the aside rename: From is still there, so only the
  // second rename runs. Not begun over a live entry: From and To both exist and nothing is
  // renamed.
  if (present(m.To) && !present(m.From)) {
    if (auto st = renamePath(m.To, m.From); !st) return st;
  }
  if (present(m.Aside) && !present(m.To)) return renamePath(m.Aside, m.To);
  return Ok();
}

// The change holds absolute values rather than differences, so Recover can apply it again after an
// interruption.
Status applyAccess(const AccessChange& a) {
  const ufu::FileAccess access{.UserOwnerId = a.Uid, .GroupOwnerId = a.Gid, .FileMode = a.Mode};
  return a.Recursive ? ufu::SetAccessRecursivelyWithPathSearchPerm(a.Path, access)
                     : ufu::ConditionalSetPermissions(a.Path, access);
}

Status undoAccess(const AccessChange& a) {
  // A change without Undo counts as put back, so it does not by itself turn a failed commit into
  // Unfinished.
  if (!a.Undo) return Ok();
  return ufu::ConditionalSetPermissions(
      a.Path, ufu::FileAccess{.UserOwnerId = a.Undo->Uid, .GroupOwnerId = a.Undo->Gid, .FileMode = a.Undo->Mode});
}

// The directories of the moves (staged and live entries share them) flushed: before the record
// says the moves are to be made, and again before it says they are done.
Status syncMoved(const Record& r) {
  // The set keeps a directory shared by several moves from being flushed more than once.
  std::set<std::string> dirs;
  for (const auto& m : r.Moves) dirs.insert(parentOf(m.To));
  for (const auto& d : dirs) {
    if (auto st = syncDirectory(d); !st) return st;
  }
  return Ok();
}

// Called only when the new group is in place, so a failure costs disk space and not the
// deployment. A leftover is cleared by the next applyMove to the same path or by SweepStaging.
void removeAsides(const Record& r) {
  for (const auto& m : r.Moves) {
    if (!present(m.Aside)) continue;
    if (auto st = ufu::RemoveAll(m.Aside); !st) {
      logger().Warnf("Unable to remove what a deployment replaced.", String("path", m.Aside),
                     NamedErrorString("errorString", st.error()));
    }
  }
}

// Puts back the first `moves` moves and `accesses` owner changes, last first; true when all
// went back.
bool undo(const Record& r, size_t moves, size_t accesses) {
  bool whole = true;
  // Owner changes were made after the moves, so they are undone before them. The index is
  // unsigned, hence the test before the decrement: for accesses = 2 the loop visits 1, then 0. A
  // failure does not end either loop, so as much as possible goes back.
  for (size_t i = accesses; i-- > 0;) {
    if (auto st = undoAccess(r.Accesses[i]); !st) {
      whole = false;
      logger().Errorf("Unable to put back the owner of an artifact.", String("path", r.Accesses[i].Path),
                      NamedErrorString("errorString", st.error()));
    }
  }
  for (size_t i = moves; i-- > 0;) {
    if (auto st = undoMove(r.Moves[i]); !st) {
      whole = false;
      logger().Errorf("Unable to put back what a deployment replaced.", String("path", r.Moves[i].To),
                      NamedErrorString("errorString", st.error()));
    }
  }
  return whole;
}

}  // namespace

std::string StagedPath(const std::string& live) { return withPrefix(live, kStagedPrefix); }
std::string AsidePath(const std::string& live) { return withPrefix(live, kAsidePrefix); }
Move MoveIn(const std::string& live) { return Move{StagedPath(live), live, AsidePath(live)}; }

Result<std::optional<Record>> ReadRecord(const std::string& path) {
  auto text = fgc::ReadFile(path, O_NOFOLLOW);
  if (!text) {
    // Callers must tell three results apart: an error, success holding no record, and success
    // holding one. Only a missing file gives the second.
    if (text.error().Errno() == ENOENT) return std::optional<Record>();
    return Fail(text.error());
  }
  auto record = fgc::ParseJson(*text, kRecord);
  if (!record) return Fail(Error::Wrap("unreadable deployment record " + path, record.error()));
  return std::optional<Record>(std::move(*record));
}

Status WriteRecord(const std::string& path, const Record& record) {
  auto text = fgc::ToJson(kRecord, record);
  if (!text) return Fail(text.error());
  const std::string dir = parentOf(path);
  if (!present(dir)) {
    if (auto st = ufu::ConditionalCreateAll(dir, ufu::DaemonUserOnlyRWX); !st) return st;
  }
  const std::string staged = path + ".new";
  {
    (void)::unlink(staged.c_str());
    // O_EXCL demands a file created here, which is why a ".new" left by an interrupted write is
    // unlinked first.
    fgc::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return Fail(PathError("open", staged));
    if (auto st = fgc::WriteAll(fd.Get(), *text, {}, fgc::FdKind::NotSocket); !st)
      return Fail(Error::Wrap("write " + staged, st.error()));
    // The contents are flushed before the rename, so that after a crash path names the old record
    // or a complete new one, not a partly written file.
    if (::fsync(fd.Get()) != 0) return Fail(PathError("fsync", staged));
  }
  if (auto st = renamePath(staged, path); !st) return st;
  return syncDirectory(dir);
}

Status RemoveRecord(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path));
  return Ok();
}

// Writes over whatever record is there, a Committing one included, and with it the list of moves.
// An interrupted commit therefore has to go through Recover before the next deployment begins.
Result<Record> Begin(const std::string& path, const std::string& deploymentId, const std::string& groupId,
                     const std::string& deploymentType) {
  Record r{.DeploymentId = deploymentId, .GroupId = groupId, .DeploymentType = deploymentType,
           .State = std::string(kStarted), .Attempts = 1};
  auto existing = ReadRecord(path);
  if (!existing) {
    // The count in an unreadable record is lost, so Attempts starts again at 1.
    logger().Warnf("Replacing an unreadable deployment record.", NamedErrorString("errorString", existing.error()));
  } else if (*existing && sameDeployment(**existing, deploymentId, groupId)) {
    // A record of the same deployment with Attempts 2 gives 3 here.
    r.Attempts = (*existing)->Attempts + 1;
  }
  if (auto st = WriteRecord(path, r); !st) return Fail(st.error());
  return r;
}

Status Stage(const std::string& path, const std::string& deploymentId, const std::string& groupId,
             std::vector<Move> moves, std::vector<AccessChange> accesses) {
  Record r{.DeploymentId = deploymentId, .GroupId = groupId, .Attempts = 1};
  if (auto existing = ReadRecord(path); existing && *existing && sameDeployment(**existing, deploymentId, groupId)) {
    r.DeploymentType = (*existing)->DeploymentType;
    // The type and count come from the record Begin wrote; a stored count below 1 is raised to 1,
    // since this deployment has been started at least once.
    r.Attempts = std::max<int64_t>((*existing)->Attempts, 1);
  }
  r.State = std::string(kStaged);
  r.Moves = std::move(moves);
  r.Accesses = std::move(accesses);
  return WriteRecord(path, r);
}

CommitResult Commit(const std::string& path, const std::string& deploymentId, const CommitOptions& options) {
  auto read = ReadRecord(path);
  if (!read) return {Outcome::Restored, Fail(read.error())};
  // Nothing has been touched yet, so the old group is whole and the outcome is Restored.
  if (!*read || (*read)->State != kStaged || (*read)->DeploymentId != deploymentId)
    return {Outcome::Restored, Failf("no staged deployment {} to commit", deploymentId)};
  Record r = std::move(**read);

  // The staged entries are on the disk before the record says they are to be moved in; the
  // record is the point of no return once it is on disk.
  Status st = syncMoved(r);
  if (st) st = step(options, "record Committing");
  if (st) {
    r.State = std::string(kCommitting);
    st = WriteRecord(path, r);
  }
  if (!st) {
    r.State = std::string(kStaged);
    // The failed write may still have put Committing on disk, for example when only the directory
    // flush failed. Staged is therefore written over it; if that fails too, the next start may
    // find Committing and finish the moves, so the outcome cannot be Restored.
    if (auto back = WriteRecord(path, r); !back)
      return {Outcome::Unfinished, Fail(Error::Wrap("unable to start the commit", st.error()))};
    return {Outcome::Restored, Fail(Error::Wrap("unable to start the commit", st.error()))};
  }

  size_t moved = 0, changed = 0;
  for (; moved < r.Moves.size() && st; ++moved) {
    st = applyMove(r.Moves[moved], options);
    // Leaving before the increment keeps moved at the index of the move that failed; the loop over
    // the owner changes does the same with changed.
    if (!st) break;
  }
  for (; st && changed < r.Accesses.size(); ++changed) {
    st = step(options, "access " + r.Accesses[changed].Path);
    if (st) st = applyAccess(r.Accesses[changed]);
    if (!st) break;
  }
  if (st) st = syncMoved(r);
  if (!st) {
    // The change that failed may have gone half-way (a live entry aside, an owner changed but
    // not the mode): it is put back too.
    const size_t movesTried = std::min(moved + 1, r.Moves.size());
    // With 3 moves and the second failing, moved is 1: two moves are undone and no owner changes.
    // With all 3 done and the first of 2 owner changes failing, three moves and one change are
    // undone. If only the flush failed, min caps both counts at the list sizes.
    const size_t accessesTried = moved < r.Moves.size() ? 0 : std::min(changed + 1, r.Accesses.size());
    const Error cause = Error::Wrap("unable to move the deployment into place", st.error());
    if (undo(r, movesTried, accessesTried)) {
      r.State = std::string(kStaged);
      // Restored also needs the Staged record written. Otherwise the disk still says Committing,
      // and Recover would move the new group in although the caller had been told the old one
      // stays.
      if (WriteRecord(path, r)) return {Outcome::Restored, Fail(cause)};
    }
    return {Outcome::Unfinished, Fail(cause)};
  }

  if (auto done = step(options, "record Committed"); done) {
    r.State = std::string(kCommitted);
    done = WriteRecord(path, r);
    // Everything is in place; the next start only finds the moves done.
    if (!done) logger().Errorf("Unable to note the commit of a deployment.", NamedErrorString("errorString", done.error()));
  } else {
    // The record on disk still says Committing and the asides are kept; Recover finds the moves
    // done, notes Committed and removes the asides.
    return {Outcome::Unfinished, done};
  }
  // Until this point the asides are the only copies of the replaced entries and undo depends on
  // them, so they must not be removed earlier.
  removeAsides(r);
  return {Outcome::Committed, Ok()};
}

Result<std::optional<Record>> Recover(const std::string& path, const CommitOptions& options) {
  auto read = ReadRecord(path);
  if (!read) return Fail(read.error());
  if (!*read) return read;
  // A reference into read, so the State set below is also what the caller gets back. Started and
  // Staged records are returned unchanged.
  Record& r = **read;
  if (r.State == kCommitting) {
    logger().Infof("Finishing the commit of a deployment that a stop interrupted.", String("deploymentId", r.DeploymentId));
    std::optional<Error> first;
    for (const auto& m : r.Moves) {
      // The remaining moves are tried even after one fails, which leaves less for the next start;
      // only the first error is reported.
      if (auto st = applyMove(m, options); !st && !first) first = st.error();
    }
    if (first) return Fail(Error::Wrap("unable to finish the commit of deployment " + r.DeploymentId, *first));
    for (const auto& a : r.Accesses) {
      Status st = step(options, "access " + a.Path);
      if (st) st = applyAccess(a);
      // The code is whole either way; the owner is set again by the next deployment.
      if (!st) logger().Errorf("Unable to set the owner of an artifact.", String("path", a.Path),
                               NamedErrorString("errorString", st.error()));
    }
    // Once the record says Committed, no later start looks at the moves again, so their renames
    // have to be on disk before it is written.
    if (auto st = syncMoved(r); !st) return Fail(st.error());
    if (auto st = step(options, "record Committed"); !st) return Fail(st.error());
    r.State = std::string(kCommitted);
    if (auto st = WriteRecord(path, r); !st) return Fail(st.error());
  }
  // This also serves a record found already Committed, where a stop may have come before the
  // asides were removed.
  if (r.State == kCommitted) removeAsides(r);
  return read;
}

Status Finish(const std::string& path) {
  auto read = ReadRecord(path);
  // Removing a Committing record would lose the list of moves Recover needs. A record that cannot
  // be read is removed like a finished one.
  if (read && *read && (*read)->State == kCommitting) return Ok();
  return RemoveRecord(path);
}

// Looks at the entries of dir itself, not below it. keep holds bare names with their prefix, such
// as ".deploy_new_fn", not paths. Entries that a Staged or Committing record still names must be
// in it, or applyMove will find its staged entry missing.
Status SweepStaging(const std::string& dir, const std::set<std::string>& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("open", dir));
  }
  // The names are gathered first because removing entries while readdir walks the directory makes
  // it unspecified which ones it still returns.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if ((name.starts_with(kStagedPrefix) || name.starts_with(kAsidePrefix)) && !keep.contains(std::string(name)))
      names.emplace_back(name);
  }
  ::closedir(d);
  std::optional<Error> first;
  for (const auto& name : names) {
    if (auto st = ufu::RemoveAll(fgc::JoinPath({dir, name})); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace fg::deployment::commit
