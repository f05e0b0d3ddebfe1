// The stream-processor launcher: its version test and command line as tables, the Java
// discovery over real programs on a search path, and Sysparts -runAs=streamManager becoming a
// real Java runtime under its own pid.
#include "components/streammanager/java_launcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "components/streammanager/logger.h"
#include "components/streammanager/handler.h"
#include "components/streammanager/shell_words.h"
#include "process/path_lookup.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::components::streammanager {
namespace {

using namespace std::chrono_literals;

const std::string kVersionError = "Installed Java version must be greater than or equal to 8";
const std::string kNoVersion = "Unable to parse version from java output";

TEST(JavaVersion, OnlyOnePointEightAndMajorVersionsAboveEightAreUsable) {
  struct Case {
    std::string output;
    std::string error;  // empty: usable
  } cases[] = {
      {"openjdk full version \"1.8.0_292-b10\"\n", ""},
      {"java full version \"11.0.11+9\"", ""},
      {"openjdk full version \"17.0.15+6-Debian-1deb12u1\"", ""},
      {"9.0.4", ""},
      {"v01.8", ""},  // the major takes no leading zero: the match starts at "1.8"
      {"java full version \"1.7.0_80-b15\"", kVersionError},
      {"1.9.0", kVersionError},
      {"8.0.1", kVersionError},
      {"2.0", kVersionError},
      {"openjdk version 0.5", kNoVersion},
      {"no version here", kNoVersion},
      {"", kNoVersion},
      {"99999999999999999999.1", kNoVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto st = EnsureJavaVersion(c.output);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

TEST(JavaCommandLine, JvmArgumentsAreShellWordsBetweenJavaAndTheClassPath) {
  const std::string main(kStreamManagerMainClass);
  struct Case {
    std::string jvmArgs, classPath;
    std::vector<std::string> argv;  // empty: refused
    std::string error;
  } cases[] = {
      {"", "/opt/sm/a.jar", {"java", "-cp", "/opt/sm/a.jar", main}, ""},
      {" \t\n", "cp", {"java", "-cp", "cp", main}, ""},
      {"-Xmx64m \"-Dname=a b\"", "cp", {"java", "-Xmx64m", "-Dname=a b", "-cp", "cp", main}, ""},
      {"  -Da='x y'   -Db=\\$HOME  ", "", {"java", "-Da=x y", "-Db=$HOME", "-cp", "", main}, ""},
      {"-Da=\"unclosed", "cp", {}, "Invalid value for the environment variable JVM_ARGS: unclosed double quote"},
      {"-Da='unclosed", "cp", {}, "Invalid value for the environment variable JVM_ARGS: unclosed single quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jvmArgs);
    auto argv = JavaCommandLine(c.jvmArgs, c.classPath);
    if (c.argv.empty()) {
      ASSERT_FALSE(argv);
      EXPECT_EQ(argv.error().Message(), c.error);
    } else {
      ASSERT_TRUE(argv) << argv.error().Message();
      EXPECT_EQ(*argv, c.argv);
    }
  }
}

TEST(ShellWords, SplitAsTheShellDoesWithoutExpansions) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"a  b\tc\nd", {"a", "b", "c", "d"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'' \"\"", {"", ""}},
      {R"('a\b' "a\b" "\"\\\$" a\ b)", {R"(a\b)", R"(a\b)", R"("\$)", "a b"}},
      {"a\\\nb", {"ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = SplitShellWords(c.text);
    ASSERT_TRUE(words) << words.error().Message();
    EXPECT_EQ(*words, c.words);
  }
  EXPECT_EQ(SplitShellWords("a\\").error().Message(), "backslash at the end of the text");
}

TEST(JvmArgsLogLine, ProxyPasswordsAndSecretPropertiesAreMasked) {
  struct Case {
    std::vector<std::string> words;
    std::string shown;
  } cases[] = {
      {{"-Xmx64m", "-Dhttps.proxyHost=proxy.local"}, "-Xmx64m -Dhttps.proxyHost=proxy.local"},
      {{"-Dproxy=http://user:s3cret@proxy.local:3128"}, "-Dproxy=http://user:xxxxx@proxy.local:3128"},
      {{"http://user:s3cret@proxy.local"}, "http://user:xxxxx@proxy.local"},
      {{"-Dhttp.proxyPassword=s3cret", "-Djavax.net.ssl.keyStorePassword=s3cret"},
       "-Dhttp.proxyPassword=xxxxx -Djavax.net.ssl.keyStorePassword=xxxxx"},
      {{"-DapiToken=s3cret", "-DClientSecret=s3cret"}, "-DapiToken=xxxxx -DClientSecret=xxxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedJvmArgs(c.words), c.shown);
}

TEST(NoOpHandler, BeforeReportsWhyAndHandleAnswersUnsupported) {
  streammanager::StreamManagerNoOpHandler failed(Error("Unable to find java or java8 executables"));
  EXPECT_EQ(failed.Before().error().Message(), "Unable to find java or java8 executables");
  EXPECT_TRUE(failed.After());
  EXPECT_TRUE(streammanager::StreamManagerNoOpHandler(std::nullopt).Before());
}

// A directory of programs that answer "-fullversion" as a Java runtime would.
class JavaDiscovery : public testing::LoggingTest {
 protected:
  void program(const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  LauncherDeps deps() {
    return {.lookPath = [this](std::string_view name) { return process::LookPath(name, {dir.path()}); }};
  }

  testing::TempDir dir{"fg-java"};
};

TEST_F(JavaDiscovery, TheFullVersionOfJavaElseJava8DecidesWhetherAJavaRuntimeIsUsable) {
  auto& log = CaptureLogger(streammanager::kDefaultLoggerName);
  struct Case {
    std::string name, body;  // the program on the path; no name: none
    std::string error;
  } cases[] = {
      {"java8", "echo 'openjdk full version \"1.8.0_292-b10\"' >&2", ""},
      {"java", "echo 'java full version \"11.0.11+9\"'", ""},
      {"java", "echo 'java full version \"1.7.0_80-b15\"' >&2", kVersionError},
      {"java", "echo 'no numbers'", kNoVersion},
      {"java", "echo 'java full version \"17.0.1\"'; exit 3", "Could not execute java command to get the \"-fullversion\""},
      {"java", "[ \"$1\" = -fullversion ] || exit 9; echo 11.0.2", ""},
      {"", "", "Unable to find java or java8 executables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.body);
    std::filesystem::remove(dir / "java");
    std::filesystem::remove(dir / "java8");
    if (!c.name.empty()) program(c.name, c.body);
    auto st = ValidateJavaRuntime(deps());
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  EXPECT_TRUE(log.Contains("Couldn't find java, falling back to lookup java8 binary"));
  EXPECT_TRUE(log.Contains("Couldn't find java8"));
  EXPECT_TRUE(log.Contains("Could not execute java command "));
}

TEST_F(JavaDiscovery, TheImageIsReplacedByTheJavaFoundWithJavaAsItsFirstArgument) {
  CaptureLogger(streammanager::kDefaultLoggerName);
  program("java8", "echo 1.8.0_292");
  std::string path;
  std::vector<std::string> argv, env;
  LauncherDeps d = deps();
  d.exec = [&](const std::string& p, const std::vector<std::string>& a, const std::vector<std::string>& e) {
    path = p;
    argv = a;
    env = e;
    return Error("exec refused");
  };
  ::setenv("STREAM_MANAGER_CLASS_PATH", "/opt/sm/sm.jar", 1);
  ::setenv("JVM_ARGS", "  -Xmx32m  ", 1);
  auto st = ExecStreamManagerProcess(d);
  ::unsetenv("STREAM_MANAGER_CLASS_PATH");
  ::unsetenv("JVM_ARGS");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exec refused");
  EXPECT_EQ(path, dir / "java8");
  EXPECT_EQ(argv, (std::vector<std::string>{"java", "-Xmx32m", "-cp", "/opt/sm/sm.jar", std::string(kStreamManagerMainClass)}));
  EXPECT_NE(std::find(env.begin(), env.end(), "JVM_ARGS=  -Xmx32m  "), env.end());
}

// Sysparts -runAs=streamManager with this environment; the FATAL descriptor (5) is collected
// as standard output, the other levels as standard error.
testing::RunResult RunLauncher(std::vector<std::string> env) {
  testing::ChildOptions options;
  options.environment = std::move(env);
  options.mergeErr = false;
  return testing::RunProgram(
      {"/bin/sh", "-c", R"(exec "$0" -runAs=streamManager 5>&1 1>&2 3>&2 4>&2 6>&2)", FG_BIN_DIR "/Sysparts"},
      options, 60s);
}

// The java of a development kit on this process's PATH (its javac beside it); empty without one.
std::string RealJava() {
  const char* path = std::getenv("PATH");
  auto javac = process::LookPath("javac", process::SplitSearchPath(path ? path : ""));
  if (!javac) return "";
  const std::string java = std::filesystem::canonical(*javac).parent_path() / "java";
  return process::IsExecutable(java) ? java : "";
}

TEST(StreamManagerProgram, BecomesTheJavaRuntimeUnderItsOwnPid) {
  const std::string java = RealJava();
  if (java.empty()) GTEST_SKIP() << "no Java development kit on PATH";
  testing::TempDir dir{"fg-sm"};
  // The stream processor stand-in reports its pid and its command line, then ends.
  const std::string main(kStreamManagerMainClass);
  const std::string pkg = main.substr(0, main.rfind('.'));
  const std::string cls = main.substr(main.rfind('.') + 1);
  testing::WriteFile(dir / (cls + ".java"),
                     "package " + pkg + ";\n"
                     "import java.nio.file.*;\n"
                     "public class " + cls + " {\n"
                     "  public static void main(String[] args) throws Exception {\n"
                     "    byte[] cmd = Files.readAllBytes(Path.of(\"/proc/self/cmdline\"));\n"
                     "    String out = ProcessHandle.current().pid() + \"\\n\" + new String(cmd).replace('\\0', '\\n');\n"
                     "    Files.writeString(Path.of(System.getenv(\"FG_PROBE_OUT\") + \".tmp\"), out);\n"
                     "    Files.move(Path.of(System.getenv(\"FG_PROBE_OUT\") + \".tmp\"), Path.of(System.getenv(\"FG_PROBE_OUT\")));\n"
                     "  }\n"
                     "}\n");
  const std::string javac = std::filesystem::path(java).parent_path() / "javac";
  const std::string classes = dir / "classes";
  const std::string bin = dir / "bin";
  // Without the JVM's performance data no run leaves a folder of its own below /tmp.
  auto compiled = testing::RunProgram({javac, "-J-XX:-UsePerfData", "-d", classes, dir / (cls + ".java")}, {}, 60s);
  ASSERT_EQ(compiled.status, 0) << compiled.out;
  // Only "java8" on the search path.
  std::filesystem::create_directory(bin);
  std::filesystem::create_symlink(java, bin + "/java8");

  testing::ChildOptions options;
  options.environment = std::vector<std::string>{"PATH=" + bin, "STREAM_MANAGER_CLASS_PATH=" + classes,
                                                  "JVM_ARGS= -Dfg.probe=\"two words\"  -Xss1m -XX:-UsePerfData ",
                                                  "FG_PROBE_OUT=" + (dir / "probe")};
  testing::ChildProgram launcher({FG_BIN_DIR "/Sysparts", "-runAs=streamManager"}, options);
  const pid_t pid = launcher.Pid();
  ASSERT_EQ(launcher.Wait(60s), std::optional<int>(0)) << launcher.Output();
  const std::string probe = testing::ReadFile(dir / "probe");
  EXPECT_EQ(probe, std::to_string(pid) + "\njava\n-Dfg.probe=two words\n-Xss1m\n-XX:-UsePerfData\n-cp\n" + classes + "\n" +
                       main + "\n");
}

TEST(StreamManagerProgram, UnsplittableJvmArgsEndAtFatalWithAStackTrace) {
  const std::string java = RealJava();
  if (java.empty()) GTEST_SKIP() << "no Java runtime on PATH";
  testing::TempDir dir{"fg-sm"};
  std::filesystem::create_symlink(java, dir / "java");
  auto ran = RunLauncher({"PATH=" + dir.path(), "JVM_ARGS=-Da='open"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out.rfind("Invalid value for the environment variable JVM_ARGS: unclosed single quote\t{\"stacktrace\": ", 0),
            0u)
      << ran.out;
}

TEST(StreamManagerProgram, WithoutJavaItEndsWithoutAWorkLoop) {
  testing::TempDir dir{"fg-sm"};
  // No daemon to report to: the runtime cannot start, which is fatal; the reason was logged first.
  auto ran = RunLauncher({"PATH=" + dir.path()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("Couldn't find java8"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out.rfind("Fail to initialize lumo runtime", 0), 0u) << ran.out;
}

}  // namespace
}  // namespace fg::components::streammanager
