/*
 * Turns a component type and a log group name into a file path below the write directory and opens
 * a rotating appender on it. NewLocalInternalAppender puts the type before the name; LogFilePath
 * strips it again, picks the root by type and checks the rest before a directory is made.
 */
#include "logging/configenv/local_appender.h"

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "logging/file_appender.h"
#include "logging/rotator.h"

namespace fg::logging::configenv {
namespace fs = std::filesystem;

namespace {

// The two tests run in turn, so a doubled type goes as well: "Lumo/Lumo/a" becomes "/Lumo/a", then
// "/a".
std::string_view dropPrefix(std::string_view name, std::string_view type) {
  if (name.starts_with(type)) name.remove_prefix(type.size());
  if (name.starts_with("/") && name.substr(1).starts_with(type)) name.remove_prefix(1 + type.size());
  return name;
}

}  // namespace

Result<std::string> LogFilePath(std::string_view writeDirectory, std::string_view componentType,
                                std::string_view logGroupName) {
  const std::string cleaned = fs::path(std::string(logGroupName)).lexically_normal().generic_string();
  fs::path root = fs::path(std::string(writeDirectory)) / "var" / "log";
  std::string_view rest;
  if (componentType == kUserComponentType) {
    root /= "user";
    rest = dropPrefix(cleaned, kUserComponentType);
  } else if (componentType == kSystemComponentType) {
    root /= "system";
    rest = dropPrefix(cleaned, kSystemComponentType);
  } else {
    return Fail(Error(fmt::format("invalid component type found while creating rotating log file, componentType: {}",
                             componentType)));
  }
  while (rest.starts_with("/")) rest.remove_prefix(1);
  const fs::path rel = fs::path(std::string(rest)).lexically_normal();
  // Normalizing leaves a ".." that climbs out at the front, so checking the first element is
  // enough: "Lumo/../../b" is cleaned to "../b" and refused. A name that is only the type leaves
  // nothing and is refused too.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
    return Fail(Error(fmt::format("invalid log group name: {}", logGroupName)));
  }
  std::string path = (root / rel).string();
  if (!path.ends_with(".log")) path += ".log";
  return path;
}

Result<std::shared_ptr<LogAppender>> NewLocalInternalAppender(const ExecutionConfig& config,
                                                              std::string_view componentType, std::string_view name) {
  auto path = LogFilePath(config.WriteDirectory, componentType, fmt::format("{}/{}", componentType, name));
  if (!path) return Fail(path.error());
  std::error_code ec;
  const fs::path dir = fs::path(*path).parent_path();
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error(fmt::format("unable to create log directory {}: {}", dir.string(), ec.message())));
  // The live file and its four backups share the 25 MiB: five files of 5,242,880 bytes each.
  auto app = NewFileLogAppender(*path, {MaxBytes(kDefaultLogSpaceBytes / 5), MaxBackupCount(4), BufferSize(100)});
  if (!app) return Fail(app.error());
  return std::shared_ptr<LogAppender>(*app);
}

}  // namespace fg::logging::configenv
