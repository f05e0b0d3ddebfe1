#pragma once
// Real files with chosen owners and modes in a temporary folder, for the access rules.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fg::group::validatetest {

inline constexpr uint32_t kNobody = 65534;   // the account "nobody"
inline constexpr uint32_t kNogroup = 65534;  // the group "nogroup"

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "owner changes need root";
    // Everyone may pass through, so only the files' own bits decide.
    dir_.emplace("group-validate", fg::testing::TempDirOptions{.mode = 0755});
    root_ = dir_->path();
  }

  const std::string& root() const { return root_; }

  // A regular file with that owner, group and mode.
  std::string file(const std::string& name, uint32_t uid, uint32_t gid, mode_t mode) const {
    const std::string p = root_ + "/" + name;
    std::ofstream(p) << "x";
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string directory(const std::string& name, uint32_t uid, uint32_t gid, mode_t mode) const {
    const std::string p = root_ + "/" + name;
    std::filesystem::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string symlink(const std::string& name, const std::string& target) const {
    const std::string p = root_ + "/" + name;
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    return p;
  }

 private:
  std::optional<fg::testing::TempDir> dir_;
  std::string root_;
};

}  // namespace fg::group::validatetest
