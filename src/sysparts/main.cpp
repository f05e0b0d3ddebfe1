#include <unistd.h>

#include <cstdio>

#include "commons/leak_check.h"
#include "sysparts/dispatch.h"

int main(int argc, char** argv) {
  fg::sysparts::PrepareComponentProcess(argc > 0 ? argv[0] : nullptr);
  const int status = fg::sysparts::Main(argc, argv, fg::sysparts::Modes());
  // A component's work task may still be inside a long poll or a handler when its entry returns:
  // the process ends here, without running static destructors under that task.
  std::fflush(nullptr);
  ::_exit(status);
}
