#include "commons/leak_check.h"
#include "logging/pipe_appender.h"
#include "wrapper/dispatch.h"

int main(int argc, char** argv) {
  // Before anything opens a file or socket, so none can take the place of a log descriptor the
  // process was started without; a failure leaves the descriptors as they were.
  (void)fg::logging::EnsureLogDescriptors();
  return fg::wrapper::Main(argc, argv, fg::wrapper::Modes());
}
