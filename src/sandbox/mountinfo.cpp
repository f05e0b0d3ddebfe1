/*
 * Parses the kernel's mountinfo text into MountInfo records and answers questions about them.
 * ParseMountInfo cuts the text into lines and hands each to ParseMountInfoLine, which reads the
 * fixed head through scanHead and then the fields after the " - " separator. The DamagedLines
 * argument decides whether a bad line is dropped or fails the whole parse. FindMount searches the
 * finished table, and both MountOptionsFromMountInfo and IsMountPoint rest on it.
 */
#include "sandbox/mountinfo.h"

#include <limits.h>
#include <stdlib.h>


#include <fmt/format.h>

#include "commons/file.h"
#include "commons/parse_int.h"
#include "commons/quote.h"

namespace fg::sandbox {
namespace {

// Measured without the newline; a longer line is treated as damaged before any parsing.
constexpr size_t kMaxMountInfoLine = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of blanks, so no field is ever empty. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isBlank(s[j])) ++j;
    // Trailing blanks leave j equal to i, and nothing is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A field as the kernel escaped it: "\ooo" stands for one byte.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps all three digits inside the text. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
    // space; a backslash without three octal digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

Result<int> scanInt(std::string_view s) {
  auto v = commons::ParseInteger<int>(s);
  if (!v) return Fail(v.error().Is(commons::kErrRange) ? "value out of range" : "expected integer");
  return v;
}

// The fixed head of a line: "ID Parent Major:Minor Root Mountpoint Opts" and one more word.
Status scanHead(std::string_view line, MountInfo& info, std::string& extra) {
  const auto words = fields(line);
  // Checked in two stages: with three words the numbers can be read, so a bad number is reported
  // ahead of a line that is merely too short.
  if (words.size() < 3) return Fail("unexpected EOF");
  auto id = scanInt(words[0]);
  if (!id) return Fail(id.error());
  auto parent = scanInt(words[1]);
  if (!parent) return Fail(parent.error());
  const size_t colon = words[2].find(':');
  if (colon == std::string_view::npos) return Fail("input does not match format");
  auto major = scanInt(words[2].substr(0, colon));
  if (!major) return Fail(major.error());
  auto minor = scanInt(words[2].substr(colon + 1));
  if (!minor) return Fail(minor.error());
  if (words.size() < 7) return Fail("unexpected EOF");
  // info is filled only after every check has passed, so a failed scan leaves it untouched.
  info.ID = *id;
  info.Parent = *parent;
  info.Major = *major;
  info.Minor = *minor;
  info.Root = unescape(words[3]);
  info.Mountpoint = unescape(words[4]);
  info.Opts = words[5];
  // Either the first optional field or, when the line has none, the separator itself.
  extra = words[6];
  return Ok();
}

// The table names mount points with every link resolved.
std::string canonical(const std::string& path) {
  // realpath requires room for PATH_MAX bytes. When it fails, as for a path that does not exist,
  // the path is used as given.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

}  // namespace

Result<MountInfo> ParseMountInfoLine(std::string_view line) {
  MountInfo info;
  std::string extra;
  if (auto s = scanHead(line, info, extra); !s)
    return Fail(fmt::format("Scanning '{}' failed: {}", line, s.error().Message()));
  // A line without the separator has no fields after it at all.
  const size_t sep = line.find(" - ");
  // The first " - " is the separator, since the kernel escapes spaces within paths. Adding 3 steps
  // over it to the type, source and file system options.
  const auto post = sep == std::string_view::npos ? std::vector<std::string_view>{} : fields(line.substr(sep + 3));
  if (post.size() < 3) return Fail(fmt::format("Error found less than 3 fields post '-' in {}", commons::Quote(line)));
  info.Fstype = post[0];
  info.Source = unescape(post[1]);
  for (size_t i = 2; i < post.size(); ++i) {
    if (i > 2) info.VfsOpts.push_back(' ');
    info.VfsOpts.append(post[i]);
  }
  // In "40 22 0:35 / /data rw shared:7 - tmpfs tmpfs rw" the seventh word is "shared:7" and is
  // kept; further optional words are not.
  if (extra != "-") info.Optional = extra;
  return info;
}

Result<std::vector<MountInfo>> ParseMountInfo(std::string_view text, DamagedLines damaged) {
  std::vector<MountInfo> table;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // The line is removed before it is judged, so the continue statements below still advance. A
    // final newline yields no extra line, but an empty line in the middle counts as damaged.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.size() > kMaxMountInfoLine) {
      if (damaged == DamagedLines::Skip) continue;
      return Fail("line too long");
    }
    auto info = ParseMountInfoLine(line);
    if (!info) {
      if (damaged == DamagedLines::Skip) continue;
      return Fail(info.error());
    }
    table.push_back(std::move(*info));
  }
  return table;
}

Result<std::vector<MountInfo>> ReadMountInfo(const std::string& path, DamagedLines damaged) {
  auto text = commons::ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseMountInfo(*text, damaged);
}

std::vector<std::string> SplitMountOptions(std::string_view opts) {
  std::vector<std::string> out;
  while (true) {
    const size_t p = opts.find(',');
    // Without a comma p is npos and substr takes the rest. An empty input therefore gives one
    // empty string, not an empty list.
    out.emplace_back(opts.substr(0, p));
    if (p == std::string_view::npos) break;
    opts.remove_prefix(p + 1);
  }
  return out;
}

const MountInfo* FindMount(const std::vector<MountInfo>& table, std::string_view path) {
  const MountInfo* found = nullptr;
  // Later lines are mounted on top of earlier ones at the same point.
  for (const auto& m : table) {
    if (m.Mountpoint == path) found = &m;
  }
  return found;
}

std::vector<std::string> MountOptionsFromMountInfo(std::string_view mountinfo, std::string_view path) {
  auto table = ParseMountInfo(mountinfo, DamagedLines::Skip);
  if (!table) return {};
  const MountInfo* m = FindMount(*table, path);
  // The options are copied into strings, so they survive the local table. No mount at path gives
  // an empty list, as does a mountinfo that fails to parse.
  return m ? SplitMountOptions(m->Opts) : std::vector<std::string>{};
}

Result<bool> IsMountPoint(const std::string& path) {
  // Skipping damaged lines keeps one unreadable entry from blocking the answer for every other
  // path.
  auto table = ReadMountInfo(std::string(kSelfMountInfo), DamagedLines::Skip);
  if (!table) {
    return Fail(SysError(fmt::format("failed to read {}", kSelfMountInfo), table.error().Errno()));
  }
  return FindMount(*table, canonical(path)) != nullptr;
}

}  // namespace fg::sandbox
