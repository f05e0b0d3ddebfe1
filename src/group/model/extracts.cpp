/*
 * Serializes six sections of a loaded group to JSON, writes them as files, and parses such texts
 * back into lists. Writing runs in two stages: all sections are marshalled in memory first and
 * only then is a file opened, so a serialization failure leaves the directory as it was. Reading
 * goes mostly through one shared helper, which parses a section and words a failure with the size
 * of the text. The logging section has its own field table here, because its written form holds a
 * level as a number where the group document holds a name.
 */
#include "group/model/extracts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "commons/fd.h"
#include "commons/json.h"
#include "group/model/codec.h"

namespace fg::group::model {

Result<std::vector<SectionExtract>> MarshalSectionExtracts(const GroupConfig& group) {
  const auto& defs = group.GroupDefinitions;
  std::vector<SectionExtract> out;
  out.reserve(6);
  // Takes the serializer's result by value so that its string can be moved into out. On an error
  // nothing is appended, and the error becomes the status that the chain below tests.
  auto add = [&](std::string_view name, Result<std::string> text) -> Status {
    if (!text) return Fail(text.error());
    out.push_back(SectionExtract{std::string(name), std::move(*text)});
    return Ok();
  };
  Status st = add(kResourcesExtract, ToJson(defs.Resources));
  // Each later section is serialized only while st is good, so the first error survives to the
  // check at the end, and the order of these lines is the order of the files.
  if (st) st = add(kLumosExtract, ToJson(defs.Lumos));
  if (st) st = add(kSubscriptionsExtract, ToJson(defs.Subscriptions));
  if (st) st = add(kShadowSyncExtract, ToJson(defs.ShadowSync));
  if (st) st = add(kClientCertFingerprintsExtract, ToJson(defs.ClientCertFingerprints));
  if (st) st = add(kLoggingConfigExtract, ToJson(defs.LoggingConfig));
  if (!st) return Fail(st.error());
  return out;
}

namespace {

Status writeFile(const std::string& path, std::string_view content) {
  // O_TRUNC empties an existing file at open, so a write that fails afterwards leaves an empty or
  // partial file, not the earlier content.
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  Status st = commons::WriteAll(fd.Get(), content, {}, commons::FdKind::NotSocket);
  if (!st) st = Fail(Error::Wrap("write " + path, st.error()));
  // The descriptor is closed even after a failed write, but a close error is reported only when
  // the write succeeded, so the caller sees the first failure. Some file systems report a delayed
  // write error only at close.
  if (auto closed = fd.Close(); !closed && st) st = Fail(Error::Wrap("close " + path, closed.error()));
  return st;
}

}  // namespace

Status WriteSectionExtracts(const GroupConfig& group, const std::string& dir) {
  auto extracts = MarshalSectionExtracts(group);
  if (!extracts) return Fail(extracts.error());
  for (const auto& e : *extracts) {
    // Files written before a failure stay in place. The directory must already exist, since open
    // creates the file but no directories.
    if (auto st = writeFile(dir + "/" + e.FileName, e.Content); !st) return st;
  }
  return Ok();
}

namespace {

// An extract holds function environments, secrets among them: a failure names the text only by
// its size, never by its content.
Error readError(std::string_view message, std::string_view text, const Error& cause) {
  return Error::Wrap(fmt::format("{}<{} bytes withheld>", message, text.size()), cause);
}

// Section appears only in the return type, so the caller has to name it; it selects the type that
// FromJson parses.
template <class Section>
Result<Section> readSection(std::string_view text, std::string_view message) {
  auto s = FromJson<Section>(text);
  if (!s) return Fail(readError(message, text, s.error()));
  return s;
}

// Moves the list out of a parsed section that the callers hold as a local and then drop. Absent
// and empty lists both come out as an empty vector, so a caller of the readers cannot tell them
// apart.
template <class T>
std::vector<T> take(std::optional<std::vector<T>>& l) {
  return l ? std::move(*l) : std::vector<T>();
}

}  // namespace

Result<std::vector<SubscriptionDefinition>> NewSubscriptionsFromRaw(std::string_view text) {
  auto s = readSection<Subscriptions>(text, "failed to deserialize raw SubscriptionDefinition, value: ");
  if (!s) return Fail(s.error());
  return take(s->Content);
}

Result<std::vector<LumoDefinition>> NewLumoDefinitionsFromRaw(std::string_view text) {
  auto s = readSection<Lumos>(text, "failed to deserialize raw LumoDefinition, value: ");
  if (!s) return Fail(s.error());
  return take(s->Content);
}

Result<std::vector<ShadowDefinition>> NewShadowSyncFromRaw(std::string_view text) {
  auto s = readSection<ShadowSync>(text, "failed to deserialize raw ShadowDefinition, value: ");
  if (!s) return Fail(s.error());
  return take(s->Content);
}

Result<std::vector<CertFingerprintDefinition>> NewClientCertFingerprintsFromRaw(std::string_view text) {
  auto s = readSection<ClientCertFingerprints>(text, "failed to deserialize raw CertFingerprintDefinition, value: ");
  if (!s) return Fail(s.error());
  return take(s->Content);
}

Result<ResourceRegistry> NewResourceRegistryFromRaw(std::string_view text) {
  auto s = readSection<Resources>(text, "failed to unmarshal ResourceRegistry, value: ");
  if (!s) return Fail(s.error());
  return NewResourceRegistryFromList(take(s->Content));
}

namespace {

using commons::Field;
using commons::JsonField;
using commons::JsonRecord;

// The written form of a logging rule: Type and Component as plain texts, Level, Retention and
// Space as the numbers the writer gives them (level, nanoseconds, bytes).
constexpr commons::JsonCodec kWrittenLevel{
    [](const commons::JsonValue& v, std::string_view, void* member) -> Status {
      auto level = v.As<int32_t>();
      if (!level) return Fail(level.error());
      // The range is checked before the cast, so 7 or -1 never becomes a LogLevel and the member
      // keeps its earlier value.
      if (*level < 0 || *level > 6) return Failf("invalid log level, value: {}", *level);
      *static_cast<LogLevel*>(member) = static_cast<LogLevel>(*level);
      return Ok();
    },
    [](commons::JsonWriter& w, const void* member) -> Status {
      w.Int(static_cast<int64_t>(*static_cast<const LogLevel*>(member)));
      return Ok();
    },
};

constexpr JsonField kWrittenRuleFields[] = {
    Field<&LoggingConfigDefinition::Type>("Type"),
    Field<&LoggingConfigDefinition::Component>("Component"),
    Field<&LoggingConfigDefinition::Level>("Level", kWrittenLevel),
    Field<&LoggingConfigDefinition::Retention>("Retention"),
    Field<&LoggingConfigDefinition::Space>("Space"),
};
constexpr JsonRecord<LoggingConfigDefinition> kWrittenRule{kWrittenRuleFields};

constexpr JsonField kWrittenLoggingFields[] = {Field<&LoggingConfig::Content>("Content", kWrittenRule)};
constexpr JsonRecord<LoggingConfig> kWrittenLogging{kWrittenLoggingFields};

}  // namespace

Result<std::vector<LoggingConfigDefinition>> NewLoggingConfigFromRaw(std::string_view text) {
  // readSection cannot be given a record, so this calls ParseJson directly and builds the same
  // kind of error. Space is taken unscaled: 128 KiB in the group document is held and written as
  // 131072, and multiplying again here would inflate it.
  auto r = commons::ParseJson(text, kWrittenLogging);
  if (!r) return Fail(readError("failed to deserialize raw LoggingConfigDefinition, value: ", text, r.error()));
  return take(r->Content);
}

}  // namespace fg::group::model
