/*
 * Builds zip and gzip-compressed tar files from entries described in memory. Small factory
 * functions fill an Entry for one kind of member, and WriteArchive passes the list to libarchive
 * in its order, header first and then body. Nothing here sorts, merges or checks the entries, so a
 * repeated name goes in as listed. A failed open or header throws.
 */
#pragma once
// Archives written for the tests with libarchive's writer, which writes whatever names, types
// and modes it is given, hostile ones included.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fg::deployment::transfer::testing {

struct Entry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo };
  std::string name;
  Type type = Type::File;
  std::string data;    // a file's content
  mode_t perm = 0644;  // permission and special bits
  std::string link;    // a link's target
  uint64_t zeros = 0;  // a file of this many zero bytes instead of data, streamed (a bomb)
};

inline Entry File(std::string name, std::string data, mode_t perm = 0644) {
  return {std::move(name), Entry::Type::File, std::move(data), perm, {}};
}
// data stays empty here: WriteArchive would write both bodies if both were set, while the header
// declares the zeros alone.
inline Entry Zeros(std::string name, uint64_t size) {
  Entry e{std::move(name), Entry::Type::File, {}, 0644, {}};
  e.zeros = size;
  return e;
}
inline Entry Dir(std::string name, mode_t perm = 0755) { return {std::move(name), Entry::Type::Dir, {}, perm, {}}; }
inline Entry Symlink(std::string name, std::string target) {
  return {std::move(name), Entry::Type::Symlink, {}, 0777, std::move(target)};
}
inline Entry Hardlink(std::string name, std::string target) {
  return {std::move(name), Entry::Type::Hardlink, {}, 0644, std::move(target)};
}

enum class Format { Zip, TarGz };

inline void WriteArchive(const std::string& path, Format format, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (format == Format::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    // Restricted pax keeps to plain ustar headers and adds extended ones only where ustar can't
    // hold a value, such as a very long name.
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("archive open: ") + archive_error_string(a));
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.perm);
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // Set before the header goes out, because a tar header precedes the body and states its
        // length.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.zeros ? e.zeros : e.data.size()));
        break;
      case Entry::Type::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case Entry::Type::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case Entry::Type::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    if (archive_write_header(a, en) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
    if (e.type == Entry::Type::File && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    // One 1 MiB buffer feeds the whole body: 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB. Without
    // zeros the buffer is empty and the loop doesn't run.
    const std::string chunk(e.zeros ? 1 << 20 : 0, '\0');
    for (uint64_t left = e.zeros; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      archive_write_data(a, chunk.data(), n);
      left -= n;
    }
    archive_entry_free(en);
  }
  // Closing writes what ends the archive, such as zip's central directory, so the path is readable
  // only after this.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace fg::deployment::transfer::testing
