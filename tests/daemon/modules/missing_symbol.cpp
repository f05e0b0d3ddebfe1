// A cloud module that needs a symbol no program defines: loading it must fail, naming the symbol.
extern "C" int fg_symbol_no_program_defines();

extern "C" __attribute__((visibility("default"))) void* fg_cloud_module() {
  static int value = fg_symbol_no_program_defines();
  return &value;
}
