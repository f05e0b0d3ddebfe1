// A record below the threshold must cost no allocation. This program counts the allocations of
// the calling thread through its own global operator new.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "logging/test_env.h"

namespace {
// Thread-local, so what other threads allocate while the test runs does not enter the difference
// it takes.
thread_local long tAllocations = 0;

// operator new must not return null, yet malloc(0) may; asking for one byte instead keeps null
// meaning failure alone.
void* countedAlloc(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
// The nothrow forms count for themselves instead of calling countedAlloc: its bad_alloc would
// leave a noexcept function and terminate the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n ? n : 1);
}
// All the forms above take their memory from malloc, so each delete form must give it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace fg::logging {
namespace {

using namespace std::chrono_literals;

TEST(Allocation, SuppressedRecordsAllocateNothing) {
  std::string name;
  {
    test::ScopedEnv env("LOG_LEVEL", "ERROR");
    name = test::FreshLoggerName("quiet");
  }
  Logger* log = nullptr;
  {
    test::ScopedEnv env("LOG_LEVEL", "ERROR");
    // A logger reads LOG_LEVEL when it is created, so this first lookup has to run while ERROR is
    // set.
    log = &GetLogger(name);
  }
  // At 47 characters this is past the inline buffer of the common std::string implementations, so
  // a hidden copy would show up as an allocation.
  const std::string zrn = "zrn:fg:function:us-west-2:1234:function:spool:1";
  const std::vector<std::string> ids = {"a", "b"};
  const Error err("disk full");

  // The arguments' own strings are built by now; only the suppressed calls lie between this
  // reading and the check.
  const long before = tAllocations;
  log->Infof("worker started", String("zrn", zrn), Int("pid", 4711), Duration("took", 1500ms), Strings("ids", ids),
             Err(err), NamedErrorString("errorString", err));
  log->Warnf("still quiet", String("zrn", zrn));
  log->Info("formatted {} {}", zrn, 42);
  log->Warn("formatted {}", std::string_view(zrn));
  log->Debugf("debug", String("zrn", zrn));
  log->Debug("never {}", zrn);
  log->Tracef("never", String("zrn", zrn));
  EXPECT_EQ(tAllocations - before, 0);

  // The counter itself works: an enabled record does allocate.
  log->Errorf("now written", String("zrn", zrn));
  EXPECT_GT(tAllocations - before, 0);
}

}  // namespace
}  // namespace fg::logging
