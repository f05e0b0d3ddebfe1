#pragma once
// Package-private: the downloads and the unpacking behind FileUtils.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "deployment/transfer/transfer.h"

namespace fg::deployment::transfer {

Status downloadFile(const httpclient::HttpClient& client, const FileUtilsOptions& options, const std::string& path,
                    const std::string& url, std::optional<platform::FileMode> mode);
Status downloadFileMultiPart(const httpclient::HttpClient& client, const FileUtilsOptions& options,
                             const std::string& dir, const std::string& fileName, const std::string& url,
                             uint64_t contentLength, uint64_t partSize);

// Both stop before what they write would pass the archive's bound: options.unpackRatio times
// its size (at least options.unpackFloor), and the destination file system's free space
// (options.statFs) less options.unpackReserve.
Status unpackZip(const FileUtilsOptions& options, const std::string& archive, const std::string& destination);
Status unpackTarGz(const FileUtilsOptions& options, const std::string& archive, const std::string& destination);

// The directory and its missing parents with mode (before the umask); an existing directory
// is no failure.
Status makeDirs(const std::string& path, mode_t mode);

// The message with every URL's query replaced by "<REDACTED QUERY STRINGS>": url's own text
// (and its password-masked form) by censored, and any other http(s) URL in it (a redirect's
// target, say) cut at its "?".
std::string censorMessage(std::string message, const std::string& url, const std::string& censored);

// An archive entry's name, or a path made of it, as an error shows it: the archive's author
// chose it, so it is escaped and cut by the one cutter, on one line (shownEntry bare, quotedEntry
// in quotes), at most kMaxShownEntry bytes of it.
inline constexpr std::size_t kMaxShownEntry = 1024;
std::string shownEntry(std::string_view name);
std::string quotedEntry(std::string_view name);

}  // namespace fg::deployment::transfer
