#pragma once
// The run configuration of one function, derived from its definition in the group by the
// generator of its runtime: program and arguments, working directory, environment, resources,
// user and isolation, lifecycle timeouts and the names its logs are filed under.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::config {
struct ProcessedCoreThingConfig;
struct SystemConfig;
}  // namespace fg::config

namespace fg::dir {
class DirLibrary;
}

namespace fg::group::model {
struct LumoDefinition;
}

namespace fg::registry {

// The registry's isolation modes. The group's mode 0 ("Default") and 2 map to kContainer.
using IsolationMode = int32_t;
inline constexpr IsolationMode kNoContainer = 1;
inline constexpr IsolationMode kContainer = 2;

// The main class of the Java runtime jars under <runtime dir>/java8; a build setting.
#ifdef FG_JAVA_RUNTIME_MAIN_CLASS
inline constexpr std::string_view kJavaRuntimeMainClass = FG_JAVA_RUNTIME_MAIN_CLASS;
#else
inline constexpr std::string_view kJavaRuntimeMainClass = "ferngate.runtime.java.LumoJavaRuntime";
#endif

struct RunAs {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::vector<uint32_t> Groups;  // supplementary groups, from the owners of its resources
  bool operator==(const RunAs&) const = default;
};

struct FunctionExecutionConfig {
  registry::IsolationMode IsolationMode = 0;
  registry::RunAs RunAs;
  bool operator==(const FunctionExecutionConfig&) const = default;
};

struct LifeCycleConfiguration {
  int64_t InitializationTimeout = 0;  // milliseconds
  int64_t DestructionTimeout = 0;     // milliseconds
  bool operator==(const LifeCycleConfiguration&) const = default;
};

struct Resource {
  std::string Type;
  std::string SrcPath;
  std::string DesPath;
  std::string Access;
  std::string GroupOwnerId;
  std::string Id;
  bool operator==(const Resource&) const = default;
};

struct FunctionConfig {
  std::string FunctionZrn;
  int32_t Priority = 0;  // 0 for a system function
  bool Pinned = false;
  int64_t Timeout = 0;
  std::string Executable;
  std::string Handler;
  std::string Runtime;
  int32_t MemorySize = 0;  // KiB
  std::vector<std::string> Args;  // argument 0 included
  std::map<std::string, std::string> Variables;
  std::vector<registry::Resource> Resources;
  bool AccessSysfs = false;
  std::string EncodingType;
  std::string LogGroupName;
  std::string NearlogComponentType;  // "Lumo" or "FerngateSystem"
  std::string WorkingDir;
  LifeCycleConfiguration LifeCycle;
  FunctionExecutionConfig Execution;

  int32_t GetPriority() const { return Priority; }
  bool IsSystemPriority() const { return Priority == 0; }
  bool PinnedWithInitializationTimeout() const { return Pinned && LifeCycle.InitializationTimeout > 0; }
  // "name=value" for every variable.
  std::vector<std::string> GetVariablesList() const;

  bool operator==(const FunctionConfig&) const = default;
};

// The variables every function receives and cannot override.
struct CommonParameters {
  std::map<std::string, std::string> GlobalEnvVars;
};

// The global variables from the configuration file's connection settings. Fails when no thing
// name can be derived from the thing ZRN.
Result<CommonParameters> LoadCommonParams(const config::ProcessedCoreThingConfig& core,
                                          const config::SystemConfig& system);

// The registry isolation mode of a group isolation mode (0 and 2 give 2, 1 gives 1).
Result<IsolationMode> MapIsolationMode(int32_t groupMode);

// The items joined with ":", after value and ":" when value is not empty.
std::string appendPath(std::string_view value, std::initializer_list<std::string_view> items);

class FunctionConfigGenerator {
 public:
  virtual ~FunctionConfigGenerator() = default;
  virtual Result<FunctionConfig> GenerateConfig(const group::model::LumoDefinition& def) const = 0;
  virtual IsolationMode getIsolationMode() const = 0;
};

// The generator of a runtime name for a group isolation mode; its path sets come from dirs.
Result<std::unique_ptr<FunctionConfigGenerator>> newGenerator(std::string_view runtime, int32_t groupIsolationMode,
                                                               const dir::DirLibrary& dirs);

// The configuration of one function definition, with the user and system path sets of dirs.
Result<FunctionConfig> Transform(const group::model::LumoDefinition& def, const dir::DirLibrary& dirs);

}  // namespace fg::registry
