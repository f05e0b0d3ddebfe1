// Downloads of pre-signed URLs: whole files, and large files in ranged parts that resume.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "commons/quote.h"
#include "deployment/transfer/transfer_internal.h"

namespace fg::deployment::transfer {
namespace {

constexpr std::string_view kRedacted = "<REDACTED QUERY STRINGS>";
constexpr uint64_t kTrailerSize = 8;

// A reply refused by a download's header check; carries the status it came with.
inline constexpr ErrorKind kRefusedReply{"fileutils.refused_reply"};

// A header of the host's reply as an error shows it: quoted, escaped and cut, since the host
// chose it.
std::string shownHeader(std::string_view value) {
  constexpr std::size_t kMaxShownHeader = 256;
  return commons::QuoteCut(value, kMaxShownHeader, "header");
}

// A file's path as a message shows it: the names in it come from the deployment, which the cloud
// chose, so it is escaped and cut by the one cutter; no path of this system is that long.
constexpr std::size_t kMaxShownPath = 4096;
std::string shownPath(std::string_view path) { return commons::CutText(path, kMaxShownPath, "path"); }

// An error of the HTTP layer as a download shows it: censored, with no uncensored cause kept.
// Its kinds stay, so that a caller retries what may pass and never a URL that cannot be used.
Error censoredCause(const Error& e, const std::string& url, const std::string& censored) {
  Error out(censorMessage(e.Message(), url, censored));
  for (ErrorKind k : {httpclient::kTimeout, httpclient::kTemporary, httpclient::kCanceled, httpclient::kInvalidRequest})
    if (e.Is(k)) out = out.Tagged(k);
  return out;
}

// A download URL that cannot be used: it would fail the same way again.
Status unusableUrl(Error e) { return Fail(e.Tagged(httpclient::kInvalidRequest)); }

httpclient::Request downloadRequest(const FileUtilsOptions& options, const std::string& url) {
  httpclient::Request r;
  r.url = url;
  r.httpsOnly = true;
  r.lowSpeedLimit = options.lowSpeedLimit;
  r.lowSpeedTime = options.lowSpeedTime;
  return r;
}

std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Bytes free for this process on the file system of the open file.
std::optional<uint64_t> freeBytes(int fd) {
  struct statvfs sv {};
  if (::fstatvfs(fd, &sv) != 0) return std::nullopt;
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

Status writeAt(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write"));
    }
    if (n == 0) return Fail(Error("short write"));
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Ok();
}

Result<uint64_t> readMetadata(int fd, uint64_t contentLength) {
  unsigned char b[kTrailerSize];
  ssize_t n;
  do {
    n = ::pread(fd, b, sizeof b, static_cast<off_t>(contentLength));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(SysError("read"));
  if (n != static_cast<ssize_t>(sizeof b)) return Fail(Error("unexpected EOF"));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

Status writeMetadata(int fd, uint64_t contentLength, uint64_t next) {
  char b[kTrailerSize];
  for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<char>((next >> (8 * i)) & 0xff);
  return writeAt(fd, std::string_view(b, sizeof b), contentLength);
}

// "bytes S-E/L" (L may be "*") naming exactly the range asked for.
bool contentRangeMatches(std::string_view v, uint64_t start, uint64_t end, uint64_t total) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto s = parseU64(v.substr(0, dash));
  auto e = parseU64(v.substr(dash + 1, slash - dash - 1));
  std::string_view t = v.substr(slash + 1);
  if (!s || !e || *s != start || *e != end) return false;
  if (t == "*") return true;
  auto l = parseU64(t);
  return l && *l == total;
}

// What one multi-part download works with.
struct MultiPart {
  const httpclient::HttpClient& client;
  const FileUtilsOptions& options;
  const std::string& url;
  std::string censored;   // as censoredUrl gives it
  std::string shownFile;  // the open file's path, as messages name it
  uint64_t length;
  uint64_t partSize;

  Status fetchParts(int fd, uint64_t start) {
    while (start < length) {
      const uint64_t end = length - start <= partSize ? length - 1 : start + partSize - 1;
      if (auto st = fetchPart(fd, start, end); !st) return st;
      start = end + 1;
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0)
      return Failf("Error occurred while truncating file to content length: file: {}, err: {}", shownFile,
                   SysError("truncate").Message());
    return Ok();
  }

  Status fetchPart(int fd, uint64_t start, uint64_t end) {
    const uint64_t want = end - start + 1;
    uint64_t got = 0;
    int status = 0;
    std::string invalid;  // why the reply's head was refused, when it was not for its status

    httpclient::Request r = downloadRequest(options, url);
    r.headers.emplace_back("Range", fmt::format("bytes={}-{}", start, end));
    // The head is checked here, before any byte of the body is written.
    auto check = [&](int s, const httpclient::Headers& h) -> Status {
      status = s;
      httpclient::Response head;
      head.headers = h;
      if (s >= 400) return Fail(Error("status").Tagged(kRefusedReply));
      if (s != 206) {
        invalid = fmt::format("status {}, expected 206", s);
        return Fail(Error("status").Tagged(kRefusedReply));
      }
      if (!contentRangeMatches(head.Header("Content-Range"), start, end, length)) {
        invalid = fmt::format("Content-Range {} does not match", shownHeader(head.Header("Content-Range")));
        return Fail(Error("range").Tagged(kRefusedReply));
      }
      if (auto cl = head.Header("Content-Length"); !cl.empty() && parseU64(cl) != want) {
        invalid = fmt::format("Content-Length {} does not match", shownHeader(cl));
        return Fail(Error("length").Tagged(kRefusedReply));
      }
      return Ok();
    };
    r.onHeaders = check;
    // Never more than the part asked for, and always at its place in the file.
    r.onBody = [&](std::string_view chunk) -> Status {
      if (chunk.size() > want - got) {
        got = want + 1;
        return Fail(Error("more bytes than asked for").Tagged(kRefusedReply));
      }
      if (auto st = writeAt(fd, chunk, start + got); !st) return st;
      got += chunk.size();
      return Ok();
    };

    auto res = client.Do(r);
    if (!res) {
      if (res.error().Is(kRefusedReply)) {
        if (status >= 400)
          return Failf("Error status code received while downloading file: {}, status code: {}", shownFile, status);
        if (!invalid.empty())
          return Failf("Invalid response while downloading file part: {}-{} for file: {}: {}", start, end,
                       shownFile, invalid);
        return Failf("Invalid response while downloading file part: {}-{} for file: {}", start, end, shownFile);
      }
      const Error cause = censoredCause(res.error(), url, censored);
      return Fail(Error::WithCause(fmt::format("Error downloading file part: {}-{} for file: {}, err: {}", start,
                                               end, shownFile, cause.Message()),
                                   cause));
    }
    if (got != want)
      return Failf("Invalid response while downloading file part: {}-{} for file: {}", start, end, shownFile);
    // The content goes to the disk before the trailer says it is there, so that even a power
    // loss cannot leave a trailer pointing past what was written.
    if (::fdatasync(fd) != 0 && errno != EINVAL)
      return Failf("Error occurred while updating metadata: file: {}, err: {}", shownFile, SysError("sync").Message());
    if (auto st = writeMetadata(fd, length, end + 1); !st)
      return Failf("Error occurred while updating metadata: file: {}, err: {}", shownFile, st.error().Message());
    return Ok();
  }
};

}  // namespace

std::string censorMessage(std::string message, const std::string& url, const std::string& censored) {
  // The HTTP client names the URL as commons::QuoteUrl shows it; other texts may name it raw or
  // masked. Each form takes the censored one's place, escaped and cut as the URL would have been,
  // in one pass: what was put in is never searched again (the censored form holds the URL's own
  // text when it had no query).
  const std::pair<std::string, std::string> forms[] = {
      {commons::QuoteUrl(url), commons::QuoteUrl(censored)},
      {url, commons::ShownUrl(censored)},
      {commons::MaskUrlPassword(url), commons::ShownUrl(censored)},
  };
  std::string out;
  for (size_t pos = 0; pos < message.size();) {
    const std::pair<std::string, std::string>* hit = nullptr;
    size_t at = std::string::npos;
    for (const auto& f : forms) {
      if (f.first.empty()) continue;
      // The first match wins; at one place the longer form does (the quoted one holds the others).
      const size_t p = message.find(f.first, pos);
      if (p == std::string::npos) continue;
      if (p < at || (p == at && f.first.size() > hit->first.size())) {
        at = p;
        hit = &f;
      }
    }
    if (!hit) {
      out.append(message, pos);
      break;
    }
    out.append(message, pos, at - pos).append(hit->second);
    pos = at + hit->first.size();
  }
  message = std::move(out);
  // Any other URL (a redirect's target): its query goes, up to the closing quote when it was
  // quoted, else up to the next white space.
  for (size_t pos = 0; pos < message.size();) {
    size_t http = message.find("http", pos);
    if (http == std::string::npos) break;
    std::string_view rest(message.data() + http, message.size() - http);
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
      pos = http + 4;
      continue;
    }
    const bool quoted = http > 0 && message[http - 1] == '"';
    size_t end = http;
    while (end < message.size() && (quoted ? message[end] != '"' : !std::isspace(static_cast<unsigned char>(message[end]))))
      ++end;
    size_t q = message.find('?', http);
    if (q != std::string::npos && q < end) {
      message.replace(q, end - q, kRedacted);
      end = q + kRedacted.size();
    }
    pos = end;
  }
  return message;
}

std::string QueryStringCensoredURLString(const commons::Url& u) {
  std::string s = u.scheme + "://";
  if (u.hasUser) s += u.user + (u.hasPassword ? ":xxxxx" : "") + "@";
  s += u.HostPort();
  s += u.path;
  if (!u.fragment.empty()) s += "#" + u.fragment;
  s += kRedacted;
  return s;
}

namespace {

// A download URL as messages show it: its password masked, then its query replaced by the
// marker. Masked first: a password holding a "?" would otherwise be cut in two there, and its
// first piece shown as the host's port.
std::string censoredUrl(const std::string& url) {
  const std::string masked = commons::MaskUrlPassword(url);
  if (auto u = commons::ParseUrl(masked)) return QueryStringCensoredURLString(*u);
  return masked.substr(0, masked.find('?')).append(kRedacted);
}

}  // namespace

Result<commons::UniqueFd> ExclusiveCreateAndOpenFile(const std::string& path) {
  (void)::unlink(path.c_str());  // a missing file is what is wanted; other failures show at the create
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return Fail(PathError("open", shownPath(path)));
  return commons::UniqueFd(fd);
}

Status downloadFile(const httpclient::HttpClient& client, const FileUtilsOptions& options, const std::string& path,
                    const std::string& url, std::optional<platform::FileMode> mode) {
  const std::string shown = shownPath(path);
  if (url.empty()) return unusableUrl(Error::Format("downloadUrl is empty, fileName: {}", shown));
  if (!commons::ParseUrl(url)) return unusableUrl(Error::Format("Cannot parse the given string as a URL, fileName: {}", shown));
  const std::string censored = censoredUrl(url);
  const std::string shownUrl = commons::ShownUrl(censored);

  auto f = ExclusiveCreateAndOpenFile(path);
  if (!f) return Failf("Error while creating file, fileName: {}, error: {}", shown, f.error().Message());
  if (mode && ::fchmod(f->Get(), platform::SyscallMode(*mode)) != 0)
    return Failf("Error while changing the permissions on the file, fileName: {}, error: {}", shown,
                 PathError("chmod", shown).Message());

  // A reply is never allowed to fill the disk: its declared length, and what actually comes,
  // stay within what the file system has free.
  const uint64_t room = freeBytes(f->Get()).value_or(std::numeric_limits<uint64_t>::max());
  int status = 0;
  std::string tooLarge;
  uint64_t written = 0;
  httpclient::Request r = downloadRequest(options, url);
  r.onHeaders = [&](int s, const httpclient::Headers& h) -> Status {
    status = s;
    if (s < 200 || s > 299) return Fail(Error("status").Tagged(kRefusedReply));
    httpclient::Response head;
    head.headers = h;
    if (auto cl = parseU64(head.Header("Content-Length")); cl && *cl > room) {
      tooLarge = fmt::format("the reply's {} bytes exceed the {} bytes free", *cl, room);
      return Fail(Error("too large").Tagged(kRefusedReply));
    }
    return Ok();
  };
  const int fd = f->Get();
  r.onBody = [&](std::string_view chunk) -> Status {
    if (chunk.size() > room - written) {
      tooLarge = fmt::format("the reply exceeds the {} bytes free", room);
      return Fail(Error("too large").Tagged(kRefusedReply));
    }
    written += chunk.size();
    return commons::WriteAll(fd, chunk, {}, commons::FdKind::NotSocket);
  };

  auto res = client.Do(r);
  if (!res) {
    if (res.error().Is(kRefusedReply) && tooLarge.empty())
      return Failf("Error status code received while downloading file: {}, status code: {}", shown, status);
    if (res.error().Is(kRefusedReply))
      return Failf("Error while downloading, filename: {}, URL: {}, error: {}", shown, shownUrl, tooLarge);
    // A failure while the body was being written is a copy failure; before it, a download one.
    const char* what = status != 0 ? "Error while copying the response" : "Error while downloading";
    const Error cause = censoredCause(res.error(), url, censored);
    return Fail(Error::WithCause(
        fmt::format("{}, filename: {}, URL: {}, error: {}", what, shown, shownUrl, cause.Message()), cause));
  }
  if (auto st = f->Close(); !st)
    return Failf("Error while copying the response, filename: {}, URL: {}, error: {}", shown, shownUrl,
                 st.error().Message());
  return Ok();
}

Status downloadFileMultiPart(const httpclient::HttpClient& client, const FileUtilsOptions& options,
                             const std::string& dir, const std::string& fileName, const std::string& url,
                             uint64_t contentLength, uint64_t partSize) {
  const std::string shownName = shownPath(fileName);
  if (url.empty()) return unusableUrl(Error::Format("downloadUrl is empty, fileName: {}", shownName));
  if (!commons::ParseUrl(url))
    return unusableUrl(Error::Format("Cannot parse the given string as a URL: {}, fileName: {}",
                                     commons::ShownUrl(censoredUrl(url)), shownName));
  // The partial file is L + 8 bytes, which must fit a file offset.
  if (contentLength > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - kTrailerSize)
    return Failf("content length {} is too large, fileName: {}", contentLength, shownName);
  if (partSize == 0 && contentLength > 0) return Failf("part size must not be 0, fileName: {}", shownName);

  const std::string path = dir + "/" + fileName;
  MultiPart mp{client, options, url, censoredUrl(url), shownPath(path), contentLength, partSize};
  const std::string& shown = mp.shownFile;

  // A file left by an earlier call counts only when it is a regular file of ours that others
  // cannot write; it is opened without following a link and checked through its descriptor.
  commons::UniqueFd fd;
  struct stat st {};
  {
    int raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw >= 0) {
      fd.Reset(raw);
      if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH) != 0 || st.st_uid != ::getuid() ||
          st.st_gid != ::getgid())
        fd.Reset();
    }
  }
  const uint64_t size = fd.Valid() ? static_cast<uint64_t>(st.st_size) : 0;
  if (fd.Valid() && size == contentLength) return Ok();

  if (fd.Valid() && size == contentLength + kTrailerSize) {
    auto next = readMetadata(fd.Get(), contentLength);
    if (!next)
      return Failf("Error getting last successful byte downloaded: file: {}, err: {}", shown, next.error().Message());
    if (*next >= contentLength) {
      if (::ftruncate(fd.Get(), static_cast<off_t>(contentLength)) != 0)
        return Failf("Error occurred while truncating file to content length: file: {}, err: {}", shown,
                     SysError("truncate").Message());
      return fd.Close();
    }
    if (auto st2 = mp.fetchParts(fd.Get(), *next); !st2) return st2;
    return fd.Close();
  }

  // Nothing usable: a new partial file, fetched from the start.
  fd.Reset();
  auto f = ExclusiveCreateAndOpenFile(path);
  if (!f) return Failf("Error occurred while setting up file: {}, err: {}", shown, f.error().Message());
  if (::fchmod(f->Get(), 0644) != 0 || ::ftruncate(f->Get(), static_cast<off_t>(contentLength + kTrailerSize)) != 0)
    return Failf("Error occurred while setting up file: {}, err: {}", shown, SysError("set up").Message());
  if (auto st2 = mp.fetchParts(f->Get(), 0); !st2) return st2;
  return f->Close();
}

}  // namespace fg::deployment::transfer
