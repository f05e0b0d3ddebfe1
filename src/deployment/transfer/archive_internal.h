#pragma once
// Package-private: libarchive, bound at run time. Nothing links it: the first unpacking loads
// "libarchive.so.13" (with its compression and character-set libraries) and looks up the
// functions below, so the daemon, which carries these utilities in its cloud module, pays for
// archives only when a deployment unpacks one. <archive.h> is here for types and constants only;
// calling an archive_* function directly would bring the link back.
#include <archive.h>
#include <archive_entry.h>

#include "commons/error.h"

namespace fg::deployment::transfer {

inline constexpr const char* kArchiveLibrary = "libarchive.so.13";

// The functions of libarchive the unpacking uses, by their names without the "archive_" prefix.
struct ArchiveApi {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_mode) entry_mode;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
};

// The process's libarchive, loaded by the first call; every later call returns the same table,
// or the same error ("cannot load libarchive.so.13: ...") when it could not be loaded.
Result<const ArchiveApi*> Archive();

}  // namespace fg::deployment::transfer
