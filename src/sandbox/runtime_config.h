#pragma once
// A container's runtime configuration in the shape of the standard runtime "config.json": the
// subset the daemon sets for its function containers, and the writer of that document, so that
// a bundle for any runtime that reads the standard form can be written from it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"

namespace fg::sandbox {

// The format version the container runtime declares.
inline constexpr std::string_view kRuntimeSpecVersion = "1.0.2-dev";

struct SpecUser {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::vector<uint32_t> AdditionalGids;
  bool operator==(const SpecUser&) const = default;
};

struct SpecCapabilities {
  std::vector<std::string> Bounding;
  std::vector<std::string> Effective;
  std::vector<std::string> Inheritable;
  std::vector<std::string> Permitted;
  std::vector<std::string> Ambient;  // written only when not empty
  bool operator==(const SpecCapabilities&) const = default;
};

struct SpecRlimit {
  std::string Type;  // "RLIMIT_NOFILE", ...
  uint64_t Hard = 0;
  uint64_t Soft = 0;
  bool operator==(const SpecRlimit&) const = default;
};

struct SpecProcess {
  bool Terminal = false;
  SpecUser User;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // "name=value"
  std::string Cwd;
  std::optional<SpecCapabilities> Capabilities;
  std::vector<SpecRlimit> Rlimits;
  bool NoNewPrivileges = false;
  std::string ApparmorProfile;  // written only when not empty
  std::string SelinuxLabel;     // written only when not empty
  bool operator==(const SpecProcess&) const = default;
};

struct SpecRoot {
  std::string Path;
  bool Readonly = false;
  bool operator==(const SpecRoot&) const = default;
};

struct SpecMount {
  std::string Destination;
  std::string Type;
  std::string Source;
  std::vector<std::string> Options;
  bool operator==(const SpecMount&) const = default;
};

struct SpecIdMapping {
  uint32_t ContainerID = 0;
  uint32_t HostID = 0;
  uint32_t Size = 0;
  bool operator==(const SpecIdMapping&) const = default;
};

struct SpecNamespace {
  std::string Type;  // "pid", "ipc", "uts", "user", "mount", "network", "cgroup"
  std::string Path;  // written only when not empty
  bool operator==(const SpecNamespace&) const = default;
};

// A device node created in the container.
struct SpecDevice {
  std::string Path;
  std::string Type;  // "c" or "b"
  int64_t Major = 0;
  int64_t Minor = 0;
  std::optional<uint32_t> FileMode;
  std::optional<uint32_t> Uid;
  std::optional<uint32_t> Gid;
  bool operator==(const SpecDevice&) const = default;
};

// A device cgroup rule. No type or number means every device of that kind.
struct SpecDeviceCgroup {
  bool Allow = false;
  std::string Type;  // "a", "c", "b" or empty
  std::optional<int64_t> Major;
  std::optional<int64_t> Minor;
  std::string Access;  // "rwm" or a part of it
  bool operator==(const SpecDeviceCgroup&) const = default;
};

// Bytes; an absent value sets no limit.
struct SpecMemory {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Swap;
  bool operator==(const SpecMemory&) const = default;
};

struct SpecCpu {
  std::optional<uint64_t> Shares;
  std::optional<int64_t> Quota;
  std::optional<uint64_t> Period;
  std::string Cpus;
  std::string Mems;
  bool operator==(const SpecCpu&) const = default;
};

struct SpecResources {
  std::vector<SpecDeviceCgroup> Devices;
  std::optional<SpecMemory> Memory;
  std::optional<SpecCpu> Cpu;
  bool operator==(const SpecResources&) const = default;
};

// The system-call filter is installed by the daemon itself, not through the configuration; the
// record is kept so that a filter can be described here later.
struct SpecSeccomp {
  std::string DefaultAction;
  std::vector<std::string> Architectures;
  bool operator==(const SpecSeccomp&) const = default;
};

struct SpecLinux {
  std::vector<SpecIdMapping> UidMappings;
  std::vector<SpecIdMapping> GidMappings;
  std::vector<SpecNamespace> Namespaces;
  std::vector<SpecDevice> Devices;
  std::optional<SpecResources> Resources;
  std::string CgroupsPath;  // written only when not empty
  std::vector<std::string> MaskedPaths;
  std::vector<std::string> ReadonlyPaths;
  std::optional<SpecSeccomp> Seccomp;
  bool operator==(const SpecLinux&) const = default;
};

struct RuntimeSpec {
  std::string Version{kRuntimeSpecVersion};
  std::optional<SpecProcess> Process;
  SpecRoot Root;
  std::string Hostname;
  std::vector<SpecMount> Mounts;
  std::optional<SpecLinux> Linux;
  bool operator==(const RuntimeSpec&) const = default;
};

// The container's first process, as the container runtime starts it.
struct ContainerProcess {
  struct Rlimit {
    int Type = 0;  // RLIMIT_* number
    uint64_t Hard = 0;
    uint64_t Soft = 0;
    bool operator==(const Rlimit&) const = default;
  };
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  std::string User;  // "uid:gid"
  std::vector<std::string> AdditionalGroups;
  std::string Cwd;
  SpecCapabilities Capabilities;
  bool NoNewPrivileges = false;
  std::string AppArmorProfile;
  std::string Label;
  // Borrowed descriptors of the log pipes' write ends: standard output INFO, standard error
  // ERROR, then DEBUG, WARN, FATAL, TRACE as descriptors 3 to 6.
  int Stdout = -1;
  int Stderr = -1;
  std::vector<int> ExtraFiles;
  // Borrowed: when set, the program the init executes (by this descriptor, with Args as its
  // arguments) in place of the file Args[0] names. The program never inherits it.
  int ExecFile = -1;
  bool Init = true;
  std::vector<Rlimit> Rlimits;
};

// What the container runtime needs to create one container.
struct ContainerRuntimeConfig {
  std::string CgroupName;  // the worker id
  bool SystemdCgroup = false;
  bool NoPivotRoot = false;
  RuntimeSpec Spec;
  // A fault for tests of the start's time limit: the init stops where it would make its mounts,
  // as it would behind a mount that never returns. Nothing derived from a function's
  // configuration sets it.
  bool StallInitForTests = false;
};

// The configuration as a compact "config.json" document: the standard key names
// ("ociVersion", "process", "root", "hostname", "mounts", "linux", ...) in that order, absent
// optional parts and empty optional lists left out.
Result<std::string> WriteRuntimeSpecJson(const RuntimeSpec& spec);

}  // namespace fg::sandbox
