/*
 * Maps each function ZRN, taken without its version, to the highest version deployed, and answers
 * a name with the full ZRN. BuildUnqualifiedZrnRegistry sends the ZRN of each non-system function
 * through UnqualifyLumoZrn, which checks the shape first and then the version, and gathers
 * refusals so that one bad ZRN does not stop the rest. The finished map moves into a const object,
 * so Resolve needs no lock.
 */
#include "registry/unqualified_zrn.h"

#include <re2/re2.h>

#include <map>
#include <vector>

#include "group/model/model.h"

namespace fg::registry {

namespace {

const RE2& versionedLumoZrn() {
  static const RE2 re(
      "^zrn:zanth(?:-[a-z]+)*:lumo:[a-zA-Z0-9-]*:[a-zA-Z0-9]*:function:[a-zA-Z0-9-_]+:[a-zA-Z0-9$]+$");
  return re;
}

const RE2& numberVersion() {
  static const RE2 re("^[0-9]+$");
  return re;
}

// True when digit string a stands for a larger number than b.
bool higherVersion(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer string is the larger number, so "10" beats "9"; equal lengths
  // compare digit by digit. Nothing is converted to an integer, so a long version cannot overflow.
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

}  // namespace

Error NotVersionedLumoZrnError(std::string_view violatingZrn) {
  return Error::Format("Cannot locally reference {} by unqualified ZRN -- lumo is not published.", violatingZrn)
      .Tagged(kNotVersionedLumoZrnError, std::string(violatingZrn));
}

Error NotNumberVersionError(std::string_view violatingZrn) {
  return Error::Format("Cannot locally reference {} by unqualified ZRN -- lumo is not number versioned.",
                       violatingZrn)
      .Tagged(kNotNumberVersionError, std::string(violatingZrn));
}

Result<UnqualifiedZrn> UnqualifyLumoZrn(std::string_view zrn) {
  if (!RE2::FullMatch(zrn, versionedLumoZrn())) return Fail(NotVersionedLumoZrnError(zrn));
  // The match above guarantees a colon. A ZRN ending in ":function:f:12" is cut into
  // "...:function:f" and "12".
  const size_t cut = zrn.rfind(':');
  const std::string_view qualifier = zrn.substr(cut + 1);
  if (!RE2::FullMatch(qualifier, numberVersion())) return Fail(NotNumberVersionError(zrn));
  return UnqualifiedZrn{std::string(zrn.substr(0, cut)), std::string(qualifier)};
}

namespace {

class unqualifiedZrnRegistryImpl final : public UnqualifiedZrnReigstry {
 public:
  explicit unqualifiedZrnRegistryImpl(std::map<std::string, std::string, std::less<>> table)
      : unqualifedZrnTable(std::move(table)) {}
  std::pair<bool, std::string> Resolve(std::string_view name) const override;

 private:
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> unqualifedZrnTable;
};

}  // namespace

std::pair<bool, std::string> unqualifiedZrnRegistryImpl::Resolve(std::string_view name) const {
  auto it = unqualifedZrnTable.find(name);
  if (it == unqualifedZrnTable.end()) return {false, std::string()};
  return {true, fmt::format("{}:{}", name, it->second)};
}

UnqualifiedBuildResult BuildUnqualifiedZrnRegistry(const group::model::GroupConfig& groupDef) {
  std::map<std::string, std::string, std::less<>> table;
  std::vector<Error> failures;
  for (const auto& def : groupDef.GetLumos()) {
    if (def.IsSystemLumo()) continue;
    auto u = UnqualifyLumoZrn(def.FunctionZrn);
    if (!u) {
      failures.push_back(u.error());
      continue;
    }
    auto [it, inserted] = table.try_emplace(u->Zrn, u->Version);
    // try_emplace leaves an existing entry alone, so a duplicate is settled here: 9 then 10 ends
    // at 10, and 10 then 9 stays at 10.
    if (!inserted && higherVersion(u->Version, it->second)) it->second = u->Version;
  }
  UnqualifiedBuildResult out;
  // Set even when failures exist or no function was entered, so the caller gets a table either
  // way.
  out.Table = std::make_shared<const unqualifiedZrnRegistryImpl>(std::move(table));
  if (!failures.empty()) {
    std::string text;
    for (const auto& f : failures) {
      text += f.Message();
      text += '\n';
    }
    out.Failure = Error(std::move(text)).WithGroup(std::move(failures)).Tagged(kRegistrationFailure);
  }
  return out;
}

}  // namespace fg::registry
