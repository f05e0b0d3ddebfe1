/*
 * Tests the seccomp filter in two ways. The program from BuildSeccompFilter is first run as plain
 * data: Filter fetches it, Call makes up a system call, and Interpret returns the verdict the
 * kernel would reach. Then the filter is really installed and real system calls are made under it.
 * An installed filter cannot be taken off a process again, so that half runs inside InChild, and
 * the body hands back a report string in which empty means success. The helpers there add one line
 * per mismatch, so a single run shows them together.
 */
#include "sandbox/seccomp.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/in_child.h"

namespace fg::sandbox {
namespace {

// SECCOMP_RET_ERRNO carries the errno in its low 16 bits. The 1 is EPERM, the same answer the
// installed tests expect from the real calls.
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | 1;
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;

// Runs a classic BPF program the way the kernel runs a seccomp filter over one call.
uint32_t Interpret(const std::vector<sock_filter>& prog, const seccomp_data& data) {
  // Only the accumulator is modelled. An instruction outside the five kinds handled below fails
  // the test, so a filter that starts to use another kind needs a new case here first.
  uint32_t a = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&data);
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& ins = prog[pc];
    switch (ins.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // Loads are four bytes wide and must stay inside seccomp_data. That struct is 64 bytes, so
        // the last offset that passes is 60.
        EXPECT_LE(ins.k + 4, sizeof(data));
        std::memcpy(&a, bytes + ins.k, 4);
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= ins.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        // BPF jump offsets count from the next instruction, and the loop's ++pc supplies that one
        // step. At pc 3 with jt 2, pc becomes 5 here and the next instruction run is 6.
        pc += (a == ins.k) ? ins.jt : ins.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += (a >= ins.k) ? ins.jt : ins.jf;
        break;
      case BPF_RET | BPF_K:
        // The whole 32-bit value is returned, action and errno together, so one comparison in a
        // test checks both.
        return ins.k;
      default:
        ADD_FAILURE() << "unexpected instruction code " << ins.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "program ran off its end";
  return 0;
}

// An arch of 0 stands for the host's own, which lets most tests leave it out. Arguments not passed
// stay zero, and a test of a later argument has to spell out the ones before it.
seccomp_data Call(long nr, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint32_t arch = 0) {
  seccomp_data d{};
  d.nr = static_cast<int>(nr);
  d.arch = arch != 0 ? arch : SeccompHostAuditArch();
  d.args[0] = a0;
  d.args[1] = a1;
  d.args[2] = a2;
  return d;
}

// A failed build is recorded as a test failure and yields an empty program, on which Interpret
// then reports running off the end. The error is read only when the expectation fails, so a good
// result is never asked for one.
std::vector<sock_filter> Filter() {
  auto prog = BuildSeccompFilter();
  EXPECT_TRUE(prog.has_value()) << prog.error().Message();
  return prog.value_or(std::vector<sock_filter>{});
}

// The calls a container may never make, by the host's own numbers.
const std::vector<std::pair<const char*, long>> kDenied = {
    {"uselib", SYS_uselib},
    {"ptrace", SYS_ptrace},
    {"acct", SYS_acct},
    {"add_key", SYS_add_key},
    {"adjtimex", SYS_adjtimex},
    {"clock_adjtime", SYS_clock_adjtime},
    {"clock_settime", SYS_clock_settime},
    {"delete_module", SYS_delete_module},
    {"get_mempolicy", SYS_get_mempolicy},
    {"init_module", SYS_init_module},
    {"lookup_dcookie", SYS_lookup_dcookie},
    {"mbind", SYS_mbind},
    {"reboot", SYS_reboot},
    {"swapon", SYS_swapon},
    {"move_pages", SYS_move_pages},
    {"name_to_handle_at", SYS_name_to_handle_at},
    {"open_by_handle_at", SYS_open_by_handle_at},
    {"perf_event_open", SYS_perf_event_open},
    {"personality", SYS_personality},
    {"process_vm_readv", SYS_process_vm_readv},
    {"process_vm_writev", SYS_process_vm_writev},
    {"quotactl", SYS_quotactl},
    {"setns", SYS_setns},
    {"request_key", SYS_request_key},
    {"unshare", SYS_unshare},
    {"set_mempolicy", SYS_set_mempolicy},
    {"settimeofday", SYS_settimeofday},
    {"swapoff", SYS_swapoff},
};

TEST(SeccompFilterProgram, RefusesEveryListedCallAndAllowsOthers) {
  ASSERT_NE(SeccompHostAuditArch(), 0u);
  const auto prog = Filter();
  // The kernel takes no program longer than BPF_MAXINSNS, so a longer one could not be installed
  // however right its verdicts were.
  ASSERT_LE(prog.size(), static_cast<size_t>(BPF_MAXINSNS));
  for (const auto& [name, nr] : kDenied) EXPECT_EQ(Interpret(prog, Call(nr)), kRefuse) << name;
  // SYS_clone is allowed here because Call leaves its flags at zero; the verdict on clone depends
  // on that argument and has its own test below.
  for (long nr : {SYS_getpid, SYS_read, SYS_write, SYS_openat, SYS_mount, SYS_clone, SYS_execve, SYS_prctl}) {
    EXPECT_EQ(Interpret(prog, Call(nr)), kAllow) << "call " << nr;
  }
}

// A call number means nothing without its architecture: 20 is getpid on i386 but writev on x86_64.
// The first instruction must therefore load arch, before any number is compared.
TEST(SeccompFilterProgram, ChecksTheArchitectureBeforeAnything) {
  const auto prog = Filter();
  ASSERT_FALSE(prog.empty());
  EXPECT_EQ(prog[0].code, BPF_LD | BPF_W | BPF_ABS);
  EXPECT_EQ(prog[0].k, offsetof(seccomp_data, arch));
  // Picks an architecture that is sure to differ from the host: i386 on an x86_64 host, x86_64 on
  // an i386 one.
  const uint32_t foreign = SeccompHostAuditArch() == AUDIT_ARCH_I386 ? AUDIT_ARCH_X86_64 : AUDIT_ARCH_I386;
  for (uint32_t arch : {foreign, static_cast<uint32_t>(AUDIT_ARCH_ARM), static_cast<uint32_t>(AUDIT_ARCH_AARCH64)}) {
    // On an ARM host one of the listed values is the host itself, where these calls are allowed,
    // so it is left out.
    if (arch == SeccompHostAuditArch()) continue;
    // Numbers that the host allows are still refused through another entry.
    EXPECT_EQ(Interpret(prog, Call(SYS_getpid, 0, 0, 0, arch)), kRefuse) << std::hex << arch;
    EXPECT_EQ(Interpret(prog, Call(SYS_socket, AF_INET, SOCK_STREAM, 0, arch)), kRefuse) << std::hex << arch;
  }
#if defined(__x86_64__)
  // x32 calls report the same architecture as x86_64 and differ only in bit 30 of the number, so
  // the architecture check lets them by. The filter has to refuse the number itself, even for
  // calls that are allowed without the bit.
  EXPECT_EQ(Interpret(prog, Call(0x40000000 | SYS_getpid)), kRefuse);
  EXPECT_EQ(Interpret(prog, Call(0x40000000 | SYS_socket, AF_INET, SOCK_STREAM, 0)), kRefuse);
#endif
}

TEST(SeccompFilterProgram, JudgesSocketsByFamilyTypeAndProtocol) {
  const auto prog = Filter();
  struct Case {
    uint64_t family, type, protocol;
    uint32_t want;
  };
  // Linux packs flags such as SOCK_CLOEXEC into the type argument, so the filter must mask them
  // off before it compares. On x86_64 SOCK_RAW | SOCK_CLOEXEC is 0x80003, which has to be judged
  // as 3. The ICMP and SCTP rows use ordinary socket types, so there the protocol alone decides.
  // For netlink neither type nor protocol matters, as the row with protocol 99 shows.
  const Case cases[] = {
      {AF_INET, SOCK_STREAM, 0, kAllow},
      {AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP, kAllow},
      {AF_INET6, SOCK_DGRAM, IPPROTO_UDP, kAllow},
      {AF_UNIX, SOCK_SEQPACKET, 0, kAllow},
      {AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, kAllow},  // any netlink socket, raw ones too
      {AF_NETLINK, SOCK_DGRAM, 99, kAllow},
      {AF_PACKET, SOCK_DGRAM, 0, kRefuse},
      {AF_INET, SOCK_RAW, IPPROTO_TCP, kRefuse},
      {AF_INET, SOCK_RAW | SOCK_CLOEXEC, 0, kRefuse},  // the flag bits do not hide the type
      {AF_INET, SOCK_PACKET, 0, kRefuse},
      {AF_INET, SOCK_DGRAM, IPPROTO_ICMP, kRefuse},
      {AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, kRefuse},
      {AF_INET, SOCK_STREAM, IPPROTO_SCTP, kRefuse},
  };
  // Type is printed in hex so that the flag bits can be told from the type in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(Interpret(prog, Call(SYS_socket, c.family, c.type, c.protocol)), c.want)
        << c.family << "/" << std::hex << c.type << "/" << std::dec << c.protocol;
  }
}

TEST(SeccompFilterProgram, RefusesCloneWithANamespaceFlagAndEveryClone3) {
  const auto prog = Filter();
  constexpr uint32_t kNoClone3 = SECCOMP_RET_ERRNO | ENOSYS;
  // These are the flags the C library passes when it starts a thread. Refusing this set would
  // break std::thread and pthread_create under the filter.
  constexpr uint64_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                                    CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  struct Case {
    const char* name;
    uint64_t flags;
    uint32_t want;
  };
  // The low byte of the flags holds the exit signal, so SIGCHLD appears beside the flags in the
  // process rows and must not affect the verdict. In the high bits row the value is
  // 0xffffffff00000011 on x86_64; its low half is just SIGCHLD, so it counts as a plain fork.
  const Case cases[] = {
      {"fork", SIGCHLD, kAllow},
      {"thread", kThreadFlags, kAllow},
      {"vfork", CLONE_VM | CLONE_VFORK | SIGCHLD, kAllow},
      // The kernel reads only the low 32 bits of clone's flags.
      {"high bits only", uint64_t{0xffffffff} << 32 | SIGCHLD, kAllow},
      {"mount namespace", CLONE_NEWNS | SIGCHLD, kRefuse},
      {"cgroup namespace", CLONE_NEWCGROUP | SIGCHLD, kRefuse},
      {"uts namespace", CLONE_NEWUTS | SIGCHLD, kRefuse},
      {"ipc namespace", CLONE_NEWIPC | SIGCHLD, kRefuse},
      {"user namespace", CLONE_NEWUSER | SIGCHLD, kRefuse},
      {"pid namespace", CLONE_NEWPID | SIGCHLD, kRefuse},
      {"network namespace", CLONE_NEWNET | SIGCHLD, kRefuse},
      {"user namespace beside thread flags", kThreadFlags | CLONE_NEWUSER, kRefuse},
      {"every namespace", CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                              CLONE_NEWNET,
       kRefuse},
  };
  for (const auto& c : cases) {
    // On every architecture the filter builds for, the flags are clone's first argument; a
    // namespace flag in another argument is no namespace flag.
    EXPECT_EQ(Interpret(prog, Call(SYS_clone, c.flags)), c.want) << c.name;
    EXPECT_EQ(Interpret(prog, Call(SYS_clone, SIGCHLD, c.flags, c.flags)), kAllow) << c.name;
    // clone3's flags lie in memory the filter cannot read: every clone3 is refused, with the
    // answer that makes the C library fall back to clone.
    EXPECT_EQ(Interpret(prog, Call(SYS_clone3, c.flags)), kNoClone3) << c.name;
  }
  // Through another architecture's entry clone is refused whatever its flags.
  const uint32_t foreign = SeccompHostAuditArch() == AUDIT_ARCH_I386 ? AUDIT_ARCH_X86_64 : AUDIT_ARCH_I386;
  // The flags are ones the host's own entry allows, so the refusal can come only from the
  // architecture.
  EXPECT_EQ(Interpret(prog, Call(SYS_clone, SIGCHLD, 0, 0, foreign)), kRefuse);
}

using fg::testing::InChild;

// "name: errno <n>, want <m>\n" when the call's outcome differs.
std::string Expect(const char* name, long rc, int want) {
  // errno is read only for a negative rc, since a successful call leaves an old value there. Any
  // rc of zero or more counts as 0, so a descriptor or pid such as 7 matches a want of 0. No other
  // call that may set errno should come between the tested call and this one.
  const int got = rc < 0 ? errno : 0;
  if (got == want) return {};
  return fmt::format("{}: rc {} errno {} ({}), want errno {}\n", name, rc, got, strerror(got), want);
}

// The outcome is checked before the descriptor is closed, while errno still belongs to socket.
// Closing here keeps the many probes from leaking descriptors.
std::string ExpectSocket(const char* name, int family, int type, int protocol, int want) {
  int fd = socket(family, type, protocol);
  std::string r = Expect(name, fd, want);
  if (fd >= 0) close(fd);
  return r;
}

std::string StatusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. The colon is part of it so that "Seccomp" does not
    // also match a longer field name such as "Seccomp_filters".
    if (line.rfind(key + ":", 0) == 0) {
      auto v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "<missing>";
}

// A raw clone with the given flags (a child that comes into being ends at once); its result.
long RawClone(unsigned long flags) {
  // With a null stack and no CLONE_VM this acts like fork: the child goes on from here on its own
  // copy of the stack. SIGCHLD as exit signal lets the plain waitpid below reap it.
  long rc = syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be written twice.
  if (rc == 0) _exit(0);
  if (rc > 0) waitpid(static_cast<pid_t>(rc), nullptr, 0);
  return rc;
}

long RawClone3(uint64_t flags) {
  clone_args args{};
  args.flags = flags;
  // clone3 takes the exit signal in a field of its own, not in the low bits of the flags as clone
  // does. The size passed with the struct tells the kernel which layout the caller knows.
  args.exit_signal = SIGCHLD;
  long rc = syscall(SYS_clone3, &args, sizeof args);
  if (rc == 0) _exit(0);
  if (rc > 0) waitpid(static_cast<pid_t>(rc), nullptr, 0);
  return rc;
}

// Under the filter: clone refuses every namespace flag, clone3 answers ENOSYS, and fork and
// threads (whose clone3 falls back to clone) still work.
std::string ExpectCloneRefusals() {
  std::string r;
  const std::pair<const char*, unsigned long> namespaces[] = {
      {"mount", CLONE_NEWNS}, {"cgroup", CLONE_NEWCGROUP}, {"uts", CLONE_NEWUTS},  {"ipc", CLONE_NEWIPC},
      {"user", CLONE_NEWUSER}, {"pid", CLONE_NEWPID},      {"net", CLONE_NEWNET},
  };
  for (const auto& [name, flag] : namespaces) {
    r += Expect(fmt::format("clone new {} namespace", name).c_str(), RawClone(flag), EPERM);
    r += Expect(fmt::format("clone3 new {} namespace", name).c_str(), RawClone3(flag), ENOSYS);
  }
  r += Expect("clone3 without flags", RawClone3(0), ENOSYS);
  r += Expect("clone without namespaces", RawClone(0), 0);
  pid_t child = fork();
  if (child == 0) _exit(0);
  r += Expect("fork", child, 0);
  if (child > 0) waitpid(child, nullptr, 0);
  // std::thread throws when no thread can be made, so getting past the join is itself the check
  // and nothing is added to the report.
  std::thread t([] {});
  t.join();
  return r;
}

// Enables the filter with standard output caught; returns what it printed.
std::string EnableCatchingStdout(Status& st) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  int saved = dup(1);
  dup2(out[1], 1);
  st = EnableSeccomp();
  // Putting the saved descriptor back drops one copy of the pipe's write end, and closing out[1]
  // drops the other. Both must be gone before the read loop, which would otherwise wait forever
  // for end of file. Reading starts only after EnableSeccomp returns, so its output has to fit in
  // the pipe.
  dup2(saved, 1);
  close(saved);
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  return text;
}

TEST(SeccompFilterInstalled, RefusesDeniedCallsAndKeepsNetworkingWorking) {
  std::string report = InChild([] {
    Status st;
    std::string printed = EnableCatchingStdout(st);
    if (!st) return "EnableSeccomp: " + st.error().Message();
    std::string r;
    if (printed != "nsexec: seccomp filter enabled\n") r += "printed: " + printed + "\n";
    // Mode 2 in /proc/self/status means a filter is active; 1 would be strict mode and 0 none.
    if (StatusField("Seccomp") != "2") r += "Seccomp: " + StatusField("Seccomp") + "\n";
    if (StatusField("NoNewPrivs") != "1") r += "NoNewPrivs: " + StatusField("NoNewPrivs") + "\n";

    r += Expect("unshare", unshare(CLONE_NEWNS), EPERM);
    r += Expect("setns", setns(-1, 0), EPERM);  // EBADF unfiltered
    r += Expect("ptrace", ptrace(PTRACE_TRACEME, 0, nullptr, nullptr), EPERM);
    // The zero magic numbers are not valid ones, so the kernel would turn this call down without
    // the filter too and the machine cannot restart.
    r += Expect("reboot", syscall(SYS_reboot, 0, 0, 0, nullptr), EPERM);
    r += Expect("personality", personality(0xffffffff), EPERM);  // a query, harmless unfiltered
    r += ExpectSocket("raw", AF_INET, SOCK_RAW, IPPROTO_ICMP, EPERM);
    r += ExpectSocket("packet", AF_PACKET, SOCK_RAW, htons(0x0003), EPERM);
    r += ExpectSocket("icmp", AF_INET, SOCK_DGRAM, IPPROTO_ICMP, EPERM);
    r += ExpectSocket("tcp", AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0, 0);
    r += ExpectSocket("udp", AF_INET6, SOCK_DGRAM, IPPROTO_UDP, 0);
    r += ExpectSocket("netlink", AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE, 0);
    r += Expect("getpid", getpid() > 0 ? 0 : -1, 0);
#if defined(__x86_64__)
    // A kernel built without x32 would answer ENOSYS, so EPERM shows that the filter gave the
    // answer.
    r += Expect("x32 getpid", syscall(0x40000000 | SYS_getpid), EPERM);
#endif

    // A TCP connection over loopback still works end to end.
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname writes it back into addr for
    // connect to use. No accept is needed, because the kernel completes the handshake for a
    // listening socket by itself.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    r += Expect("bind", bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    r += Expect("listen", listen(srv, 1), 0);
    getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    r += Expect("connect", connect(cli, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(cli);
    close(srv);

    // Processes and threads are still made, without new namespaces.
    r += ExpectCloneRefusals();

    // What the init starts inherits the filter.
    pid_t pid = fork();
    // The child can report only through its exit status: 0 when unshare failed with EPERM, 1 for
    // any other outcome. Death by a signal counts as a failure in the parent's check as well.
    if (pid == 0) _exit(unshare(CLONE_NEWNS) < 0 && errno == EPERM ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r += "child of the filtered process could unshare\n";
    return r;
  });
  EXPECT_EQ(report, "");
}

#if defined(__x86_64__)
// getpid through the 32-bit entry (i386 number 20); the raw result, -errno on failure.
long CompatGetpid() {
  // The eax register carries the call number in and the result out. No C library wrapper is
  // involved, so errno is not set and a refusal shows as a negative return value.
  long ret = 20;
  asm volatile("int $0x80" : "+a"(ret) : : "memory");
  return ret;
}

// The probe gets a child of its own, since a fault at the entry would otherwise end the test
// program. The filter is then tried in a second child.
TEST(SeccompFilterInstalled, RefusesCallsThroughThe32BitEntry) {
  // Without 32-bit emulation in the kernel the entry faults: nothing to test then.
  std::string probe = InChild([] { return CompatGetpid() == getpid() ? std::string() : "unavailable"; });
  if (!probe.empty()) GTEST_SKIP() << "the kernel offers no 32-bit entry here: " << probe;
  std::string report = InChild([] {
    if (auto st = InstallSeccompFilter(); !st) return st.error().Message();
    // The kernel marks this entry as i386 although the process is 64-bit, so the filter's
    // architecture check must catch it. A positive result would be a pid, meaning the call went
    // through.
    long rc = CompatGetpid();
    return rc == -EPERM ? std::string() : fmt::format("32-bit getpid returned {}", rc);
  });
  EXPECT_EQ(report, "");
}
#endif

TEST(SeccompFilterInstalled, FailureToInstallIsReportedNotIgnored) {
  std::string report = InChild([] {
    // An earlier filter that refuses prctl leaves no way to set no-new-privileges.
    sock_filter pre[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // When the number is SYS_prctl the jump falls through to the EACCES return; otherwise it skips
    // one instruction to the allow. EACCES differs from the EPERM of the filter under test, so the
    // message shows which one answered. No-new-privileges is not set yet, so the kernel accepts
    // this filter only from a process with CAP_SYS_ADMIN.
    sock_fprog prog = {4, pre};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return std::string("pre-filter not installed");
    int err[2];
    if (pipe(err) != 0) return std::string("pipe failed");
    int saved = dup(2);
    dup2(err[1], 2);
    Status st = EnableSeccomp();
    dup2(saved, 2);
    // With the last write end closed, the read below returns 0 when nothing was printed, instead
    // of blocking.
    close(err[1]);
    char buf[256] = {};
    ssize_t n = read(err[0], buf, sizeof buf - 1);
    std::string printed(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string want = std::string("prctl(NO_NEW_PRIVS): ") + strerror(EACCES);
    std::string r;
    if (st) r += "EnableSeccomp succeeded\n";
    else if (st.error().Message() != want) r += "error: " + st.error().Message() + "\n";
    // The same text must come back in the error and appear on standard error, there with a newline
    // added.
    if (printed != want + "\n") r += "stderr: " + printed + "\n";
    return r;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace fg::sandbox
