/*
 * Loads the archive library at run time and hands out a table of its functions, so the program can
 * start without it. The first call of Archive does the loading and its result, table or error,
 * serves all later calls. The table is offered only when every symbol was found.
 */
#include "deploymentagent/fileutils/archive_internal.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace fg::deploymentagent::fileutils {
namespace {

template <typename Fn>
Status bind(void* lib, const char* name, Fn& fn) {
  ::dlerror();
  // The old error text was cleared just before, so what dlerror returns below belongs to this
  // lookup.
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    const char* err = ::dlerror();
    return Failf("{} lacks {}: {}", kArchiveLibrary, name, err ? err : "no such symbol");
  }
  fn = reinterpret_cast<Fn>(sym);
  return Ok();
}

Result<ArchiveApi> load() {
  // Local, and never closed: the table lives as long as the process.
  void* lib = ::dlopen(kArchiveLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    return Failf("cannot load {}: {}", kArchiveLibrary, err ? err : "unknown error");
  }
  ArchiveApi api{};
  for (Status st : {
           bind(lib, "archive_read_new", api.read_new),
           bind(lib, "archive_read_free", api.read_free),
           bind(lib, "archive_read_support_format_zip_seekable", api.read_support_format_zip_seekable),
           bind(lib, "archive_read_support_format_tar", api.read_support_format_tar),
           bind(lib, "archive_read_support_filter_gzip", api.read_support_filter_gzip),
           bind(lib, "archive_read_open_filename", api.read_open_filename),
           bind(lib, "archive_read_next_header", api.read_next_header),
           bind(lib, "archive_read_data", api.read_data),
           bind(lib, "archive_filter_code", api.filter_code),
           bind(lib, "archive_error_string", api.error_string),
           bind(lib, "archive_entry_pathname", api.entry_pathname),
           bind(lib, "archive_entry_hardlink", api.entry_hardlink),
           bind(lib, "archive_entry_symlink", api.entry_symlink),
           bind(lib, "archive_entry_filetype", api.entry_filetype),
           bind(lib, "archive_entry_mode", api.entry_mode),
           bind(lib, "archive_entry_perm", api.entry_perm),
       }) {
    // The list has run all lookups by now; the first failure in list order is returned.
    if (!st) return Fail(st.error());
  }
  return api;
}

}  // namespace

Result<const ArchiveApi*> Archive() {
  // Initialized once, even with several threads calling. A failure is kept too, so a library
  // installed later is noticed only by a new process.
  static const Result<ArchiveApi> loaded = load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace fg::deploymentagent::fileutils
