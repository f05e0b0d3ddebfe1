/*
 * Resolves the libarchive functions by name into one table of pointers, all or nothing: a single
 * missing symbol fails the whole load. Callers reach the table through Archive(), which runs
 * load() once and keeps its outcome.
 */
#include "deployment/transfer/archive_internal.h"

#include "commons/dynlib.h"

namespace fg::deployment::transfer {
namespace {

Result<ArchiveApi> load() {
  // Local, and never closed: the table lives as long as the process.
  auto opened = commons::OpenLibrary(kArchiveLibrary);
  if (!opened) return Fail(opened.error());
  void* lib = *opened;
  auto bind = [&](const char* name, auto& fn) { return commons::BindSymbol(lib, kArchiveLibrary, name, fn); };
  // Every pointer starts null, so a member added to ArchiveApi without a bind line below stays
  // null and no error tells of it.
  ArchiveApi api{};
  // The braced list is built before the loop body runs: all the lookups are made even if the first
  // fails, and the earliest failure in list order is the one returned.
  for (Status st : {
           bind("archive_read_new", api.read_new),
           bind("archive_read_free", api.read_free),
           bind("archive_read_support_format_zip_seekable", api.read_support_format_zip_seekable),
           bind("archive_read_support_format_tar", api.read_support_format_tar),
           bind("archive_read_support_filter_gzip", api.read_support_filter_gzip),
           bind("archive_read_open_filename", api.read_open_filename),
           bind("archive_read_next_header", api.read_next_header),
           bind("archive_read_data", api.read_data),
           bind("archive_filter_code", api.filter_code),
           bind("archive_error_string", api.error_string),
           bind("archive_entry_pathname", api.entry_pathname),
           bind("archive_entry_hardlink", api.entry_hardlink),
           bind("archive_entry_symlink", api.entry_symlink),
           bind("archive_entry_filetype", api.entry_filetype),
           bind("archive_entry_mode", api.entry_mode),
           bind("archive_entry_perm", api.entry_perm),
           bind("archive_entry_size", api.entry_size),
           bind("archive_entry_size_is_set", api.entry_size_is_set),
       }) {
    if (!st) return Fail(st.error());
  }
  return api;
}

}  // namespace

Result<const ArchiveApi*> Archive() {
  // Initialising a local static is thread-safe: concurrent first callers wait for one load(). A
  // failure is kept too, so a library installed later is found only after a restart.
  static const Result<ArchiveApi> loaded = load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace fg::deployment::transfer
