/*
 * Turns a mount option's name into the MS_* bits behind it and tells whether the option sets those
 * bits, clears them, or picks a propagation type. One constant table, built at the first call,
 * answers every lookup, and a name it lacks yields nullopt, not an error.
 */
#include "sandbox/mount_flags.h"

#include <sys/mount.h>

#include <map>
#include <string>

namespace fg::sandbox {

std::optional<MountFlag> MountOptionFlag(std::string_view name) {
  // Each row fills value, clears and propagation in that order, so "rw" names the same bit as "ro"
  // with clears set. std::less<> lets find take the string_view without building a string.
  static const std::map<std::string, MountFlag, std::less<>> table = {
      {"ro", {MS_RDONLY}},
      {"rw", {MS_RDONLY, true}},
      {"nosuid", {MS_NOSUID}},
      {"suid", {MS_NOSUID, true}},
      {"nodev", {MS_NODEV}},
      {"dev", {MS_NODEV, true}},
      {"noexec", {MS_NOEXEC}},
      {"exec", {MS_NOEXEC, true}},
      {"sync", {MS_SYNCHRONOUS}},
      {"async", {MS_SYNCHRONOUS, true}},
      {"dirsync", {MS_DIRSYNC}},
      {"remount", {MS_REMOUNT}},
      {"mand", {MS_MANDLOCK}},
      {"nomand", {MS_MANDLOCK, true}},
      {"noatime", {MS_NOATIME}},
      {"atime", {MS_NOATIME, true}},
      {"nodiratime", {MS_NODIRATIME}},
      {"diratime", {MS_NODIRATIME, true}},
      {"relatime", {MS_RELATIME}},
      {"norelatime", {MS_RELATIME, true}},
      {"strictatime", {MS_STRICTATIME}},
      {"nostrictatime", {MS_STRICTATIME, true}},
      {"bind", {MS_BIND}},
      {"rbind", {MS_BIND | MS_REC}},
      {"private", {MS_PRIVATE, false, true}},
      {"rprivate", {MS_PRIVATE | MS_REC, false, true}},
      {"shared", {MS_SHARED, false, true}},
      {"rshared", {MS_SHARED | MS_REC, false, true}},
      {"slave", {MS_SLAVE, false, true}},
      {"rslave", {MS_SLAVE | MS_REC, false, true}},
      {"unbindable", {MS_UNBINDABLE, false, true}},
      {"runbindable", {MS_UNBINDABLE | MS_REC, false, true}},
  };
  if (auto it = table.find(name); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace fg::sandbox
