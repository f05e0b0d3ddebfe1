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
#include <nlohmann/json.hpp>

#include "commons/fd.h"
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
using json = nlohmann::json;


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
  unsigned long propagation = 0;
  bool atime = false;  // an access-time flag was asked for
  std::string data;
};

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
      if (f->clears)
        out.flags &= ~f->value;
      else
        out.flags |= f->value;
      if (f->value & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)) out.atime = true;
    }
  }
  return out;
}

// The flags of the mount at path that a remount must repeat: in a user namespace the kernel
// locks the flags a mount had when it came from the host, and refuses a remount that drops them.
unsigned long lockedFlags(const std::string& path, bool keepAtime) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return 0;
  unsigned long out = 0;
  if (s.f_flag & ST_RDONLY) out |= MS_RDONLY;
  if (s.f_flag & ST_NOSUID) out |= MS_NOSUID;
  if (s.f_flag & ST_NODEV) out |= MS_NODEV;
  if (s.f_flag & ST_NOEXEC) out |= MS_NOEXEC;
  if (keepAtime) {
    if (s.f_flag & ST_NOATIME) out |= MS_NOATIME;
    if (s.f_flag & ST_NODIRATIME) out |= MS_NODIRATIME;
    if (s.f_flag & ST_RELATIME) out |= MS_RELATIME;
  }
  return out;
}

Status remountBind(const std::string& path, unsigned long flags, bool atimeGiven) {
  unsigned long all = MS_REMOUNT | MS_BIND | flags | lockedFlags(path, !atimeGiven);
  if (::mount(nullptr, path.c_str(), nullptr, all, nullptr) != 0) {
    return Fail(SysError(fmt::format("remount {} with flags {:#x}", path, all)));
  }
  return Ok();
}

// The host path of a container path below root; a destination may not leave the root.
Result<std::string> underRoot(const std::string& root, std::string_view dest) {
  fs::path rel = fs::path(dest).relative_path();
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
    fs::create_directories(directory ? fs::path(target) : fs::path(target).parent_path(), ec);
    if (ec) return Failf("create mount target {}: {}", target, ec.message());
    if (!directory) {
      commons::UniqueFd fd(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      if (!fd.Valid()) return Fail(SysError(fmt::format("create mount target {}", target)));
    }
  }
  auto real = fs::canonical(target, ec);
  if (ec) return Failf("resolve mount target {}: {}", target, ec.message());
  if (real != fs::path(root) && !real.string().starts_with(root + "/")) {
    return Failf("mount target {} resolves outside the container root", target);
  }
  return Ok();
}

Status mountOne(const std::string& root, const json& m) {
  const std::string dest = m.at("destination"), type = m.at("type"), source = m.at("source");
  auto target = underRoot(root, dest);
  if (!target) return Fail(target.error());
  MountOptions o = parseOptions(m.at("options").get<std::vector<std::string>>());
  const bool bind = type == "bind" || (o.flags & MS_BIND);
  if (bind) {
    struct stat st {};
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
Status setupDevices(const std::string& root, const json& cfg) {
  bool ownDev = false;
  for (const auto& m : cfg.at("mounts")) {
    if (m.at("destination") == "/dev" && m.at("type") != "bind") ownDev = true;
  }
  if (ownDev) {
    for (std::string name : {"null", "zero", "full", "random", "urandom", "tty"}) {
      std::string host = "/dev/" + name;
      if (::access(host.c_str(), F_OK) != 0) continue;
      if (auto s = bindHostFile(root, host, host); !s) return s;
    }
    const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "fd"},
                                                         {"/proc/self/fd/0", "stdin"},
                                                         {"/proc/self/fd/1", "stdout"},
                                                         {"/proc/self/fd/2", "stderr"},
                                                         {"pts/ptmx", "ptmx"}};
    for (const auto& [from, name] : links) {
      std::string link = root + "/dev/" + name;
      if (::symlink(from, link.c_str()) != 0 && errno != EEXIST) {
        return Fail(SysError(fmt::format("link /dev/{}", name)));
      }
    }
  }
  for (const auto& d : cfg.at("devices")) {
    const std::string path = d.at("path");
    if (auto s = bindHostFile(root, path, path); !s) return s;
  }
  return Ok();
}

Status enterRoot(const std::string& root, bool noPivotRoot) {
  if (::chdir(root.c_str()) != 0) return Fail(SysError(fmt::format("chdir {}", root)));
  if (noPivotRoot) {
    if (::mount(root.c_str(), "/", nullptr, MS_MOVE, nullptr) != 0) return Fail(SysError("move root"));
    if (::chroot(".") != 0) return Fail(SysError("chroot"));
  } else {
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
    if (::mount(nullptr, ".", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return Fail(SysError("make old root slave"));
    if (::umount2(".", MNT_DETACH) != 0) return Fail(SysError("detach old root"));
  }
  if (::chdir("/") != 0) return Fail(SysError("chdir /"));
  return Ok();
}

Status maskPaths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SysError(fmt::format("mask {}", p)));
    }
    int rc = S_ISDIR(st.st_mode) ? ::mount("tmpfs", p.c_str(), "tmpfs", MS_RDONLY, nullptr)
                                 : ::mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr);
    if (rc != 0) return Fail(SysError(fmt::format("mask {}", p)));
  }
  return Ok();
}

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

Status setupFilesystem(const json& cfg) {
  if (cfg.contains("stallForTests")) {
    for (;;) ::pause();
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(SysError("make / rprivate"));
  std::error_code ec;
  const std::string root = fs::canonical(cfg.at("root").get<std::string>(), ec).string();
  if (ec) return Failf("container root {}: {}", cfg.at("root").get<std::string>(), ec.message());
  // The new root must be a mount point of its own for pivot_root.
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return Fail(SysError(fmt::format("bind container root {}", root)));
  }
  for (const auto& m : cfg.at("mounts")) {
    if (auto s = mountOne(root, m); !s) return s;
  }
  if (auto s = setupDevices(root, cfg); !s) return s;
  if (auto s = enterRoot(root, cfg.at("noPivotRoot")); !s) return s;
  if (auto s = maskPaths(cfg.at("maskedPaths")); !s) return s;
  if (auto s = readonlyPaths(cfg.at("readonlyPaths")); !s) return s;
  if (cfg.at("rootReadonly")) return remountBind("/", MS_RDONLY, false);
  return Ok();
}

// ---- process ----

Status setCapabilities(const json& caps) {
  auto bounding = capNumbers(caps.at("bounding"));
  auto effective = capNumbers(caps.at("effective"));
  auto permitted = capNumbers(caps.at("permitted"));
  auto inheritable = capNumbers(caps.at("inheritable"));
  auto ambient = capNumbers(caps.at("ambient"));
  for (auto* r : {&bounding, &effective, &permitted, &inheritable, &ambient}) {
    if (!*r) return Fail(r->error());
  }
  const cap_value_t last = ::cap_max_bits();
  for (cap_value_t cap = 0; cap < last; ++cap) {
    if (std::find(bounding->begin(), bounding->end(), cap) != bounding->end()) continue;
    if (::cap_drop_bound(cap) != 0) return Fail(SysError(fmt::format("drop capability {} from the bounding set", cap)));
  }
  std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> set(::cap_init(), &::cap_free);
  if (!set) return Fail(SysError("capability set"));
  for (auto [flag, caps] : {std::pair{CAP_EFFECTIVE, &*effective}, std::pair{CAP_PERMITTED, &*permitted},
                            std::pair{CAP_INHERITABLE, &*inheritable}}) {
    if (!caps->empty() && ::cap_set_flag(set.get(), flag, static_cast<int>(caps->size()), caps->data(), CAP_SET) != 0)
      return Fail(SysError("capability set"));
  }
  if (::cap_set_proc(set.get()) != 0) return Fail(SysError("capset"));
  if (::cap_reset_ambient() != 0) return Fail(SysError("clear ambient capabilities"));
  for (cap_value_t c : *ambient) {
    if (::cap_set_ambient(c, CAP_SET) != 0) return Fail(SysError(fmt::format("raise ambient capability {}", c)));
  }
  return Ok();
}

Status setupProcess(const json& p) {
  for (const auto& r : p.at("rlimits")) {
    rlimit lim{r.at("soft").get<rlim_t>(), r.at("hard").get<rlim_t>()};
    if (::setrlimit(r.at("type").get<int>(), &lim) != 0) {
      return Fail(SysError(fmt::format("set resource limit {}", r.at("type").get<int>())));
    }
  }
  // The capabilities must survive the change of ids until they are set explicitly.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return Fail(SysError("keep capabilities"));
  std::vector<gid_t> groups = p.at("groups");
  if (::setgroups(groups.size(), groups.data()) != 0) return Fail(SysError("setgroups"));
  const uid_t uid = p.at("uid");
  const gid_t gid = p.at("gid");
  if (::setresgid(gid, gid, gid) != 0) return Fail(SysError(fmt::format("setgid {}", gid)));
  if (::setresuid(uid, uid, uid) != 0) return Fail(SysError(fmt::format("setuid {}", uid)));
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return Fail(SysError("clear keep capabilities"));
  if (p.contains("capabilities")) {
    if (auto s = setCapabilities(p.at("capabilities")); !s) return s;
  }
  if (p.at("noNewPrivileges") && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(SysError("prctl(NO_NEW_PRIVS)"));
  }
  return Ok();
}

// The program to run: a name without a slash is looked up in the PATH of its own environment.
Result<std::string> lookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return Fail("no program to run in the container");
  if (name.find('/') != std::string::npos) return name;
  const auto path = process::EnvValue(env, "PATH").value_or(process::kDefaultSearchPath);
  auto found = process::LookPath(name, process::SplitSearchPath(path));
  if (!found) return Failf("exec: {:?}: executable file not found in $PATH", name);
  return found;
}

Status readExact(int fd, char* out, size_t size) {
  auto st = commons::ReadFull(fd, std::span<char>(out, size));
  if (st) return st;
  if (st.error().Is(commons::kErrEOF) || st.error().Is(commons::kErrUnexpectedEOF))
    return Fail("container configuration cut short");
  return Fail(Error::Wrap("read container configuration", st.error()));
}

Status initialize(int sync) {
  uint32_t len = 0;
  if (auto s = readExact(sync, reinterpret_cast<char*>(&len), sizeof len); !s) return s;
  std::string payload(len, '\0');
  if (auto s = readExact(sync, payload.data(), len); !s) return s;
  json cfg = json::from_cbor(payload, true, false);
  if (cfg.is_discarded()) return Fail("container configuration is not valid");

  // The function starts with default signal handling, whatever the daemon had set.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  try {
    if (auto s = setupFilesystem(cfg); !s) return s;
    const std::string hostname = cfg.at("hostname");
    if (!hostname.empty() && ::sethostname(hostname.data(), hostname.size()) != 0) {
      return Fail(SysError("sethostname"));
    }
    const json& p = cfg.at("process");
    if (auto s = setupProcess(p); !s) return s;
    // Fail closed: a container never runs its function without the filter.
    if (auto s = EnableSeccomp(); !s) return Fail(Error::Wrap("install system-call filter", s.error()));
    const std::string cwd = p.at("cwd");
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) return Fail(SysError(fmt::format("chdir {}", cwd)));
    std::vector<std::string> args = p.at("args"), env = p.at("env");
    // The program given as a descriptor is executed as it is; the program never inherits it.
    const int execFd = p.value("execFd", -1);
    if (execFd >= 0 && ::fcntl(execFd, F_SETFD, FD_CLOEXEC) != 0) return Fail(SysError("the program's descriptor"));
    auto program = execFd >= 0 ? Result<std::string>(args.empty() ? std::string() : args[0])
                               : lookPath(args.empty() ? std::string() : args[0], env);
    if (!program) return Fail(program.error());
    // Nothing but the function's own descriptors crosses the exec.
    ::syscall(SYS_close_range, sync, ~0U, CLOSE_RANGE_CLOEXEC);
    const char ready = internal::kMsgReady;
    if (::write(sync, &ready, 1) != 1) return Fail(SysError("report readiness"));
    auto exec = execFd >= 0 ? process::SafeExecFile(execFd, args, env) : process::SafeExec(*program, args, env);
    return Fail(Error::Wrap(fmt::format("exec {}", *program), exec.error()));
  } catch (const json::exception& e) {
    return Failf("container configuration: {}", e.what());
  }
}

}  // namespace

namespace internal {
namespace {

Result<std::string> encodeInitConfig(const ContainerRuntimeConfig& config, const ContainerProcess& process) {
  const RuntimeSpec& spec = config.Spec;
  // No security module is driven here; a profile asked for must not be dropped silently.
  if (!process.AppArmorProfile.empty() || !process.Label.empty()) {
    return Fail("AppArmor profiles and SELinux labels are not supported by this container runtime");
  }
  json mounts = json::array();
  for (const auto& m : spec.Mounts) {
    mounts.push_back({{"destination", m.Destination}, {"type", m.Type}, {"source", m.Source}, {"options", m.Options}});
  }
  json devices = json::array();
  std::vector<std::string> masked, readonly;
  if (spec.Linux) {
    for (const auto& d : spec.Linux->Devices) devices.push_back({{"path", d.Path}});
    masked = spec.Linux->MaskedPaths;
    readonly = spec.Linux->ReadonlyPaths;
  }
  auto colon = process.User.find(':');
  auto uid = parseId(process.User.substr(0, colon));
  auto gid = colon == std::string::npos ? Result<uint32_t>(0) : parseId(process.User.substr(colon + 1));
  if (!uid || !gid) return Failf("invalid process user {:?}", process.User);
  std::vector<uint32_t> groups;
  for (const auto& g : process.AdditionalGroups) {
    auto id = parseId(g);
    if (!id) return Fail(id.error());
    groups.push_back(*id);
  }
  json rlimits = json::array();
  for (const auto& r : process.Rlimits) rlimits.push_back({{"type", r.Type}, {"hard", r.Hard}, {"soft", r.Soft}});
  const auto& c = process.Capabilities;
  json proc = {{"args", process.Args},
               {"env", process.Env},
               {"uid", *uid},
               {"gid", *gid},
               {"groups", groups},
               {"cwd", process.Cwd},
               {"rlimits", rlimits},
               {"noNewPrivileges", process.NoNewPrivileges},
               {"capabilities",
                {{"bounding", c.Bounding},
                 {"effective", c.Effective},
                 {"permitted", c.Permitted},
                 {"inheritable", c.Inheritable},
                 {"ambient", c.Ambient}}}};
  json doc = {{"root", spec.Root.Path},
              {"rootReadonly", spec.Root.Readonly},
              {"noPivotRoot", config.NoPivotRoot},
              {"hostname", spec.Hostname},
              {"mounts", mounts},
              {"devices", devices},
              {"maskedPaths", masked},
              {"readonlyPaths", readonly},
              {"process", proc}};
  if (const int fd = ExecFileDescriptor(process); fd >= 0) doc["process"]["execFd"] = fd;
  if (config.StallInitForTests) doc["stallForTests"] = true;
  // CBOR rather than JSON text: paths, arguments and environment values reach the init byte for
  // byte, whether or not they are valid UTF-8 (JSON text could only carry them altered).
  const std::vector<uint8_t> bytes = json::to_cbor(doc);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Result<std::string> EncodeInitConfig(const ContainerRuntimeConfig& config, const ContainerProcess& process) {
  try {
    return encodeInitConfig(config, process);
  } catch (const std::exception& e) {
    return Failf("encode the container configuration: {}", e.what());
  }
}

}  // namespace internal

fg::Status StartInitialization() {
  const char* text = std::getenv(std::string(internal::kSyncFdEnv).c_str());
  if (!text) return Fail("not started as a container init");
  std::string_view view(text);
  const auto parsed = commons::ParseInteger<int>(view);
  if (!parsed || *parsed < 3) return Failf("invalid container init channel {:?}", view);
  const int sync = *parsed;
  ::unsetenv(std::string(internal::kSyncFdEnv).c_str());
  ::fcntl(sync, F_SETFD, FD_CLOEXEC);
  auto st = initialize(sync);
  // Returning means failure: the daemon reads why, then this process exits non-zero.
  std::string message(1, internal::kMsgError);
  message += st ? std::string("container init returned without running the process") : st.error().Message();
  (void)!::write(sync, message.data(), message.size());
  if (st) return Fail(message.substr(1));
  return st;
}

}  // namespace fg::sandbox
