#include "sandbox/runtime_config.h"

#include "commons/json_writer.h"

namespace fg::sandbox {

namespace {

using commons::JsonWriter;

void writeStrings(JsonWriter& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

// Lists that the standard form marks optional are left out when empty.
void writeStringsIfAny(JsonWriter& w, std::string_view key, const std::vector<std::string>& items) {
  if (!items.empty()) writeStrings(w, key, items);
}

void writeStringIfAny(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Member(key, v);
}

void writeProcess(JsonWriter& w, const SpecProcess& p) {
  w.BeginObject();
  if (p.Terminal) w.Member("terminal", true);
  w.Key("user").BeginObject().Member("uid", p.User.Uid).Member("gid", p.User.Gid);
  if (!p.User.AdditionalGids.empty()) {
    w.Key("additionalGids").BeginArray();
    for (uint32_t g : p.User.AdditionalGids) w.Uint(g);
    w.EndArray();
  }
  w.EndObject();
  writeStrings(w, "args", p.Args);
  writeStringsIfAny(w, "env", p.Env);
  w.Member("cwd", p.Cwd);
  if (p.Capabilities) {
    const SpecCapabilities& c = *p.Capabilities;
    w.Key("capabilities").BeginObject();
    writeStringsIfAny(w, "bounding", c.Bounding);
    writeStringsIfAny(w, "effective", c.Effective);
    writeStringsIfAny(w, "inheritable", c.Inheritable);
    writeStringsIfAny(w, "permitted", c.Permitted);
    writeStringsIfAny(w, "ambient", c.Ambient);
    w.EndObject();
  }
  if (!p.Rlimits.empty()) {
    w.Key("rlimits").BeginArray();
    for (const auto& r : p.Rlimits) {
      w.BeginObject().Member("type", r.Type).Member("hard", r.Hard).Member("soft", r.Soft).EndObject();
    }
    w.EndArray();
  }
  if (p.NoNewPrivileges) w.Member("noNewPrivileges", true);
  writeStringIfAny(w, "apparmorProfile", p.ApparmorProfile);
  writeStringIfAny(w, "selinuxLabel", p.SelinuxLabel);
  w.EndObject();
}

void writeIdMappings(JsonWriter& w, std::string_view key, const std::vector<SpecIdMapping>& maps) {
  if (maps.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& m : maps) {
    w.BeginObject().Member("containerID", m.ContainerID).Member("hostID", m.HostID).Member("size", m.Size).EndObject();
  }
  w.EndArray();
}

void writeResources(JsonWriter& w, const SpecResources& r) {
  w.BeginObject();
  if (!r.Devices.empty()) {
    w.Key("devices").BeginArray();
    for (const auto& d : r.Devices) {
      w.BeginObject().Member("allow", d.Allow);
      writeStringIfAny(w, "type", d.Type);
      if (d.Major) w.Member("major", *d.Major);
      if (d.Minor) w.Member("minor", *d.Minor);
      writeStringIfAny(w, "access", d.Access);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.Memory && (r.Memory->Limit || r.Memory->Swap)) {
    w.Key("memory").BeginObject();
    if (r.Memory->Limit) w.Member("limit", *r.Memory->Limit);
    if (r.Memory->Swap) w.Member("swap", *r.Memory->Swap);
    w.EndObject();
  }
  if (r.Cpu) {
    const SpecCpu& c = *r.Cpu;
    w.Key("cpu").BeginObject();
    if (c.Shares) w.Member("shares", *c.Shares);
    if (c.Quota) w.Member("quota", *c.Quota);
    if (c.Period) w.Member("period", *c.Period);
    writeStringIfAny(w, "cpus", c.Cpus);
    writeStringIfAny(w, "mems", c.Mems);
    w.EndObject();
  }
  w.EndObject();
}

void writeLinux(JsonWriter& w, const SpecLinux& l) {
  w.BeginObject();
  writeIdMappings(w, "uidMappings", l.UidMappings);
  writeIdMappings(w, "gidMappings", l.GidMappings);
  if (!l.Namespaces.empty()) {
    w.Key("namespaces").BeginArray();
    for (const auto& n : l.Namespaces) {
      w.BeginObject().Member("type", n.Type);
      writeStringIfAny(w, "path", n.Path);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!l.Devices.empty()) {
    w.Key("devices").BeginArray();
    for (const auto& d : l.Devices) {
      w.BeginObject().Member("path", d.Path).Member("type", d.Type).Member("major", d.Major).Member("minor", d.Minor);
      if (d.FileMode) w.Member("fileMode", *d.FileMode);
      if (d.Uid) w.Member("uid", *d.Uid);
      if (d.Gid) w.Member("gid", *d.Gid);
      w.EndObject();
    }
    w.EndArray();
  }
  if (l.Resources) {
    w.Key("resources");
    writeResources(w, *l.Resources);
  }
  writeStringIfAny(w, "cgroupsPath", l.CgroupsPath);
  writeStringsIfAny(w, "maskedPaths", l.MaskedPaths);
  writeStringsIfAny(w, "readonlyPaths", l.ReadonlyPaths);
  if (l.Seccomp) {
    w.Key("seccomp").BeginObject().Member("defaultAction", l.Seccomp->DefaultAction);
    writeStringsIfAny(w, "architectures", l.Seccomp->Architectures);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

Result<std::string> WriteRuntimeSpecJson(const RuntimeSpec& spec) {
  JsonWriter w;
  w.BeginObject().Member("ociVersion", spec.Version);
  if (spec.Process) {
    w.Key("process");
    writeProcess(w, *spec.Process);
  }
  w.Key("root").BeginObject().Member("path", spec.Root.Path);
  if (spec.Root.Readonly) w.Member("readonly", true);
  w.EndObject();
  writeStringIfAny(w, "hostname", spec.Hostname);
  if (!spec.Mounts.empty()) {
    w.Key("mounts").BeginArray();
    for (const auto& m : spec.Mounts) {
      w.BeginObject().Member("destination", m.Destination);
      writeStringIfAny(w, "type", m.Type);
      writeStringIfAny(w, "source", m.Source);
      writeStringsIfAny(w, "options", m.Options);
      w.EndObject();
    }
    w.EndArray();
  }
  if (spec.Linux) {
    w.Key("linux");
    writeLinux(w, *spec.Linux);
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace fg::sandbox
