/*
 * Carries out file operations with POSIX calls and OpenSSL digests, behind the Utils interface.
 * NewFileUtils is the way in: it builds a FileUtils, whose constructor fills in the options left
 * unset, and the methods then work from that one client and set of options. Hashing, copying,
 * clearing and directory making are done here, while downloads and archive unpacking are passed on
 * to free functions together with the same options. Failures travel back as Result or Status
 * values, mostly with the path and the system error in the text.
 */
#include "deployment/transfer/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commons/base64.h"
#include "commons/quote.h"
#include "deployment/transfer/transfer_internal.h"
#include "fileaccess/file_access.h"

namespace fg::deployment::transfer {
namespace {

// 1 MiB (1 << 20 = 1048576 bytes), held on the heap by digestFile, so the memory for a digest does
// not grow with the file.
constexpr size_t kHashBuffer = 1 << 20;

// Lets unique_ptr free the context on each of digestFile's early returns.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest of the whole file, streamed (a model can be larger than the memory left).
// openError: the open failed (else reading or hashing did).
Result<std::string> digestFile(const std::string& path, const EVP_MD* md, bool& openError) {
  // Reset first, so a value left from before cannot be taken for this call's; CalculateMD5 picks
  // its message by this flag.
  openError = false;
  commons::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    openError = true;
    return Fail(PathError("open", path));
  }
  (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail(Error("cannot set up the digest"));
  std::vector<char> buf(kHashBuffer);
  for (;;) {
    auto n = commons::ReadSome(fd.Get(), buf);
    if (!n) return Fail(Error::Wrap("read " + path, n.error()));
    // A read of zero bytes is the end of the file. An empty file leaves on the first pass and
    // still gets a valid digest, that of no bytes.
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), *n) != 1) return Fail(Error("digest update failed"));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return Fail(Error("digest final failed"));
  // Raw digest bytes, 16 for MD5 and 32 for SHA-256. They may include zero bytes, so the length is
  // passed rather than found from a terminator.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

// Makes the missing parents first by calling itself on the path before the last slash, then the
// directory itself. The mode goes only to directories made here; one that already exists keeps its
// own.
Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(PathError("mkdir", path, ENOENT));
  struct stat st {};
  // stat follows links, so a link to a directory counts as one. Any stat failure, not just a
  // missing path, goes on to the steps below, and the error reported is then theirs.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Repeated slashes count as one: in "/a//b" the last slash is at 3, the loop steps back to 2,
  // and the parent is "/a".
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  // No slash means the parent is the current directory, and a slash at 0 means it is the root;
  // neither has to be made, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = makeDirs(path.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno, and the caller should see why mkdir
    // failed.
    const int err = errno;
    // The directory may exist by now. Another process can have made it since the stat, or the path
    // ends in a slash: for "a/b/" the recursion has already made "a/b", so this mkdir fails
    // although the result is right.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

namespace {

Result<DiskStats> statFs(const std::string& path) {
  struct statfs sf {};
  if (::statfs(path.c_str(), &sf) != 0) return Fail(PathError("statfs", path));
  return DiskStats{static_cast<uint64_t>(sf.f_bfree), static_cast<uint64_t>(sf.f_bsize)};
}

class FileUtils final : public Utils {
 public:
  FileUtils(std::shared_ptr<const httpclient::HttpClient> client, FileUtilsOptions options)
      : httpClient_(std::move(client)), options_(std::move(options)) {
    // Calling an empty std::function throws, so the default goes in here and
    // CheckAvailableDiskSpace can call it untested. The bare name on the right is the function
    // above, not the option.
    if (!options_.statFs) options_.statFs = statFs;
    if (options_.platform == nullptr) options_.platform = &platform::GetPlatDeploymentAgent();
  }

  Result<std::string> CalculateMD5(const std::string& path) override {
    bool openError = false;
    auto d = digestFile(path, EVP_md5(), openError);
    // Must come before the general failure test, which would otherwise take open errors too and
    // give them the other message.
    if (!d && openError)
      return Failf("Error opening file to calculate hash, file name: {}, error: {}", path, d.error().Message());
    if (!d) return Failf("Error calculating hash, file name: {}, error: {}", path, d.error().Message());
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The byte has to be unsigned: a negative char would shift to a negative index. The high half
    // comes first, so 0xa7 gives index 10, "a", then index 7, "7".
    for (unsigned char c : *d) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }

  Result<std::string> CalculateSha256(const std::string& path) override {
    bool openError = false;
    auto d = digestFile(path, EVP_sha256(), openError);
    if (!d) return Failf("Error calculating Hash, fileName: {}, error: {}", path, d.error().Message());
    return commons::Base64Encode(*d);
  }

  Status CheckAvailableDiskSpace(const std::string& path, uint64_t required) override {
    auto s = options_.statFs(path);
    if (!s)
      return Failf("Error occurred while trying to check if required disk space is available, path: {}, err: {}", path,
                   s.error().Message());
    const uint64_t available = s->freeBlocks * s->blockSize;
    // Exactly enough is enough: 1000 free blocks of 4096 bytes satisfy a requirement of 4096000.
    if (available >= required) return Ok();
    return Failf("Insufficient disk space: Available space: {}, required space: {}", available, required);
  }

  Status Chmod(const std::string& path, platform::FileMode mode) override {
    if (::chmod(path.c_str(), platform::SyscallMode(mode)) != 0) return Fail(PathError("chmod", path));
    return Ok();
  }

  Status ClearDirectory(const std::string& dir, const std::map<std::string, bool>& keep) override {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok();
      return Failf("Error occurred while trying to get folder info: {} to remove unused files, err: {}", dir,
                   PathError("stat", dir).Message());
    }
    // Names are gathered and the stream closed before anything is removed, so deletions cannot
    // disturb the listing.
    std::vector<std::string> names;
    {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr)
        return Failf("Error occurred while trying to read folder: {} to remove unused files, err: {}", dir,
                     PathError("open", dir).Message());
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it must be zero beforehand.
      errno = 0;
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      // Taken before closedir, which may change errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0)
        return Failf("Error occurred while trying to read folder: {} to remove unused files, err: {}", dir,
                     PathError("readdirent", dir, err).Message());
    }
    for (const auto& n : names) {
      auto it = keep.find(n);
      // Only names directly in dir are looked up; a kept directory stays with all it holds. A name
      // mapped to false is removed just like one that is absent.
      if (it != keep.end() && it->second) continue;
      // The first failure ends the call; entries removed before it stay removed.
      if (auto s = fileaccess::RemoveAll(dir + "/" + n); !s)
        return Failf("Error occurred while trying to remove file: {} from dir: {}, err: {}", n, dir, s.error().Message());
    }
    return Ok();
  }

  Status Copy(const std::string& destination, const std::string& source) override {
    // The source is opened first, so a missing one fails before the destination is created or
    // emptied.
    commons::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) return Fail(PathError("open", source));
    commons::UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.Valid()) return Failf("Error while creating file {}", PathError("open", destination).Message());
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = commons::ReadSome(in.Get(), buf);
      if (!n) return Failf("Error while copying from {} to {}: {}", source, destination, n.error().Message());
      if (*n == 0) break;
      if (auto w = commons::WriteAll(out.Get(), std::string_view(buf.data(), *n), {}, commons::FdKind::NotSocket); !w)
        return Failf("Error while copying from {} to {}: {}", source, destination, w.error().Message());
    }
    // Write errors can surface only when data reaches the disk, so success waits for the flush.
    // After a failure, what was written stays at the destination.
    if (::fsync(out.Get()) != 0)
      return Failf("Error while copying from {} to {}: {}", source, destination, PathError("sync", destination).Message());
    return out.Close();
  }

  Status CreateDirectory(const std::string& path) override { return makeDirs(path, 0755); }
  Status CreateOnlyOwnerAccessibleDirectory(const std::string& path) override { return makeDirs(path, 0700); }

  Status CreateFile(const std::string& path) override {
    commons::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.Valid()) return Fail(PathError("open", path));
    return Ok();
  }

  Status DownloadFile(const std::string& path, const std::string& url,
                      std::optional<platform::FileMode> mode) override {
    // A null client is accepted at construction, since hashing and unpacking do without it; this
    // test guards the dereference below.
    if (!httpClient_) return Fail(Error("file utilities made without an HTTP client cannot download"));
    return downloadFile(*httpClient_, options_, path, url, mode);
  }

  Status DownloadFileMultiPart(const std::string& dir, const std::string& fileName, const std::string& url,
                               uint64_t contentLength, uint64_t partSize) override {
    if (!httpClient_) return Fail(Error("file utilities made without an HTTP client cannot download"));
    return downloadFileMultiPart(*httpClient_, options_, dir, fileName, url, contentLength, partSize);
  }

  // As rename(2) does, replaces an existing file at newPath in one step and fails across file
  // systems. The error names only oldPath.
  Status Rename(const std::string& oldPath, const std::string& newPath) override {
    if (::rename(oldPath.c_str(), newPath.c_str()) != 0) return Fail(PathError("rename", oldPath));
    return Ok();
  }

  Status UnpackFile(const std::string& archive, const std::string& fileType,
                    const std::string& destination) override {
    // The two accepted spellings are the ones ExtractFileType returns, so its result can be passed
    // in unchanged.
    if (fileType == "zip") return UnpackZip(archive, destination);
    if (fileType == "tar.gz") return UnpackTarGz(archive, destination);
    return Failf("Invalid compressed file type for file: {}, file type: {}", archive, fileType);
  }

  Status UnpackTarGz(const std::string& archive, const std::string& destination) override {
    return unpackTarGz(options_, archive, destination);
  }

  Status UnpackZip(const std::string& archive, const std::string& destination) override {
    return unpackZip(options_, archive, destination);
  }

 private:
  std::shared_ptr<const httpclient::HttpClient> httpClient_;
  FileUtilsOptions options_;
};

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::shared_ptr<Utils> NewFileUtils(std::shared_ptr<const httpclient::HttpClient> client, FileUtilsOptions options) {
  return std::make_shared<FileUtils>(std::move(client), std::move(options));
}

Result<std::string> ExtractFileType(const std::string& name) {
  // ^[\da-f]{64}\.(zip|tar\.gz)::[0-9]+$
  auto fail = [&] { return Failf("Error while extracting the file type of the ML Model zrn {}", name); };
  // Must precede the loop, which indexes the first 64 characters unchecked.
  if (name.size() < 64) return fail();
  for (size_t i = 0; i < 64; ++i)
    if (!isLowerHex(name[i])) return fail();
  std::string_view rest(name);
  rest.remove_prefix(64);
  std::string type;
  if (rest.starts_with(".zip::")) {
    type = "zip";
    rest.remove_prefix(6);
  } else if (rest.starts_with(".tar.gz::")) {
    type = "tar.gz";
    // The length of ".tar.gz::", as 6 above is that of ".zip::". After 64 hex digits,
    // ".tar.gz::12" leaves "12" for the digit test.
    rest.remove_prefix(9);
  } else {
    return fail();
  }
  // The loop below would accept an empty rest, but at least one digit is required.
  if (rest.empty()) return fail();
  for (char c : rest)
    if (c < '0' || c > '9') return fail();
  return type;
}

Status validateSetUidAndGidPermission(const std::string& entryName, platform::FileMode mode) {
  if ((mode & (platform::ModeSetuid | platform::ModeSetgid)) == 0) return Ok();
  std::string_view base(entryName);
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  // With the trailing slashes gone, "bin/tool/" is shown as "tool". The size test keeps a lone "/"
  // from being cut to nothing.
  if (size_t slash = base.find_last_of('/'); slash != std::string_view::npos && base.size() > 1)
    base.remove_prefix(slash + 1);
  return Fail(Error::Format("setuid and setgid permissions are not allowed, filename: {}", shownEntry(base))
                  .Tagged(kArchiveRefusedErr, entryName));
}

std::string shownEntry(std::string_view name) {
  // Subtracting the quarter, rather than taking three quarters, makes both limits add up to
  // kMaxShownEntry despite rounding: a maximum of 10 would give 8 and 2.
  return commons::CutToLine(name, kMaxShownEntry - kMaxShownEntry / 4, kMaxShownEntry / 4, "the entry name");
}

std::string quotedEntry(std::string_view name) { return commons::QuoteCut(name, kMaxShownEntry, "the entry name"); }

}  // namespace fg::deployment::transfer
