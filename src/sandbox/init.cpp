// The container init: runs in the re-executed daemon, already inside the container's new
// namespaces and cgroups, and finishes the container from the configuration the daemon sends:
// mounts, devices, the new root, masked and read-only paths, hostname, limits, ids,
// capabilities and the system-call filter, then replaces itself with the function's program.
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <grp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commons/fd.h"
#include "commons/json_bytes.h"
#include "commons/parse_int.h"
#include "process/environment.h"
#include "process/fork_lock.h"
#include "process/path_lookup.h"
#include "sandbox/internal.h"
#include "sandbox/mount_flags.h"
#include "sandbox/sandbox.h"
#include "sandbox/seccomp.h"

namespace fg::sandbox {
namespace {

namespace fs = std::filesystem;
namespace fgc = ::fg::commons;

// What the init needs to finish the container, as the daemon sends it. Paths, arguments,
// environment entries, mount options and the host name travel as base64 so that they reach the
// init byte for byte, whether or not they are valid UTF-8 (JSON text could only carry them altered).
struct InitMount {
  std::string Destination, Type, Source;
  std::vector<std::string> Options;
};
struct InitRlimit {
  // The resource number that setrlimit takes, carried unchanged from the daemon's process
  // description to setupProcess.
  int Type = 0;
  // Hard comes before Soft here, and EncodeInitConfig fills the struct by position. The kernel's
  // rlimit has the soft limit first, so setupProcess swaps them; reordering these fields means
  // changing both places.
  uint64_t Hard = 0, Soft = 0;
};
struct InitCapabilities {
  std::vector<std::string> Bounding, Effective, Permitted, Inheritable, Ambient;
};
struct InitProcess {
  std::vector<std::string> Args, Env;
  uint32_t Uid = 0, Gid = 0;
  std::vector<uint32_t> Groups;
  std::string Cwd;
  std::vector<InitRlimit> Rlimits;
  bool NoNewPrivileges = false;
  InitCapabilities Capabilities;
  int ExecFd = -1;  // the program's descriptor; -1: Args[0] names it
};
struct InitConfig {
  std::string Root;
  bool RootReadonly = false;
  bool NoPivotRoot = false;
  std::string Hostname;
  std::vector<InitMount> Mounts;
  std::vector<std::string> Devices;  // host device nodes bound in at the same path
  std::vector<std::string> MaskedPaths, ReadonlyPaths;
  InitProcess Process;
  // Makes setupFilesystem sleep forever before it touches anything, so the daemon never gets an
  // answer and its start deadline runs out.
  bool StallForTests = false;
};

// The tables from here to kInitConfig serve both directions: EncodeInitConfig writes with them in
// the daemon and initialize reads with them in the container. One table per struct keeps the two
// sides agreed on key names and on which values are base64, so a new field needs its entry here to
// reach the init.
constexpr fgc::JsonField kMountFields[] = {
    fgc::Field<&InitMount::Destination>("destination", fgc::kBase64Bytes),
    fgc::Field<&InitMount::Type>("type", fgc::kBase64Bytes),
    fgc::Field<&InitMount::Source>("source", fgc::kBase64Bytes),
    fgc::Field<&InitMount::Options>("options", fgc::kBase64BytesList),
};
constexpr fgc::JsonRecord<InitMount> kMount{kMountFields};

constexpr fgc::JsonField kRlimitFields[] = {
    fgc::Field<&InitRlimit::Type>("type"),
    fgc::Field<&InitRlimit::Hard>("hard"),
    fgc::Field<&InitRlimit::Soft>("soft"),
};
constexpr fgc::JsonRecord<InitRlimit> kRlimit{kRlimitFields};

constexpr fgc::JsonField kCapabilitiesFields[] = {
    fgc::Field<&InitCapabilities::Bounding>("bounding"),
    fgc::Field<&InitCapabilities::Effective>("effective"),
    fgc::Field<&InitCapabilities::Permitted>("permitted"),
    fgc::Field<&InitCapabilities::Inheritable>("inheritable"),
    fgc::Field<&InitCapabilities::Ambient>("ambient"),
};
constexpr fgc::JsonRecord<InitCapabilities> kCapabilities{kCapabilitiesFields};

constexpr fgc::JsonField kProcessFields[] = {
    fgc::Field<&InitProcess::Args>("args", fgc::kBase64BytesList),
    fgc::Field<&InitProcess::Env>("env", fgc::kBase64BytesList),
    fgc::Field<&InitProcess::Uid>("uid"),
    fgc::Field<&InitProcess::Gid>("gid"),
    fgc::Field<&InitProcess::Groups>("groups"),
    fgc::Field<&InitProcess::Cwd>("cwd", fgc::kBase64Bytes),
    fgc::Field<&InitProcess::Rlimits>("rlimits", kRlimit),
    fgc::Field<&InitProcess::NoNewPrivileges>("noNewPrivileges"),
    fgc::Field<&InitProcess::Capabilities>("capabilities", kCapabilities),
    fgc::Field<&InitProcess::ExecFd>("execFd"),
};
constexpr fgc::JsonRecord<InitProcess> kProcess{kProcessFields};

constexpr fgc::JsonField kInitConfigFields[] = {
    fgc::Field<&InitConfig::Root>("root", fgc::kBase64Bytes),
    fgc::Field<&InitConfig::RootReadonly>("rootReadonly"),
    fgc::Field<&InitConfig::NoPivotRoot>("noPivotRoot"),
    fgc::Field<&InitConfig::Hostname>("hostname", fgc::kBase64Bytes),
    fgc::Field<&InitConfig::Mounts>("mounts", kMount),
    fgc::Field<&InitConfig::Devices>("devices", fgc::kBase64BytesList),
    fgc::Field<&InitConfig::MaskedPaths>("maskedPaths", fgc::kBase64BytesList),
    fgc::Field<&InitConfig::ReadonlyPaths>("readonlyPaths", fgc::kBase64BytesList),
    fgc::Field<&InitConfig::Process>("process", kProcess),
    fgc::Field<&InitConfig::StallForTests>("stallForTests", fgc::kJsonOmitEmpty),
};
constexpr fgc::JsonRecord<InitConfig> kInitConfig{kInitConfigFields};


// Used only while the daemon encodes the configuration, so a malformed uid, gid or group fails the
// start before any process is cloned.
Result<uint32_t> parseId(std::string_view text) {
  auto v = commons::ParseInteger<uint32_t>(text);
  if (!v) return Failf("invalid id {:?}", text);
  return v;
}

// Capability numbers of their names ("CAP_KILL", ...), as the capability library knows them.
Result<std::vector<cap_value_t>> capNumbers(const std::vector<std::string>& names) {
  std::vector<cap_value_t> out;
  for (const auto& n : names) {
    cap_value_t v = 0;
    if (::cap_from_name(n.c_str(), &v) != 0) return Failf("unknown capability {:?}", n);
    out.push_back(v);
  }
  return out;
}

// ---- mounts ----

struct MountOptions {
  unsigned long flags = 0;
  // Kept apart from flags because the kernel changes propagation only in a mount call of its own;
  // mountOne makes that call last.
  unsigned long propagation = 0;
  bool atime = false;  // an access-time flag was asked for
  // Options that are no known flag, joined with commas, for the filesystem driver to interpret.
  std::string data;
};

// Sorts the option words by what MountOptionFlag knows of them. Two words it does not know, say
// "mode=755" and "size=64k", become the data string "mode=755,size=64k"; known words only change
// bits.
MountOptions parseOptions(const std::vector<std::string>& options) {
  MountOptions out;
  for (const auto& o : options) {
    const auto f = MountOptionFlag(o);
    if (!f) {
      if (!out.data.empty()) out.data += ',';
      out.data += o;
    } else if (f->propagation) {
      out.propagation |= f->value;
    } else {
      // The list is worked through in order, so a clearing option undoes only what stood before
      // it, and the last of two opposing options wins.
      if (f->clears)
        out.flags &= ~f->value;
      else
        out.flags |= f->value;
      // Set for clearing options too: either way the caller has decided about access times, and
      // remountBind then must not carry over the old setting.
      if (f->value & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)) out.atime = true;
    }
  }
  return out;
}

// The flags of the mount at path that a remount must repeat: in a user namespace the kernel
// locks the flags a mount had when it came from the host, and refuses a remount that drops them.
unsigned long lockedFlags(const std::string& path, bool keepAtime) {
  // When the mount cannot be queried, nothing is added and the remount goes ahead with the
  // caller's flags alone.
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return 0;
  unsigned long out = 0;
  if (s.f_flag & ST_RDONLY) out |= MS_RDONLY;
  if (s.f_flag & ST_NOSUID) out |= MS_NOSUID;
  if (s.f_flag & ST_NODEV) out |= MS_NODEV;
  if (s.f_flag & ST_NOEXEC) out |= MS_NOEXEC;
  // Left out when the options chose an access-time mode themselves, since repeating the old mode
  // would ask for both at once.
  if (keepAtime) {
    if (s.f_flag & ST_NOATIME) out |= MS_NOATIME;
    if (s.f_flag & ST_NODIRATIME) out |= MS_NODIRATIME;
    if (s.f_flag & ST_RELATIME) out |= MS_RELATIME;
  }
  return out;
}

// Changes the flags of an existing bind mount. MS_REMOUNT with MS_BIND alters this one mount
// point, not the filesystem behind it, so the host's own view stays writable. Example: MS_RDONLY
// on a mount that is already nosuid and nodev, with no access-time flag, gives 0x1 + 0x2 + 0x4 +
// 0x20 + 0x1000 = 0x1027.
Status remountBind(const std::string& path, unsigned long flags, bool atimeGiven) {
  unsigned long all = MS_REMOUNT | MS_BIND | flags | lockedFlags(path, !atimeGiven);
  if (::mount(nullptr, path.c_str(), nullptr, all, nullptr) != 0) {
    return Fail(SysError(fmt::format("remount {} with flags {:#x}", path, all)));
  }
  return Ok();
}

// The host path of a container path below root; a destination may not leave the root.
Result<std::string> underRoot(const std::string& root, std::string_view dest) {
  // Stripping the leading slash matters: joining an absolute path onto root would replace root
  // altogether. With root "/r", "/a/./b" becomes "/r/a/b".
  fs::path rel = fs::path(dest).relative_path();
  // Any ".." is refused, even in "/a/../b", which would stay inside: with symbolic links on the
  // way, the text alone cannot tell where it leads.
  for (const auto& part : rel) {
    if (part == "..") return Failf("mount destination {:?} leaves the container root", dest);
  }
  return (fs::path(root) / rel).lexically_normal().string();
}

// Creates a missing mount target, a directory unless a file is to be bound onto it, and makes
// sure that it, after following links, still lies inside the root.
Status ensureTarget(const std::string& root, const std::string& target, bool directory) {
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    // For a file only the parent directories are made here; the empty file that serves as the
    // mount point follows below.
    fs::create_directories(directory ? fs::path(target) : fs::path(target).parent_path(), ec);
    if (ec) return Failf("create mount target {}: {}", target, ec.message());
    if (!directory) {
      commons::UniqueFd fd(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      if (!fd.Valid()) return Fail(SysError(fmt::format("create mount target {}", target)));
    }
  }
  auto real = fs::canonical(target, ec);
  if (ec) return Failf("resolve mount target {}: {}", target, ec.message());
  // The slash keeps a sibling out: with root "/r", "/r2/x" starts with "/r" but not with "/r/".
  // The comparison works only because setupFilesystem passes a canonical root; a root reached
  // through a link would never match.
  if (real != fs::path(root) && !real.string().starts_with(root + "/")) {
    return Failf("mount target {} resolves outside the container root", target);
  }
  return Ok();
}

// Performs one configured mount below the root, before the root is switched, so sources are still
// host paths. Up to three mount calls are needed: the mount itself, a remount for the flags of a
// bind, and the propagation change.
Status mountOne(const std::string& root, const InitMount& m) {
  const std::string &dest = m.Destination, &type = m.Type, &source = m.Source;
  auto target = underRoot(root, dest);
  if (!target) return Fail(target.error());
  MountOptions o = parseOptions(m.Options);
  // Either spelling makes a bind: the type "bind", or an option that sets MS_BIND whatever the
  // type says.
  const bool bind = type == "bind" || (o.flags & MS_BIND);
  if (bind) {
    struct stat st {};
    // The target has to be of the source's kind, as the kernel binds a directory only onto a
    // directory and a file only onto a file.
    if (::stat(source.c_str(), &st) != 0) return Fail(SysError(fmt::format("mount source {:?} of {}", source, dest)));
    if (auto s = ensureTarget(root, *target, S_ISDIR(st.st_mode)); !s) return s;
    if (::mount(source.c_str(), target->c_str(), nullptr, MS_BIND | (o.flags & MS_REC), nullptr) != 0) {
      return Fail(SysError(fmt::format("bind {} to {}", source, dest)));
    }
    // A bind takes no other flags; they come with a remount.
    if (o.flags & ~(MS_BIND | MS_REC)) {
      if (auto s = remountBind(*target, o.flags & ~(MS_BIND | MS_REC), o.atime); !s) return s;
    }
  } else {
    // A new filesystem is mounted on a directory, so a missing target is made as one.
    if (auto s = ensureTarget(root, *target, true); !s) return s;
    if (::mount(source.c_str(), target->c_str(), type.c_str(), o.flags, o.data.empty() ? nullptr : o.data.c_str()) !=
        0) {
      return Fail(SysError(fmt::format("mount {} ({}) to {}", source, type, dest)));
    }
  }
  if (o.propagation && ::mount(nullptr, target->c_str(), nullptr, o.propagation, nullptr) != 0) {
    return Fail(SysError(fmt::format("set propagation of {}", dest)));
  }
  return Ok();
}

// Binds one host file or device node over an empty file at the container path. No remount follows,
// so the mount keeps the flags it takes from the host, which must not include nodev if the device
// is to be opened.
Status bindHostFile(const std::string& root, const std::string& hostPath, const std::string& containerPath) {
  auto target = underRoot(root, containerPath);
  if (!target) return Fail(target.error());
  if (auto s = ensureTarget(root, *target, false); !s) return s;
  if (::mount(hostPath.c_str(), target->c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Fail(SysError(fmt::format("bind device {} to {}", hostPath, containerPath)));
  }
  return Ok();
}

// A user namespace may not make device nodes, so the container's devices are the host's nodes
// bound in: the standard set into a /dev of the container's own, then the granted devices.
Status setupDevices(const std::string& root, const InitConfig& cfg) {
  // True when the configuration mounts a fresh filesystem exactly on "/dev". With the host's /dev
  // bound in, or no /dev mount, no standard nodes or links are added.
  bool ownDev = false;
  for (const auto& m : cfg.Mounts) {
    if (m.Destination == "/dev" && m.Type != "bind") ownDev = true;
  }
  if (ownDev) {
    for (std::string name : {"null", "zero", "full", "random", "urandom", "tty"}) {
      std::string host = "/dev/" + name;
      // A standard node the host lacks is left out quietly, while a granted device that cannot be
      // bound, further down, fails the start.
      if (::access(host.c_str(), F_OK) != 0) continue;
      if (auto s = bindHostFile(root, host, host); !s) return s;
    }
    // The link texts are not resolved here but when the container uses them, so "/proc" means the
    // container's own and "pts/ptmx" is relative to its /dev.
    const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "fd"},
                                                         {"/proc/self/fd/0", "stdin"},
                                                         {"/proc/self/fd/1", "stdout"},
                                                         {"/proc/self/fd/2", "stderr"},
                                                         {"pts/ptmx", "ptmx"}};
    for (const auto& [from, name] : links) {
      std::string link = root + "/dev/" + name;
      // A name that exists already is kept as it is.
      if (::symlink(from, link.c_str()) != 0 && errno != EEXIST) {
        return Fail(SysError(fmt::format("link /dev/{}", name)));
      }
    }
  }
  for (const auto& path : cfg.Devices) {
    if (auto s = bindHostFile(root, path, path); !s) return s;
  }
  return Ok();
}

// Makes root the process's "/" and takes the host's tree out of reach. Everything called after
// this names container paths; everything before it needed host paths.
Status enterRoot(const std::string& root, bool noPivotRoot) {
  if (::chdir(root.c_str()) != 0) return Fail(SysError(fmt::format("chdir {}", root)));
  if (noPivotRoot) {
    // Moves the mount at root over "/". The working directory follows the moved mount while "/"
    // still names the old root, which is why the chroot goes to ".".
    if (::mount(root.c_str(), "/", nullptr, MS_MOVE, nullptr) != 0) return Fail(SysError("move root"));
    if (::chroot(".") != 0) return Fail(SysError("chroot"));
  } else {
    // Held open because after the pivot no path is certain to lead to the old root. The descriptor
    // lets fchdir step back onto it, so that "." below names the old root.
    commons::UniqueFd oldRoot(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!oldRoot.Valid()) return Fail(SysError("open old root"));
    // Stacks the old root on the new one, where it is then detached.
    if (::syscall(SYS_pivot_root, ".", ".") != 0) {
      oldRoot.Reset();
      return Fail(SysError("pivot_root"));
    }
    int rc = ::fchdir(oldRoot.Get());
    oldRoot.Reset();
    if (rc != 0) return Fail(SysError("enter old root"));
    // Unmounting in a shared mount spreads to its peers. As a slave the old root sends nothing
    // back, so the detach below cannot unmount anything on the host.
    if (::mount(nullptr, ".", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return Fail(SysError("make old root slave"));
    // A lazy detach works although the old root is still in use, not least as this process's
    // working directory.
    if (::umount2(".", MNT_DETACH) != 0) return Fail(SysError("detach old root"));
  }
  // Leaves the detached tree, or the directory from before the chroot, so that relative paths
  // start in the new root.
  if (::chdir("/") != 0) return Fail(SysError("chdir /"));
  return Ok();
}

// Hides paths inside the container, after enterRoot. A directory is covered by an empty read-only
// tmpfs, anything else by /dev/null.
Status maskPaths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      // A path that does not exist has nothing to hide.
      if (errno == ENOENT) continue;
      return Fail(SysError(fmt::format("mask {}", p)));
    }
    // The file case uses the container's /dev/null, so the devices must have been set up by now.
    int rc = S_ISDIR(st.st_mode) ? ::mount("tmpfs", p.c_str(), "tmpfs", MS_RDONLY, nullptr)
                                 : ::mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr);
    if (rc != 0) return Fail(SysError(fmt::format("mask {}", p)));
  }
  return Ok();
}

// Binds each path onto itself to make it a mount point of its own, then remounts that read-only;
// without the bind there would be no separate mount whose flags could change. Missing paths are
// skipped.
Status readonlyPaths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (::mount(p.c_str(), p.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SysError(fmt::format("bind {} read-only", p)));
    }
    if (auto s = remountBind(p, MS_RDONLY, false); !s) return s;
  }
  return Ok();
}

// Runs the mount steps in the order they depend on: private propagation, the root as a mount
// point, configured mounts, devices, the switch of root, then what only restricts the result.
Status setupFilesystem(const InitConfig& cfg) {
  if (cfg.StallForTests) {
    for (;;) ::pause();
  }
  // Comes before any other mount: on systems where / is shared, the container's mounts would
  // otherwise spread back to the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(SysError("make / rprivate"));
  std::error_code ec;
  // Canonical because ensureTarget compares resolved paths with it as text.
  const std::string root = fs::canonical(cfg.Root, ec).string();
  if (ec) return Failf("container root {}: {}", cfg.Root, ec.message());
  // The new root must be a mount point of its own for pivot_root.
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return Fail(SysError(fmt::format("bind container root {}", root)));
  }
  // In the order configured, so a mount on "/dev/pts" has to come after the one on "/dev" or be
  // covered by it.
  for (const auto& m : cfg.Mounts) {
    if (auto s = mountOne(root, m); !s) return s;
  }
  // After the mounts, since a new filesystem on /dev would cover nodes bound there earlier.
  if (auto s = setupDevices(root, cfg); !s) return s;
  if (auto s = enterRoot(root, cfg.NoPivotRoot); !s) return s;
  if (auto s = maskPaths(cfg.MaskedPaths); !s) return s;
  if (auto s = readonlyPaths(cfg.ReadonlyPaths); !s) return s;
  // Last, because mount targets, device files and links have to be created in the root while it is
  // writable. Only the root mount changes; mounts below it keep their own flags.
  if (cfg.RootReadonly) return remountBind("/", MS_RDONLY, false);
  return Ok();
}

// ---- process ----

Status setCapabilities(const InitCapabilities& caps) {
  // All names are translated before anything changes, so an unknown capability fails with the
  // process's sets untouched.
  auto bounding = capNumbers(caps.Bounding);
  auto effective = capNumbers(caps.Effective);
  auto permitted = capNumbers(caps.Permitted);
  auto inheritable = capNumbers(caps.Inheritable);
  auto ambient = capNumbers(caps.Ambient);
  for (auto* r : {&bounding, &effective, &permitted, &inheritable, &ambient}) {
    if (!*r) return Fail(r->error());
  }
  // The number of capabilities the running kernel has, so the loop asks for none it does not know.
  // With a bounding list of CAP_KILL alone, which is 5, every number below last except 5 is
  // dropped.
  const cap_value_t last = ::cap_max_bits();
  for (cap_value_t cap = 0; cap < last; ++cap) {
    if (std::find(bounding->begin(), bounding->end(), cap) != bounding->end()) continue;
    if (::cap_drop_bound(cap) != 0) return Fail(SysError(fmt::format("drop capability {} from the bounding set", cap)));
  }
  // Starts with every flag clear, so a capability the configuration does not list is given up by
  // cap_set_proc. The pointer frees the set on each way out.
  std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> set(::cap_init(), &::cap_free);
  if (!set) return Fail(SysError("capability set"));
  for (auto [flag, caps] : {std::pair{CAP_EFFECTIVE, &*effective}, std::pair{CAP_PERMITTED, &*permitted},
                            std::pair{CAP_INHERITABLE, &*inheritable}}) {
    // Empty lists are skipped because cap_set_flag refuses a count of zero; their flags are clear
    // already.
    if (!caps->empty() && ::cap_set_flag(set.get(), flag, static_cast<int>(caps->size()), caps->data(), CAP_SET) != 0)
      return Fail(SysError("capability set"));
  }
  if (::cap_set_proc(set.get()) != 0) return Fail(SysError("capset"));
  // Ambient capabilities come after cap_set_proc, as the kernel raises one only when it is in both
  // the permitted and the inheritable set. Clearing first leaves exactly the configured ones.
  if (::cap_reset_ambient() != 0) return Fail(SysError("clear ambient capabilities"));
  for (cap_value_t c : *ambient) {
    if (::cap_set_ambient(c, CAP_SET) != 0) return Fail(SysError(fmt::format("raise ambient capability {}", c)));
  }
  return Ok();
}

// Gives the process its final limits and identity. Limits come first, since raising a hard limit
// takes privilege that the later steps may remove.
Status setupProcess(const InitProcess& p) {
  for (const auto& r : p.Rlimits) {
    rlimit lim{static_cast<rlim_t>(r.Soft), static_cast<rlim_t>(r.Hard)};
    if (::setrlimit(r.Type, &lim) != 0) {
      return Fail(SysError(fmt::format("set resource limit {}", r.Type)));
    }
  }
  // The capabilities must survive the change of ids until they are set explicitly.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return Fail(SysError("keep capabilities"));
  // setgroups replaces the whole list, so an empty one drops the supplementary groups inherited
  // from the daemon.
  const std::vector<gid_t> groups(p.Groups.begin(), p.Groups.end());
  if (::setgroups(groups.size(), groups.data()) != 0) return Fail(SysError("setgroups"));
  const uid_t uid = p.Uid;
  const gid_t gid = p.Gid;
  // Groups and gid go before the uid: once the process has left uid 0 it may no longer be allowed
  // to change them. Setting real, effective and saved ids together leaves no old id to return to.
  if (::setresgid(gid, gid, gid) != 0) return Fail(SysError(fmt::format("setgid {}", gid)));
  if (::setresuid(uid, uid, uid) != 0) return Fail(SysError(fmt::format("setuid {}", uid)));
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return Fail(SysError("clear keep capabilities"));
  if (auto s = setCapabilities(p.Capabilities); !s) return s;
  // Cannot be undone and is inherited across exec, so set-user-id files give the function no extra
  // rights.
  if (p.NoNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(SysError("prctl(NO_NEW_PRIVS)"));
  }
  return Ok();
}

// The program to run: a name without a slash is looked up in the PATH of its own environment.
Result<std::string> lookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return Fail("no program to run in the container");
  // Taken as it stands; a relative path such as "./run" counts from the working directory that
  // initialize has set by then.
  if (name.find('/') != std::string::npos) return name;
  // Called after the root switch, so the directories searched are the container's.
  const auto path = process::EnvValue(env, "PATH").value_or(process::kDefaultSearchPath);
  auto found = process::LookPath(name, process::SplitSearchPath(path));
  if (!found) return Failf("exec: {:?}: executable file not found in $PATH", name);
  return found;
}

// Fills the buffer completely or fails. The daemon closing the channel early, before or within the
// data, is reported as a configuration cut short.
Status readExact(int fd, char* out, size_t size) {
  auto st = commons::ReadFull(fd, std::span<char>(out, size));
  if (st) return st;
  if (st.error().Is(commons::kErrEOF) || st.error().Is(commons::kErrUnexpectedEOF))
    return Fail("container configuration cut short");
  return Fail(Error::Wrap("read container configuration", st.error()));
}

Status initialize(int sync) {
  // The length is in the machine's own byte order, as Run copies it from memory on the same host.
  // The go-ahead letter in front of it was consumed by the child before it executed this program.
  uint32_t len = 0;
  if (auto s = readExact(sync, reinterpret_cast<char*>(&len), sizeof len); !s) return s;
  std::string payload(len, '\0');
  if (auto s = readExact(sync, payload.data(), len); !s) return s;
  auto doc = fgc::json::Parse(payload);
  if (!doc || !doc->IsObject()) return Fail("container configuration is not valid");
  InitConfig cfg;
  if (auto s = fgc::ReadJson(*doc, kInitConfig, cfg); !s) return Fail(Error::Wrap("container configuration", s.error()));

  // The function starts with default signal handling, whatever the daemon had set.
  for (int sig = 1; sig < NSIG; ++sig) {
    // Ignored signals stay ignored across exec, so they need resetting here. SIGKILL and SIGSTOP
    // cannot be changed.
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  // The blocked set survives exec as well; an empty mask keeps the function from starting with
  // signals held back.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Filesystem and host name need privileges over the new namespaces, so both are done before
  // setupProcess changes ids and capabilities.
  if (auto s = setupFilesystem(cfg); !s) return s;
  const std::string& hostname = cfg.Hostname;
  if (!hostname.empty() && ::sethostname(hostname.data(), hostname.size()) != 0) {
    return Fail(SysError("sethostname"));
  }
  const InitProcess& p = cfg.Process;
  if (auto s = setupProcess(p); !s) return s;
  // Fail closed: a container never runs its function without the filter.
  if (auto s = EnableSeccomp(); !s) return Fail(Error::Wrap("install system-call filter", s.error()));
  const std::string& cwd = p.Cwd;
  // Done after the change of ids and inside the new root, so the directory must exist in the
  // container and be accessible to the function's own user.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) return Fail(SysError(fmt::format("chdir {}", cwd)));
  const std::vector<std::string>& args = p.Args;
  const std::vector<std::string>& env = p.Env;
  // The program given as a descriptor is executed as it is; the program never inherits it.
  const int execFd = p.ExecFd;
  if (execFd >= 0 && ::fcntl(execFd, F_SETFD, FD_CLOEXEC) != 0) return Fail(SysError("the program's descriptor"));
  // With a descriptor, args[0] is not looked up; it serves only as the name in the error text
  // below.
  auto program = execFd >= 0 ? Result<std::string>(args.empty() ? std::string() : args[0])
                             : lookPath(args.empty() ? std::string() : args[0], env);
  if (!program) return Fail(program.error());
  // Nothing but the function's own descriptors crosses the exec.
  ::syscall(SYS_close_range, sync, ~0U, CLOSE_RANGE_CLOEXEC);
  // Sent before the exec because no code of the init is left after a successful one. The daemon
  // then sees the channel close and takes the lone letter as success. If the exec fails, an error
  // message follows the letter, and Run looks for the error first.
  const char ready = internal::kMsgReady;
  if (::write(sync, &ready, 1) != 1) return Fail(SysError("report readiness"));
  // Comes back only when the exec failed.
  auto exec = execFd >= 0 ? process::SafeExecFile(execFd, args, env) : process::SafeExec(*program, args, env);
  return Fail(Error::Wrap(fmt::format("exec {}", *program), exec.error()));
}

}  // namespace

namespace internal {

// The daemon's half: translates the runtime's types into InitConfig and writes it as JSON. Run
// calls it before creating the channel or the child, so bad input costs nothing to undo.
Result<std::string> EncodeInitConfig(const ContainerRuntimeConfig& config, const ContainerProcess& process) {
  const RuntimeSpec& spec = config.Spec;
  // No security module is driven here; a profile asked for must not be dropped silently.
  if (!process.AppArmorProfile.empty() || !process.Label.empty()) {
    return Fail("AppArmor profiles and SELinux labels are not supported by this container runtime");
  }
  InitConfig cfg;
  cfg.Root = spec.Root.Path;
  cfg.RootReadonly = spec.Root.Readonly;
  cfg.NoPivotRoot = config.NoPivotRoot;
  cfg.Hostname = spec.Hostname;
  // Filled by position, so the order must match the members of InitMount.
  for (const auto& m : spec.Mounts) cfg.Mounts.push_back({m.Destination, m.Type, m.Source, m.Options});
  if (spec.Linux) {
    for (const auto& d : spec.Linux->Devices) cfg.Devices.push_back(d.Path);
    cfg.MaskedPaths = spec.Linux->MaskedPaths;
    cfg.ReadonlyPaths = spec.Linux->ReadonlyPaths;
  }
  InitProcess& p = cfg.Process;
  // Numeric ids only: "1000:100" gives uid 1000 and gid 100, "1000" alone gives gid 0, and a user
  // name is refused.
  auto colon = process.User.find(':');
  auto uid = parseId(process.User.substr(0, colon));
  auto gid = colon == std::string::npos ? Result<uint32_t>(0) : parseId(process.User.substr(colon + 1));
  if (!uid || !gid) return Failf("invalid process user {:?}", process.User);
  p.Uid = *uid;
  p.Gid = *gid;
  for (const auto& g : process.AdditionalGroups) {
    auto id = parseId(g);
    if (!id) return Fail(id.error());
    p.Groups.push_back(*id);
  }
  p.Args = process.Args;
  p.Env = process.Env;
  p.Cwd = process.Cwd;
  for (const auto& r : process.Rlimits) p.Rlimits.push_back({r.Type, r.Hard, r.Soft});
  p.NoNewPrivileges = process.NoNewPrivileges;
  const auto& c = process.Capabilities;
  p.Capabilities = {c.Bounding, c.Effective, c.Permitted, c.Inheritable, c.Ambient};
  // The number the file will have in the init, not in the daemon. With two extra files it is 3 + 2
  // = 5, and the channel becomes 6; this has to match the order in which Run lists the files.
  p.ExecFd = ExecFileDescriptor(process);
  cfg.StallForTests = config.StallInitForTests;
  auto text = fgc::ToJson(kInitConfig, cfg);
  if (!text) return Fail(Error::Wrap("encode the container configuration", text.error()));
  return text;
}

}  // namespace internal

// Entry point of the re-executed daemon. On success it never returns, as the function's program
// has replaced the process.
fg::Status StartInitialization() {
  const char* text = std::getenv(std::string(internal::kSyncFdEnv).c_str());
  if (!text) return Fail("not started as a container init");
  std::string_view view(text);
  const auto parsed = commons::ParseInteger<int>(view);
  // Descriptors 0 to 2 are the standard streams, so the channel can only be 3 or higher.
  if (!parsed || *parsed < 3) return Failf("invalid container init channel {:?}", view);
  const int sync = *parsed;
  ::unsetenv(std::string(internal::kSyncFdEnv).c_str());
  ::fcntl(sync, F_SETFD, FD_CLOEXEC);
  auto st = initialize(sync);
  // Returning means failure: the daemon reads why, then this process exits non-zero.
  std::string message(1, internal::kMsgError);
  // One letter and then the text up to the end of the stream; the daemon takes everything after
  // the first error letter as the reason.
  message += st ? std::string("container init returned without running the process") : st.error().Message();
  (void)!::write(sync, message.data(), message.size());
  // Even an ok status is turned into a failure here, without the leading message letter, because
  // reaching this line means no program was started.
  if (st) return Fail(message.substr(1));
  return st;
}

}  // namespace fg::sandbox
