// The built-in model: five partitions (the commercial one, then four isolated ones), their
// regions, and the services this system resolves (the log service and the token service in
// every partition, the sign-on portal in the commercial one) with the few others whose rules the
// resolution keeps (object storage's legacy global key, a global service that is not
// regionalised). Data of the cloud the system talks to, compiled in.
#include <re2/re2.h>

#include <cctype>
#include <span>

#include "cloudsdk/endpoints/model_internal.h"

namespace fg::cloudsdk::endpoints {

// The three special members are defined here rather than in the header because RegionRegex is a
// unique_ptr to re2::RE2, which the header only forward-declares. Destroying that pointer needs
// the complete type, and this file includes re2.h; defaulting them in the header would fail to
// compile wherever RE2 is incomplete.
Partition::Data::Data() = default;
Partition::Data::~Data() = default;
Partition::Data::Data(Data&&) noexcept = default;

namespace model_internal {
namespace {

// Plain pointers to string literals let the region tables be constexpr; build() copies both texts
// into the partition's own strings.
struct RegionSpec {
  const char* id;
  const char* description;
};

constexpr RegionSpec kCommercialRegions[] = {
    {"us-east-1", "US East 1"},
    {"us-east-2", "US East 2"},
    {"us-west-1", "US West 1"},
    {"us-west-2", "US West 2"},
    {"ca-central-1", "Canada Central 1"},
    {"sa-east-1", "South America East 1"},
    {"eu-central-1", "Europe Central 1"},
    {"eu-west-1", "Europe West 1"},
    {"eu-west-2", "Europe West 2"},
    {"eu-west-3", "Europe West 3"},
    {"eu-north-1", "Europe North 1"},
    {"eu-south-1", "Europe South 1"},
    {"me-south-1", "Middle East South 1"},
    {"af-south-1", "Africa South 1"},
    {"ap-east-1", "Asia Pacific East 1"},
    {"ap-south-1", "Asia Pacific South 1"},
    {"ap-northeast-1", "Asia Pacific Northeast 1"},
    {"ap-northeast-2", "Asia Pacific Northeast 2"},
    {"ap-northeast-3", "Asia Pacific Northeast 3"},
    {"ap-southeast-1", "Asia Pacific Southeast 1"},
    {"ap-southeast-2", "Asia Pacific Southeast 2"},
};
constexpr RegionSpec kChinaRegions[] = {{"cn-north-1", "China North 1"}, {"cn-northwest-1", "China Northwest 1"}};
constexpr RegionSpec kGovRegions[] = {{"us-gov-west-1", "Government US West 1"},
                                      {"us-gov-east-1", "Government US East 1"}};
constexpr RegionSpec kIsoRegions[] = {{"us-iso-east-1", "Isolated US East 1"}};
constexpr RegionSpec kIsobRegions[] = {{"us-isob-east-1", "Isolated B US East 1"}};

// Twelve services for which an empty region means the partition endpoint.
constexpr const char* kGlobalServices[] = {
    "tokenvend", "komputemetadata", "identity",  "dnszones",    "edgecdn", "organizations",
    "ddosguard", "webfirewall",     "billing",   "globalaccel", "budgets", "importexport",
};

// The commercial regions in which the token service answers at the global key unless regional.
constexpr const char* kTokenvendLegacyRegions[] = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",
    "sa-east-1",      "eu-central-1",   "eu-west-1",      "eu-west-2",      "eu-west-3",
    "ap-south-1",     "ap-northeast-1", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2",
};

// The span only views one of the static region arrays above, so a spec must not be given a
// temporary array.
struct PartitionSpec {
  const char* id;
  const char* name;
  const char* dnsSuffix;
  const char* regionPattern;
  std::span<const RegionSpec> regions;
};

// The base under every service's defaults and endpoint entries. With this template, "logs" in
// eu-west-1 of the commercial partition becomes "logs.eu-west-1.zanthcloud.com".
Entry partitionDefaults() {
  Entry d;
  d.Hostname = "{service}.{region}.{dnsSuffix}";
  d.Protocols = {"https"};
  d.SignatureVersions = {"v4"};
  return d;
}

// One entry per region of the partition, taking every field from the defaults.
std::unordered_map<std::string, Entry> everyRegion(const Partition::Data& p) {
  std::unordered_map<std::string, Entry> out;
  // The empty Entry still matters: its key is what marks the service as present in the region,
  // while its blank fields let the defaults show through when entries merge.
  for (const auto& [id, description] : p.Regions) out.emplace(id, Entry{});
  return out;
}

// Reads p.Regions and p.DNSSuffix, so both must be filled before the call.
ServiceData logsService(const Partition::Data& p, bool commercial) {
  ServiceData s;
  s.Endpoints = everyRegion(p);
  if (commercial) {
    s.Defaults.HasDualStack = Boxed::True;
    s.Defaults.DualStackHostname = "{service}.dualstack.{region}.{dnsSuffix}";
    // The "fips-" keys are endpoint keys, not regions: they are absent from p.Regions and do not
    // match the commercial region pattern, so they are found by exact key alone.
    for (const char* r : {"us-east-1", "us-east-2", "us-west-1", "us-west-2"}) {
      Entry fips;
      // The host is written out without placeholders, for example
      // "logs-fips.us-west-2.zanthcloud.com", because filling "{region}" with the key would put
      // "fips-us-west-2" into the name.
      fips.Hostname = std::string("logs-fips.") + r + "." + p.DNSSuffix;
      // The signer needs the real region, which the key "fips-us-west-2" is not, so the entry
      // carries it explicitly.
      fips.CredentialRegion = r;
      s.Endpoints.emplace(std::string("fips-") + r, fips);
    }
  }
  return s;
}

ServiceData tokenvendService(const Partition::Data& p, bool commercial) {
  ServiceData s;
  s.Endpoints = everyRegion(p);
  if (commercial) {
    // Set for the commercial partition alone; elsewhere PartitionEndpoint stays empty and the
    // service has only its per-region entries.
    s.PartitionEndpoint = std::string(kGlobalKey);
    Entry global;
    global.Hostname = "tokenvend." + p.DNSSuffix;
    // "zanth-global" is no signing region for this host, so requests to tokenvend.zanthcloud.com
    // are signed for us-east-1.
    global.CredentialRegion = "us-east-1";
    s.Endpoints.emplace(std::string(kGlobalKey), global);
  }
  return s;
}

// Lists its regions by hand instead of calling everyRegion, because the portal is not in all of
// them: us-west-1, for one, gets no entry. A region added to the commercial table therefore does
// not appear here by itself.
ServiceData onesignPortalService(const Partition::Data& p) {
  ServiceData s;
  for (const char* r : {"us-east-1", "us-east-2", "us-west-2", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2",
                        "eu-north-1", "ap-south-1", "ap-northeast-1", "ap-northeast-2", "ap-southeast-1",
                        "ap-southeast-2", "sa-east-1"}) {
    Entry e;
    e.Hostname = std::string("portal.onesign.") + r + "." + p.DNSSuffix;
    e.CredentialRegion = r;
    s.Endpoints.emplace(r, e);
  }
  return s;
}

// Object storage: a global key, the legacy region's own host, every other region by template.
ServiceData storixService(const Partition::Data& p) {
  ServiceData s;
  s.PartitionEndpoint = std::string(kGlobalKey);
  s.IsRegionalized = Boxed::True;
  s.Defaults.Protocols = {"http", "https"};
  // A non-empty list replaces the partition's "v4" on merging, so the regional entries of this
  // service carry "storixv4" while the global entry below sets its own list.
  s.Defaults.SignatureVersions = {"storixv4"};
  s.Endpoints = everyRegion(p);
  Entry global;
  global.Hostname = "storix." + p.DNSSuffix;
  global.CredentialRegion = "us-east-1";
  global.SignatureVersions = {"storix1", "v4"};
  s.Endpoints[std::string(kGlobalKey)] = global;
  Entry east;
  east.Hostname = "storix.us-east-1." + p.DNSSuffix;
  // Assignment is needed here: everyRegion has already put an empty entry under "us-east-1", and
  // emplace would keep that one and drop this host.
  s.Endpoints["us-east-1"] = east;
  return s;
}

// A global service that is not regionalised: one endpoint for the whole partition.
ServiceData identityService(const Partition::Data& p) {
  ServiceData s;
  s.PartitionEndpoint = std::string(kGlobalKey);
  // With the flag False the partition endpoint serves a named region too, not just an empty one.
  // That is why the single global entry is enough: a request for eu-west-1 also ends at
  // identity.zanthcloud.com, signed for us-east-1.
  s.IsRegionalized = Boxed::False;
  Entry global;
  global.Hostname = "identity." + p.DNSSuffix;
  global.CredentialRegion = "us-east-1";
  s.Endpoints.emplace(std::string(kGlobalKey), global);
  return s;
}

// Turns the specs into the finished tables. Within a partition the order counts: ID, DNSSuffix and
// Regions come first, since the service builders read the suffix and the regions and the
// commercial flag compares the ID.
ModelTables build() {
  // The order is the search order, and the anchored patterns keep partitions apart.
  // "us-gov-west-1" fails the commercial pattern because \w does not match the hyphen inside
  // "gov-west", and "us-isob-east-1" fails the "us-iso-" one. A region missing from the tables,
  // such as "eu-west-9", still matches by pattern.
  const PartitionSpec specs[] = {
      {"zanth", "Zanth Standard", "zanthcloud.com", R"(^(us|ca|sa|eu|me|af|ap)\-\w+\-\d+$)", kCommercialRegions},
      {"zanth-cn", "Zanth China", "zanthcloud.com.cn", R"(^cn\-\w+\-\d+$)", kChinaRegions},
      {"zanth-us-gov", "Zanth Government (US)", "zanthcloud.com", R"(^us\-gov\-\w+\-\d+$)", kGovRegions},
      {"zanth-iso", "Zanth Isolated (US)", "zanthcloud-iso.net", R"(^us\-iso\-\w+\-\d+$)", kIsoRegions},
      {"zanth-iso-b", "Zanth Isolated B (US)", "zanthcloud-isob.net", R"(^us\-isob\-\w+\-\d+$)", kIsobRegions},
  };
  ModelTables t;
  for (const auto& spec : specs) {
    // Each partition has its own heap allocation, so its address survives growth of the vector and
    // the move of the tables; Partition, Region and the other handles keep that raw pointer.
    auto p = std::make_unique<Partition::Data>();
    p->ID = spec.id;
    p->Name = spec.name;
    p->DNSSuffix = spec.dnsSuffix;
    // An RE2 object can be neither copied nor moved, hence the pointer.
    p->RegionRegex = std::make_unique<re2::RE2>(spec.regionPattern);
    p->Defaults = partitionDefaults();
    for (const auto& r : spec.regions) p->Regions.emplace(r.id, r.description);
    const bool commercial = p->ID == "zanth";
    p->Services.emplace(std::string(kLogsServiceID), logsService(*p, commercial));
    p->Services.emplace(std::string(kTokenvendServiceID), tokenvendService(*p, commercial));
    if (commercial) {
      p->Services.emplace(std::string(kOnesignPortalServiceID), onesignPortalService(*p));
      p->Services.emplace(std::string(kStorixServiceID), storixService(*p));
      p->Services.emplace("identity", identityService(*p));
    }
    t.partitions.push_back(std::move(p));
  }
  t.globalServices.insert(std::begin(kGlobalServices), std::end(kGlobalServices));
  // Regions left out, such as eu-north-1, keep their own regional token host whatever the regional
  // setting.
  t.tokenvendLegacyRegions.insert(std::begin(kTokenvendLegacyRegions), std::end(kTokenvendLegacyRegions));
  t.storixLegacyRegions.insert("us-east-1");
  return t;
}

}  // namespace

const ModelTables& Tables() {
  // A function-local static is initialised exactly once even when several threads arrive together;
  // the others wait for build() to finish, and later reads need no lock.
  static const ModelTables tables = build();
  return tables;
}

}  // namespace model_internal
}  // namespace fg::cloudsdk::endpoints
