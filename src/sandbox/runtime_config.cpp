/*
 * Turns a RuntimeSpec into the standard JSON document through constant tables that pair each
 * struct member with its key. The tables are built from the leaves up, because an enclosing table
 * names the records of its nested parts and these must already be declared; the outermost one
 * drives the writer at the end. Keys come out in table order, so moving an entry changes the
 * document. Nothing here holds mutable state.
 */
#include "sandbox/runtime_config.h"

#include "commons/json_record.h"

namespace fg::sandbox {

namespace {

using commons::Field;
using commons::JsonCodec;
using commons::JsonField;
using commons::JsonRecord;
using commons::JsonWriter;

// Parts the standard form marks optional are left out when empty.
constexpr uint8_t kOmit = commons::kJsonOmitEmpty;

// The two ids carry no kOmit because 0 is a real value: a process run as root must still say
// "uid": 0 and "gid": 0.
constexpr JsonField kUserFields[] = {
    Field<&SpecUser::Uid>("uid"),
    Field<&SpecUser::Gid>("gid"),
    Field<&SpecUser::AdditionalGids>("additionalGids", kOmit),
};
constexpr JsonRecord<SpecUser> kUser{kUserFields};

constexpr JsonField kCapabilitiesFields[] = {
    Field<&SpecCapabilities::Bounding>("bounding", kOmit),
    Field<&SpecCapabilities::Effective>("effective", kOmit),
    Field<&SpecCapabilities::Inheritable>("inheritable", kOmit),
    Field<&SpecCapabilities::Permitted>("permitted", kOmit),
    Field<&SpecCapabilities::Ambient>("ambient", kOmit),
};
constexpr JsonRecord<SpecCapabilities> kCapabilities{kCapabilitiesFields};

// Zero is a valid limit, so both numbers are written whatever they hold. The type is the limit's
// name here, while ContainerProcess::Rlimit keeps its number.
constexpr JsonField kRlimitFields[] = {
    Field<&SpecRlimit::Type>("type"),
    Field<&SpecRlimit::Hard>("hard"),
    Field<&SpecRlimit::Soft>("soft"),
};
constexpr JsonRecord<SpecRlimit> kRlimit{kRlimitFields};

constexpr JsonField kProcessFields[] = {
    Field<&SpecProcess::Terminal>("terminal", kOmit),
    Field<&SpecProcess::User>("user", kUser),
    Field<&SpecProcess::Args>("args"),
    Field<&SpecProcess::Env>("env", kOmit),
    Field<&SpecProcess::Cwd>("cwd"),
    Field<&SpecProcess::Capabilities>("capabilities", kCapabilities, kOmit),
    Field<&SpecProcess::Rlimits>("rlimits", kRlimit, kOmit),
    Field<&SpecProcess::NoNewPrivileges>("noNewPrivileges", kOmit),
    Field<&SpecProcess::ApparmorProfile>("apparmorProfile", kOmit),
    Field<&SpecProcess::SelinuxLabel>("selinuxLabel", kOmit),
};
constexpr JsonRecord<SpecProcess> kProcess{kProcessFields};

constexpr JsonField kRootFields[] = {
    Field<&SpecRoot::Path>("path"),
    Field<&SpecRoot::Readonly>("readonly", kOmit),
};
constexpr JsonRecord<SpecRoot> kRoot{kRootFields};

constexpr JsonField kMountFields[] = {
    Field<&SpecMount::Destination>("destination"),
    Field<&SpecMount::Type>("type", kOmit),
    Field<&SpecMount::Source>("source", kOmit),
    Field<&SpecMount::Options>("options", kOmit),
};
constexpr JsonRecord<SpecMount> kMount{kMountFields};

// Serves both the uid and the gid mappings. A mapping of 0 to 100000 with size 65536 needs its
// "containerID": 0 in the output, hence no kOmit.
constexpr JsonField kIdMappingFields[] = {
    Field<&SpecIdMapping::ContainerID>("containerID"),
    Field<&SpecIdMapping::HostID>("hostID"),
    Field<&SpecIdMapping::Size>("size"),
};
constexpr JsonRecord<SpecIdMapping> kIdMapping{kIdMappingFields};

// In the standard form a namespace without a path is a new one, and one with a path is joined, so
// an empty path must not appear as a key.
constexpr JsonField kNamespaceFields[] = {
    Field<&SpecNamespace::Type>("type"),
    Field<&SpecNamespace::Path>("path", kOmit),
};
constexpr JsonRecord<SpecNamespace> kNamespace{kNamespaceFields};

// JSON has no octal numbers: a FileMode of 0666 is written as 438.
constexpr JsonField kDeviceFields[] = {
    Field<&SpecDevice::Path>("path"),
    Field<&SpecDevice::Type>("type"),
    Field<&SpecDevice::Major>("major"),
    Field<&SpecDevice::Minor>("minor"),
    Field<&SpecDevice::FileMode>("fileMode", kOmit),
    Field<&SpecDevice::Uid>("uid", kOmit),
    Field<&SpecDevice::Gid>("gid", kOmit),
};
constexpr JsonRecord<SpecDevice> kDevice{kDeviceFields};

// "allow" is written even when false, since that is what makes a rule a denial. Major and minor
// are optionals, so number 0 stays distinct from an absent number, which matches every device.
constexpr JsonField kDeviceCgroupFields[] = {
    Field<&SpecDeviceCgroup::Allow>("allow"),
    Field<&SpecDeviceCgroup::Type>("type", kOmit),
    Field<&SpecDeviceCgroup::Major>("major", kOmit),
    Field<&SpecDeviceCgroup::Minor>("minor", kOmit),
    Field<&SpecDeviceCgroup::Access>("access", kOmit),
};
constexpr JsonRecord<SpecDeviceCgroup> kDeviceCgroup{kDeviceCgroupFields};

constexpr JsonField kMemoryFields[] = {
    Field<&SpecMemory::Limit>("limit", kOmit),
    Field<&SpecMemory::Swap>("swap", kOmit),
};
constexpr JsonRecord<SpecMemory> kMemory{kMemoryFields};

// Memory without a limit or a swap value is left out as a whole.
constexpr JsonCodec kMemoryCodec{
    nullptr,
    [](JsonWriter& w, const void* member) {
      // The first dereference yields the optional, the second its value, which is undefined when
      // unset. This relies on the emptiness test below running first, so the "memory" entry must
      // keep its kOmit.
      return commons::WriteJson(w, kMemory, **static_cast<const std::optional<SpecMemory>*>(member));
    },
    [](const void* member) {
      // Tests whether the values are present, not what they are: a Limit of 0 with no Swap still
      // counts as set and is written, while a SpecMemory holding neither drops the whole key.
      const auto& m = *static_cast<const std::optional<SpecMemory>*>(member);
      return !m || (!m->Limit && !m->Swap);
    },
};

// Quota and period work as a pair: 50000 over 100000 grants half a processor. Quota is signed
// because the kernel takes -1 as no limit.
constexpr JsonField kCpuFields[] = {
    Field<&SpecCpu::Shares>("shares", kOmit),
    Field<&SpecCpu::Quota>("quota", kOmit),
    Field<&SpecCpu::Period>("period", kOmit),
    Field<&SpecCpu::Cpus>("cpus", kOmit),
    Field<&SpecCpu::Mems>("mems", kOmit),
};
constexpr JsonRecord<SpecCpu> kCpu{kCpuFields};

// Only memory goes through a codec that looks inside the value. To leave "cpu" out, leave the
// optional itself unset.
constexpr JsonField kResourcesFields[] = {
    Field<&SpecResources::Devices>("devices", kDeviceCgroup, kOmit),
    Field<&SpecResources::Memory>("memory", kMemoryCodec, kOmit),
    Field<&SpecResources::Cpu>("cpu", kCpu, kOmit),
};
constexpr JsonRecord<SpecResources> kResources{kResourcesFields};

constexpr JsonField kSeccompFields[] = {
    Field<&SpecSeccomp::DefaultAction>("defaultAction"),
    Field<&SpecSeccomp::Architectures>("architectures", kOmit),
};
constexpr JsonRecord<SpecSeccomp> kSeccomp{kSeccompFields};

constexpr JsonField kLinuxFields[] = {
    Field<&SpecLinux::UidMappings>("uidMappings", kIdMapping, kOmit),
    Field<&SpecLinux::GidMappings>("gidMappings", kIdMapping, kOmit),
    Field<&SpecLinux::Namespaces>("namespaces", kNamespace, kOmit),
    Field<&SpecLinux::Devices>("devices", kDevice, kOmit),
    Field<&SpecLinux::Resources>("resources", kResources, kOmit),
    Field<&SpecLinux::CgroupsPath>("cgroupsPath", kOmit),
    Field<&SpecLinux::MaskedPaths>("maskedPaths", kOmit),
    Field<&SpecLinux::ReadonlyPaths>("readonlyPaths", kOmit),
    Field<&SpecLinux::Seccomp>("seccomp", kSeccomp, kOmit),
};
constexpr JsonRecord<SpecLinux> kLinux{kLinuxFields};

// Version and root have no kOmit, so both keys appear even for a default RuntimeSpec.
constexpr JsonField kSpecFields[] = {
    Field<&RuntimeSpec::Version>("ociVersion"),
    Field<&RuntimeSpec::Process>("process", kProcess, kOmit),
    Field<&RuntimeSpec::Root>("root", kRoot),
    Field<&RuntimeSpec::Hostname>("hostname", kOmit),
    Field<&RuntimeSpec::Mounts>("mounts", kMount, kOmit),
    Field<&RuntimeSpec::Linux>("linux", kLinux, kOmit),
};
constexpr JsonRecord<RuntimeSpec> kSpec{kSpecFields};

}  // namespace

// Checks no field itself; a failure of the JSON writer is handed to the caller unchanged.
Result<std::string> WriteRuntimeSpecJson(const RuntimeSpec& spec) { return commons::ToJson(kSpec, spec); }

}  // namespace fg::sandbox
