#include "commons/leak_check.h"
#include "wrapper/dispatch.h"

int main(int argc, char** argv) { return fg::wrapper::Main(argc, argv, fg::wrapper::Modes()); }
