#pragma once
// The deployment's file utilities: a pre-signed URL downloaded into a file, a large file
// downloaded in ranged parts that resume after an interruption, SHA-256 and MD5 of files, zip and
// gzip-compressed tar archives unpacked inside a destination, and the small file operations the
// downloaders need. They sit behind Utils so the downloaders can be given another implementation.
//
// Downloads: https only (also after redirects), a transfer that stays below a low-speed limit
// fails, and a URL shows in messages only without its query (the pre-signed part), as
// QueryStringCensoredURLString writes it.
//
// Partial file of a multi-part download of content length L: the content at 0..L-1 (bytes from
// the stored offset on not yet valid) followed by 8 bytes, the offset of the first byte not yet
// downloaded, unsigned little-endian. A file of exactly L bytes is complete; a new partial file
// is created with size L + 8 (sparse, so its trailer reads 0) and cut to L after the last part.
//
// Archives: what they unpack to is counted as it is written (not taken from the sizes entries
// declare), each entry at least one block and a file's content in whole blocks, and may pass
// neither unpackRatio times the archive's own size (at least unpackFloor) nor the free space of
// the destination's file system, measured when the unpack begins, less unpackReserve: a bomb
// fails there, and the file it was writing is removed.
//
// An archive refused for what it holds (an entry that climbs out or is otherwise not unpacked,
// or contents that expand past the bound) fails with an error of kind kArchiveRefusedErr:
// fetching it again would bring the same bytes.
//
// Every entry stays inside the destination. Names that are absolute or hold a ".."
// component are refused, as are entries with the setuid or setgid bit, and an entry whose path
// in the destination is longer than PATH_MAX allows (a deep one) or holds a name longer than
// NAME_MAX refuses the archive before anything is written; files and directories
// are reached by walking from the destination's descriptor without following any symbolic
// link, so an entry can never be written through a link, not even one an earlier entry made.
// Links that a zip holds are made only when their text stays inside the destination.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commons/error.h"
#include "commons/fd.h"
#include "commons/url.h"
#include "httpclient/httpclient.h"
#include "platform/file_mode.h"
#include "platform/platform.h"

namespace fg::deployment::transfer {

// An archive whose contents are refused (see Archives above); the payload is the entry's name.
inline constexpr ErrorKind kArchiveRefusedErr{"archiveRefused"};

// What the file system holding a path has free.
struct DiskStats {
  uint64_t freeBlocks = 0;  // including those kept for the superuser
  uint64_t blockSize = 0;
};

struct FileUtilsOptions {
  // A download slower than lowSpeedLimit bytes per second for lowSpeedTime on end fails: a
  // stalled connection would otherwise hold a deployment for ever, as downloads have no overall
  // time limit. 0 for either turns the limit off.
  long lowSpeedLimit = 1024;
  std::chrono::seconds lowSpeedTime{60};
  // The file-system statistics of CheckAvailableDiskSpace and of the unpacking; statfs(2) when
  // unset.
  std::function<Result<DiskStats>(const std::string& path)> statFs;
  // What an unpack leaves free on its destination's file system, for the logs, the stores and the
  // rest of the system: an archive whose contents would take more fails there.
  uint64_t unpackReserve = 64ull << 20;
  // What one archive may unpack to, in proportion to its own size: unpackRatio times it, at least
  // unpackFloor. Ordinary artifacts (code, models) stay far below 200 to 1; a ratio of 0 leaves
  // only the free space as the bound.
  uint64_t unpackRatio = 200;
  uint64_t unpackFloor = 128ull << 20;
  // Where unpacked files are created.
  platform::IPlatDeploymentAgent* platform = &platform::GetPlatDeploymentAgent();
};

class Utils {
 public:
  virtual ~Utils() = default;
  // 32 lower-case hex digits. Fails "Error opening file to calculate hash, file name: %s,
  // error: %v" or "Error calculating hash, file name: %s, error: %v".
  virtual Result<std::string> CalculateMD5(const std::string& path) = 0;
  // The digest in standard base64 with "=" fill (44 characters). Fails "Error calculating
  // Hash, fileName: %s, error: %v".
  virtual Result<std::string> CalculateSha256(const std::string& path) = 0;
  // Free blocks times block size of the file system holding path must reach required; else
  // "Insufficient disk space: Available space: %v, required space: %v".
  virtual Status CheckAvailableDiskSpace(const std::string& path, uint64_t required) = 0;
  virtual Status Chmod(const std::string& path, platform::FileMode mode) = 0;
  // Removes, with everything below, each entry of dir whose name keep does not map to true. A
  // missing dir is nothing to do.
  virtual Status ClearDirectory(const std::string& dir, const std::map<std::string, bool>& keep) = 0;
  // Copies source into destination (created 0666 before the umask, or emptied) and flushes it.
  virtual Status Copy(const std::string& destination, const std::string& source) = 0;
  // With parents, mode 0755 (before the umask); an existing directory is no failure.
  virtual Status CreateDirectory(const std::string& path) = 0;
  // Creates (0666 before the umask) or empties the file.
  virtual Status CreateFile(const std::string& path) = 0;
  // With parents, mode 0700 (before the umask); an existing directory is no failure.
  virtual Status CreateOnlyOwnerAccessibleDirectory(const std::string& path) = 0;
  // Downloads url into a new file at path (any old file there is removed first), with mode
  // when given. A reply other than 2xx fails "Error status code received while downloading
  // file: %s, status code: %v"; a reply larger than the free space of the file's file system is
  // refused. A failed download leaves what it wrote.
  virtual Status DownloadFile(const std::string& path, const std::string& url,
                              std::optional<platform::FileMode> mode) = 0;
  // Downloads url into dir/fileName in parts of partSize bytes, resuming a partial file left by
  // an interrupted call (see the partial file above). Each part must come back as 206 with the
  // Content-Range asked for and exactly its length; after each part the content is flushed and
  // the trailer rewritten, so an interruption costs at most the part in progress.
  virtual Status DownloadFileMultiPart(const std::string& dir, const std::string& fileName, const std::string& url,
                                       uint64_t contentLength, uint64_t partSize) = 0;
  virtual Status Rename(const std::string& oldPath, const std::string& newPath) = 0;
  // "zip" or "tar.gz"; any other type fails "Invalid compressed file type for file: %s, file
  // type: %s".
  virtual Status UnpackFile(const std::string& archive, const std::string& fileType,
                            const std::string& destination) = 0;
  // Regular files and directories only: any other entry fails "Failed to extract tar.gz file:
  // Unknown header flag: %v" with its tar type flag as a number (50 for a symbolic link, 49 for
  // a hard link); what came before it stays unpacked.
  virtual Status UnpackTarGz(const std::string& archive, const std::string& destination) = 0;
  // Entries in the order of the central directory; directories, regular files and symbolic
  // links (whose text must stay inside the destination).
  virtual Status UnpackZip(const std::string& archive, const std::string& destination) = 0;
};

// The file utilities over an HTTP client (the daemon's client without the core's certificate
// and without an overall time limit); without one, the downloads fail.
std::shared_ptr<Utils> NewFileUtils(std::shared_ptr<const httpclient::HttpClient> client,
                                    FileUtilsOptions options = {});

// Removes path (a failure to remove is ignored), then creates it exclusively, write-only, mode
// 0700 before the umask.
Result<commons::UniqueFd> ExclusiveCreateAndOpenFile(const std::string& path);

// The URL's text without its query and the "?", followed by "<REDACTED QUERY STRINGS>" (also
// when it has no query); a password shows as "xxxxx".
std::string QueryStringCensoredURLString(const commons::Url& url);

// "zip" or "tar.gz" from a model artifact name "<64 lower-case hex>.<zip|tar.gz>::<digits>";
// else "Error while extracting the file type of the ML Model zrn %s".
Result<std::string> ExtractFileType(const std::string& name);

// Fails "setuid and setgid permissions are not allowed, filename: %s" (the entry's base name)
// when mode carries the setuid or setgid bit.
Status validateSetUidAndGidPermission(const std::string& entryName, platform::FileMode mode);

}  // namespace fg::deployment::transfer
