#pragma once
// A throw-away installation for the worker factory tests: a core package directory and a write
// directory below a temporary root, with the process-wide configuration records and directory
// layout pointing at them (restored when the object goes).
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

#include "config/config.h"
#include "config/paths.h"
#include "dir/dir_library.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::worker::plaintest {

inline constexpr uint32_t kNobody = 65534;

// Points the process-wide configuration records and directory layout at an installation.
inline void UseInstallation(const std::string& coreDir, const std::string& writeDir) {
  config::ResetForTest();
  config::SetCorePackageDir(coreDir);
  config::SetWriteDirectory(writeDir);
  config::ProcessedCoreThingConfig core;
  core.Region = "eu-north-1";
  core.FGDaemonPort = 8123;
  config::SetProcessedCoreThingConfig(core);
  auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(coreDir));
  lib->SetWriteDir(writeDir);
  dir::SetProcessDirLibrary(lib);
}

class Installation {
 public:
  Installation() {
    coreDir_ = root_ + "/fgc/packages/1.11.6";
    writeDir_ = root_ + "/write";
    std::filesystem::create_directories(coreDir_);
    std::filesystem::create_directories(writeDir_ + "/var");

    UseInstallation(coreDir_, writeDir_);
    std::filesystem::create_directories(config::LumoWriteDir());
    for (std::filesystem::path p = config::LumoWriteDir(); p.string().size() > root_.size(); p = p.parent_path())
      ::chmod(p.c_str(), 0755);
  }
  ~Installation() {
    dir::ResetProcessDirLibrary();
    config::ResetForTest();
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& root() const { return root_; }
  const std::string& writeDir() const { return writeDir_; }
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
};

using fg::testing::ReadFile;

// Polls the condition until it holds or the time runs out; processes take their time to start.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return fg::testing::WaitUntil(cond, limit);
}

}  // namespace fg::worker::plaintest
