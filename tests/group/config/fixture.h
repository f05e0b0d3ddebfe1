#pragma once
// What the system-function tests share: a directory layout in a temporary folder and a scoped
// change of one variable of the process environment.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dir/dir_library.h"
#include "support/temp_dir.h"

namespace fg::group::config::systest {

// Sets (or, with no value, removes) a variable for the life of the object, then restores it.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~EnvVar() { apply(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void apply(const std::optional<std::string>& v) {
    if (v) ::setenv(name_.c_str(), v->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary installation: root/a/b/core as the core package directory, root/write as the
// write directory.
class SysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.emplace(dir::NewDirLibrary(core()));
    lib_->SetWriteDir(root_ + "/write");
  }
  const std::string& root() const { return root_; }
  std::string core() const { return root_ + "/a/b/core"; }
  const dir::DirLibrary& lib() const { return *lib_; }
  // Makes a directory below the temporary root and gives its path.
  std::string makeDir(const std::string& rel) const {
    std::filesystem::create_directories(root_ + "/" + rel);
    return root_ + "/" + rel;
  }

 private:
  const fg::testing::TempDir dir_{"group-system"};
  const std::string root_ = dir_.path();
  std::optional<dir::DirLibrary> lib_;
};

}  // namespace fg::group::config::systest
