#include <unistd.h>

#include <cstdio>

#include "commons/leak_check.h"
#include "logging/pipe_appender.h"
#include "wrapper/dispatch.h"

int main(int argc, char** argv) {
  // Before anything opens a file or socket, so none can take the place of a log descriptor the
  // process was started without; a failure leaves the descriptors as they were.
  (void)fg::logging::EnsureLogDescriptors();
  const int status = fg::wrapper::Main(argc, argv, fg::wrapper::Modes());
  // A component's work task may still be inside a long poll or a handler when its entry returns:
  // the process ends here, without running static destructors under that task.
  std::fflush(nullptr);
  ::_exit(status);
}
