#include <unistd.h>

#include <cstdio>

#include "commons/leak_check.h"
#include "wrapper/dispatch.h"

int main(int argc, char** argv) {
  fg::wrapper::PrepareComponentProcess(argc > 0 ? argv[0] : nullptr);
  const int status = fg::wrapper::Main(argc, argv, fg::wrapper::Modes());
  // A component's work task may still be inside a long poll or a handler when its entry returns:
  // the process ends here, without running static destructors under that task.
  std::fflush(nullptr);
  ::_exit(status);
}
