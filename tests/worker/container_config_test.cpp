/*
 * Checks the container description built for a function: the runtime specification, the process
 * settings derived from it and the JSON text. The fixture creates temporary core and write
 * directories and replaces the host queries with lambdas, so tests can set mount options and swap
 * accounting. A function configuration goes into defaultContainerSpec(), and
 * createContainerConfig() adds token, worker id, log pipes and environment. Many expectations
 * compare whole lists, so order counts as well as content. The tests at the end use the rlimit
 * table, cgroup path and JSON writer without the fixture.
 */
#include "worker/container_config.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "dir/dir_library.h"
#include "dir/lumo_dir.h"
#include "platform/platform.h"
#include "worker/log_pipes.h"
#include "worker/manager_fakes.h"

namespace fg::worker::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The user function's name carries region and account; the system function's leaves both empty.
// The names also pick the code directories that SetUp creates.
constexpr std::string_view kUserZrn = "zrn:zanth:lumo:us-east-1:123:function:hello:3";
constexpr std::string_view kSystemZrn = "zrn:zanth:lumo:::function:FGShadowSyncManager:1";
const std::vector<std::string> kProcOptions = {"rw", "nosuid", "nodev", "noexec", "relatime"};
const std::vector<std::string> kCaps = {"CAP_AUDIT_WRITE", "CAP_KILL", "CAP_NET_BIND_SERVICE"};

class ContainerSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = tmp_ / "root/fgc/packages/1.0.0";
    write_ = tmp_ / "write";
    fs::create_directories(core_);
    fs::create_directories(write_);
    // The library is built non-const because SetWriteDir() must run first; lib_ then exposes it as
    // const to the generator and the tests.
    auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(core_));
    lib->SetWriteDir(write_);
    lib_ = lib;
    // The code directories exist, so the function directory name is the one bound.
    fs::create_directories(fs::path(lib_->UserLumosDir()) / dir::FunctionDirName(kUserZrn));
    fs::create_directories(fs::path(core_) / "lumo" / dir::FunctionDirName(kSystemZrn));
  }

  // Both lambdas capture this and read the fixture's fields when called, so changing hostMounts_
  // or swapAccounting_ takes effect even on a generator made earlier. The fixture must outlive the
  // generator.
  ContainerHostFacts hostFacts() {
    return ContainerHostFacts{
        .PathMountOptions = [this](const std::string& path) -> Result<std::vector<std::string>> {
          if (path == "/proc") return kProcOptions;
          if (auto it = hostMounts_.find(path); it != hostMounts_.end()) return it->second;
          // An unlisted path yields an empty list rather than an error, so a bind mount of it gets
          // no extra options.
          return std::vector<std::string>{};
        },
        .SwapAccounting = [this] { return swapAccounting_; },
    };
  }

  // system_ is read here, once, so a test that changes it must do so before calling generator().
  containerConfigGenerator generator(std::string cgroupsPath = "") {
    return containerConfigGenerator(ContainerConfigSettings{.dirs = lib_,
                                                            .cgroupsPath = std::move(cgroupsPath),
                                                            .targetZANTHRegion = "us-east-1",
                                                            .disablePivotRoot = system_.DisablePivotRoot},
                                    hostFacts(), platform::GetPlatContainerConfigGenerator());
  }

  static registry::FunctionConfig userFunction() {
    registry::FunctionConfig c;
    c.FunctionZrn = std::string(kUserZrn);
    c.Priority = 4;
    c.MemorySize = 16384;
    c.Args = {"/runtime/python/lumo_runtime.py", "--handler=hello.handler"};
    c.Variables = {{"GREETING", "hi"}};
    c.Execution.IsolationMode = registry::kContainer;
    c.Execution.RunAs = {1234, 5678, {40, 41}};
    return c;
  }
  static registry::FunctionConfig systemFunction() {
    registry::FunctionConfig c;
    c.FunctionZrn = std::string(kSystemZrn);
    c.Priority = 0;
    c.MemorySize = 0;
    c.Args = {"/lumo/sysparts"};
    c.Execution.IsolationMode = registry::kContainer;
    c.Execution.RunAs = {0, 0, {}};
    return c;
  }

  static std::vector<std::string> destinations(const sandbox::RuntimeSpec& s) {
    std::vector<std::string> out;
    for (const auto& m : s.Mounts) out.push_back(m.Destination);
    return out;
  }

  TempDir tmp_;
  std::string core_, write_;
  std::shared_ptr<const dir::DirLibrary> lib_;
  // The "system" record the generator is given.
  config::SystemConfig system_;
  std::map<std::string, std::vector<std::string>> hostMounts_;
  bool swapAccounting_ = true;
};

TEST_F(ContainerSpecTest, UserAndSystemFunctionConfigurations) {
  struct Case {
    registry::FunctionConfig config;
    bool readonlyRoot;
    std::string cwd;
    uint32_t hostUid;
    std::string codeDir;
    bool stateMount;
  };
  const std::vector<Case> cases = {
      {userFunction(), true, "/lumo", 1234,
       (fs::path(lib_->UserLumosDir()) / dir::FunctionDirName(kUserZrn)).string(), false},
      {systemFunction(), false, "/state", 0, (fs::path(core_) / "lumo" / dir::FunctionDirName(kSystemZrn)).string(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.FunctionZrn);
    auto spec = generator("/fg-cgroups").defaultContainerSpec(c.config);
    ASSERT_TRUE(spec) << spec.error().Message();

    EXPECT_EQ(spec->Version, "1.0.2-dev");
    EXPECT_EQ(spec->Hostname, "sandbox");
    EXPECT_EQ(spec->Root, (sandbox::SpecRoot{lib_->ContainerOverlayMergedDir(), c.readonlyRoot}));

    ASSERT_TRUE(spec->Process);
    const sandbox::SpecProcess& p = *spec->Process;
    // The process runs as uid 0 inside, but with the function's real group. User ids are shifted
    // by the mapping checked below, so container uid 0 is host uid 1234 for the user function;
    // group ids map one to one, so 5678 must be given as it is.
    EXPECT_EQ(p.User, (sandbox::SpecUser{0, c.config.Execution.RunAs.Gid, c.config.Execution.RunAs.Groups}));
    EXPECT_EQ(p.Cwd, c.cwd);
    // The order is bounding, effective, inheritable, permitted, ambient; the inheritable and
    // ambient sets stay empty.
    EXPECT_EQ(p.Capabilities, (sandbox::SpecCapabilities{kCaps, kCaps, {}, kCaps, {}}));
    EXPECT_THAT(p.Rlimits, ElementsAre(sandbox::SpecRlimit{"RLIMIT_NOFILE", 1024, 1024}));
    EXPECT_TRUE(p.NoNewPrivileges);
    EXPECT_FALSE(p.Terminal);

    // Mounts are applied in list order, so parents must come before children: /dev placed after
    // /dev/pts would cover it.
    std::vector<sandbox::SpecMount> mounts = {
        {"/proc", "proc", "proc", kProcOptions},
        {"/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}},
        {"/dev/pts", "devpts", "devpts", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}},
        {"/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}},
        {"/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}},
        {"/lumo", "bind", c.codeDir, {"bind", "ro"}},
        {"/runtime", "bind", core_ + "/runtime", {"bind", "ro"}},
        {"/tmp", "bind", lib_->ContainerOverlayTmpDir(), {"bind", "rw"}},
        {"/ferngate_ipc.sock", "bind", write_ + "/socket/ferngate_ipc.sock", {"bind", "rw"}},
    };
    // The system function's extra mount comes last and provides the working directory /state
    // expected above.
    if (c.stateMount) mounts.push_back({"/state", "bind", lib_->ContainerOverlayStateDir(), {"bind", "rw"}});
    EXPECT_EQ(spec->Mounts, mounts);

    ASSERT_TRUE(spec->Linux);
    const sandbox::SpecLinux& l = *spec->Linux;
    // No network namespace is listed, so the container shares the network of the runtime that
    // starts it.
    EXPECT_EQ(l.Namespaces, (std::vector<sandbox::SpecNamespace>{{"pid", ""}, {"ipc", ""}, {"uts", ""}, {"user", ""},
                                                        {"mount", ""}}));
    // Container ids 0 to 65535 start at the function's user: for 1234, container uid 1 is host uid
    // 1235. Groups start at host 0 and so keep their numbers.
    EXPECT_THAT(l.UidMappings, ElementsAre(sandbox::SpecIdMapping{0, c.hostUid, 65536}));
    EXPECT_THAT(l.GidMappings, ElementsAre(sandbox::SpecIdMapping{0, 0, 2147483647u}));
    EXPECT_THAT(l.MaskedPaths,
                ElementsAre("/proc/kcore", "/proc/latency_stats", "/proc/timer_stats", "/proc/sched_debug"));
    EXPECT_THAT(l.ReadonlyPaths,
                ElementsAre("/proc/asound", "/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"));
    EXPECT_EQ(l.CgroupsPath, "/fg-cgroups");
    EXPECT_TRUE(l.Devices.empty());
    ASSERT_TRUE(l.Resources);
    // Empty type and numbers match every device, so this single rule denies read, write and mknod
    // on all of them until a grant follows.
    EXPECT_THAT(l.Resources->Devices, ElementsAre(sandbox::SpecDeviceCgroup{false, "", {}, {}, "rwm"}));
    EXPECT_FALSE(l.Resources->Cpu);
  }
}

TEST_F(ContainerSpecTest, MemoryLimitFromKibibytes) {
  struct Case {
    int32_t sizeKiB;
    bool swapAccounting;
    std::optional<sandbox::SpecMemory> memory;
  };
  // The size is in KiB: 16384 * 1024 is 16777216 bytes. The second value, equal to the first, is
  // present when the host has swap accounting and left unset when it has not.
  const std::vector<Case> cases = {
      {16384, true, sandbox::SpecMemory{16777216, 16777216}},
      {16384, false, sandbox::SpecMemory{16777216, std::nullopt}},
      // Every system function has size 0: no limit at all rather than a limit of 0 bytes.
      {0, true, std::nullopt},
      {0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sizeKiB << " swap accounting " << c.swapAccounting);
    swapAccounting_ = c.swapAccounting;
    auto config = userFunction();
    config.MemorySize = c.sizeKiB;
    auto spec = generator().defaultContainerSpec(config);
    ASSERT_TRUE(spec) << spec.error().Message();
    EXPECT_EQ(spec->Linux->Resources->Memory, c.memory);
    auto json = sandbox::WriteRuntimeSpecJson(*spec);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find("\"memory\"") != std::string::npos, c.memory.has_value());
  }
}

TEST_F(ContainerSpecTest, DeviceGrantsFollowTheDenyAllRule) {
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  // Taken from the host's own /dev/null, so the expectation does not depend on fixed device
  // numbers.
  const auto nullMajor = static_cast<int64_t>(major(st.st_rdev));
  const auto nullMinor = static_cast<int64_t>(minor(st.st_rdev));
  struct Case {
    std::string access;
    std::optional<std::string> cgroupAccess;
  };
  // Just the exact texts "ro" and "rw" grant access. For the others the device node is still
  // listed, but with no allow rule, so the deny-all rule keeps it unusable.
  const std::vector<Case> cases = {
      {"ro", "r"}, {"rw", "rw"}, {"", std::nullopt}, {"rwm", std::nullopt}, {"RO", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE("access " + c.access);
    auto config = userFunction();
    config.Resources = {{"LOCAL_DEVICE", "/dev/null", "", c.access, "", "dev-1"}};
    auto spec = generator().defaultContainerSpec(config);
    ASSERT_TRUE(spec) << spec.error().Message();
    // Permission bits alone are kept in the mode; the file type is carried by "c".
    EXPECT_THAT(spec->Linux->Devices,
                ElementsAre(sandbox::SpecDevice{"/dev/null", "c", nullMajor, nullMinor, st.st_mode & 0777, {}, {}}));
    // The grant must come after the deny-all rule: rules apply in order, and a later denial would
    // take the grant back.
    std::vector<sandbox::SpecDeviceCgroup> rules = {{false, "", {}, {}, "rwm"}};
    if (c.cgroupAccess) rules.push_back({true, "c", nullMajor, nullMinor, *c.cgroupAccess});
    EXPECT_EQ(spec->Linux->Resources->Devices, rules);
  }
}

TEST_F(ContainerSpecTest, ResourceFailuresNameTheResource) {
  fs::create_directories(tmp_ / "plain");
  std::ofstream(tmp_ / "plain/file") << "x";
  struct Case {
    registry::Resource resource;
    std::string message;
  };
  // The operator / binds tighter than +, so each path is joined before the message text is added.
  // A regular file has no device type, absent paths fail in stat, and an unknown type fails even
  // though /dev/null exists.
  const std::vector<Case> cases = {
      {{"LOCAL_DEVICE", tmp_ / "plain/file", "", "rw", "", "d"},
       "runtime execution error: unable to get device type for peripheral device: " + tmp_ / "plain/file" +
           ": Unsupported peripheral device type"},
      {{"LOCAL_DEVICE", tmp_ / "absent", "", "rw", "", "d"},
       "runtime execution error: unable to read the stat file for peripheral device: " + tmp_ / "absent" +
           ": stat " + tmp_ / "absent" + ": No such file or directory"},
      {{"LOCAL_VOLUME", tmp_ / "absent", "/data", "rw", "", "v"},
       "runtime execution error: unable to read the stat file for path: " + tmp_ / "absent" + ": stat " +
           tmp_ / "absent" + ": No such file or directory"},
      {{"ML_MODEL_STORIX_OBJECT", tmp_ / "absent", "/model", "ro", "", "m"},
       "runtime execution error: unable to read the stat file for path: " + tmp_ / "absent" + ": stat " +
           tmp_ / "absent" + ": No such file or directory"},
      {{"GPU", "/dev/null", "", "rw", "", "g"}, "unknown resource type GPU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource.Type);
    auto config = userFunction();
    config.Resources = {c.resource};
    auto spec = generator().defaultContainerSpec(config);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().Message(), c.message);
  }

  // Calling the generators directly shows that each refuses a foreign resource type by itself.
  // defaultContainerSpec() skips secrets, as the next test shows, and would not reach these
  // errors.
  sandbox::RuntimeSpec spec;
  registry::Resource secret{"SECRETKEEP_SECRET", "", "", "", "", "s"};
  EXPECT_EQ(generator().generateDeviceSpec(spec, secret).error().Message(),
            "runtime execution error: resource is not a Device type");
  EXPECT_EQ(generator().generateVolumeSpec(spec, secret).error().Message(),
            "runtime execution error: resource is not a Volume type");
  EXPECT_EQ(generator().generateMLModelSpec(spec, secret).error().Message(),
            "runtime execution error: resource is not a ML Model type");
  EXPECT_TRUE(spec.Mounts.empty());
}

TEST_F(ContainerSpecTest, VolumeAndModelMountsInResourceOrder) {
  const std::string vol = tmp_ / "vol";
  const std::string vol2 = tmp_ / "vol2";
  const std::string modelDir = lib_->UserMLModelDir();
  const std::string model = modelDir + "/res-1/model";
  const std::string shared = tmp_ / "shared-model";
  for (const auto& d : {vol, vol2, model, shared}) fs::create_directories(d);
  // Gives one of the two volumes host mount options, which must come ahead of the bind options.
  hostMounts_[vol] = {"rw", "relatime"};

  auto config = systemFunction();
  // An empty destination reuses the source path. The model below the model directory is rebased to
  // the overlay directory: modelDir/res-1/model is mounted from the overlay model directory plus
  // /res-1/model. The shared model, with "1001" in its fifth field, is mounted from its own path.
  config.Resources = {
      {"LOCAL_VOLUME", vol, "", "rw", "", "v1"},
      {"SECRETKEEP_SECRET", "", "", "", "", "s1"},
      {"LOCAL_VOLUME", vol2, "/data", "ro", "", "v2"},
      {"ML_MODEL_STORIX_OBJECT", model, "/models/a", "ro", "", "m1"},
      {"ML_MODEL_STORIX_OBJECT", shared, "/models/b", "rw", "1001", "m2"},
  };
  auto spec = generator().defaultContainerSpec(config);
  ASSERT_TRUE(spec) << spec.error().Message();
  // Five resources give four mounts, because the secret adds none.
  std::vector<sandbox::SpecMount> tail(spec->Mounts.end() - 4, spec->Mounts.end());
  EXPECT_EQ(tail, (std::vector<sandbox::SpecMount>{
                      {vol, "bind", vol, {"rw", "relatime", "rbind", "rw"}},
                      {"/data", "bind", vol2, {"rbind", "ro"}},
                      {"/models/a", "bind", lib_->ContainerOverlayMLModelDir() + "/res-1/model", {"rbind", "ro"}},
                      {"/models/b", "bind", shared, {"rbind", "rw"}},
                  }));
  // Resource mounts follow the fixed ones, of which /state is the last.
  EXPECT_EQ(spec->Mounts[spec->Mounts.size() - 5].Destination, "/state");
}

TEST_F(ContainerSpecTest, ModelOutsideTheModelDirectoryIsRefused) {
  const std::string outside = tmp_ / "elsewhere/model";
  fs::create_directories(outside);
  auto config = userFunction();
  // The fifth field is empty here, unlike the shared model above, so the source must lie below the
  // model directory to be rebased.
  config.Resources = {{"ML_MODEL_STORIX_OBJECT", outside, "/models/a", "ro", "", "m1"}};
  auto spec = generator().defaultContainerSpec(config);
  ASSERT_FALSE(spec);
  EXPECT_THAT(spec.error().Message(),
              HasSubstr("runtime execution error: unable to determine relative path for ml model: " + outside));
}

TEST_F(ContainerSpecTest, StreamProcessorDirectories) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<sandbox::SpecMount> extra;
    std::string error;
  };
  // Directories are split at commas and trimmed, and empty pieces are dropped: " /opt/a ,, " gives
  // one mount. The root directory flag must be exactly "true"; then an empty store root is an
  // error, while "TRUE" merely leaves the feature off.
  const std::vector<Case> cases = {
      {{{"STREAM_MANAGER_READ_ONLY_DIRS", "/opt/a, /opt/b"}},
       {{"/opt/a", "bind", "/opt/a", {"bind", "ro"}}, {"/opt/b", "bind", "/opt/b", {"bind", "ro"}}},
       ""},
      {{{"STREAM_MANAGER_READ_ONLY_DIRS", " /opt/a ,, "}}, {{"/opt/a", "bind", "/opt/a", {"bind", "ro"}}}, ""},
      {{{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"}, {"STREAM_MANAGER_STORE_ROOT_DIR", "/var/store"}},
       {{"/var/store", "bind", "/var/store", {"bind", "rw"}}},
       ""},
      {{{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "TRUE"}}, {}, ""},
      {{{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"}, {"STREAM_MANAGER_STORE_ROOT_DIR", ""}},
       {},
       "Env variable STREAM_MANAGER_STORE_ROOT_DIR expected to be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.vars));
    auto config = systemFunction();
    config.FunctionZrn = std::string(kStreamProcessorZrn);
    config.Variables = c.vars;
    auto spec = generator().defaultContainerSpec(config);
    if (!c.error.empty()) {
      ASSERT_FALSE(spec);
      EXPECT_EQ(spec.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(spec) << spec.error().Message();
    // Nine common mounts plus /state make ten. The assertion also protects the index 9 and begin()
    // + 10 below from running past the end.
    ASSERT_GE(spec->Mounts.size(), 10u);
    EXPECT_EQ(spec->Mounts[9].Destination, "/state");
    EXPECT_EQ(std::vector<sandbox::SpecMount>(spec->Mounts.begin() + 10, spec->Mounts.end()), c.extra);
  }
  // The same variables on any other function bind nothing.
  auto other = userFunction();
  other.Variables = {{"STREAM_MANAGER_READ_ONLY_DIRS", "/opt/a"}};
  auto spec = generator().defaultContainerSpec(other);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Mounts.size(), 9u);
}

TEST_F(ContainerSpecTest, ContainerConfigAndProcess) {
  auto pipes = CreateLogPipes(0, 0);
  ASSERT_TRUE(pipes) << pipes.error().Message();
  config::SystemConfig sys;
  sys.DisablePivotRoot = true;
  system_ = sys;

  const auto config = userFunction();
  auto gen = generator();
  auto out = gen.createContainerConfig(config, "secret-token", "worker-7", *pipes);
  ASSERT_TRUE(out) << out.error().Message();
  // Compared with a freshly built copy, since additions such as the resource prefix variable must
  // not leak into the caller's configuration.
  EXPECT_EQ(config, userFunction()) << "the shared configuration is not changed";

  EXPECT_EQ(out->Config.CgroupName, "worker-7");
  EXPECT_FALSE(out->Config.SystemdCgroup);
  EXPECT_TRUE(out->Config.NoPivotRoot);

  const sandbox::ContainerProcess& p = out->Process;
  EXPECT_EQ(p.Args, config.Args);
  EXPECT_THAT(p.Env, ::testing::Contains("ZANTH_FG_RESOURCE_PREFIX=/"));
  EXPECT_THAT(p.Env, ::testing::Contains("GREETING=hi"));
  // Written as uid:gid: 0 inside the container and the function's group 5678. The extra groups
  // become decimal strings.
  EXPECT_EQ(p.User, "0:5678");
  EXPECT_THAT(p.AdditionalGroups, ElementsAre("40", "41"));
  EXPECT_EQ(p.Cwd, "/lumo");
  EXPECT_EQ(p.Capabilities, (sandbox::SpecCapabilities{kCaps, kCaps, {}, kCaps, {}}));
  EXPECT_TRUE(p.NoNewPrivileges);
  EXPECT_TRUE(p.Init);
  // Standard output carries the info pipe and standard error the error pipe. The other four go in
  // a plain list where position is all that tells them apart, so debug, warn, fatal, trace is a
  // fixed order.
  EXPECT_EQ(p.Stdout, pipes->Info.WriteFile->Fd());
  EXPECT_EQ(p.Stderr, pipes->Error.WriteFile->Fd());
  EXPECT_THAT(p.ExtraFiles, ElementsAre(pipes->Debug.WriteFile->Fd(), pipes->Warn.WriteFile->Fd(),
                                        pipes->Fatal.WriteFile->Fd(), pipes->Trace.WriteFile->Fd()));
  // The specification holds the limit by name; here it has become the kernel's number.
  EXPECT_THAT(p.Rlimits, ElementsAre(sandbox::ContainerProcess::Rlimit{RLIMIT_NOFILE, 1024, 1024}));
  // The bundle's process section carries the same command and environment.
  EXPECT_EQ(out->Config.Spec.Process->Args, p.Args);
  EXPECT_EQ(out->Config.Spec.Process->Env, p.Env);
  (void)pipes->Close();
}

TEST_F(ContainerSpecTest, FailuresAreWrappedByStage) {
  auto pipes = CreateLogPipes(0, 0);
  ASSERT_TRUE(pipes);
  auto config = userFunction();
  // An unknown resource type fails while the specification is built, so the message must carry
  // that stage's prefix before the cause.
  config.Resources = {{"GPU", "", "", "", "", "g"}};
  auto out = generator().createContainerConfig(config, "t", "w", *pipes);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "runtime execution error: unable to initialize lumo container specification: unknown resource type GPU");

  auto spec = generator().defaultContainerSpec(userFunction());
  ASSERT_TRUE(spec);
  // Appended to a valid specification by hand to reach the name lookup in
  // createContainerProcess(), which must refuse a name outside the table.
  spec->Process->Rlimits.push_back({"RLIMIT_BOGUS", 1, 1});
  auto proc = generator().createContainerProcess(*spec, userFunction(), "t", *pipes);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Message(),
            "runtime execution error: incorrect RLIMIT for peripheral device: wrong rlimit value: RLIMIT_BOGUS");
  (void)pipes->Close();
}

TEST(RlimitNamesTest, MatchTheKernelNumbers) {
  const std::vector<std::pair<std::string, int>> expected = {
      {"RLIMIT_CPU", RLIMIT_CPU},         {"RLIMIT_FSIZE", RLIMIT_FSIZE},     {"RLIMIT_DATA", RLIMIT_DATA},
      {"RLIMIT_STACK", RLIMIT_STACK},     {"RLIMIT_CORE", RLIMIT_CORE},       {"RLIMIT_RSS", RLIMIT_RSS},
      {"RLIMIT_NPROC", RLIMIT_NPROC},     {"RLIMIT_NOFILE", RLIMIT_NOFILE},   {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK},
      {"RLIMIT_AS", RLIMIT_AS},           {"RLIMIT_LOCKS", RLIMIT_LOCKS},     {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING},
      {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE}, {"RLIMIT_NICE", RLIMIT_NICE},     {"RLIMIT_RTPRIO", RLIMIT_RTPRIO},
      {"RLIMIT_RTTIME", RLIMIT_RTTIME},
  };
  // Equal sizes together with a lookup of each distinct name below prove that the table has no
  // extra entries.
  EXPECT_EQ(rlimitNames().size(), expected.size());
  for (const auto& [name, num] : expected) {
    auto it = rlimitNames().find(name);
    ASSERT_NE(it, rlimitNames().end()) << name;
    EXPECT_EQ(it->second, num) << name;
  }
}

TEST(MountInfoTest, LiveProcMountHasOptions) {
  auto opts = ContainerHostFacts::Live().PathMountOptions("/proc");
  ASSERT_TRUE(opts) << opts.error().Message();
  EXPECT_FALSE(opts->empty());
}

TEST(CgroupsPathTest, FromMountPointAndManager) {
  auto& plat = platform::GetPlatContainerConfigGenerator();
  // Both a missing and an empty mount point give an empty path. A plain path loses its trailing
  // slashes, even two. With the second argument true, the slice name is taken and put into the
  // colon form: /sys/fs/cgroup/fg.slice/ becomes fg.slice:ferngate: with nothing after the last
  // colon.
  EXPECT_EQ(generateCgroupsPath(std::nullopt, false, plat), "");
  EXPECT_EQ(generateCgroupsPath(std::string(), true, plat), "");
  EXPECT_EQ(generateCgroupsPath(std::string("/sys/fs/cgroup/fg//"), false, plat), "/sys/fs/cgroup/fg");
  EXPECT_EQ(generateCgroupsPath(std::string("/sys/fs/cgroup/fg.slice/"), true, plat), "fg.slice:ferngate:");
}

TEST(RuntimeSpecJsonTest, SmallConfiguration) {
  sandbox::RuntimeSpec spec;
  sandbox::SpecProcess p;
  p.User = {0, 20, {30}};
  p.Args = {"/bin/sh", "-c", "echo \"hi\""};
  p.Env = {"A=1"};
  p.Cwd = "/lumo";
  p.Capabilities = sandbox::SpecCapabilities{{"CAP_KILL"}, {"CAP_KILL"}, {}, {"CAP_KILL"}, {}};
  p.Rlimits = {{"RLIMIT_NOFILE", 1024, 1024}};
  p.NoNewPrivileges = true;
  spec.Process = p;
  spec.Root = {"/merged", true};
  spec.Hostname = "sandbox";
  spec.Mounts = {{"/proc", "proc", "proc", {}}, {"/tmp", "bind", "/host/tmp", {"bind", "rw"}}};
  sandbox::SpecLinux l;
  l.UidMappings = {{0, 1000, 65536}};
  l.GidMappings = {{0, 0, 2147483647u}};
  l.Namespaces = {{"pid", ""}, {"mount", ""}};
  // The mode is octal here and decimal in the JSON: 0666 is 6 * 64 + 6 * 8 + 6 = 438.
  l.Devices = {{"/dev/null", "c", 1, 3, 0666u, {}, {}}};
  sandbox::SpecResources r;
  r.Devices = {{false, "", {}, {}, "rwm"}, {true, "c", 1, 3, "rw"}};
  r.Memory = sandbox::SpecMemory{1048576, std::nullopt};
  l.Resources = r;
  l.CgroupsPath = "/fg/w1";
  l.MaskedPaths = {"/proc/kcore"};
  l.ReadonlyPaths = {"/proc/sys"};
  spec.Linux = l;

  auto json = sandbox::WriteRuntimeSpecJson(spec);
  ASSERT_TRUE(json) << json.error().Message();
  // Adjacent raw strings join into one text, compared byte by byte, so key order and the lack of
  // spaces are part of the expectation. Empty fields are left out, such as the options of /proc,
  // the namespace paths and the unset second memory value. Zeros and false that carry meaning
  // stay: uid 0, hostID 0 and "allow":false.
  EXPECT_EQ(*json,
            R"({"ociVersion":"1.0.2-dev","process":{"user":{"uid":0,"gid":20,"additionalGids":[30]},)"
            R"("args":["/bin/sh","-c","echo \"hi\""],"env":["A=1"],"cwd":"/lumo",)"
            R"("capabilities":{"bounding":["CAP_KILL"],"effective":["CAP_KILL"],"permitted":["CAP_KILL"]},)"
            R"("rlimits":[{"type":"RLIMIT_NOFILE","hard":1024,"soft":1024}],"noNewPrivileges":true},)"
            R"("root":{"path":"/merged","readonly":true},"hostname":"sandbox",)"
            R"("mounts":[{"destination":"/proc","type":"proc","source":"proc"},)"
            R"({"destination":"/tmp","type":"bind","source":"/host/tmp","options":["bind","rw"]}],)"
            R"("linux":{"uidMappings":[{"containerID":0,"hostID":1000,"size":65536}],)"
            R"("gidMappings":[{"containerID":0,"hostID":0,"size":2147483647}],)"
            R"("namespaces":[{"type":"pid"},{"type":"mount"}],)"
            R"("devices":[{"path":"/dev/null","type":"c","major":1,"minor":3,"fileMode":438}],)"
            R"("resources":{"devices":[{"allow":false,"access":"rwm"},)"
            R"({"allow":true,"type":"c","major":1,"minor":3,"access":"rw"}],"memory":{"limit":1048576}},)"
            R"("cgroupsPath":"/fg/w1","maskedPaths":["/proc/kcore"],"readonlyPaths":["/proc/sys"]}})");
}

TEST(RuntimeSpecJsonTest, MinimalConfigurationHasOnlyVersionAndRoot) {
  sandbox::RuntimeSpec spec;
  spec.Root.Path = "rootfs";
  auto json = sandbox::WriteRuntimeSpecJson(spec);
  ASSERT_TRUE(json);
  // An unset process, an empty mount list and a writable root leave no trace; a false readonly is
  // dropped, unlike a false "allow".
  EXPECT_EQ(*json, R"({"ociVersion":"1.0.2-dev","root":{"path":"rootfs"}})");
}

}  // namespace
}  // namespace fg::worker::testing
