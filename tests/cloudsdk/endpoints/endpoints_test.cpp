/*
 * Checks how a service id, a region and options turn into an endpoint URL with its signing data,
 * or into an error. Tables drive the default resolver through partitions, fallbacks and options,
 * and later tests reach the same model through partition, region, service and endpoint handles and
 * compare the answers. Separate tests cover the parsers of textual settings, the completion of a
 * missing scheme, and a plain function used as a resolver. A final run feeds random input from
 * several threads and inspects the hosts that come back.
 */
#include "cloudsdk/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include "cloudsdk/errors/errors.h"
#include "support/peer_text.h"

#include <random>
#include <set>
#include <thread>

namespace fg::cloudsdk::endpoints {
namespace {

// These functions each change one field of an Options, so a table row or a call can list just the
// settings it needs.
Options::Fn strict = [](Options& o) { o.StrictMatching = true; };
Options::Fn unknownOk = [](Options& o) { o.ResolveUnknownService = true; };
Options::Fn noSsl = [](Options& o) { o.DisableSSL = true; };
Options::Fn dualStack = [](Options& o) { o.UseDualStack = true; };
Options::Fn ipv6 = [](Options& o) { o.KomputeMetadataEndpointMode = KomputeIMDSEndpointModeState::IPv6; };
Options::Fn tokenvendRegional = [](Options& o) { o.TokenvendRegionalEndpoint = TokenvendRegionalEndpoint::Regional; };
Options::Fn tokenvendLegacy = [](Options& o) { o.TokenvendRegionalEndpoint = TokenvendRegionalEndpoint::Legacy; };
Options::Fn storixRegional = [](Options& o) {
  o.StorixUsEast1RegionalEndpoint = StorixUsEast1RegionalEndpoint::Regional;
};

// The rows cover three ways a region finds its partition: it is listed, it fits a partition's
// pattern, or it falls back to the commercial templates. So us-iso-west-3, though unlisted, gets
// the suffix zanthcloud-iso.net, while xx-nowhere-9 fits nothing and ends at zanthcloud.com.
TEST(Resolver, ResolvesTheTableOfCases) {
  struct Case {
    const char* what;
    std::string service, region;
    // Applied in list order, so the last one to set a field decides. For tokenvend in eu-west-2,
    // Regional followed by Legacy ends at Legacy, which gives the global host signed for
    // us-east-1.
    std::vector<Options::Fn> options;
    // URL, partition, signing region, signing name, derived, method
    ResolvedEndpoint want;
  } cases[] = {
      {"logs in a listed commercial region", "logs", "eu-west-1", {},
       {"https://logs.eu-west-1.zanthcloud.com", "zanth", "eu-west-1", "logs", true, "v4"}},
      {"logs in a region no partition knows falls back to the commercial templates", "logs", "xx-nowhere-9", {},
       {"https://logs.xx-nowhere-9.zanthcloud.com", "zanth", "xx-nowhere-9", "logs", true, "v4"}},
      {"a region of the commercial pattern that is not listed", "logs", "eu-east-7", {},
       {"https://logs.eu-east-7.zanthcloud.com", "zanth", "eu-east-7", "logs", true, "v4"}},
      {"an isolated partition's region", "logs", "cn-north-1", {},
       {"https://logs.cn-north-1.zanthcloud.com.cn", "zanth-cn", "cn-north-1", "logs", true, "v4"}},
      {"the government partition", "logs", "us-gov-west-1", {},
       {"https://logs.us-gov-west-1.zanthcloud.com", "zanth-us-gov", "us-gov-west-1", "logs", true, "v4"}},
      {"an unlisted region of an isolated pattern", "logs", "us-iso-west-3", {},
       {"https://logs.us-iso-west-3.zanthcloud-iso.net", "zanth-iso", "us-iso-west-3", "logs", true, "v4"}},
      {"the last partition", "tokenvend", "us-isob-east-1", {},
       {"https://tokenvend.us-isob-east-1.zanthcloud-isob.net", "zanth-iso-b", "us-isob-east-1", "tokenvend", true, "v4"}},
      {"a FIPS key with its own host and signing region", "logs", "fips-us-east-2", {},
       {"https://logs-fips.us-east-2.zanthcloud.com", "zanth", "us-east-2", "logs", true, "v4"}},
      {"dual stack where the service has it", "logs", "ap-south-1", {dualStack},
       {"https://logs.dualstack.ap-south-1.zanthcloud.com", "zanth", "ap-south-1", "logs", true, "v4"}},
      {"dual stack where the service has none", "logs", "cn-north-1", {dualStack},
       {"https://logs.cn-north-1.zanthcloud.com.cn", "zanth-cn", "cn-north-1", "logs", true, "v4"}},
      {"DisableSSL where the model lists only https", "logs", "us-west-2", {noSsl},
       {"http://logs.us-west-2.zanthcloud.com", "zanth", "us-west-2", "logs", true, "v4"}},
      {"tokenvend with an empty region takes its partition endpoint", "tokenvend", "", {},
       {"https://tokenvend.zanthcloud.com", "zanth", "us-east-1", "tokenvend", true, "v4"}},
      {"tokenvend in a legacy region, setting unset", "tokenvend", "eu-west-2", {},
       {"https://tokenvend.zanthcloud.com", "zanth", "us-east-1", "tokenvend", true, "v4"}},
      {"tokenvend in a legacy region, legacy", "tokenvend", "ap-south-1", {tokenvendLegacy},
       {"https://tokenvend.zanthcloud.com", "zanth", "us-east-1", "tokenvend", true, "v4"}},
      {"tokenvend in a legacy region, regional", "tokenvend", "eu-west-2", {tokenvendRegional},
       {"https://tokenvend.eu-west-2.zanthcloud.com", "zanth", "eu-west-2", "tokenvend", true, "v4"}},
      {"tokenvend outside the legacy regions", "tokenvend", "eu-north-1", {},
       {"https://tokenvend.eu-north-1.zanthcloud.com", "zanth", "eu-north-1", "tokenvend", true, "v4"}},
      {"a later option wins", "tokenvend", "eu-west-2", {tokenvendRegional, tokenvendLegacy},
       {"https://tokenvend.zanthcloud.com", "zanth", "us-east-1", "tokenvend", true, "v4"}},
      {"the sign-on portal", "portal.onesign", "eu-central-1", {},
       {"https://portal.onesign.eu-central-1.zanthcloud.com", "zanth", "eu-central-1", "portal.onesign", true, "v4"}},
      {"metadata over IPv4 in any partition", "komputemetadata", "cn-north-1", {},
       {std::string(kKomputeMetadataIPv4URL), "zanth-cn", "zanth-global", "komputemetadata", true, "v4"}},
      {"metadata with an empty region", "komputemetadata", "", {},
       {std::string(kKomputeMetadataIPv4URL), "zanth", "zanth-global", "komputemetadata", true, "v4"}},
      {"metadata over IPv6", "komputemetadata", "eu-west-1", {ipv6},
       {std::string(kKomputeMetadataIPv6URL), "zanth", "zanth-global", "komputemetadata", true, "v4"}},
      {"an unknown service by the templates when allowed", "widgets", "eu-west-3", {unknownOk},
       {"https://widgets.eu-west-3.zanthcloud.com", "zanth", "eu-west-3", "widgets", true, "v4"}},
      {"object storage's legacy region goes global", "storix", "us-east-1", {},
       {"https://storix.zanthcloud.com", "zanth", "us-east-1", "storix", true, "v4"}},
      {"object storage's legacy region, regional", "storix", "us-east-1", {storixRegional},
       {"https://storix.us-east-1.zanthcloud.com", "zanth", "us-east-1", "storix", true, "storixv4"}},
      {"object storage elsewhere prefers https among its protocols", "storix", "eu-west-1", {},
       {"https://storix.eu-west-1.zanthcloud.com", "zanth", "eu-west-1", "storix", true, "storixv4"}},
      {"a global service that is not regionalised, in any region", "identity", "eu-west-1", {},
       {"https://identity.zanthcloud.com", "zanth", "us-east-1", "identity", true, "v4"}},
      {"the same with an empty region", "identity", "", {},
       {"https://identity.zanthcloud.com", "zanth", "us-east-1", "identity", true, "v4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DefaultResolver().EndpointFor(c.service, c.region, c.options);
    // A failed assertion leaves the whole test, because the result is dereferenced below; the rows
    // after it are then not run.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->URL, c.want.URL);
    EXPECT_EQ(r->PartitionID, c.want.PartitionID);
    // This can differ from the region asked for: fips-us-east-2 is signed for us-east-2, identity
    // in eu-west-1 for us-east-1, and the metadata service for zanth-global.
    EXPECT_EQ(r->SigningRegion, c.want.SigningRegion);
    EXPECT_EQ(r->SigningName, c.want.SigningName);
    // True in all rows, and in all of them the signing name equals the service id, even for the
    // unknown service widgets.
    EXPECT_EQ(r->SigningNameDerived, c.want.SigningNameDerived);
    // The method depends on the endpoint and not just on the service: storix at its global host
    // expects v4, at a regional host storixv4.
    EXPECT_EQ(r->SigningMethod, c.want.SigningMethod);
  }
}

TEST(Resolver, FailuresNameWhatCouldNotBeResolved) {
  struct Case {
    const char* what;
    std::string service, region;
    std::vector<Options::Fn> options;
    std::string text;  // the first line; empty: the region identifier error
    std::string detail;
  } cases[] = {
      {"strict and no partition lists the region", "logs", "xx-nowhere-9", {strict},
       "UnknownEndpointError: could not resolve endpoint",
       "partition: \"all partitions\", service: \"logs\", region: \"xx-nowhere-9\""},
      {"logs with an empty region", "logs", "", {}, "UnknownEndpointError: could not resolve endpoint",
       "partition: \"zanth\", service: \"logs\", region: \"\", known: [af-south-1 "},
      {"an unknown service", "widgets", "eu-west-1", {}, "UnknownServiceError: could not resolve endpoint for unknown service",
       "partition: \"zanth\", service: \"widgets\", known: [identity logs portal.onesign storix tokenvend]"},
      {"an empty service even when unknown ones are allowed", "", "eu-west-1", {unknownOk},
       "UnknownServiceError: could not resolve endpoint for unknown service", "partition: \"zanth\", service: \"\""},
      {"a region with a blank", "logs", "eu west", {}, "", ""},
      {"a region ending in a dash", "logs", "eu-west-", {}, "", ""},
      {"a region with a dot", "logs", "eu-west-1.evil.example", {}, "", ""},
      {"a region with a slash", "logs", "a/b", {}, "", ""},
      {"an unknown service that is no host name", "evil.example:1/x", "eu-west-1", {unknownOk}, "service", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DefaultResolver().EndpointFor(c.service, c.region, c.options);
    ASSERT_FALSE(r) << r->URL;
    if (c.text.empty()) {
      EXPECT_EQ(r.error().Message(), "invalid region identifier format provided");
      continue;
    }
    // In this table the word "service" is a marker and not a message: it selects the service
    // identifier error, as an empty text selects the region one.
    if (c.text == "service") {
      EXPECT_EQ(r.error().Message(), "invalid service identifier format provided");
      continue;
    }
    // Compared as a prefix, with a newline and a tab between summary and detail. A row can
    // therefore stop inside the list of known names, as "known: [af-south-1 " does.
    EXPECT_TRUE(r.error().Message().starts_with(c.text + "\n\t" + c.detail)) << r.error().Message();
  }
  // This call hands over a finished Options instead of a list of functions. An empty region fails
  // for logs, whereas tokenvend and identity have a partition-wide endpoint to answer with.
  auto e = DefaultResolver().EndpointFor("logs", "", Options{});
  ASSERT_FALSE(e);
  auto typed = AsUnknownEndpointError(e.error());
  ASSERT_TRUE(typed);
  EXPECT_TRUE(e.error().Is(kUnknownEndpointError));
  // An SDK error with its code and message; the partition, service and region are in its text.
  EXPECT_EQ(errors::Code(e.error()), "UnknownEndpointError");
  EXPECT_EQ(errors::MessageOf(e.error()), "could not resolve endpoint");
  auto record = errors::As(e.error());
  ASSERT_TRUE(record);
  // The resolver's error stands by itself and wraps no underlying cause.
  EXPECT_FALSE(record->OrigErr());
  auto unknown = DefaultResolver().EndpointFor("widgets", "eu-west-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(errors::Code(unknown.error()), "UnknownServiceError");
  EXPECT_EQ(errors::MessageOf(unknown.error()), "could not resolve endpoint for unknown service");
  EXPECT_EQ(AsUnknownServiceError(unknown.error())->Service, "widgets");
  EXPECT_EQ(typed->Partition, "zanth");
  EXPECT_EQ(typed->Region, "");
  EXPECT_EQ(typed->Known.size(), 25u) << "21 regions and 4 FIPS keys";
  // The two typed views keep apart: an unknown endpoint does not also answer as an unknown
  // service.
  EXPECT_FALSE(AsUnknownServiceError(e.error()));
  auto strictOne = DefaultResolver().EndpointFor("logs", "xx-nowhere-9", {strict});
  ASSERT_TRUE(AsUnknownEndpointError(strictOne.error()));
  // With strict matching no single partition was settled on, so there are no known regions to
  // list. The text must then leave the known part out altogether instead of printing an empty
  // list.
  EXPECT_TRUE(AsUnknownEndpointError(strictOne.error())->Known.empty());
  EXPECT_EQ(strictOne.error().Message().find(", known"), std::string::npos);
}

TEST(Resolver, StrictMatchingResolvesListedRegionsOnly) {
  auto listed = DefaultResolver().EndpointFor("logs", "us-gov-east-1", {strict});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->PartitionID, "zanth-us-gov");
  // The same region resolves in the table above, where the commercial pattern is enough; strict
  // matching takes that fallback away.
  EXPECT_FALSE(DefaultResolver().EndpointFor("logs", "eu-east-7", {strict}));
}

TEST(Partitions, TheModelHasItsPartitionsInOrder) {
  auto parts = Partitions();
  // Asserted and not just expected, because the loop below uses the same index for this list and
  // for the expected one.
  ASSERT_EQ(parts.size(), 5u);
  // Partition id and number of listed regions. The order matters beyond this test, since others
  // take the commercial partition from the front and zanth-iso by index 3.
  const std::vector<std::pair<std::string, std::size_t>> want{
      {"zanth", 21}, {"zanth-cn", 2}, {"zanth-us-gov", 2}, {"zanth-iso", 1}, {"zanth-iso-b", 1}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].ID(), want[i].first);
    EXPECT_EQ(parts[i].Regions().size(), want[i].second);
    auto services = parts[i].Services();
    for (const char* s : {"logs", "tokenvend", "komputemetadata"})
      EXPECT_TRUE(services.count(s)) << parts[i].ID() << " " << s;
    // The sign-on portal exists in the first partition and in none of the others.
    EXPECT_EQ(services.count("portal.onesign") > 0, i == 0);
    // Every listed region resolves "logs" in its own partition.
    for (const auto& [region, handle] : parts[i].Regions()) {
      EXPECT_FALSE(handle.Description().empty());
      // Strict, so a region passes by being listed and not by fitting a pattern. The partition id
      // then shows that the resolver finds it in the partition that lists it.
      auto r = DefaultResolver().EndpointFor("logs", region, {strict});
      ASSERT_TRUE(r) << region;
      EXPECT_EQ(r->PartitionID, parts[i].ID());
      EXPECT_EQ(r->URL, "https://logs." + region + "." + std::string(parts[i].DNSSuffix()));
      // Asking the partition directly, without options, has to give the same URL as the resolver
      // that searches through all of them.
      auto own = parts[i].EndpointFor("logs", region);
      ASSERT_TRUE(own);
      EXPECT_EQ(own->URL, r->URL);
    }
  }
  // The metadata service is present in the map although it has no endpoints; at() would throw if
  // it were missing.
  EXPECT_TRUE(parts[0].Services().at("komputemetadata").Endpoints().empty());
}

// The handles reach the same resolution as the resolver, from each side of the model.
TEST(Partitions, HandlesEnumerateAndResolveTheModel) {
  // Copied, so that the handle is not a reference into a list that may be gone after this
  // statement.
  const Partition commercial = Partitions().front();
  const auto regions = commercial.Regions();
  ASSERT_TRUE(regions.count("eu-west-1"));
  // Refers into the local map above, which has to stay alive and unchanged for as long as this is
  // used.
  const Region& euWest = regions.at("eu-west-1");
  EXPECT_EQ(euWest.ID(), "eu-west-1");
  EXPECT_EQ(euWest.Description(), "Europe West 1");
  auto inRegion = euWest.ResolveEndpoint("logs");
  ASSERT_TRUE(inRegion) << inRegion.error().Message();
  EXPECT_EQ(inRegion->URL, "https://logs.eu-west-1.zanthcloud.com");
  // The handles accept the same option functions as the resolver, here turning https into http.
  EXPECT_EQ(euWest.ResolveEndpoint("logs", {noSsl})->URL, "http://logs.eu-west-1.zanthcloud.com");
  // The services with an entry for the region: the global-only ones are not among them.
  std::vector<std::string> ids;
  for (const auto& [id, svc] : euWest.Services()) ids.push_back(id);
  // Compared in the order of iteration, so the services must come sorted by id. The partition also
  // knows identity, but that has just a global endpoint and is therefore absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"logs", "portal.onesign", "storix", "tokenvend"}));
  // A region the sign-on portal has no entry for.
  EXPECT_FALSE(regions.at("af-south-1").Services().count("portal.onesign"));

  const auto services = commercial.Services();
  const Service& tokens = services.at("tokenvend");
  EXPECT_EQ(tokens.ID(), "tokenvend");
  EXPECT_EQ(tokens.Regions().size(), 21u) << "every region, not the global key";
  EXPECT_EQ(tokens.Endpoints().size(), 22u) << "every region and the global key";
  // us-east-1 behaves as the legacy regions in the table do: the global host by default, and a
  // host of its own once the regional setting is given in the call below.
  auto legacy = tokens.ResolveEndpoint("us-east-1");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->URL, "https://tokenvend.zanthcloud.com");
  EXPECT_EQ(tokens.ResolveEndpoint("us-east-1", {tokenvendRegional})->URL, "https://tokenvend.us-east-1.zanthcloud.com");
  // Taken by value, since Endpoints() is called within this expression and its result is not kept
  // in a local as the services are.
  const Endpoint global = tokens.Endpoints().at("zanth-global");
  EXPECT_EQ(global.ID(), "zanth-global");
  EXPECT_EQ(global.ServiceID(), "tokenvend");
  // No region is named because the handle already carries its key. The answer is the one tokenvend
  // gives for an empty region: the global host, signed for us-east-1.
  auto viaKey = global.ResolveEndpoint();
  ASSERT_TRUE(viaKey);
  EXPECT_EQ(viaKey->URL, "https://tokenvend.zanthcloud.com");
  EXPECT_EQ(viaKey->SigningRegion, "us-east-1");

  // The metadata service: every partition lists it, none has entries for it, and it resolves
  // by its fixed rule.
  const Service& imds = services.at("komputemetadata");
  EXPECT_TRUE(imds.Regions().empty());
  EXPECT_TRUE(imds.Endpoints().empty());
  EXPECT_EQ(imds.ResolveEndpoint("eu-west-1")->URL, std::string(kKomputeMetadataIPv4URL));

  const Service& onesign = services.at("portal.onesign");
  // An endpoint handle knows its service and key, so resolving it without arguments must agree
  // with asking the resolver for the same pair.
  for (const auto& [key, e] : onesign.Endpoints()) {
    auto viaEndpoint = e.ResolveEndpoint();
    auto viaResolver = DefaultResolver().EndpointFor("portal.onesign", key);
    ASSERT_TRUE(viaEndpoint && viaResolver) << key;
    EXPECT_EQ(viaEndpoint->URL, viaResolver->URL) << key;
    // Every key is also a region here, so the portal has no global or FIPS entry, unlike tokenvend
    // with its extra global key.
    EXPECT_EQ(onesign.Regions().count(key), 1u) << key;
  }

  // An isolated partition's handles resolve in that partition.
  const Partition iso = Partitions().at(3);
  auto isoLogs = iso.Services().at("logs").ResolveEndpoint("us-iso-east-1");
  ASSERT_TRUE(isoLogs);
  EXPECT_EQ(isoLogs->PartitionID, "zanth-iso");
  EXPECT_EQ(isoLogs->URL, "https://logs.us-iso-east-1.zanthcloud-iso.net");
}

TEST(Settings, ParsersOfTheEndpointSettings) {
  // Letter case is ignored but blanks are not trimmed: " legacy" is among the refused values
  // below. The metadata mode further down does trim.
  for (const char* s : {"legacy", "LEGACY", "Legacy"}) {
    EXPECT_EQ(GetTokenvendRegionalEndpoint(s).value(), TokenvendRegionalEndpoint::Legacy);
    EXPECT_EQ(GetStorixUsEast1RegionalEndpoint(s).value(), StorixUsEast1RegionalEndpoint::Legacy);
  }
  for (const char* s : {"regional", "REGIONAL", "reGIOnal"}) {
    EXPECT_EQ(GetTokenvendRegionalEndpoint(s).value(), TokenvendRegionalEndpoint::Regional);
    EXPECT_EQ(GetStorixUsEast1RegionalEndpoint(s).value(), StorixUsEast1RegionalEndpoint::Regional);
  }
  // The value is the setting's, of any bytes: shown escaped.
  const std::pair<std::string, std::string> refused[] = {
      {"", ""}, {" legacy", " legacy"}, {"global", "global"}, {"regional\n", "regional\\n"}};
  // The second of each pair is how the message must show the first. A newline arrives as a
  // backslash and the letter n, which keeps the message on one line.
  for (const auto& [s, shown] : refused) {
    EXPECT_EQ(GetTokenvendRegionalEndpoint(s).error().Message(),
              "unable to resolve the value of TokenvendRegionalEndpoint for " + shown);
    EXPECT_EQ(GetStorixUsEast1RegionalEndpoint(s).error().Message(),
              "unable to resolve the value of StorixUsEast1RegionalEndpoint for " + shown);
  }
  // ... and cut.
  const std::string hostile = "\x1b[2J\r\nFORGED line\n" + std::string(20000, 'e');
  // An empty answer from the helper means that no fault was found. The value has over 20000
  // characters against the 512 passed here, so it cannot appear in full.
  EXPECT_EQ(fg::testing::ErrorTextFault(GetTokenvendRegionalEndpoint(hostile).error(), 512, hostile), "");
  EXPECT_EQ(fg::testing::ErrorTextFault(GetStorixUsEast1RegionalEndpoint(hostile).error(), 512, hostile), "");
  EXPECT_EQ(String(TokenvendRegionalEndpoint::Unset), "");
  EXPECT_EQ(String(TokenvendRegionalEndpoint::Regional), "regional");
  // A number outside the enumerators still gets a text, and a different one from Unset, which
  // gives the empty string.
  EXPECT_EQ(String(static_cast<StorixUsEast1RegionalEndpoint>(7)), "unknown");

  struct Mode {
    const char* text;
    KomputeIMDSEndpointModeState want;
    bool ok;
  } modes[] = {
      {"", KomputeIMDSEndpointModeState::Unset, true},      {"  \t", KomputeIMDSEndpointModeState::Unset, true},
      {" ipv6\n", KomputeIMDSEndpointModeState::IPv6, true}, {"IPV4", KomputeIMDSEndpointModeState::IPv4, true},
      {"IPv5", KomputeIMDSEndpointModeState::IPv4, false},   {"ip v6", KomputeIMDSEndpointModeState::IPv4, false},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.text);
    // Starts at IPv4 to show what a call leaves behind. A blank text succeeds and resets it to
    // Unset, while "IPv5" and "ip v6" fail and must leave IPv4 in place. Blanks around the word
    // are dropped, but one inside it is an error.
    KomputeIMDSEndpointModeState mode = KomputeIMDSEndpointModeState::IPv4;
    auto st = SetFromString(mode, m.text);
    EXPECT_EQ(st.has_value(), m.ok);
    if (!m.ok) {
      EXPECT_EQ(st.error().Message(), "unknown Kompute IMDS endpoint mode, must be either IPv6 or IPv4");
    }
    EXPECT_EQ(mode, m.want);
  }
}

TEST(AddScheme, AddsASchemeOnlyWhereNoneIs) {
  struct Case {
    const char* in;
    bool disableSSL;
    const char* want;
  } cases[] = {
      {"https://logs.example", false, "https://logs.example"},
      {"http://logs.example", false, "http://logs.example"},
      {"custom+x://y", true, "custom+x://y"},
      {"logs.example", false, "https://logs.example"},
      {"logs.example", true, "http://logs.example"},
      {"localhost:8080", false, "https://localhost:8080"},
      {"://no-scheme", false, "https://://no-scheme"},
      {"", false, "https://"},
      {"a:b://c", false, "https://a:b://c"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddScheme(c.in, c.disableSSL), c.want) << c.in;
}

TEST(Resolver, AResolverFuncIsAResolver) {
  ResolverFunc fixed([](std::string_view s, std::string_view r, const Options& o) -> Result<ResolvedEndpoint> {
    return ResolvedEndpoint{std::string(o.DisableSSL ? "http" : "https") + "://" + std::string(s) + "." + std::string(r),
                            "p", std::string(r), std::string(s), false, "v4"};
  });
  const Resolver& r = fixed;
  EXPECT_EQ(r.EndpointFor("a", "b", {noSsl})->URL, "http://a.b");
}

// Hostile service ids and regions: every answer is an error or a URL whose host holds nothing
// but what a host name may, and the resolver never crashes, from many threads at once.
TEST(Resolver, RandomServicesAndRegionsEndInAnErrorOrASaneUrl) {
  // The hex escape ends at the brace because that is no hex digit. A digit or a letter from a to f
  // put right after it would be read as part of the escape.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz-.0123456789 /:\"\\\n\0\xff{}";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);  // the NUL inside included
  std::vector<std::jthread> threads;
  std::atomic<int> urls{0}, errors{0};
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it while the worker runs;
    // the counters are shared by reference and are atomic.
    threads.emplace_back([&, t] {
      // One generator per worker, as a generator must not be shared without a lock. The seeds 1000
      // to 1003 are fixed, so a failing input comes up again in the next run.
      std::mt19937 rng(1000 + t);
      auto text = [&](std::size_t maxLen) {
        // The length runs from 0 to maxLen inclusive, so empty services and regions are tried too.
        std::string s(rng() % (maxLen + 1), 'a');
        for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
        return s;
      };
      const std::vector<std::string> services{"logs", "tokenvend", "komputemetadata", "storix", "identity"};
      for (int i = 0; i < 2000; ++i) {
        // About half of the services are real, since random text alone would seldom get past the
        // unknown-service error.
        std::string service = rng() % 2 ? services[rng() % services.size()] : text(12);
        // About a third of the regions have the shape us-…-1, which brings them close to real
        // names with odd characters in the middle.
        std::string region = rng() % 3 == 0 ? "us-" + text(6) + "-1" : text(16);
        Options o;
        o.ResolveUnknownService = rng() % 2;
        o.StrictMatching = rng() % 4 == 0;
        o.UseDualStack = rng() % 2;
        auto r = DefaultResolver().EndpointFor(service, region, o);
        if (!r) {
          ++errors;
          continue;
        }
        ++urls;
        std::string_view host(r->URL);
        // A failed assertion returns from the lambda, so it ends this worker's run and not that of
        // the others.
        ASSERT_TRUE(host.starts_with("https://") || host.starts_with("http://")) << r->URL;
        // What remains is everything after the scheme, so a slash, a port or a query would fail
        // the character check below as well.
        host.remove_prefix(host.find("://") + 3);
        // The metadata service answers with one of its fixed URLs and not with a host built from
        // the input, so the rule for host names does not apply to it.
        if (service != "komputemetadata") {
          // The cast is needed because isalnum is undefined for negative values, which a byte such
          // as 0xff can be in a plain char.
          for (char ch : host) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.') << r->URL;
        }
      }
    });
  }
  // Destroying a jthread joins it, so all workers are done before the counters are read. It also
  // has to happen before the end of the scope, where the counters, declared after the vector,
  // would be destroyed first.
  threads.clear();
  // Both outcomes must occur; otherwise the run could pass without having looked at a single URL
  // or a single refusal.
  EXPECT_GT(urls, 0);
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace fg::cloudsdk::endpoints
