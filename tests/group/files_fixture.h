#pragma once
// Real files with chosen owners and modes in a temporary folder, for the access rules.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fg::group::validatetest {

inline constexpr uint32_t kNobody = 65534;   // the account "nobody"
inline constexpr uint32_t kNogroup = 65534;  // the group "nogroup"

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "owner changes need root";
    std::string tmpl = (std::filesystem::temp_directory_path() / "group-validate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Everyone may pass through, so only the files' own bits decide.
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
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
  std::string root_;
};

}  // namespace fg::group::validatetest
