// A shared object without the cloud module's entry.
extern "C" __attribute__((visibility("default"))) int fg_not_the_entry() { return 1; }
