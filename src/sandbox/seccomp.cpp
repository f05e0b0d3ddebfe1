#include "sandbox/seccomp.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace fg::sandbox {
namespace {

#ifndef SOCK_PACKET
#define SOCK_PACKET 10
#endif

constexpr uint32_t kRetRefuse = SECCOMP_RET_ERRNO | (kSeccompRefuseErrno & SECCOMP_RET_DATA);
constexpr uint32_t kRetAllow = SECCOMP_RET_ALLOW;
// clone3 passes its flags in memory the filter cannot read. "Not implemented" makes the C
// library fall back to clone, whose flags the filter does read.
constexpr uint32_t kRetNoClone3 = SECCOMP_RET_ERRNO | (kSeccompNoClone3Errno & SECCOMP_RET_DATA);

static_assert(kSeccompNamespaceCloneFlags == (CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                             CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET));

// clone3 has one number on every architecture.
#ifdef SYS_clone3
constexpr long kClone3 = SYS_clone3;
#else
constexpr long kClone3 = 435;
#endif

// Which argument of clone holds the flags. It is the first on every architecture the filter
// is built for (x86_64, i386, 32- and 64-bit ARM, 64-bit RISC-V: their differences in the order
// of clone's arguments concern the tid and tls pointers only). s390 and CRIS pass the stack
// first and the flags second.
#if defined(__s390__) || defined(__s390x__) || defined(__CRIS__)
constexpr int kCloneFlagsArg = 1;
#else
constexpr int kCloneFlagsArg = 0;
#endif

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr uint32_t kHostArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr uint32_t kHostArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr uint32_t kHostArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr uint32_t kHostArch = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t kHostArch = AUDIT_ARCH_RISCV64;
#else
constexpr uint32_t kHostArch = 0;
#endif

// The host's number of a call, when the host has the call.
#define FG_CALL(name) {#name, SYS_##name}
const std::map<std::string_view, long>& hostNumbers() {
  static const std::map<std::string_view, long> table = {
#ifdef SYS_uselib
      FG_CALL(uselib),
#endif
#ifdef SYS_ptrace
      FG_CALL(ptrace),
#endif
#ifdef SYS_acct
      FG_CALL(acct),
#endif
#ifdef SYS_add_key
      FG_CALL(add_key),
#endif
#ifdef SYS_adjtimex
      FG_CALL(adjtimex),
#endif
#ifdef SYS_clock_adjtime
      FG_CALL(clock_adjtime),
#endif
#ifdef SYS_clock_settime
      FG_CALL(clock_settime),
#endif
#ifdef SYS_delete_module
      FG_CALL(delete_module),
#endif
#ifdef SYS_get_mempolicy
      FG_CALL(get_mempolicy),
#endif
#ifdef SYS_init_module
      FG_CALL(init_module),
#endif
#ifdef SYS_lookup_dcookie
      FG_CALL(lookup_dcookie),
#endif
#ifdef SYS_mbind
      FG_CALL(mbind),
#endif
#ifdef SYS_reboot
      FG_CALL(reboot),
#endif
#ifdef SYS_swapon
      FG_CALL(swapon),
#endif
#ifdef SYS_move_pages
      FG_CALL(move_pages),
#endif
#ifdef SYS_name_to_handle_at
      FG_CALL(name_to_handle_at),
#endif
#ifdef SYS_open_by_handle_at
      FG_CALL(open_by_handle_at),
#endif
#ifdef SYS_perf_event_open
      FG_CALL(perf_event_open),
#endif
#ifdef SYS_personality
      FG_CALL(personality),
#endif
#ifdef SYS_process_vm_readv
      FG_CALL(process_vm_readv),
#endif
#ifdef SYS_process_vm_writev
      FG_CALL(process_vm_writev),
#endif
#ifdef SYS_quotactl
      FG_CALL(quotactl),
#endif
#ifdef SYS_setns
      FG_CALL(setns),
#endif
#ifdef SYS_request_key
      FG_CALL(request_key),
#endif
#ifdef SYS_unshare
      FG_CALL(unshare),
#endif
#ifdef SYS_set_mempolicy
      FG_CALL(set_mempolicy),
#endif
#ifdef SYS_settimeofday
      FG_CALL(settimeofday),
#endif
#ifdef SYS_swapoff
      FG_CALL(swapoff),
#endif
  };
  return table;
}
#undef FG_CALL

// The offset of the low 32 bits of a call argument in seccomp_data.
constexpr uint32_t argLow(int i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return offsetof(struct seccomp_data, args) + 8 * i;
#else
  return offsetof(struct seccomp_data, args) + 8 * i + 4;
#endif
}

// A small assembler: conditional jumps name labels, resolved once the program is complete.
class Program {
 public:
  static constexpr int kNext = -1;

  int NewLabel() {
    labels_.push_back(-1);
    return static_cast<int>(labels_.size()) - 1;
  }
  void Bind(int label) { labels_[label] = static_cast<int>(code_.size()); }

  void Stmt(uint16_t code, uint32_t k) { add(BPF_STMT(code, k), kNext, kNext); }
  void Jump(uint16_t code, uint32_t k, int jt, int jf) { add(BPF_JUMP(code, k, 0, 0), jt, jf); }

  Result<std::vector<sock_filter>> Finish() {
    for (const auto& f : fixups_) {
      for (auto [label, field] : {std::pair{f.jt, &sock_filter::jt}, std::pair{f.jf, &sock_filter::jf}}) {
        if (label == kNext) continue;
        const int target = labels_[label];
        const int offset = target - (f.at + 1);
        if (target < 0 || offset < 0 || offset > 255) {
          return Failf("system-call filter: jump from instruction {} out of range", f.at);
        }
        code_[f.at].*field = static_cast<uint8_t>(offset);
      }
    }
    return code_;
  }

 private:
  struct Fixup {
    int at, jt, jf;
  };
  void add(sock_filter ins, int jt, int jf) {
    if (jt != kNext || jf != kNext) fixups_.push_back({static_cast<int>(code_.size()), jt, jf});
    code_.push_back(ins);
  }
  std::vector<sock_filter> code_;
  std::vector<int> labels_;
  std::vector<Fixup> fixups_;
};

constexpr uint16_t kLoadWord = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t kJumpEq = BPF_JMP | BPF_JEQ | BPF_K;

void printSystemError(const char* prefix, int err) {
  fprintf(stderr, "%s: %s\n", prefix, strerror(err));
}

}  // namespace

const std::vector<std::string_view>& SeccompDeniedCalls() {
  static const std::vector<std::string_view> calls = {
      "uselib",        "ptrace",           "acct",           "add_key",           "adjtimex",
      "clock_adjtime", "clock_settime",    "delete_module",  "get_mempolicy",     "init_module",
      "lookup_dcookie", "mbind",           "reboot",         "swapon",            "move_pages",
      "name_to_handle_at", "open_by_handle_at", "perf_event_open", "personality", "process_vm_readv",
      "process_vm_writev", "quotactl",     "setns",          "request_key",       "unshare",
      "set_mempolicy", "settimeofday",     "swapoff"};
  return calls;
}

uint32_t SeccompHostAuditArch() { return kHostArch; }

Result<std::vector<sock_filter>> BuildSeccompFilter() {
  if (kHostArch == 0) return Fail("system-call filter: unsupported architecture");
  Program p;
  const int refuse = p.NewLabel();
  const int allow = p.NewLabel();
  const int callList = p.NewLabel();

  // A call through another architecture's entry has other numbers: refuse it before reading one.
  p.Stmt(kLoadWord, offsetof(struct seccomp_data, arch));
  p.Jump(kJumpEq, kHostArch, Program::kNext, refuse);
  p.Stmt(kLoadWord, offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
  // x32 calls share the x86_64 audit architecture and differ only by this bit in the number.
  p.Jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, refuse, Program::kNext);
#endif
#ifdef SYS_socketcall
  // Its arguments lie in memory the filter cannot read, so the socket rules could not hold.
  p.Jump(kJumpEq, SYS_socketcall, refuse, Program::kNext);
#endif

  p.Jump(kJumpEq, SYS_socket, Program::kNext, callList);
  p.Stmt(kLoadWord, argLow(0));
  p.Jump(kJumpEq, AF_NETLINK, allow, Program::kNext);
  p.Jump(kJumpEq, AF_PACKET, refuse, Program::kNext);
  p.Stmt(kLoadWord, argLow(1));
  p.Stmt(BPF_ALU | BPF_AND | BPF_K, ~static_cast<uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
  p.Jump(kJumpEq, SOCK_RAW, refuse, Program::kNext);
  p.Jump(kJumpEq, SOCK_PACKET, refuse, Program::kNext);
  p.Stmt(kLoadWord, argLow(2));
  p.Jump(kJumpEq, 0, allow, Program::kNext);
  p.Jump(kJumpEq, IPPROTO_TCP, allow, Program::kNext);
  p.Jump(kJumpEq, IPPROTO_UDP, allow, refuse);

  // The accumulator still holds the call number here.
  p.Bind(callList);
  const int cloneCall = p.NewLabel();
  const int noClone3 = p.NewLabel();
  const int deniedCalls = p.NewLabel();
  p.Jump(kJumpEq, static_cast<uint32_t>(SYS_clone), cloneCall, Program::kNext);
  p.Jump(kJumpEq, static_cast<uint32_t>(kClone3), noClone3, deniedCalls);
  // A new process may share or copy namespaces but never make new ones: a namespace of its own
  // would give the function every capability inside it. The kernel reads only the low 32 bits
  // of clone's flags.
  p.Bind(cloneCall);
  p.Stmt(kLoadWord, argLow(kCloneFlagsArg));
  p.Stmt(BPF_ALU | BPF_AND | BPF_K, kSeccompNamespaceCloneFlags);
  p.Jump(kJumpEq, 0, allow, refuse);
  p.Bind(noClone3);
  p.Stmt(BPF_RET | BPF_K, kRetNoClone3);

  p.Bind(deniedCalls);
  const auto& numbers = hostNumbers();
  for (std::string_view name : SeccompDeniedCalls()) {
    auto it = numbers.find(name);
    if (it == numbers.end()) continue;
    p.Jump(kJumpEq, static_cast<uint32_t>(it->second), refuse, Program::kNext);
  }
  p.Bind(allow);
  p.Stmt(BPF_RET | BPF_K, kRetAllow);
  p.Bind(refuse);
  p.Stmt(BPF_RET | BPF_K, kRetRefuse);
  return p.Finish();
}

Status InstallSeccompFilter() {
  auto filter = BuildSeccompFilter();
  if (!filter) return Fail(Error::Wrap("prctl(SECCOMP)", filter.error()));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    const int err = errno;
    return Fail(SysError("prctl(NO_NEW_PRIVS)", err));
  }
  struct sock_fprog prog = {static_cast<unsigned short>(filter->size()), filter->data()};
  long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
  if (rc != 0 && errno == ENOSYS) rc = prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
  if (rc != 0) {
    const int err = errno;
    return Fail(SysError("prctl(SECCOMP)", err));
  }
  return Ok();
}

Status EnableSeccomp() {
  if (auto st = InstallSeccompFilter(); !st) {
    fprintf(stderr, "%s\n", st.error().Message().c_str());
    return st;
  }
  // Asking for filter mode without a program tells whether the kernel takes filters at all.
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) != 0) {
    const int err = errno;
    if (err == EFAULT) {
      printf("nsexec: seccomp filter enabled\n");
      fflush(stdout);
      return Ok();
    }
    if (err == EINVAL) {
      fprintf(stderr, "nsexec: seccomp filter not available\n");
      return Fail("nsexec: seccomp filter not available");
    }
    printSystemError("unknown PR_SET_SECCOMP", err);
    return Fail(SysError("unknown PR_SET_SECCOMP", err));
  }
  return Ok();
}

}  // namespace fg::sandbox
