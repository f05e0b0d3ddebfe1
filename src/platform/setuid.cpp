/*
 * Changes the calling thread's ids and groups by raw system call, passing one value as real,
 * effective and saved id. ExecAs chains these calls and then replaces the process image; its
 * vector form only builds the pointer arrays and delegates to the other.
 */
#include "platform/setuid.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace fg::platform {

namespace {


int rawSetresuid(uid_t id) { return static_cast<int>(::syscall(kSetresuid, id, id, id)); }
int rawSetresgid(gid_t id) { return static_cast<int>(::syscall(kSetresgid, id, id, id)); }

}  // namespace

Status Setuid(uint32_t uid) {
  if (rawSetresuid(uid) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Status Setgid(uint32_t gid) {
  if (rawSetresgid(gid) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Status Setgroups(std::span<const uint32_t> gids) {
  std::vector<gid_t> list(gids.begin(), gids.end());
  if (::syscall(kSetgroups, list.size(), list.data()) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Status ExecAs(const ThreadUser& user, const char* path, char* const argv[], char* const envp[]) {
  // Groups and group id come before the user id: once the thread has given up a privileged user,
  // the kernel would refuse to change them.
  if (user.Gid) {
    const gid_t groups[1] = {*user.Gid};
    if (::syscall(kSetgroups, 1, groups) != 0) return Fail(SysError("setgroups", errno));
    if (rawSetresgid(*user.Gid) != 0) return Fail(SysError("setgid", errno));
  }
  if (rawSetresuid(user.Uid) != 0) return Fail(SysError("setuid", errno));
  ::execve(path, argv, envp);
  return Fail(PathError("execve", path, errno));
}

Status ExecAs(const ThreadUser& user, const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>& env) {
  std::vector<char*> args, envs;
  // The extra slot holds the terminating null that execve needs. The pointers borrow from argv and
  // env, which outlive the call.
  args.reserve(argv.size() + 1);
  envs.reserve(env.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envs.push_back(nullptr);
  return ExecAs(user, path.c_str(), args.data(), envs.data());
}

}  // namespace fg::platform
