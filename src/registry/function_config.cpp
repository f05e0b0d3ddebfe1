/*
 * Turns a function definition of a group into what is needed to start it: program, arguments,
 * working directory, environment and run-as identity. Transform picks a generator by runtime; the
 * generator's shared part copies the definition and sets the fixed variables, and its complete()
 * then fills in program and paths for that runtime. The order matters, since complete() reads the
 * handler, runtime and variables that the shared part has copied. Separately, LoadCommonParams
 * builds the environment variables that come from the core's own configuration.
 */
#include "registry/function_config.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/config.h"
#include "dir/lumo_dir.h"
#include "commons/path.h"
#include "group/model/model.h"
#include "registry/lumo_paths.h"
#include "version/version.h"

namespace fg::registry {

namespace model = group::model;

namespace {

constexpr std::string_view kUsrBin = "/usr/bin";
constexpr std::string_view kUsrLocalBin = "/usr/local/bin";

// The variable's value; empty when absent.
std::string valueOf(const std::map<std::string, std::string>& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// Splits a text at every ":".
std::vector<std::string_view> splitColons(std::string_view s) {
  // The parts are views into s, so the text behind s has to outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(':', start);
    if (at == std::string_view::npos) {
      // The last part is added even when empty: a text without ":" gives one part and "a::b" gives
      // three, so an empty field does not shift the positions after it.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool isRegularFileOrLink(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a file passes, while a dangling link or a directory does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<FunctionExecutionConfig> transformExecution(const model::LumoDefinition& def) {
  const auto& ex = def.GetExecution();
  auto mode = MapIsolationMode(ex.IsolationMode);
  if (!mode) return Fail(mode.error());
  // Only a group without a core can hold a definition without a user or group (loading fills
  // them in every other group). Running it as root by default would be wrong, so refuse it.
  if (!ex.RunAs.Uid || !ex.RunAs.Gid) {
    return Failf("function {} has no run-as {}", def.FunctionZrn, !ex.RunAs.Uid ? "uid" : "gid");
  }
  FunctionExecutionConfig out;
  out.IsolationMode = *mode;
  // Both dereferences rely on the uid and gid check above.
  out.RunAs.Uid = *ex.RunAs.Uid;
  out.RunAs.Gid = *ex.RunAs.Gid;
  return out;
}

// Builds the part that does not depend on the runtime. It leaves WorkingDir and the search paths
// to complete(), and the Executable and Args it copies are not final either.
class baseConfigGenerator {
 public:
  explicit baseConfigGenerator(IsolationMode mode) : mode_(mode) {}
  IsolationMode getIsolationMode() const { return mode_; }

  // The part of a configuration that every runtime shares.
  Result<FunctionConfig> GenerateConfig(const model::LumoDefinition& def) const {
    auto execution = transformExecution(def);
    if (!execution) return Fail(Error::Wrap("failed to transform FunctionExecutionConfig", execution.error()));
    const auto& dc = def.FunctionDeploymentConfiguration;
    FunctionConfig c;
    c.Execution = std::move(*execution);
    c.FunctionZrn = def.FunctionZrn;
    c.Priority = dc.Priority;
    c.Pinned = dc.Pinned;
    c.Executable = dc.Executable;
    if (dc.ExecArgs) c.Args = *dc.ExecArgs;
    c.Handler = dc.Handler;
    c.MemorySize = dc.MemorySize;
    c.Timeout = dc.Timeout;
    c.Runtime = dc.Runtime;
    if (dc.Environment.Variables) {
      c.Variables.insert(dc.Environment.Variables->begin(), dc.Environment.Variables->end());
    }
    c.AccessSysfs = dc.Environment.AccessSysfs;
    c.EncodingType = dc.EncodingType;
    c.LifeCycle.InitializationTimeout = dc.LifeCycle.InitializationTimeout;
    c.LifeCycle.DestructionTimeout = dc.LifeCycle.DestructionTimeout;

    // Assigned after the definition's variables were copied, so a definition cannot override these
    // three.
    c.Variables["MY_FUNCTION_ZRN"] = c.FunctionZrn;
    c.Variables["FGC_VERSION"] = fmt::format("{}.{}.{}", version::Major, version::Minor, version::Patch);
    // An unset encoding is announced as json, while c.EncodingType itself stays empty.
    c.Variables["ENCODING_TYPE"] = c.EncodingType.empty() ? std::string("json") : c.EncodingType;

    // Validation admits only function ZRNs of at least seven parts; refuse anything shorter
    // here rather than read past the end.
    const auto parts = splitColons(c.FunctionZrn);
    if (parts.size() < 7) return Failf("invalid function zrn: {}", c.FunctionZrn);
    // For "a:b:c:d:e:f:g" the log group is "d/e/g" with a non-zero priority and "g" with priority
    // 0; index 6 is why seven parts are required.
    c.LogGroupName = c.Priority != 0 ? fmt::format("{}/{}/{}", parts[3], parts[4], parts[6]) : std::string(parts[6]);
    c.NearlogComponentType = c.Priority != 0 ? "Lumo" : "FerngateSystem";
    return c;
  }

 private:
  IsolationMode mode_;
};

// Shared frame of the runtime generators: base generation, then the runtime's own part.
class generatorBase : public FunctionConfigGenerator {
 public:
  generatorBase(IsolationMode mode, const dir::DirLibrary& dirs) : base_(mode), dirs_(dirs) {}
  IsolationMode getIsolationMode() const override { return base_.getIsolationMode(); }

  Result<FunctionConfig> GenerateConfig(const model::LumoDefinition& def) const override {
    auto c = base_.GenerateConfig(def);
    if (!c) return Fail(Error::Wrap("failed to GenerateConfig", c.error()));
    // complete() edits the configuration in place; when it fails, the half-finished value is
    // dropped and only the error goes out.
    auto st = complete(*c, dir::FunctionDirName(c->FunctionZrn));
    if (!st) return Fail(st.error());
    return c;
  }

 protected:
  // Receives a configuration already filled by the base generation and settles Executable, Args,
  // WorkingDir and the search paths. name is the function's directory name, derived from its ZRN.
  virtual Status complete(FunctionConfig& c, const std::string& name) const = 0;
  // Built on each call from the directories and the isolation mode this generator was made with.
  sysLumoPaths sysPaths() const { return NewSysLumoPaths(dirs_, getIsolationMode()); }
  userLumoPaths userPaths() const { return NewUserLumoPaths(dirs_, getIsolationMode()); }

 private:
  baseConfigGenerator base_;
  // A copy: the library is two anchors.
  const dir::DirLibrary dirs_;
};

// System functions: the system-components program (or the IP detector's own).
class defaultConfigGenerator final : public generatorBase {
 public:
  using generatorBase::generatorBase;

 protected:
  Status complete(FunctionConfig& c, const std::string& name) const override {
    const auto paths = sysPaths();
    // Overwrites the Executable copied from the definition.
    c.Executable = paths.SystemLumoExecutablePath(name);
    // The program becomes the first argument, by the usual argv[0] convention, ahead of the
    // definition's own arguments.
    c.Args.insert(c.Args.begin(), c.Executable);
    c.WorkingDir = paths.LumoWorkingDirPath();
    // A PATH from the definition stays in front: "/x" ends as "/x", the program's directory,
    // "/usr/bin" and "/usr/local/bin", joined by colons.
    const std::string path = appendPath(valueOf(c.Variables, "PATH"), {commons::DirName(c.Executable)});
    c.Variables["PATH"] = appendPath(path, {kUsrBin, kUsrLocalBin});
    return Ok();
  }
};

// True when the handler names a file below the function root: relative and without "..".
bool handlerStaysInRoot(std::string_view handler) {
  if (!handler.empty() && handler.front() == '/') return false;
  size_t start = 0;
  // With <= an empty last segment, as in "x/", still gets its turn; the step to end + 1 then puts
  // start past the size and ends the loop.
  while (start <= handler.size()) {
    size_t end = handler.find('/', start);
    if (end == std::string_view::npos) end = handler.size();
    // Whole segments are compared: "a/../b" is refused, while "a..b" is an ordinary name.
    if (handler.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Native executables in the function's own artifact.
class nativeConfigGenerator final : public generatorBase {
 public:
  using generatorBase::generatorBase;

 protected:
  Status complete(FunctionConfig& c, const std::string& name) const override {
    // The handler is joined to the function root to name the program; one that is absolute or
    // climbs out with ".." would start a program outside the function's own files.
    if (!handlerStaysInRoot(c.Handler)) {
      return Failf("invalid handler of function {}: \"{}\" must name a file inside the function's root "
                   "(no absolute path, no \"..\")",
                   c.FunctionZrn, c.Handler);
    }
    const auto paths = userPaths();
    const std::string root = paths.LumoRootPath(name);
    c.Executable = commons::JoinPath({root, c.Handler});
    c.Args.insert(c.Args.begin(), c.Executable);
    c.WorkingDir = paths.LumoWorkingDirPath(name);
    const std::string nativeDir = commons::JoinPath({paths.LumoRuntimeDir(), c.Runtime});
    const std::string loader = commons::JoinPath({nativeDir, "libc.so"});
    // Inserted after the program was, so it ends up first: loader, program, then the definition's
    // arguments. Without a loader in the runtime's directory the program stays first.
    if (isRegularFileOrLink(loader)) c.Args.insert(c.Args.begin(), loader);
    auto ld = c.Variables.find("LD_LIBRARY_PATH");
    // The runtime's directory goes ahead of the definition's, so its libraries are found first;
    // with "/x" set, the value is nativeDir, a colon and "/x".
    c.Variables["LD_LIBRARY_PATH"] = ld != c.Variables.end() ? nativeDir + ":" + ld->second : nativeDir;
    c.Variables["PATH"] = appendPath(valueOf(c.Variables, "PATH"), {root});
    return Ok();
  }
};

// Python functions: the interpreter runs the runtime script, which gets the handler as an option.
// The runtime name, such as "python3.7", doubles as the program name, without a directory.
class pythonConfigGenerator final : public generatorBase {
 public:
  using generatorBase::generatorBase;

 protected:
  Status complete(FunctionConfig& c, const std::string& name) const override {
    const auto paths = userPaths();
    const std::string root = paths.LumoRootPath(name);
    c.Executable = c.Runtime;
    // This assignment replaces the ExecArgs that the shared part copied. The -u option keeps
    // Python's output unbuffered, so lines are not held back in the process.
    c.Args = {c.Runtime, "-u", commons::JoinPath({paths.LumoRuntimeDir(), "python", "lumo_runtime.py"}),
              "--handler=" + c.Handler};
    c.WorkingDir = paths.LumoWorkingDirPath(name);
    auto pp = c.Variables.find("PYTHONPATH");
    // Directories from the definition are searched before the function's root.
    c.Variables["PYTHONPATH"] = pp != c.Variables.end() ? appendPath(pp->second, {root}) : root;
    c.Variables["PATH"] = appendPath(valueOf(c.Variables, "PATH"), {kUsrBin, kUsrLocalBin});
    // An empty HOME is treated like an absent one.
    if (valueOf(c.Variables, "HOME").empty()) c.Variables["HOME"] = root;
    return Ok();
  }
};

// Node.js functions follow the same scheme as Python ones: the runtime name is the program, a
// runtime script is its first real argument, and modules are found through NODE_PATH.
class nodejsConfigGenerator final : public generatorBase {
 public:
  using generatorBase::generatorBase;

 protected:
  Status complete(FunctionConfig& c, const std::string& name) const override {
    const auto paths = userPaths();
    const std::string root = paths.LumoRootPath(name);
    c.Executable = c.Runtime;
    c.Args = {c.Runtime, commons::JoinPath({paths.LumoRuntimeDir(), "nodejs", "lumo_nodejs_runtime.js"}),
              "--handler=" + c.Handler};
    c.WorkingDir = paths.LumoWorkingDirPath(name);
    const std::string runtimeModules = paths.RuntimeNodejsModulesPath("nodejs");
    const std::string ownModules = paths.LumoNodejsModulesPath(root);
    auto np = c.Variables.find("NODE_PATH");
    // Within NODE_PATH the order is the definition's directories, the function's root, the
    // runtime's modules and last the modules path derived from the root. appendPath copes with an
    // empty value, so both branches give a list without a leading colon.
    c.Variables["NODE_PATH"] = np != c.Variables.end() ? appendPath(np->second, {root, runtimeModules, ownModules})
                                                       : appendPath("", {root, runtimeModules, ownModules});
    c.Variables["PATH"] = appendPath(valueOf(c.Variables, "PATH"), {kUsrBin, kUsrLocalBin});
    return Ok();
  }
};

// Java functions. This is the one generator here that chooses between system and user paths, so
// the choice depends on the configuration's priority and not on the runtime.
class javaConfigGenerator final : public generatorBase {
 public:
  using generatorBase::generatorBase;

 protected:
  Status complete(FunctionConfig& c, const std::string& name) const override {
    std::string root, runtimeDir;
    // A system function's working directory does not depend on its name; a user function's does.
    if (c.IsSystemPriority()) {
      const auto paths = sysPaths();
      root = paths.LumoRootPath(name);
      runtimeDir = paths.LumoRuntimeDir();
      c.WorkingDir = paths.LumoWorkingDirPath();
    } else {
      const auto paths = userPaths();
      root = paths.LumoRootPath(name);
      runtimeDir = paths.LumoRuntimeDir();
      c.WorkingDir = paths.LumoWorkingDirPath(name);
    }
    c.Executable = c.Runtime;
    const std::string classPath = fmt::format("{}/{}/*:{}:{}/lib/*", runtimeDir, c.Runtime, root, root);
    c.Args = {c.Runtime, "-classpath", classPath, std::string(kJavaRuntimeMainClass), "--handler=" + c.Handler};
    c.Variables["PATH"] = appendPath(valueOf(c.Variables, "PATH"), {kUsrBin, kUsrLocalBin});
    return Ok();
  }
};

}  // namespace

std::vector<std::string> FunctionConfig::GetVariablesList() const {
  std::vector<std::string> out;
  out.reserve(Variables.size());
  // The map iterates by key, so the same variables give the list in the same order.
  for (const auto& [k, v] : Variables) out.push_back(k + "=" + v);
  return out;
}

// The default mode counts as container. A value outside the three known ones is an error, so that
// it does not silently pick a mode.
Result<IsolationMode> MapIsolationMode(int32_t groupMode) {
  switch (groupMode) {
    case model::kIsolationDefault:
    case model::kFerngateContainer: return kContainer;
    case model::kNoContainer: return kNoContainer;
  }
  return Failf("unknown isolation mode: {}", groupMode);
}

// Joins items onto a colon-separated list: "/a" with {"/b", "/c"} gives "/a:/b:/c", and an empty
// value gives "/b:/c". Leaving out the leading colon matters, since an empty PATH element means
// the current directory. Items are appended as they are, repeated ones included.
std::string appendPath(std::string_view value, std::initializer_list<std::string_view> items) {
  std::string out(value);
  bool first = value.empty();
  for (auto item : items) {
    if (!first) out += ':';
    out += item;
    first = false;
  }
  return out;
}

Result<CommonParameters> LoadCommonParams(const config::ProcessedCoreThingConfig& core,
                                          const config::SystemConfig& system) {
  auto thingName = model::MatchThingZrn(core.ThingZrn);
  if (!thingName) {
    const Error cause = Error::Format("thingZrn doesn't match a valid thing Zrn regex, thingZrn: {}, validRegex: {}",
                                      core.ThingZrn, model::kThingZrnPattern);
    // The cause is passed on twice, as text in the message and as the error itself.
    return Fail(Error::WithCause(fmt::format("thing name is unresolved, error: {}", cause.Message()), cause));
  }
  CommonParameters p;
  auto& e = p.GlobalEnvVars;
  e["ZANTH_IVREL_THING_NAME"] = *thingName;
  // In the guarded lines a zero number or an empty text means not configured: the variable is left
  // out instead of being set to "0" or to nothing.
  if (system.ShadowSyncTimeout != 0) e["FG_SHADOW_SYNC_CLOUD_TIMEOUT"] = std::to_string(system.ShadowSyncTimeout);
  if (!core.IvrelHTTPEndpoint.empty()) e["ZANTH_IVREL_HTTP_ENDPOINT"] = core.IvrelHTTPEndpoint;
  if (!core.IvrelMQTTEndpoint.empty()) e["ZANTH_IVREL_MQTT_ENDPOINT"] = core.IvrelMQTTEndpoint;
  e["ZANTH_FG_FIPS_MODE"] = core.FIPSMode ? "true" : "false";
  if (!core.FGHTTPEndpoint.empty()) e["ZANTH_FG_HTTP_ENDPOINT"] = core.FGHTTPEndpoint;
  if (core.FGMQTTPort != 0) e["ZANTH_FG_MQTT_PORT"] = std::to_string(core.FGMQTTPort);
  if (core.FGMQTTKeepAlive != 0) e["FG_MQTT_KEEP_ALIVE"] = std::to_string(core.FGMQTTKeepAlive);
  // Written without a guard, as are the timeouts and the daemon port below, so a zero reaches the
  // environment as "0".
  e["FG_MQTT_CONNECT_MAX_RETRY_INTERVAL"] = std::to_string(core.FGMQTTMaxConnectionRetryInterval);
  e["FG_MQTT_CONNECT_TIMEOUT"] = std::to_string(core.FGMQTTConnectTimeout);
  e["FG_MQTT_PING_TIMEOUT"] = std::to_string(core.FGMQTTPingTimeout);
  e["FG_MQTT_OPERATION_TIMEOUT"] = std::to_string(core.FGMQTTOperationTimeout);
  e["FG_HTTP_TIMEOUT"] = std::to_string(core.FGHTTPTimeout);
  e["FG_DAEMON_PORT"] = std::to_string(core.FGDaemonPort);
  if (!core.CoreClientId.empty()) e["ZANTH_IVREL_CLIENT_ID"] = core.CoreClientId;
  return p;
}

Result<std::unique_ptr<FunctionConfigGenerator>> newGenerator(std::string_view runtime, int32_t groupIsolationMode,
                                                               const dir::DirLibrary& dirs) {
  // Checked before the runtime, so a definition with both wrong reports the isolation mode.
  auto mode = MapIsolationMode(groupIsolationMode);
  if (!mode) return Fail(mode.error());
  std::unique_ptr<FunctionConfigGenerator> g;
  // Runtime names are matched exactly, letter case included. The Python, Node.js and Java
  // generators also use the name as the program to run, so a name added for them has to be a
  // program's name too.
  if (runtime == "BYOR") {
    g = std::make_unique<defaultConfigGenerator>(*mode, dirs);
  } else if (runtime == "executable") {
    g = std::make_unique<nativeConfigGenerator>(*mode, dirs);
  } else if (runtime == "python2.7" || runtime == "python3.7" || runtime == "python3.8") {
    g = std::make_unique<pythonConfigGenerator>(*mode, dirs);
  } else if (runtime == "nodejs6.10" || runtime == "nodejs8.10" || runtime == "nodejs8.x" ||
             runtime == "nodejs10.x" || runtime == "nodejs12.x") {
    g = std::make_unique<nodejsConfigGenerator>(*mode, dirs);
  } else if (runtime == "java8") {
    g = std::make_unique<javaConfigGenerator>(*mode, dirs);
  } else {
    return Failf("Unknown runtime: {}", runtime);
  }
  return g;
}

// The isolation mode is mapped twice from the same definition: in newGenerator for the paths, and
// again in the shared part for the Execution of the result.
Result<FunctionConfig> Transform(const model::LumoDefinition& def, const dir::DirLibrary& dirs) {
  auto g = newGenerator(def.FunctionDeploymentConfiguration.Runtime, def.GetExecution().IsolationMode, dirs);
  if (!g) return Fail(g.error());
  return (*g)->GenerateConfig(def);
}

}  // namespace fg::registry
