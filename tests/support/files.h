#pragma once
// Reading and writing whole files in test set-ups, where a missing file is simply empty.
#include <sys/types.h>

#include <cstddef>
#include <functional>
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

// Makes a chain of `levels` folders "d" below the folder fd names, each made relative to the one
// above it, so the chain may be deeper than any path can name. inEach(folder, level), when given,
// runs in every folder of the chain, fd's own (level 0) down to the last one (level `levels`),
// before the next is made. fd stays open and the caller's. Returns how many folders it made and
// opened: less than `levels` when one could not be.
size_t MakeFolderChain(int fd, size_t levels, const std::function<void(int folder, size_t level)>& inEach = {});

}  // namespace fg::testing
