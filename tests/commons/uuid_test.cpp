#include "commons/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

// 8-4-4-4-12 lower-case hexadecimal digits.
bool canonicalForm(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(UUID, RandomVersionFourInCanonicalForm) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string u = UUID();
    ASSERT_TRUE(canonicalForm(u)) << u;
    ASSERT_EQ(u[14], '4') << u;                                      // version
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // RFC 4122 variant
    ASSERT_TRUE(seen.insert(u).second) << "repeated: " << u;
  }
}

// Ids are drawn from per-thread blocks of kernel randomness: threads never share one, and a
// forked child never repeats the ids its parent goes on to make.
TEST(UUID, ThreadsAndForkedChildrenDrawTheirOwn) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(UUID());
      });
    }
  }
  std::unordered_set<std::string> seen;
  for (const auto& ids : made) {
    for (const auto& u : ids) ASSERT_TRUE(seen.insert(u).second) << "repeated: " << u;
  }

  (void)UUID();  // this thread's block now holds bytes a child would inherit
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const std::string u = UUID();
    const bool written = write(fds[1], u.data(), u.size()) == static_cast<ssize_t>(u.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const std::string parent = UUID();
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buf, 36), parent);
}

TEST(BytesToUUID, TakesExactlySixteenBytesAsTheyAre) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;  // empty: fails
  };
  std::vector<uint8_t> counting(16);
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i * 0x11);
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(16, 0), "00000000-0000-0000-0000-000000000000"},
      {counting, "00112233-4455-6677-8899-aabbccddeeff"},
      {std::vector<uint8_t>(16, 0xff), "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {std::vector<uint8_t>(15, 0), ""},
      {std::vector<uint8_t>(17, 0), ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    auto r = BytesToUUID(c.bytes);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "Given slice is not valid UUID sequence");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(UUIDToBytes, IsTheInverseOfBytesToUUID) {
  const std::string u = UUID();
  auto bytes = UUIDToBytes(u);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(BytesToUUID(*bytes), u);
  EXPECT_EQ(UUIDToBytes("0123456789ABCDEF0123456789abcdef").value(),
            UUIDToBytes("01234567-89ab-cdef-0123-456789abcdef").value());
  for (const char* bad : {"", "0123", "01234567-89ab-cdef-0123-456789abcdeg", "01234567-89ab-cdef-0123-456789abcdef0",
                          "01234567-89ab-cdef-0123-456789abcde"}) {
    auto r = UUIDToBytes(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid UUID text");
  }
}

}  // namespace
}  // namespace fg::commons
