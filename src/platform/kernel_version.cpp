/*
 * Reads the running kernel's release text, turns its first three numbers into a version and
 * compares that with a threshold. KernelVersion fetches the text through the replaceable
 * unameKernelVersion on each call, with no caching, and hands it to parseVersionString. There a
 * scanner steps through the text, and the first step that fails supplies the reason in the error.
 */
#include "platform/kernel_version.h"

#include <sys/utsname.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <tuple>

namespace fg::platform {

namespace {

// A scanner for "%d.%d.%d" with the usual scanner's reasons for a failure.
class versionScanner {
 public:
  explicit versionScanner(std::string_view s) : s_(s) {}

  // Returns nothing on success and the reason on failure; out is written only on success.
  std::optional<std::string> Int(int& out) {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
    if (pos_ >= s_.size()) return "unexpected EOF";
    const size_t start = pos_;
    bool neg = false;
    if (s_[pos_] == '+' || s_[pos_] == '-') neg = s_[pos_++] == '-';
    const size_t digits = pos_;
    long long v = 0;
    bool overflow = false;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_++] - '0');
      // Capping v one above INT_MAX keeps a long run of digits from overflowing long long. The
      // flag must be kept as well: -2147483649 is capped to 2147483648, and its negation would
      // pass as INT_MIN.
      if (v > static_cast<long long>(INT_MAX) + 1) overflow = true, v = static_cast<long long>(INT_MAX) + 1;
    }
    if (pos_ == digits) return "expected integer";
    if (neg) v = -v;
    if (overflow || v > INT_MAX || v < INT_MIN)
      return "integer overflow on token " + std::string(s_.substr(start, pos_ - start));
    out = static_cast<int>(v);
    return std::nullopt;
  }

  std::optional<std::string> Literal(char c) {
    if (pos_ >= s_.size()) return "unexpected EOF";
    if (s_[pos_] != c) return "input does not match format";
    ++pos_;
    return std::nullopt;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

bool LinuxKernelVersion::GreaterThan(const LinuxKernelVersion& o) const {
  // The tuples compare left to right, so 5.0.0 is greater than 4.19.57 on the major number alone.
  return std::tie(MajorVersion, MinorVersion, PatchVersion) > std::tie(o.MajorVersion, o.MinorVersion, o.PatchVersion);
}

bool LinuxKernelVersion::EqualTo(const LinuxKernelVersion& o) const {
  return std::tie(MajorVersion, MinorVersion, PatchVersion) == std::tie(o.MajorVersion, o.MinorVersion, o.PatchVersion);
}

bool LinuxKernelVersion::GreaterThanOrEqualTo(const LinuxKernelVersion& o) const {
  return GreaterThan(o) || EqualTo(o);
}

Result<std::string> unameRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return Fail(Error::FromErrno(errno));
  return std::string(u.release, sizeof u.release);
}

Result<LinuxKernelVersion> parseVersionString(std::string_view release) {
  LinuxKernelVersion v;
  versionScanner sc(release);
  std::optional<std::string> reason = sc.Int(v.MajorVersion);
  if (!reason) reason = sc.Literal('.');
  if (!reason) reason = sc.Int(v.MinorVersion);
  if (!reason) reason = sc.Literal('.');
  // For "5.10.0-8-amd64" this reads 0 and stops at the dash. A bare "5.10" followed by zero bytes
  // already failed at the second dot with "input does not match format", not with "unexpected
  // EOF".
  if (!reason) reason = sc.Int(v.PatchVersion);
  if (reason) {
    // The fixed field carries zero bytes after the text; they stay out of the message.
    const std::string_view shown = release.substr(0, release.find('\0'));
    return Failf("unable to parse kernel version ({}): {}", shown, *reason);
  }
  return v;
}

Result<LinuxKernelVersion> KernelVersion() {
  auto release = unameKernelVersion();
  if (!release) return Fail(release.error());
  return parseVersionString(*release);
}

Result<bool> RequiresNonOverlappingOverlayDirs() {
  auto v = KernelVersion();
  if (!v) return Fail(v.error());
  return v->GreaterThanOrEqualTo(LinuxKernelVersion{4, 19, 57});
}

}  // namespace fg::platform
