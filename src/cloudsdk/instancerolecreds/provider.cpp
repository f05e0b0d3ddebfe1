#include "cloudsdk/instancerolecreds/provider.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentialjson/credentialjson.h"
#include "cloudsdk/errors/errors.h"
#include "commons/json_record.h"

namespace fg::cloudsdk::instancerolecreds {

namespace {

struct RoleCredentials {
  commons::WallTime Expiration{};
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Token;
  std::string Code;
  std::string Message;
};

constexpr commons::JsonField kRoleFields[] = {
    commons::Field<&RoleCredentials::Expiration>("Expiration", credentialjson::kTime),
    commons::Field<&RoleCredentials::AccessKeyID>("AccessKeyId"),
    commons::Field<&RoleCredentials::SecretAccessKey>("SecretAccessKey"),
    commons::Field<&RoleCredentials::Token>("Token"),
    commons::Field<&RoleCredentials::Code>("Code"),
    commons::Field<&RoleCredentials::Message>("Message"),
};
constexpr commons::JsonRecord<RoleCredentials> kRole{kRoleFields};

// The first line of the role list: lines end at "\n" (a "\r" before it dropped), a last line
// without one counts; none when the text holds no line.
Result<std::optional<std::string>> firstRole(std::string_view text) {
  if (text.empty()) return std::optional<std::string>();
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (line.size() > kMaxRoleLine || (end == std::string_view::npos && text.size() > kMaxRoleLine)) {
    return Fail(Error("token too long"));
  }
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::optional<std::string>(std::string(line));
}

Error named(Error err) { return credentials::WithProviderName(err, kProviderName); }

// The name with its percent-escapes decoded, as a server that decodes them reads it; a "%"
// without two hex digits after it stays as it is.
std::string withEscapesDecoded(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char byte = 0;
    const std::string_view hex = name.substr(i + 1, 2);
    if (name[i] == '%' && hex.size() == 2 && std::from_chars(hex.data(), hex.data() + 2, byte, 16).ptr == hex.data() + 2) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Whether the role name is one step below the role list and names nothing else, as written and
// with its escapes decoded: not empty (the list itself), "." or ".."; no "/" or "\\" (a
// separator to many servers), "?" (a query) or "#" (a fragment, cut before the request).
bool isOneStep(std::string_view name) {
  const std::string decoded = withEscapesDecoded(name);
  for (std::string_view form : {name, std::string_view(decoded)}) {
    if (form.empty() || form == "." || form == ".." || form.find_first_of("/\\?#") != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The role name as an error shows it: it comes from the peer, so it is escaped and cut.
std::string shownRoleName(std::string_view name) { return errors::CutPeerText(name, "role name"); }

}  // namespace

Result<credentials::Value> KomputeRoleProvider::RetrieveWithContext(std::stop_token ctx) {
  auto list = Client->GetMetadataWithContext(ctx, kRoleListPath);
  if (!list) return Fail(named(errors::New("KomputeRoleRequestError", "no Kompute instance role found", list.error())));
  auto role = firstRole(*list);
  if (!role) {
    return Fail(named(errors::New("SerializationError", "failed to read Kompute instance role from metadata service",
                                  role.error())));
  }
  if (!*role) return Fail(named(errors::New("EmptyKomputeRoleList", "empty Kompute Role list")));
  const std::string& name = **role;
  // The name becomes one step of the credentials path: one that would read another path (or
  // the list again) is refused, and not repeated (it came from a peer).
  if (!isOneStep(name)) {
    return Fail(named(errors::New("SerializationError", "failed to read Kompute instance role from metadata service",
                                  Error("the role name is not a single path step"))));
  }

  auto text = Client->GetMetadataWithContext(ctx, corehandlers::PathJoin({std::string(kRoleListPath), name}));
  if (!text) {
    return Fail(named(errors::New("KomputeRoleRequestError",
                                  fmt::format("failed to get {} Kompute instance role credentials", shownRoleName(name)), text.error())));
  }
  auto creds = commons::ParseJson(credentialjson::FirstValue(*text), kRole);
  if (!creds) {
    return Fail(named(errors::New("SerializationError",
                                  fmt::format("failed to decode {} Kompute instance role credentials", shownRoleName(name)),
                                  creds.error())));
  }
  if (creds->Code != "Success") {
    return Fail(named(errors::NewPeerError(creds->Code, creds->Message)));
  }
  Expiry.SetExpiration(creds->Expiration, ExpiryWindow);
  return credentials::Value{std::move(creds->AccessKeyID), std::move(creds->SecretAccessKey), std::move(creds->Token),
                            std::string(kProviderName)};
}

}  // namespace fg::cloudsdk::instancerolecreds
