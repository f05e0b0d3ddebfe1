#pragma once
// A throw-away installation for the worker factory tests: a core package directory and a write
// directory below a temporary root, the directory layout over them and the core's records the
// factories are given.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dir/dir_library.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::worker::plaintest {

inline constexpr uint32_t kNobody = 65534;

// The core's region and daemon port the factories of these tests are given.
inline constexpr char kRegion[] = "eu-north-1";
inline constexpr int32_t kDaemonPort = 8123;

// The directory layout of an installation.
inline std::shared_ptr<const dir::DirLibrary> LayoutOf(const std::string& coreDir, const std::string& writeDir) {
  auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(coreDir));
  lib->SetWriteDir(writeDir);
  return lib;
}

class Installation {
 public:
  Installation() {
    coreDir_ = root_ + "/fgc/packages/1.11.6";
    writeDir_ = root_ + "/write";
    std::filesystem::create_directories(coreDir_);
    std::filesystem::create_directories(writeDir_ + "/var");

    lib_ = LayoutOf(coreDir_, writeDir_);
    std::filesystem::create_directories(lib_->LumoWriteDir());
    for (std::filesystem::path p = lib_->LumoWriteDir(); p.string().size() > root_.size(); p = p.parent_path())
      ::chmod(p.c_str(), 0755);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& root() const { return root_; }
  const std::string& writeDir() const { return writeDir_; }
  const std::shared_ptr<const dir::DirLibrary>& lib() const { return lib_; }
  // A new directory below the root that every user may write.
  std::string openDir(const std::string& name) const {
    const std::string p = root_ + "/" + name;
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), 0777);
    return p;
  }

 private:
  // Function users must be able to reach what lies below.
  const fg::testing::TempDir dir_{"fg-plain", {.mode = 0755}};
  const std::string root_ = dir_.path();
  std::string coreDir_, writeDir_;
  std::shared_ptr<const dir::DirLibrary> lib_;
};

using fg::testing::ReadFile;

// Polls the condition until it holds or the time runs out; processes take their time to start.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return fg::testing::WaitUntil(cond, limit);
}

}  // namespace fg::worker::plaintest
