#pragma once
// The options of a shell script as the tests of this package run it: /bin/sh -c with a plain
// PATH and nothing else in its environment.
#include <string>

#include "process/spawner.h"

namespace fg::process::scripts {

inline SpawnOptions Shell(const std::string& script) {
  SpawnOptions o;
  o.Path = "/bin/sh";
  o.Args = {"sh", "-c", script};
  o.Env = {"PATH=/usr/bin:/bin"};
  return o;
}

}  // namespace fg::process::scripts
