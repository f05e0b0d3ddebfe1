/*
 * Checks the parsing of kernel release strings, the ordering of versions and the overlay rule that
 * depends on both. Releases reach the code either directly or through unameKernelVersion, a
 * replaceable function that UnameAs swaps for the length of a scope. That function is shared by
 * the whole process, so tests that replace it must not overlap in time.
 */
#include "platform/kernel_version.h"

#include <gtest/gtest.h>

namespace fg::platform {
namespace {

// The kernel's release field is 65 bytes, zero-padded.
std::string field(std::string text) {
  text.resize(65, '\0');
  return text;
}

// Saves the current release source before the constructor body replaces it and puts it back on
// destruction. Nested objects must end in reverse order, as scopes do, or an outdated source is
// restored.
struct UnameAs {
  explicit UnameAs(std::string release) : saved(unameKernelVersion) {
    unameKernelVersion = [r = field(std::move(release))]() -> Result<std::string> { return r; };
  }
  ~UnameAs() { unameKernelVersion = saved; }
  std::function<Result<std::string>()> saved;
};

TEST(KernelVersionTest, ParsesTheLeadingNumbers) {
  struct Case {
    std::string release;
    LinuxKernelVersion want;
  };
  const Case cases[] = {
      {"4.19.57", {4, 19, 57}},
      {"4.19.57-rt24", {4, 19, 57}},
      {"5.10.17-lts", {5, 10, 17}},
      {"6.1.0-13-amd64", {6, 1, 0}},
  };
  for (const auto& c : cases) {
    // Trailing NULs must not change the result, so each release is parsed bare and padded.
    for (const auto& text : {c.release, field(c.release)}) {
      auto v = parseVersionString(text);
      ASSERT_TRUE(v) << c.release << ": " << v.error().Message();
      EXPECT_TRUE(v->EqualTo(c.want)) << c.release;
    }
    UnameAs u(c.release);
    auto v = KernelVersion();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->EqualTo(c.want));
  }
}

TEST(KernelVersionTest, MalformedReleasesNameTheReleaseAndTheReason) {
  struct Case {
    std::string release;
    std::string want;
  };
  // What follows the text decides the error: padded "4.19" has a NUL where the second dot belongs
  // and does not match the format, while the bare one runs out of input.
  const Case cases[] = {
      {field("4.19"), "unable to parse kernel version (4.19): input does not match format"},
      {"4.19", "unable to parse kernel version (4.19): unexpected EOF"},
      {field("4.19.x"), "unable to parse kernel version (4.19.x): expected integer"},
      {field("v4.19.1"), "unable to parse kernel version (v4.19.1): expected integer"},
      {field("99999999999.1.1"),
       "unable to parse kernel version (99999999999.1.1): integer overflow on token 99999999999"},
  };
  for (const auto& c : cases) {
    auto v = parseVersionString(c.release);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

TEST(KernelVersionTest, TheRunningKernelParses) {
  auto v = KernelVersion();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_GT(v->MajorVersion, 2);
}

TEST(KernelVersionTest, Comparisons) {
  const LinuxKernelVersion a{4, 19, 57};
  EXPECT_TRUE(a.EqualTo({4, 19, 57}));
  EXPECT_FALSE(a.LessThan({4, 19, 57}));
  EXPECT_TRUE(a.GreaterThanOrEqualTo({4, 19, 57}));
  EXPECT_FALSE(a.GreaterThan({4, 19, 57}));
  EXPECT_TRUE(a.GreaterThan({4, 19, 56}));
  EXPECT_TRUE(a.GreaterThan({4, 18, 99}));
  EXPECT_TRUE(a.GreaterThan({3, 99, 99}));
  EXPECT_TRUE(a.LessThan({4, 20, 0}));
  EXPECT_TRUE(a.LessThan({5, 0, 0}));
  EXPECT_FALSE(a.EqualTo({4, 19, 58}));
}

TEST(KernelVersionTest, NonOverlappingOverlayDirsFrom4_19_57) {
  // "4.19.100" qualifies because patch numbers compare as integers; as text, "100" would sort
  // before "57".
  const std::pair<std::string, bool> cases[] = {
      {"4.19.56", false}, {"4.19.57", true}, {"4.19.100", true}, {"4.18.200", false},
      {"4.20.0", true},   {"5.0.0", true},   {"3.10.0", false},
  };
  for (const auto& [release, want] : cases) {
    UnameAs u(release);
    auto got = RequiresNonOverlappingOverlayDirs();
    ASSERT_TRUE(got) << release;
    EXPECT_EQ(*got, want) << release;
  }
  // UnameAs pads the release, hence the format error and not the one for early end of input.
  UnameAs bad("4.19");
  auto got = RequiresNonOverlappingOverlayDirs();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unable to parse kernel version (4.19): input does not match format");
}

}  // namespace
}  // namespace fg::platform
