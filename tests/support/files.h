#pragma once
// Reading and writing whole files in test set-ups, where a missing file is simply empty.
#include <sys/types.h>

#include <optional>
#include <string>

namespace fg::testing {

// The file's content; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The file's content; nothing when it cannot be read, for checks that tell a missing file from
// an empty one.
std::optional<std::string> ReadFileIfPresent(const std::string& path);

// Writes text as the whole file, making its parent directories first; with a mode, gives the
// file that mode (else a new file gets the umask's, an old one keeps its own). Throws
// std::runtime_error when the file cannot be written.
void WriteFile(const std::string& path, const std::string& text, std::optional<mode_t> mode = std::nullopt);
// Appends text to the file. Throws std::runtime_error when it cannot be written.
void AppendFile(const std::string& path, const std::string& text);
// Writes text to a new file beside path ("<path>.new") and renames it over path, as resolver
// managers and editors replace a file. Throws std::runtime_error on failure.
void RenameOver(const std::string& path, const std::string& text);

}  // namespace fg::testing
