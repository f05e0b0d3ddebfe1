#pragma once
// The operating-system calls of the launcher, behind one interface so a test can replace any of
// them (where the launcher thinks it lives, who runs it, how it ends).
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "commons/error.h"

namespace fg::ferngated {

class SystemLib {
 public:
  virtual ~SystemLib() = default;
  // The path made absolute against the working directory and cleaned.
  virtual Result<std::string> AbsPath(const std::string& path) = 0;
  // Closes an open file; a negative descriptor is an invalid argument.
  virtual Status CloseFile(int fd) = 0;
  // Opens read-write, creating or truncating, mode 0666 before the creation mask.
  virtual Result<int> CreateFile(const std::string& path) = 0;
  // The path with every symbolic link resolved.
  virtual Result<std::string> EvalSymlinks(const std::string& path) = 0;
  // Creates the directory and its missing parents with the mode; an existing directory is fine.
  virtual Status MkdirAll(const std::string& path, mode_t mode) = 0;
  // The process's arguments, program name first.
  virtual std::vector<std::string> OSArgs() = 0;
  // The running executable as the system reports it.
  virtual Result<std::string> OSExecutable() = 0;
  // Ends the process with the status.
  virtual void OSExit(int status) = 0;
  // The real user id.
  virtual uid_t OSGetuid() = 0;
};

// The system's own calls; argv of main is kept for OSArgs, and OSExit flushes standard output
// and error, then _exit: nothing else runs after the launcher's end.
std::unique_ptr<SystemLib> NewDefaultSystemLib(int argc, const char* const* argv);

}  // namespace fg::ferngated
