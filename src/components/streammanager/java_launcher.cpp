/*
 * Starts a Java program by replacing this process with it. Start first finds a java executable and
 * checks its version from the output of -fullversion; if that passes, the command line is built
 * from environment variables and execve takes over, so a return from it means failure. If the
 * check fails, a no-op work handler is served instead, carrying the reason. LauncherDeps can
 * supply the path lookup and the exec step, with defaults used where it does not.
 */
#include "components/streammanager/java_launcher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commons/fd.h"
#include "commons/parse_int.h"
#include "commons/task_group.h"
#include "commons/url.h"
#include "components/streammanager/logger.h"
#include "components/streammanager/handler.h"
#include "components/streammanager/shell_words.h"
#include "logging/logging.h"
#include "logging/pipe_appender.h"
#include "componentruntime/runtime.h"
#include "process/environment.h"
#include "process/path_lookup.h"
#include "process/run.h"
#include "process/spawner.h"
#include "componentruntime/env.h"

namespace fg::components::streammanager {
namespace {

constexpr const char* kClassPathEnv = "STREAM_MANAGER_CLASS_PATH";
constexpr const char* kJvmArgsEnv = "JVM_ARGS";
constexpr std::string_view kMasked = "xxxxx";

const Error& versionError() {
  static const Error e = Error::Format("Installed Java version must be greater than or equal to {}", kMinJavaVersion);
  return e;
}

Result<std::string> lookPath(const LauncherDeps& deps, std::string_view name) {
  if (deps.lookPath) return deps.lookPath(name);
  // As the shell searches: PATH as this process has it; without one nothing is found.
  return process::LookPath(name, process::SplitSearchPath(componentruntime::EnvOrEmpty("PATH")));
}

// Returns a view into the argument, so the caller must keep the text alive. The casts are needed
// because isspace is undefined for negative char values.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Runs the program with one argument and gives standard output and error together; a program
// that cannot start or ends other than with status 0 is an error.
Result<std::string> combinedOutput(const std::string& path, const std::string& arg) {
  process::SpawnOptions o;
  o.Path = path;
  o.Args = {path, arg};
  o.Env = process::EnvironmentOf();
  // Standard error is merged because java prints its -fullversion line there.
  auto ran = process::Run(o, {.MergeErr = true});
  if (!ran) return Fail(ran.error());
  const int status = ran->Status;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Failf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Failf("signal: {}", WTERMSIG(status));
  return std::move(ran->Out);
}

Error execImage(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& envList) {
  const process::CStrings args(argv);
  const process::CStrings envp(envList);
  ::execve(path.c_str(), args.Get(), envp.Get());
  // A successful execve does not return, so reaching this line means it failed and errno tells
  // why.
  return PathError("start", path, errno);
}

// Matches the words anywhere and in any letter case: -Djavax.net.ssl.keyStorePassword counts as
// secret because its lower-case form contains password.
bool secretName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"password", "passwd", "secret", "token"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Prefers java over java8 and gives an empty string when neither is found, which callers have to
// check before running it.
std::string JavaPath(const LauncherDeps& deps) {
  auto& log = streammanager::Logger();
  auto java = lookPath(deps, "java");
  if (java) return *java;
  log.Errorf("Couldn't find java, falling back to lookup java8 binary", logging::NamedErrorString("errorString", java.error()));
  auto java8 = lookPath(deps, "java8");
  if (java8) return *java8;
  log.Errorf("Couldn't find java8", logging::NamedErrorString("errorString", java8.error()));
  return "";
}

Status ValidateJavaRuntime(const LauncherDeps& deps) {
  const std::string path = JavaPath(deps);
  if (path.empty()) return Fail("Unable to find java or java8 executables");
  auto out = combinedOutput(path, "-fullversion");
  if (!out) {
    streammanager::Logger().Errorf("Could not execute java command ", logging::NamedErrorString("errorString", out.error()));
    return Fail("Could not execute java command to get the \"-fullversion\"");
  }
  return EnsureJavaVersion(*out);
}

Status EnsureJavaVersion(std::string_view output) {
  auto& log = streammanager::Logger();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The leftmost ([1-9][0-9]*)\.([0-9][0-9]*): the digits cannot take the dot, so the first
  // start that reaches a dot and a digit is the match.
  for (size_t i = 0; i < output.size(); ++i) {
    // In "build 10x5.2" the 1 fails because x follows 10, the 0 cannot start a match, and the
    // result is major 5, minor 2.
    if (output[i] < '1' || output[i] > '9') continue;
    size_t j = i + 1;
    while (j < output.size() && digit(output[j])) ++j;
    // The length test comes first, so that output[j + 1] is read only when it exists.
    if (j + 1 >= output.size() || output[j] != '.' || !digit(output[j + 1])) continue;
    size_t k = j + 1;
    while (k < output.size() && digit(output[k])) ++k;
    auto major = commons::ParseInt(output.substr(i, j - i), 10, 64);
    auto minor = commons::ParseInt(output.substr(j + 1, k - j - 1), 10, 64);
    // Digit runs too long for 64 bits end up here; leaving the loop adds the general parse error
    // below.
    if (!major || !minor) {
      log.Errorf("Could not parse version from java output ",
                 logging::NamedErrorString("errorString", !major ? major.error() : minor.error()));
      break;
    }
    // Java 8 reports itself as 1.8, so "1.8.0_292" gives major 1 and minor 8 and passes through
    // the first test.
    if ((*major == 1 && *minor == 8) || *major > kMinJavaVersion) return Ok();
    return Fail(versionError());
  }
  log.Error("Could not parse version from java output {}", output);
  return Fail("Unable to parse version from java output");
}

Result<std::vector<std::string>> JavaCommandLine(std::string_view jvmArgs, std::string classPath) {
  std::vector<std::string> argv{"java"};
  jvmArgs = trimSpace(jvmArgs);
  if (!jvmArgs.empty()) {
    auto words = SplitShellWords(jvmArgs);
    if (!words) return Fail(Error::Wrap("Invalid value for the environment variable JVM_ARGS", words.error()));
    argv.insert(argv.end(), words->begin(), words->end());
  }
  // The three entries added from here on must stay last: ExecStreamManagerProcess cuts them off by
  // position to get the JVM arguments for its log line.
  argv.emplace_back("-cp");
  argv.push_back(std::move(classPath));
  argv.emplace_back(kStreamManagerMainClass);
  return argv;
}

// Splits each word at its first equals sign: -Ddb.password=abc becomes -Ddb.password=xxxxx, while
// any other value only has a password inside a URL masked. The result is for the log, not for
// running.
std::string MaskedJvmArgs(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    const size_t eq = w.find('=');
    if (eq != std::string::npos && secretName(std::string_view(w).substr(0, eq))) {
      out.append(w, 0, eq + 1).append(kMasked);
    } else if (eq != std::string::npos) {
      out.append(w, 0, eq + 1).append(commons::MaskUrlPassword(std::string_view(w).substr(eq + 1)));
    } else {
      out.append(commons::MaskUrlPassword(w));
    }
  }
  return out;
}

Status ExecStreamManagerProcess(const LauncherDeps& deps) {
  const std::vector<std::string> environment = process::EnvironmentOf();
  const std::string path = JavaPath(deps);
  const std::string classPath = componentruntime::EnvOrEmpty(kClassPathEnv);
  const std::string jvmArgs(trimSpace(componentruntime::EnvOrEmpty(kJvmArgsEnv)));
  auto argv = JavaCommandLine(jvmArgs, classPath);
  if (!argv) return Fail(argv.error());
  // Leaves out java at the front and -cp, class path and main class at the back. JavaCommandLine
  // always adds these four, so the range is valid even without JVM arguments.
  const std::vector<std::string> words(argv->begin() + 1, argv->end() - 3);
  auto& log = streammanager::Logger();
  log.Debugf("Executing java command", logging::String("Classpath", classPath),
             logging::String("JVMArgs", MaskedJvmArgs(words)), logging::String("MainClass", kStreamManagerMainClass));
  // A successful exec discards this process's memory, so log lines still buffered have to go out
  // first.
  log.Flush();
  return Fail(deps.exec ? deps.exec(path, *argv, environment) : execImage(path, *argv, environment));
}

Status Start(const LauncherDeps& deps) {
  auto valid = ValidateJavaRuntime(deps);
  if (valid) {
    // This returns only when the exec failed; the error line after the branches is thus reached
    // from the handler path alone.
    if (auto st = ExecStreamManagerProcess(deps); !st) return st;
  } else {
    componentruntime::ServeWork(std::make_shared<streammanager::StreamManagerNoOpHandler>(valid.error()));
  }
  streammanager::Logger().Error("Cannot instantiate StreamManager, exiting...");
  return Ok();
}

void Main() {
  (void)componentruntime::UsePipeLogging();
  auto& log = streammanager::Logger();
  // Without MY_FUNCTION_ZRN the runtime's logger and this one differ; both must reach the daemon.
  if (&log != &logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(""))) {
    (void)log.AddAppender(logging::kPipeLogAppenderName, logging::NewPipeLogAppender());
  }
  if (auto st = Start(); !st) log.Fatalf(st.error().Message(), logging::String("stacktrace", commons::CurrentStackTrace()));
}

}  // namespace fg::components::streammanager
