// The container init for the tests: what the daemon does with the argument "containerInit".
#include "worker/container_init.h"

int main() { fg::worker::InitContainer(); }
