/*
 * Resolves a service and a region to a URL with its signing details, using the partition tables of
 * model_internal. PartitionsResolver picks a partition and hands over to resolveIn, which settles
 * the region key and finds the endpoint entry; resolveEntry then layers the defaults under that
 * entry and fills in the host template. Partition, Region, Service and Endpoint are light handles
 * on the same tables, and their resolve methods enter at resolveIn with the partition already
 * fixed. Failures for an unknown service or endpoint carry their fields as a packed payload, which
 * the As functions turn back into the typed error.
 */
#include "cloudsdk/endpoints/endpoints.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "cloudsdk/endpoints/model_internal.h"
#include "cloudsdk/errors/errors.h"
#include "commons/quote.h"

namespace fg::cloudsdk::endpoints {
namespace {

// A setting's value as an error shows it: whoever set it chose any bytes and any length.
std::string shownSetting(std::string_view s) { return commons::CutToLine(s, 192, 64, "the value"); }

// ASCII-style comparison without regard to case. The sizes are compared first because std::equal
// reads as many characters of b as a has; the casts keep negative char values away from tolower,
// where they are undefined.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// "^[[:alnum:]]([[:alnum:]\-]*[[:alnum:]])?$": what a region must look like to be put into a host
// name.
bool validRegionIdentifier(std::string_view r) {
  // The empty test must come first, as front and back need a character. "us-east-1" passes;
  // "-east" and "us-" fail at an end.
  if (r.empty() || !isAlnum(r.front()) || !isAlnum(r.back())) return false;
  return std::all_of(r.begin(), r.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

// A service id goes into a host name too: letters, digits, "-" and "." only, so that an unknown
// service resolved by the templates cannot add a port, a path or another host to the URL.
bool validServiceIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '-' || c == '.'; });
}

// The first "{name}" in the template replaced.
void replaceFirst(std::string& s, std::string_view placeholder, std::string_view with) {
  if (auto at = s.find(placeholder); at != std::string::npos) s.replace(at, placeholder.size(), with);
}

// Joins with single spaces: "a" and "b" give "[a b]".
std::string knownList(const std::vector<std::string>& known) {
  std::string out = "[";
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) out += ' ';
    out += known[i];
  }
  return out + ']';
}

// The fields of a resolution error travel as its kind's payload, each as "<length>:<bytes>".
std::string pack(const std::vector<std::string_view>& fields) {
  // The lengths let a field hold any byte, a colon included: "zanth", "" and "s3" become
  // "5:zanth0:2:s3".
  std::string out;
  for (auto f : fields) out += fmt::format("{}:{}", f.size(), f);
  return out;
}

// Reverses pack. Malformed input gives no value rather than a partial list; an empty payload gives
// an empty list.
std::optional<std::vector<std::string>> unpack(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t len = 0;
    for (char c : s.substr(0, colon)) {
      // Stopping once len exceeds the input's size keeps a long run of digits from overflowing the
      // next multiplication.
      if (!std::isdigit(static_cast<unsigned char>(c)) || len > s.size()) return std::nullopt;
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    // Compares against what is left after the colon, without adding to len: "5:zan" has 3 bytes
    // left for a length of 5 and is refused. A colon with no digits before it is refused too.
    if (colon == 0 || len > s.size() - colon - 1) return std::nullopt;
    out.emplace_back(s.substr(colon + 1, len));
    s.remove_prefix(colon + 1 + len);
  }
  return out;
}

}  // namespace

// The empty text stands for Unset, while "unknown" is for a value outside the enumeration.
std::string_view String(TokenvendRegionalEndpoint v) {
  switch (v) {
    case TokenvendRegionalEndpoint::Unset: return "";
    case TokenvendRegionalEndpoint::Legacy: return "legacy";
    case TokenvendRegionalEndpoint::Regional: return "regional";
  }
  return "unknown";
}

std::string_view String(StorixUsEast1RegionalEndpoint v) {
  switch (v) {
    case StorixUsEast1RegionalEndpoint::Unset: return "";
    case StorixUsEast1RegionalEndpoint::Legacy: return "legacy";
    case StorixUsEast1RegionalEndpoint::Regional: return "regional";
  }
  return "unknown";
}

// Accepts the two names in any letter case. The empty text is an error, so String's result for
// Unset cannot be read back here.
Result<TokenvendRegionalEndpoint> GetTokenvendRegionalEndpoint(std::string_view s) {
  if (equalFold(s, "legacy")) return TokenvendRegionalEndpoint::Legacy;
  if (equalFold(s, "regional")) return TokenvendRegionalEndpoint::Regional;
  return Fail(Error::Format("unable to resolve the value of TokenvendRegionalEndpoint for {}", shownSetting(s)));
}

Result<StorixUsEast1RegionalEndpoint> GetStorixUsEast1RegionalEndpoint(std::string_view s) {
  if (equalFold(s, "legacy")) return StorixUsEast1RegionalEndpoint::Legacy;
  if (equalFold(s, "regional")) return StorixUsEast1RegionalEndpoint::Regional;
  return Fail(Error::Format("unable to resolve the value of StorixUsEast1RegionalEndpoint for {}", shownSetting(s)));
}

// Ignores white space around the value and letter case, so " ipv6 " selects IPv6. A blank value
// resets the mode to Unset; an unknown one is an error and leaves the mode as it was.
Status SetFromString(KomputeIMDSEndpointModeState& mode, std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (s.empty()) {
    mode = KomputeIMDSEndpointModeState::Unset;
  } else if (equalFold(s, "IPv6")) {
    mode = KomputeIMDSEndpointModeState::IPv6;
  } else if (equalFold(s, "IPv4")) {
    mode = KomputeIMDSEndpointModeState::IPv4;
  } else {
    return Fail("unknown Kompute IMDS endpoint mode, must be either IPv6 or IPv4");
  }
  return Ok();
}

// Applies the functions in order to one record, so a later one can override an earlier one. Empty
// entries are skipped.
Options Options::From(const std::vector<Fn>& fns) {
  Options o;
  for (const auto& f : fns)
    if (f) f(o);
  return o;
}

namespace {

// The SDK error of the code and message, with the text that names what could not be resolved;
// the fields travel under the kind for As....
Error resolutionError(std::string_view code, std::string_view message, std::string text, ErrorKind kind,
                      const std::vector<std::string_view>& fields) {
  // The plain SDK error, with code and message only, becomes the cause; the outer error shows the
  // detailed text and carries the payload.
  Error sdk = errors::New(std::string(code), std::string(message));
  return Error::WithCause(std::move(text), sdk).Tagged(kind, pack(fields));
}

}  // namespace

std::string UnknownServiceError::Text() const {
  std::string extra = fmt::format("partition: {}, service: {}", commons::Quote(Partition), commons::Quote(Service));
  if (!Known.empty()) extra += ", known: " + knownList(Known);
  return errors::SprintError(kUnknownServiceErrorCode, kMessage, extra, nullptr);
}

// AsUnknownServiceError reads these fields by position: the partition, the service, then the known
// names to the end. A change of order here must be made there as well.
Error UnknownServiceError::ToError() const {
  std::vector<std::string_view> fields{Partition, Service};
  fields.insert(fields.end(), Known.begin(), Known.end());
  return resolutionError(kUnknownServiceErrorCode, kMessage, Text(), kUnknownServiceError, fields);
}

std::string UnknownEndpointError::Text() const {
  std::string extra =
      fmt::format("partition: {}, service: {}, region: {}", commons::Quote(Partition), commons::Quote(Service), commons::Quote(Region));
  if (!Known.empty()) extra += ", known: " + knownList(Known);
  return errors::SprintError(kUnknownEndpointErrorCode, kMessage, extra, nullptr);
}

// Same layout as for a service, with the region third and the known names after it.
Error UnknownEndpointError::ToError() const {
  std::vector<std::string_view> fields{Partition, Service, Region};
  fields.insert(fields.end(), Known.begin(), Known.end());
  return resolutionError(kUnknownEndpointErrorCode, kMessage, Text(), kUnknownEndpointError, fields);
}

std::optional<UnknownServiceError> AsUnknownServiceError(const Error& err) {
  auto payload = err.Payload(kUnknownServiceError);
  if (!payload) return std::nullopt;
  auto f = unpack(*payload);
  // The two fixed fields must be present before they are indexed; the known names may be absent.
  if (!f || f->size() < 2) return std::nullopt;
  return UnknownServiceError{(*f)[0], (*f)[1], std::vector<std::string>(f->begin() + 2, f->end())};
}

std::optional<UnknownEndpointError> AsUnknownEndpointError(const Error& err) {
  auto payload = err.Payload(kUnknownEndpointError);
  if (!payload) return std::nullopt;
  auto f = unpack(*payload);
  // Three fixed fields here, since the region travels too.
  if (!f || f->size() < 3) return std::nullopt;
  return UnknownEndpointError{(*f)[0], (*f)[1], (*f)[2], std::vector<std::string>(f->begin() + 3, f->end())};
}

std::string AddScheme(std::string_view endpoint, bool disableSSL) {
  // "^([^:]+)://": a scheme is whatever comes before the first colon, when "//" follows it.
  const auto colon = endpoint.find(':');
  if (colon != std::string_view::npos && colon > 0 && endpoint.substr(colon).starts_with("://"))
    return std::string(endpoint);
  return fmt::format("{}://{}", disableSSL ? "http" : "https", endpoint);
}

namespace {

using model_internal::Boxed;
using model_internal::Entry;
using model_internal::ServiceData;

// The pointer refers into the partition's own table; null means that the service is not modelled
// there.
const ServiceData* findService(const Partition::Data& p, std::string_view s) {
  auto it = p.Services.find(std::string(s));
  return it == p.Services.end() ? nullptr : &it->second;
}

// A listed endpoint key is enough by itself. Without strict matching, a region that fits the
// partition's pattern as a whole also counts, even when the service is unknown.
bool canResolve(const Partition::Data& p, std::string_view s, std::string_view r, bool strict) {
  if (const ServiceData* svc = findService(p, s); svc && svc->Endpoints.count(std::string(r)) > 0) return true;
  return !strict && RE2::FullMatch(r, *p.RegionRegex);
}

// Sorted so that error texts list the names in a steady order, whatever the order of the map.
std::vector<std::string> sortedKeys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Lays e over into: only fields that e sets replace the earlier ones. Lists are replaced whole,
// not joined, and HasDualStack has a separate Unset so that an explicit False can override a True.
void mergeIn(Entry& into, const Entry& e) {
  if (!e.Hostname.empty()) into.Hostname = e.Hostname;
  if (!e.Protocols.empty()) into.Protocols = e.Protocols;
  if (!e.CredentialRegion.empty()) into.CredentialRegion = e.CredentialRegion;
  if (!e.CredentialService.empty()) into.CredentialService = e.CredentialService;
  if (e.HasDualStack != Boxed::Unset) into.HasDualStack = e.HasDualStack;
  if (!e.DualStackHostname.empty()) into.DualStackHostname = e.DualStackHostname;
  if (!e.SignatureVersions.empty()) into.SignatureVersions = e.SignatureVersions;
}

// The order of preferred decides, not that of the list: {"http", "https"} with "https" preferred
// first gives "https". When nothing preferred is present the list's first item is taken, and the
// fallback only for an empty list.
std::string firstOf(const std::vector<std::string>& list, std::initializer_list<std::string_view> preferred,
                     std::string_view fallback) {
  for (auto want : preferred)
    if (std::find(list.begin(), list.end(), want) != list.end()) return std::string(want);
  return list.empty() ? std::string(fallback) : list.front();
}

Result<ResolvedEndpoint> resolveEntry(const Partition::Data& p, const ServiceData* svc, const Entry& e,
                                      std::string_view s, std::string region, const Options& o) {
  Entry merged;
  // From general to specific: the partition's defaults, the service's, then the entry. A null svc
  // just drops the middle layer.
  mergeIn(merged, p.Defaults);
  if (svc != nullptr) mergeIn(merged, svc->Defaults);
  mergeIn(merged, e);

  ResolvedEndpoint out;
  // Taken before the dual-stack branch below, which reads it and may change region.
  out.SigningRegion = merged.CredentialRegion.empty() ? region : merged.CredentialRegion;
  if (merged.CredentialService.empty()) {
    out.SigningName = std::string(s);
    out.SigningNameDerived = true;
  } else {
    out.SigningName = merged.CredentialService;
  }
  std::string host = merged.Hostname;
  if (o.UseDualStack && merged.HasDualStack == Boxed::True) {
    host = merged.DualStackHostname;
    // The dual-stack name is built from the signing region, so an entry whose CredentialRegion
    // differs from its key puts the CredentialRegion into the host.
    region = out.SigningRegion;
  }
  // Checked after the dual-stack switch, so that the value tested is the one that goes into the
  // host.
  if (!validRegionIdentifier(region)) return Fail("invalid region identifier format provided");
  if (!validServiceIdentifier(s)) return Fail("invalid service identifier format provided");
  // "{service}.{region}.{dnsSuffix}" with storix, us-east-1 and example.com gives
  // "storix.us-east-1.example.com". The checks above exclude braces, so an inserted service or
  // region cannot form another placeholder.
  replaceFirst(host, "{service}", s);
  replaceFirst(host, "{region}", region);
  replaceFirst(host, "{dnsSuffix}", p.DNSSuffix);
  // DisableSSL forces http even if the entry lists only https; otherwise https is preferred
  // whenever it is listed.
  const std::string scheme = o.DisableSSL ? "http" : firstOf(merged.Protocols, {"https", "http"}, "https");
  out.URL = fmt::format("{}://{}", scheme, host);
  out.SigningMethod = firstOf(merged.SignatureVersions, {"v4", "v2"}, "v4");
  out.PartitionID = p.ID;
  return out;
}

// Steps 3 to 9 of the resolution, on the chosen partition.
Result<ResolvedEndpoint> resolveIn(const Partition::Data& p, std::string_view s, std::string_view region,
                                   const Options& o) {
  const ServiceData* svc = findService(p, s);
  // Answered before any region check, so an empty region works for the metadata service. A
  // partition that models the service itself takes the ordinary path instead.
  if (s == kKomputemetadataServiceID && svc == nullptr) {
    ResolvedEndpoint out;
    out.URL = std::string(o.KomputeMetadataEndpointMode == KomputeIMDSEndpointModeState::IPv6 ? kKomputeMetadataIPv6URL
                                                                                             : kKomputeMetadataIPv4URL);
    out.PartitionID = p.ID;
    out.SigningRegion = std::string(kGlobalKey);
    out.SigningName = std::string(s);
    out.SigningNameDerived = true;
    out.SigningMethod = "v4";
    return out;
  }
  // An empty service is refused even with ResolveUnknownService. Past this point svc can still be
  // null, when unknown services are allowed.
  if (s.empty() || (svc == nullptr && !o.ResolveUnknownService))
    return Fail(UnknownServiceError{p.ID, std::string(s), sortedKeys(p.Services)}.ToError());

  std::string r(region);
  const auto& tables = model_internal::Tables();
  // Only services in the globalServices table may leave the region out; others keep the empty
  // region and fail below.
  if (r.empty() && tables.globalServices.count(std::string(s)) > 0 && svc != nullptr && !svc->PartitionEndpoint.empty())
    r = svc->PartitionEndpoint;
  // Anything other than Regional counts as legacy here, Unset included.
  const bool legacyTokenvend = s == kTokenvendServiceID && o.TokenvendRegionalEndpoint != TokenvendRegionalEndpoint::Regional;
  const bool legacyStorix = s == kStorixServiceID && o.StorixUsEast1RegionalEndpoint != StorixUsEast1RegionalEndpoint::Regional;
  if (legacyTokenvend || legacyStorix) {
    const auto& legacy = legacyTokenvend ? tables.tokenvendLegacyRegions : tables.storixLegacyRegions;
    // From here on the global key is the region, for the entry lookup and for any error text. This
    // runs after the fallback above, so a region taken from PartitionEndpoint is subject to it as
    // well.
    if (legacy.count(r) > 0) r = std::string(kGlobalKey);
  }

  // Stays null when no entry applies; the defaults alone then shape the endpoint.
  const Entry* e = nullptr;
  bool found = false;
  static const Entry kEmpty;
  if (svc != nullptr) {
    if (auto it = svc->Endpoints.find(r); it != svc->Endpoints.end()) {
      e = &it->second;
      found = true;
    } else if (svc->IsRegionalized == Boxed::False) {
      // A service that is not regionalized answers for any region with its partition endpoint's
      // entry.
      if (auto pe = svc->Endpoints.find(svc->PartitionEndpoint); pe != svc->Endpoints.end()) e = &pe->second;
      // Since r has no entry of its own here, this is true only when PartitionEndpoint names a key
      // missing from Endpoints; the defaults then serve it even under strict matching. Other
      // regions stay not found, which strict matching refuses.
      found = r == svc->PartitionEndpoint;
    }
  }
  // An empty region fails in either mode; an unlisted one fails only under strict matching.
  if (r.empty() || (!found && o.StrictMatching)) {
    return Fail(UnknownEndpointError{p.ID, std::string(s), r, svc ? sortedKeys(svc->Endpoints) : std::vector<std::string>{}}
                    .ToError());
  }
  // Without an entry the region still goes into the default host template, which is how regions
  // newer than the tables resolve.
  return resolveEntry(p, svc, e ? *e : kEmpty, s, r, o);
}

// Stateless: the tables are looked up on each call.
class PartitionsResolver final : public Resolver {
 public:
  using Resolver::EndpointFor;
  Result<ResolvedEndpoint> EndpointFor(std::string_view service, std::string_view region,
                                       const Options& o) const override {
    const auto& parts = model_internal::Tables().partitions;
    const Partition::Data* chosen = nullptr;
    for (const auto& p : parts) {
      // The first match in table order wins, so the order of the partitions matters when more than
      // one could accept the region.
      if (canResolve(*p, service, region, o.StrictMatching)) {
        chosen = p.get();
        break;
      }
    }
    if (chosen == nullptr) {
      if (o.StrictMatching || parts.empty())
        return Fail(UnknownEndpointError{"all partitions", std::string(service), std::string(region), {}}.ToError());
      // Without strict matching, a region that fits no partition is tried in the first one, so
      // that partition acts as the default.
      chosen = parts.front().get();
    }
    return resolveIn(*chosen, service, region, o);
  }
};

}  // namespace

// One instance for the process, built on first use; the language makes that initialization safe
// across threads.
const Resolver& DefaultResolver() {
  static const PartitionsResolver resolver;
  return resolver;
}

std::string_view Partition::ID() const { return d_->ID; }
std::string_view Partition::DNSSuffix() const { return d_->DNSSuffix; }

std::map<std::string, Region> Partition::Regions() const {
  std::map<std::string, Region> out;
  for (const auto& [id, description] : d_->Regions) out.emplace(id, Region(d_, id));
  return out;
}

std::map<std::string, Service> Partition::Services() const {
  std::map<std::string, Service> out;
  for (const auto& [id, svc] : d_->Services) out.emplace(id, Service(d_, id));
  const std::string imds(kKomputemetadataServiceID);
  // The metadata service is added by hand because resolveIn can answer for it without a table
  // entry. If the table does have one, emplace leaves it in place.
  out.emplace(imds, Service(d_, imds));
  return out;
}

// Skips the choice of partition: a region that belongs elsewhere is still resolved with this
// partition's defaults and DNS suffix unless StrictMatching is set.
Result<ResolvedEndpoint> Partition::EndpointFor(std::string_view service, std::string_view region,
                                                const Options& options) const {
  return resolveIn(*d_, service, region, options);
}

// The handles are made from plain pointers into the tables and do not own them.
std::vector<Partition> Partitions() {
  std::vector<Partition> out;
  for (const auto& p : model_internal::Tables().partitions) out.emplace_back(p.get());
  return out;
}

// Gives the empty text for a region the partition does not list.
std::string Region::Description() const {
  auto it = p_->Regions.find(id_);
  return it == p_->Regions.end() ? std::string() : it->second;
}

Result<ResolvedEndpoint> Region::ResolveEndpoint(std::string_view service, const Options& options) const {
  return resolveIn(*p_, service, id_, options);
}

// Lists the services with an entry under this exact region. One that resolves only through
// defaults or a partition endpoint is left out, though ResolveEndpoint may still accept it.
std::map<std::string, Service> Region::Services() const {
  std::map<std::string, Service> out;
  for (const auto& [id, svc] : p_->Services)
    if (svc.Endpoints.count(id_) > 0) out.emplace(id, Service(p_, id));
  return out;
}

Result<ResolvedEndpoint> Service::ResolveEndpoint(std::string_view region, const Options& options) const {
  return resolveIn(*p_, id_, region, options);
}

// Lists only keys that are also regions of the partition, so a key such as the global one appears
// in Endpoints but not here. An unmodelled service, such as an added metadata service, gives an
// empty map.
std::map<std::string, Region> Service::Regions() const {
  std::map<std::string, Region> out;
  const ServiceData* svc = findService(*p_, id_);
  if (svc == nullptr) return out;
  for (const auto& [id, description] : p_->Regions)
    if (svc->Endpoints.count(id) > 0) out.emplace(id, Region(p_, id));
  return out;
}

std::map<std::string, Endpoint> Service::Endpoints() const {
  std::map<std::string, Endpoint> out;
  const ServiceData* svc = findService(*p_, id_);
  if (svc == nullptr) return out;
  for (const auto& [key, entry] : svc->Endpoints) out.emplace(key, Endpoint(p_, id_, key));
  return out;
}

// The key is passed as the region and takes the whole path again, so a legacy setting can still
// turn it into the global key.
Result<ResolvedEndpoint> Endpoint::ResolveEndpoint(const Options& options) const {
  return resolveIn(*p_, service_, id_, options);
}

}  // namespace fg::cloudsdk::endpoints
