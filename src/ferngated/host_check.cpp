/*
 * Reads the two kernel link-protection settings and folds the outcome into one Status, which the
 * launcher requires before a start unless insecure mode was asked for.
 */
#include "ferngated/host_check.h"

#include <errno.h>
#include <sys/stat.h>

#include <optional>

#include "commons/file.h"
#include "ferngated/process.h"
#include "ferngated/system_lib.h"

namespace fg::ferngated {

Result<bool> isLinkValueNotSet(const std::string& path) {
  auto content = commons::ReadFile(path);
  if (!content) return Fail(content.error());
  auto v = ParseDecimal(*content);
  if (!v) return Fail(Error::Wrap(fmt::format("invalid value in {}", path), v.error()));
  // "1" gives false, while "0" and also "2" give true.
  return *v != 1;
}

Status validatePlatformSecurity(const std::string& hardlinksPath, const std::string& symlinksPath) {
  std::optional<Error> hardErr, symErr;
  bool insecure = false;
  struct stat st {};
  if (::stat(hardlinksPath.c_str(), &st) != 0) hardErr = PathError("stat", hardlinksPath, errno);
  if (::stat(symlinksPath.c_str(), &st) != 0) symErr = PathError("stat", symlinksPath, errno);
  // The values are read only when both files could be examined.
  if (!hardErr && !symErr) {
    auto h = isLinkValueNotSet(hardlinksPath);
    if (!h) hardErr = h.error();
    auto s = isLinkValueNotSet(symlinksPath);
    if (!s) symErr = s.error();
    insecure = (h && *h) || (s && *s);
  }
  // Errors outrank the insecure finding: an unreadable hardlink setting beside a symlink setting
  // of 0 reports the read error.
  if (hardErr && symErr) return Failf("{}.{}", hardErr->Message(), symErr->Message());
  if (hardErr) return Fail(*hardErr);
  if (symErr) return Fail(*symErr);
  if (insecure) return Fail(std::string(kInsecureOSMessage));
  return Ok();
}

}  // namespace fg::ferngated
