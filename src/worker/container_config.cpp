/*
 * Turns a function's configuration and the daemon's settings into what the container runtime needs
 * to start one container: a runtime specification and the first process. createContainerConfig
 * drives it: defaultContainerSpec builds the specification and hands each device, volume and model
 * resource to its own generator, which appends to the same specification. createContainerProcess
 * then reads user, working directory, capabilities and limits back out of it, so it has to run
 * second. Facts about the host come in through ContainerHostFacts and the platform object. Mounts
 * are only described here, not made, and the first error ends the build without a partial result.
 */
#include "worker/container_config.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "commons/file.h"
#include "dir/dir_library.h"
#include "commons/path.h"
#include "platform/platform.h"
#include "registry/lumo_paths.h"
#include "sandbox/mountinfo.h"
#include "worker/factory.h"
#include "worker/log_pipes.h"

namespace fg::worker {

namespace {

constexpr std::string_view kResourcePrefixVariable = "ZANTH_FG_RESOURCE_PREFIX";
// Only the presence of this file is tested, as the sign of swap accounting; its content is not
// read.
constexpr std::string_view kSwapLimitFile = "/sys/fs/cgroup/memory/memory.memsw.limit_in_bytes";

// One list serves the bounding, effective and permitted sets; inheritable and ambient stay empty,
// so a program run by the function gains nothing through those two.
const std::vector<std::string>& defaultCapabilities() {
  static const std::vector<std::string> caps = {"CAP_AUDIT_WRITE", "CAP_KILL", "CAP_NET_BIND_SERVICE"};
  return caps;
}

// Input of blanks alone gives an empty string, which the caller takes as "no entry".
std::string trimBlanks(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece.
// Dropping them is left to the caller.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Reads the mount table anew on each call, so the options are those in force when the
// specification is built.
Result<std::vector<std::string>> liveMountOptions(const std::string& path) {
  auto table = commons::ReadFile(std::string(sandbox::kSelfMountInfo));
  if (!table) return Fail(table.error());
  return sandbox::MountOptionsFromMountInfo(*table, path);
}

// err is passed by value so that errno is captured at the call, before the formatting here can
// change it.
Error statError(std::string_view context, const std::string& path, int err) {
  return Error::Wrap(fmt::format("{}{}", context, path), PathError("stat", path, err));
}

sandbox::SpecMount bindMount(std::string destination, std::string source, std::vector<std::string> options) {
  return sandbox::SpecMount{std::move(destination), "bind", std::move(source), std::move(options)};
}

}  // namespace

// Maps the names used in the specification to Linux resource numbers, which the process
// description carries instead. A limit whose name is absent here makes createContainerProcess
// fail.
const std::map<std::string, int, std::less<>>& rlimitNames() {
  static const std::map<std::string, int, std::less<>> names = {
      {"RLIMIT_CPU", 0},     {"RLIMIT_FSIZE", 1},   {"RLIMIT_DATA", 2},        {"RLIMIT_STACK", 3},
      {"RLIMIT_CORE", 4},    {"RLIMIT_RSS", 5},     {"RLIMIT_NPROC", 6},       {"RLIMIT_NOFILE", 7},
      {"RLIMIT_MEMLOCK", 8}, {"RLIMIT_AS", 9},      {"RLIMIT_LOCKS", 10},      {"RLIMIT_SIGPENDING", 11},
      {"RLIMIT_MSGQUEUE", 12}, {"RLIMIT_NICE", 13}, {"RLIMIT_RTPRIO", 14},     {"RLIMIT_RTTIME", 15},
  };
  return names;
}

// Both facts are functions, asked while a specification is built and not cached. Either may be
// left empty: then no mount options are inherited, and swap accounting counts as absent.
ContainerHostFacts ContainerHostFacts::Live() {
  return ContainerHostFacts{
      .PathMountOptions = liveMountOptions,
      .SwapAccounting = [] { return ::access(std::string(kSwapLimitFile).c_str(), F_OK) == 0; },
  };
}

// With mount point "/a/b" and platform default "x" the result is "/a/b/x", or "x:ferngate:" under
// systemd, where only the last path component survives as the slice. Without a mount point the
// platform default is returned as it is, even when systemd is in use.
std::string generateCgroupsPath(const std::optional<std::string>& mountPoint, bool useSystemd,
                                platform::IPlatContainerConfigGenerator& plat) {
  std::string def = plat.GetDefaultCgroupsPath();
  if (!mountPoint || mountPoint->empty()) return def;
  std::string cleaned = commons::CleanPath(*mountPoint);
  if (!def.empty()) cleaned = commons::JoinPath({cleaned, def});
  if (!useSystemd) return cleaned;
  // The systemd manager takes "slice:prefix:name"; the name is filled from the cgroup name.
  std::string slice = std::filesystem::path(cleaned).filename().string();
  if (slice == "/") slice.clear();
  return slice + ":ferngate:";
}

// The mask strips the permission bits so that only the file type is compared. Regular files,
// directories, pipes and sockets all end in the error.
Result<std::string> getDeviceType(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFCHR:
      return std::string("c");
    case S_IFBLK:
      return std::string("b");
    default:
      return Fail("Unsupported peripheral device type");
  }
}

containerConfigGenerator::containerConfigGenerator(ContainerConfigSettings settings)
    : containerConfigGenerator(std::move(settings), ContainerHostFacts::Live(),
                               platform::GetPlatContainerConfigGenerator()) {}

// The platform object is held by pointer and not owned, so it must outlive the generator.
containerConfigGenerator::containerConfigGenerator(ContainerConfigSettings settings, ContainerHostFacts host,
                                                   platform::IPlatContainerConfigGenerator& plat)
    : settings_(std::move(settings)), host_(std::move(host)), plat_(&plat) {}

// Sections are filled in a fixed order, and the function's own resources come last because their
// generators append to the mounts and device rules set up before.
Result<sandbox::RuntimeSpec> containerConfigGenerator::defaultContainerSpec(
    const registry::FunctionConfig& config) const {
  const bool system = config.IsSystemPriority();
  const auto& runAs = config.Execution.RunAs;

  sandbox::RuntimeSpec spec;
  spec.Hostname = std::string(kContainerHostname);
  spec.Root = sandbox::SpecRoot{settings_.dirs->ContainerOverlayMergedDir(), !system};

  sandbox::SpecProcess proc;
  // The function is user 0 inside the container only; the uid mapping below turns that into
  // runAs.Uid on the host. The group needs no such step, since group numbers are the same on both
  // sides.
  proc.User = sandbox::SpecUser{0, runAs.Gid, runAs.Groups};
  const dir::DirLibrary& dirs = *settings_.dirs;
  const std::string& fghome = dirs.CorePackageDir();
  proc.Cwd = system ? registry::NewSysLumoPaths(dirs, registry::kContainer).LumoWorkingDirPath()
                    : registry::NewUserLumoPaths(dirs, registry::kContainer).LumoWorkingDirPath(config.FunctionZrn);
  proc.Capabilities = sandbox::SpecCapabilities{
      .Bounding = defaultCapabilities(),
      .Effective = defaultCapabilities(),
      .Inheritable = {},
      .Permitted = defaultCapabilities(),
      .Ambient = {},
  };
  // Soft and hard limit are equal, so the process has no room to raise its own number of open
  // files.
  proc.Rlimits = {sandbox::SpecRlimit{"RLIMIT_NOFILE", 1024, 1024}};
  proc.NoNewPrivileges = true;
  spec.Process = std::move(proc);

  // The container's proc mount takes over the options of the host's /proc. Failing to read them
  // fails the whole specification instead of mounting /proc with fewer options.
  std::vector<std::string> procOptions;
  if (host_.PathMountOptions) {
    auto opts = host_.PathMountOptions("/proc");
    if (!opts) return Fail(opts.error());
    procOptions = std::move(*opts);
  }
  std::string codeParent = system ? commons::JoinPath({fghome, "lumo"}) : settings_.dirs->UserLumosDir();
  std::string codeDir = registry::LumoArtifactPathByParentDir(codeParent, config.FunctionZrn);
  // The socket is bound directly below the container's root under its file name alone:
  // "/x/run/a.sock" appears as "/a.sock".
  std::string socketInside = "/" + std::filesystem::path(settings_.dirs->SocketFile()).filename().string();

  // The order matters, as mounts are made in the order listed: /dev has to precede /dev/pts,
  // /dev/shm and /dev/mqueue, or its tmpfs would cover them. Platform and resource mounts are
  // appended later, so one with a destination below /tmp lands on top of that bind.
  spec.Mounts = {
      sandbox::SpecMount{"/proc", "proc", "proc", procOptions},
      sandbox::SpecMount{"/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}},
      sandbox::SpecMount{"/dev/pts", "devpts", "devpts",
                {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}},
      sandbox::SpecMount{"/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}},
      sandbox::SpecMount{"/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}},
      bindMount("/lumo", codeDir, {"bind", "ro"}),
      bindMount("/runtime", commons::JoinPath({fghome, "runtime"}), {"bind", "ro"}),
      bindMount("/tmp", settings_.dirs->ContainerOverlayTmpDir(), {"bind", "rw"}),
      bindMount(socketInside, settings_.dirs->SocketFile(), {"bind", "rw"}),
  };
  for (auto& m : plat_->GetMounts()) {
    spec.Mounts.push_back(sandbox::SpecMount{m.Destination, m.Type, m.Source, m.Options});
  }
  if (system) {
    spec.Mounts.push_back(bindMount("/state", settings_.dirs->ContainerOverlayStateDir(), {"bind", "rw"}));
  }
  if (config.FunctionZrn == kStreamProcessorZrn) {
    const auto& vars = config.Variables;
    // Only the exact text "true" switches this on. The store directory is then required, and it is
    // bound writable at the same path as on the host.
    if (auto it = vars.find("STREAM_MANAGER_USER_PROVIDED_ROOT_DIR"); it != vars.end() && it->second == "true") {
      auto store = vars.find("STREAM_MANAGER_STORE_ROOT_DIR");
      if (store == vars.end() || store->second.empty()) {
        return Failf("Env variable {} expected to be set", "STREAM_MANAGER_STORE_ROOT_DIR");
      }
      spec.Mounts.push_back(bindMount(store->second, store->second, {"bind", "rw"}));
    }
    // Independent of the switch above. A value of "/a, /b," yields two read-only binds, /a and /b,
    // each at its host path.
    if (auto it = vars.find("STREAM_MANAGER_READ_ONLY_DIRS"); it != vars.end()) {
      for (const auto& piece : splitComma(it->second)) {
        std::string d = trimBlanks(piece);
        // "a,,b" or a trailing comma would otherwise ask for a mount without a destination.
        if (d.empty()) continue;
        spec.Mounts.push_back(bindMount(d, d, {"bind", "ro"}));
      }
    }
  }

  sandbox::SpecLinux linux;
  // An empty path asks for a new namespace instead of joining an existing one. No network
  // namespace is listed, so the container shares the network of the process that creates it.
  for (const char* ns : {"pid", "ipc", "uts", "user", "mount"})
    linux.Namespaces.push_back(sandbox::SpecNamespace{ns, ""});
  // Container uid 0 becomes runAs.Uid, and the following ids count up from there: with runAs.Uid
  // 1000, uid 5 inside is 1005 on the host. Ids from 65536 on have no mapping.
  linux.UidMappings = {sandbox::SpecIdMapping{0, runAs.Uid, 65536}};
  // Group ids map to themselves, so the gid and additional groups set above keep their host
  // meaning.
  linux.GidMappings = {sandbox::SpecIdMapping{0, 0, 2147483647u}};
  linux.MaskedPaths = plat_->GetMaskedPaths();
  linux.ReadonlyPaths = plat_->GetReadOnlyPaths();
  linux.CgroupsPath = settings_.cgroupsPath;

  sandbox::SpecResources res;
  // Denies every device, as neither type nor numbers narrow the rule. It must stay first: rules
  // apply in order, and the grants of generateDeviceSpec are appended after it.
  res.Devices.push_back(
      sandbox::SpecDeviceCgroup{.Allow = false, .Type = "", .Major = {}, .Minor = {}, .Access = "rwm"});
  // A size of 0 (every system function has it) means no limit at all, not a limit of 0 bytes.
  if (config.MemorySize > 0) {
    // The size is in units of 1024 bytes: 16384 gives 16777216, which the platform may still
    // adjust. Widening before the multiplication keeps the product from overflowing a narrower
    // type.
    auto bytes = static_cast<int64_t>(plat_->GetContainerMemory(static_cast<uint64_t>(config.MemorySize) * 1024));
    // Swap is the total of memory and swap, so setting it equal to the limit leaves the container
    // no swap of its own.
    sandbox::SpecMemory mem{.Limit = bytes, .Swap = {}};
    // Without swap accounting only the memory limit applies; a memory-and-swap total of 0 would
    // read as a limit of its own.
    if (host_.SwapAccounting && host_.SwapAccounting()) mem.Swap = bytes;
    res.Memory = mem;
  }
  if (auto cpu = plat_->GetCpuDefaults()) {
    res.Cpu = sandbox::SpecCpu{cpu->Shares, cpu->Quota, cpu->Period, cpu->Cpus, cpu->Mems};
  }
  linux.Resources = std::move(res);
  spec.Linux = std::move(linux);

  // Runs only after spec.Linux is assigned; a device added earlier would be overwritten by that
  // assignment.
  for (const auto& r : config.Resources) {
    Status st;
    if (r.Type == "LOCAL_DEVICE") {
      st = generateDeviceSpec(spec, r);
    } else if (r.Type == "LOCAL_VOLUME") {
      st = generateVolumeSpec(spec, r);
    } else if (r.Type == "ML_MODEL_STORIX_OBJECT") {
      st = generateMLModelSpec(spec, r);
    } else if (r.Type == "SECRETKEEP_SECRET") {
      // A secret needs neither mount nor device, but its type has to be recognised here or it
      // would count as unknown.
      continue;
    } else {
      return Failf("unknown resource type {}", r.Type);
    }
    if (!st) return Fail(st.error());
  }
  return spec;
}

// Adds up to two things: the device node, at its host path, and a cgroup rule that permits its
// use. stat follows symbolic links, so type and numbers are those of the link's target while the
// path stays the configured one.
Status containerConfigGenerator::generateDeviceSpec(sandbox::RuntimeSpec& spec,
                                                    const registry::Resource& resource) const {
  if (resource.Type != "LOCAL_DEVICE") return Fail("runtime execution error: resource is not a Device type");
  struct stat st{};
  if (::stat(resource.SrcPath.c_str(), &st) != 0) {
    return Fail(statError("runtime execution error: unable to read the stat file for peripheral device: ",
                          resource.SrcPath, errno));
  }
  auto type = getDeviceType(st.st_mode);
  if (!type) {
    return Fail(Error::Wrap(
        "runtime execution error: unable to get device type for peripheral device: " + resource.SrcPath, type.error()));
  }
  // st_rdev is the device the node stands for; st_dev would be the file system that holds the
  // node.
  auto major = static_cast<int64_t>(::major(st.st_rdev));
  auto minor = static_cast<int64_t>(::minor(st.st_rdev));
  if (!spec.Linux) spec.Linux.emplace();
  // The mask keeps the nine permission bits only: a character device with mode 020660 is created
  // with 0660.
  spec.Linux->Devices.push_back(sandbox::SpecDevice{.Path = resource.SrcPath,
                                           .Type = *type,
                                           .Major = major,
                                           .Minor = minor,
                                           .FileMode = static_cast<uint32_t>(st.st_mode & 0777),
                                           .Uid = {},
                                           .Gid = {}});
  // Any access other than "ro" or "rw" stays empty; the node is then present but the deny rule
  // still covers it. "m" is not granted in either case, so this rule does not permit creating
  // device nodes.
  std::string access;
  if (resource.Access == "ro") {
    access = "r";
  } else if (resource.Access == "rw") {
    access = "rw";
  }
  // Some runtimes read an empty access as every access: a grant without one allows nothing.
  if (access.empty()) return Ok();
  if (!spec.Linux->Resources) spec.Linux->Resources.emplace();
  spec.Linux->Resources->Devices.push_back(
      sandbox::SpecDeviceCgroup{.Allow = true, .Type = *type, .Major = major, .Minor = minor, .Access = access});
  return Ok();
}

// stat serves only to report a missing or unreachable source early, with its path in the error.
Status containerConfigGenerator::generateVolumeSpec(sandbox::RuntimeSpec& spec,
                                                    const registry::Resource& resource) const {
  if (resource.Type != "LOCAL_VOLUME") return Fail("runtime execution error: resource is not a Volume type");
  struct stat st{};
  if (::stat(resource.SrcPath.c_str(), &st) != 0) {
    return Fail(statError("runtime execution error: unable to read the stat file for path: ", resource.SrcPath, errno));
  }
  std::vector<std::string> options;
  if (host_.PathMountOptions) {
    auto opts = host_.PathMountOptions(resource.SrcPath);
    if (!opts) return Fail(opts.error());
    options = std::move(*opts);
  }
  // Options of the mount that holds the source come first, then the recursive bind, then the
  // resource's access, for example "nosuid", "nodev", "rbind", "ro". A runtime that reads them in
  // order thus lets the access decide last.
  options.emplace_back("rbind");
  if (!resource.Access.empty()) options.push_back(resource.Access);
  // A volume without a destination appears at its host path.
  std::string dest = resource.DesPath.empty() ? resource.SrcPath : resource.DesPath;
  spec.Mounts.push_back(bindMount(dest, resource.SrcPath, std::move(options)));
  return Ok();
}

Status containerConfigGenerator::generateMLModelSpec(sandbox::RuntimeSpec& spec,
                                                     const registry::Resource& resource) const {
  if (resource.Type != "ML_MODEL_STORIX_OBJECT") return Fail("runtime execution error: resource is not a ML Model type");
  struct stat st{};
  if (::stat(resource.SrcPath.c_str(), &st) != 0) {
    return Fail(statError("runtime execution error: unable to read the stat file for path: ", resource.SrcPath, errno));
  }
  std::string source = resource.SrcPath;
  // A model with a group owner is bound straight from its source path. Otherwise its position
  // below the model directory is carried over to the overlay's: with model directory "/m",
  // "/m/a/v1" gives "a/v1" there. "/n/x" gives "../n/x" and is refused. The comparison is purely
  // textual, on cleaned paths, and resolves no symbolic links.
  if (resource.GroupOwnerId.empty()) {
    std::string modelDir = settings_.dirs->UserMLModelDir();
    std::filesystem::path rel =
        std::filesystem::path(commons::CleanPath(resource.SrcPath)).lexically_relative(commons::CleanPath(modelDir));
    // The model is bound below the overlay's model directory; a position outside the model
    // directory would place it elsewhere in the container's root.
    if (modelDir.empty() || rel.empty() || *rel.begin() == "..") {
      return Fail(Error::Wrap("runtime execution error: unable to determine relative path for ml model: " +
                                  resource.SrcPath,
                              Error("Rel: can't make " + resource.SrcPath + " relative to " + modelDir)));
    }
    source = commons::JoinPath({settings_.dirs->ContainerOverlayMLModelDir(), rel.string()});
  }
  std::vector<std::string> options = {"rbind"};
  if (!resource.Access.empty()) options.push_back(resource.Access);
  spec.Mounts.push_back(bindMount(resource.DesPath, source, std::move(options)));
  return Ok();
}

// Takes identity and limits from the specification instead of deriving them again, so that process
// and bundle agree. A specification without a process section yields the defaults of SpecProcess.
Result<sandbox::ContainerProcess> containerConfigGenerator::createContainerProcess(const sandbox::RuntimeSpec& spec,
                                                                          const registry::FunctionConfig& config,
                                                                          const std::string& token,
                                                                          const LogPipesCreated& pipes) const {
  sandbox::ContainerProcess p;
  p.Args = config.Args;
  p.Env = generateEnvVariables(config, pipes, token, settings_.targetZANTHRegion, settings_.daemonPort,
                               settings_.dirs->SocketFile(), settings_.daemonEnv);
  const sandbox::SpecProcess sp = spec.Process.value_or(sandbox::SpecProcess{});
  // The runtime takes the user as text, "uid:gid"; with the default specification and group 1000
  // that is "0:1000".
  p.User = fmt::format("{}:{}", sp.User.Uid, sp.User.Gid);
  for (uint32_t g : sp.User.AdditionalGids) p.AdditionalGroups.push_back(std::to_string(g));
  p.Cwd = sp.Cwd;
  if (sp.Capabilities) p.Capabilities = *sp.Capabilities;
  p.NoNewPrivileges = sp.NoNewPrivileges;
  p.AppArmorProfile = sp.ApparmorProfile;
  p.Label = sp.SelinuxLabel;
  // The position in the list is the descriptor number meant for the child: 1 and 2 are its output
  // streams, 3 to 6 the extra files, whose order must therefore be kept. A position beyond the end
  // of the list gives -1.
  std::vector<int> files = pipes.ChildFiles();
  auto at = [&](size_t i) { return i < files.size() ? files[i] : -1; };
  p.Stdout = at(1);
  p.Stderr = at(2);
  p.ExtraFiles = {at(3), at(4), at(5), at(6)};
  p.Init = true;
  for (const auto& r : sp.Rlimits) {
    auto it = rlimitNames().find(r.Type);
    if (it == rlimitNames().end()) {
      return Fail(Error::Wrap("runtime execution error: incorrect RLIMIT for peripheral device",
                              Error::Format("wrong rlimit value: {}", r.Type)));
    }
    p.Rlimits.push_back(sandbox::ContainerProcess::Rlimit{it->second, r.Hard, r.Soft});
  }
  return p;
}

Result<ContainerConfigResult> containerConfigGenerator::createContainerConfig(const registry::FunctionConfig& config,
                                                                              const std::string& token,
                                                                              const std::string& workerId,
                                                                              const LogPipesCreated& pipes) const {
  // Works on a copy so that the caller's configuration keeps its variables. The prefix is set
  // before anything is generated and replaces a value the function brought along.
  registry::FunctionConfig own = config;
  own.Variables[std::string(kResourcePrefixVariable)] = "/";

  auto spec = defaultContainerSpec(own);
  if (!spec) {
    return Fail(Error::Wrap("runtime execution error: unable to initialize lumo container specification", spec.error()));
  }
  // Either the daemon's settings or the platform can turn pivot_root off; neither can turn it back
  // on against the other.
  bool noPivot = settings_.disablePivotRoot || plat_->IsNoPivotRootEnabled();

  auto proc = createContainerProcess(*spec, own, token, pipes);
  if (!proc) {
    return Fail(Error::Wrap("runtime execution error: unable to initialize process configuration for lumo", proc.error()));
  }
  // The bundle's own process section mirrors the process the runtime is asked to start.
  spec->Process->Args = proc->Args;
  spec->Process->Env = proc->Env;

  ContainerConfigResult out;
  out.Config = sandbox::ContainerRuntimeConfig{workerId, settings_.useSystemdCgroup, noPivot, std::move(*spec)};
  out.Process = std::move(*proc);
  return out;
}

}  // namespace fg::worker
