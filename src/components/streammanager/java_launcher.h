#pragma once
// The stream processor's launcher, the Sysparts mode "streamManager". The stream processor is a
// Java program; this process only finds a usable Java runtime and replaces its own image with
// it, so the daemon's worker goes on supervising the same pid:
//   <java found> with argv  "java" [JVM_ARGS words...] "-cp" STREAM_MANAGER_CLASS_PATH <main class>
// and the whole environment unchanged. argv[0] is "java" even when the runtime was found as
// "java8"; the class path is passed as it is, also when empty (an empty argument).
//
// Usable: "java" (else "java8") on PATH whose "-fullversion" output (standard output and error
// together) holds a version 1.8, or a major version above 8. Without one the launcher reports
// the reason as the function's failed initialisation and ends normally:
//   "Unable to find java or java8 executables"
//   "Could not execute java command to get the \"-fullversion\""
//   "Unable to parse version from java output"
//   "Installed Java version must be greater than or equal to 8"
// A JVM_ARGS that cannot be split as shell words, or an image replacement that fails, is fatal
// (FATAL line with a stack trace, status 1). The JVM_ARGS words are logged (at DEBUG) with
// passwords of URLs and values of password, secret and token properties masked.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::components::streammanager {

// The stream processor's main class.
inline constexpr std::string_view kStreamManagerMainClass = "com.ferngate.streammanager.StreamManagerService";
inline constexpr int kMinJavaVersion = 8;

// The launcher's two ways out into the system; empty members take the real ones.
struct LauncherDeps {
  // The path of a program found on PATH, or why there is none.
  std::function<Result<std::string>(std::string_view name)> lookPath;
  // Replaces the process image (execve); returns only with its failure.
  std::function<Error(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env)>
      exec;
};

// The component's entry.
void Main();

// What Main runs: validates, then replaces the process image, or serves the failed
// initialisation. Returns Ok when it ends normally, an error where the process must end at FATAL.
Status Start(const LauncherDeps& deps = {});

// The path of "java", else of "java8"; empty when neither is found (each miss logged at ERROR).
std::string JavaPath(const LauncherDeps& deps = {});
// The runtime found, run with "-fullversion", gives a usable version.
Status ValidateJavaRuntime(const LauncherDeps& deps = {});
// The first "<major>.<minor>" (the major without a leading zero) in a "-fullversion" output,
// judged as above.
Status EnsureJavaVersion(std::string_view output);
// argv of the Java runtime for these JVM_ARGS (trimmed here) and class path; an error
// "Invalid value for the environment variable JVM_ARGS: <reason>" when they cannot be split.
Result<std::vector<std::string>> JavaCommandLine(std::string_view jvmArgs, std::string classPath);
// The JVM arguments as they may be logged: words joined by blanks, secrets masked.
std::string MaskedJvmArgs(const std::vector<std::string>& words);
// Replaces the process image with the Java runtime; returns only with the failure.
Status ExecStreamManagerProcess(const LauncherDeps& deps = {});

}  // namespace fg::components::streammanager
