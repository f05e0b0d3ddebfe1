#include "ferngated/launcher.h"
#include "ferngated/system_lib.h"

int main(int argc, char** argv) {
  fg::ferngated::DefaultSystemLib sys(argc, argv);
  return fg::ferngated::Main(sys);
}
