/*
 * Checks the release's fixed texts, the machine-dependent target and the build text read from a
 * .build file in a core directory. The fixture gives each test a fresh temporary core directory,
 * which tests fill, replace or link to before asking for the build. Reading failures show up as an
 * empty string, not as an error, and the product line then keeps an empty build field.
 */
#include "version/version.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fg::version {
namespace {

namespace fs = std::filesystem;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = root_ / "core";
    fs::create_directory(core_);
  }
  // Binary mode stores the line breaks as given, and opening truncates, so each call replaces the
  // earlier text.
  void writeBuild(const std::string& text) {
    std::ofstream(core_ / ".build", std::ios::binary) << text;
  }

  // Members are initialised in declaration order, so dir_ must stay above root_, which is taken
  // from it.
  const fg::testing::TempDir dir_{"fg-version"};
  const fs::path root_ = dir_.path();
  fs::path core_;
};

TEST_F(VersionTest, Texts) {
  EXPECT_EQ(Version(), "1.11.6");
  EXPECT_EQ(Suffix, "RC2");
  EXPECT_EQ(Target, "linux-armv6l");
  EXPECT_EQ(ProductToken, "FerngateCore");
}

// The platform is the running machine's, whatever the release's nominal target says.
TEST_F(VersionTest, RunningTargetNamesThisMachine) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(RunningTarget(), "linux-" + std::string(u.machine));
  EXPECT_NE(Architecture(), "unknown");
}

TEST_F(VersionTest, BuildTrimsLineBreaksFromBothEnds) {
  // Carriage returns and newlines go from the ends; inner newlines, spaces and tabs stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b1234\n\n", "b1234"},
      {"\r\n\nb1234\r\n", "b1234"},
      {"b1234", "b1234"},
      {"line1\nline2\n", "line1\nline2"},
      {" spaced \t\n", " spaced \t"},
      {"\n\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    writeBuild(text);
    EXPECT_EQ(Build(core_.string()), want) << ::testing::PrintToString(text);
  }
}

TEST_F(VersionTest, BuildIsEmptyOnAnyFailure) {
  EXPECT_EQ(Build(""), "");
  EXPECT_EQ(Build((root_ / "missing").string()), "");
  EXPECT_EQ(Build(core_.string()), "");  // no build file
  fs::create_directory(core_ / ".build");
  EXPECT_EQ(Build(core_.string()), "");  // not a readable file
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  EXPECT_EQ(Build((root_ / "dangling").string()), "");
}

TEST_F(VersionTest, BuildFollowsALinkedCoreDir) {
  writeBuild("b77\n\n");
  fs::create_symlink(core_, root_ / "link");
  EXPECT_EQ(Build((root_ / "link").string()), "b77");
  // A link in the middle of the path, and a relative spelling through it.
  fs::create_directory(core_ / "bin");
  EXPECT_EQ(Build((root_ / "link" / "bin" / "..").string()), "b77");
}

TEST_F(VersionTest, ProductInfoUsesTheCoreDirItIsGiven) {
  // No build leaves its field empty, hence the two slashes in a row.
  EXPECT_EQ(ProductInfo(""), "FerngateCore/1.11.6//linux-armv6l/RC2");
  EXPECT_EQ(ProductInfo(core_.string()), "FerngateCore/1.11.6//linux-armv6l/RC2");
  writeBuild("20240101.1\n\n");
  EXPECT_EQ(Build(core_.string()), "20240101.1");
  EXPECT_EQ(ProductInfo(core_.string()), "FerngateCore/1.11.6/20240101.1/linux-armv6l/RC2");
}

}  // namespace
}  // namespace fg::version
