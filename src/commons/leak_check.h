#pragma once
// For programs that may run as functions: a sanitizer build checks for leaks at exit by stopping
// the world with ptrace, which the functions' system-call filter refuses, so every filtered
// program would end with a failure. The check is skipped while such a filter is on. Include this
// in exactly one source file of a program (its main.cpp).
#if defined(__SANITIZE_ADDRESS__)
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

extern "C" int __lsan_is_turned_off() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  // Raw: this hook is built into programs that link nothing else of ours (the sandbox probes).
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* seccomp = std::strstr(buf, "\nSeccomp:");
  return seccomp != nullptr && std::strncmp(seccomp + 9, "\t2", 2) == 0;
}
#endif
