#pragma once
// The cloud's endpoints: a service id and a region turned into the service's URL and what the
// signer needs (signing region, name and method), over a built-in model of the cloud's
// partitions (each with its DNS suffix, region pattern, regions and services, each service with
// its endpoint entries). The model and its tables are built once, at first use, and only read
// afterwards: any number of threads may resolve at once without a lock.
//
// Resolution: the first partition that lists the service with the region as an endpoint key, or
// whose region pattern matches the region, else (unless strict) the first partition; in it, the
// fixed metadata-service rule, the unknown-service check, the global services' partition
// endpoint for an empty region, the legacy global key of the token and object-storage services,
// then the endpoint entry, merged over the partition's and the service's defaults, gives the
// host from its template, the scheme and the signing values.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::cloudsdk::endpoints {

// The service ids this system resolves.
inline constexpr std::string_view kLogsServiceID = "logs";
inline constexpr std::string_view kTokenvendServiceID = "tokenvend";
inline constexpr std::string_view kOnesignPortalServiceID = "portal.onesign";
inline constexpr std::string_view kKomputemetadataServiceID = "komputemetadata";
inline constexpr std::string_view kStorixServiceID = "storix";

// The endpoint key of a partition-wide endpoint, and the signing region of the metadata service.
inline constexpr std::string_view kGlobalKey = "zanth-global";

struct ResolvedEndpoint {
  std::string URL;  // scheme included
  std::string PartitionID;
  std::string SigningRegion;
  std::string SigningName;
  bool SigningNameDerived = false;  // the signing name is the service id: the model gave none
  std::string SigningMethod;        // "v4"
};

// 0 unset (text ""), 1 legacy, 2 regional; any other value reads "unknown".
enum class TokenvendRegionalEndpoint : int { Unset = 0, Legacy = 1, Regional = 2 };
enum class StorixUsEast1RegionalEndpoint : int { Unset = 0, Legacy = 1, Regional = 2 };
std::string_view String(TokenvendRegionalEndpoint v);
std::string_view String(StorixUsEast1RegionalEndpoint v);
// "legacy" or "regional" in any case; anything else fails with "unable to resolve the value of
// TokenvendRegionalEndpoint for <text>" (or the Storix form).
Result<TokenvendRegionalEndpoint> GetTokenvendRegionalEndpoint(std::string_view s);
Result<StorixUsEast1RegionalEndpoint> GetStorixUsEast1RegionalEndpoint(std::string_view s);

// 0 unset, 1 IPv4, 2 IPv6.
enum class KomputeIMDSEndpointModeState : int { Unset = 0, IPv4 = 1, IPv6 = 2 };
// White space around the text is ignored; empty is unset, "IPv4" and "IPv6" in any case; any
// other text leaves mode as it was and fails with "unknown Kompute IMDS endpoint mode, must be
// either IPv6 or IPv4".
Status SetFromString(KomputeIMDSEndpointModeState& mode, std::string_view s);

// The metadata service's fixed URLs (its link-local addresses).
inline constexpr std::string_view kKomputeMetadataIPv4URL = "http://169.254.77.77/latest";
inline constexpr std::string_view kKomputeMetadataIPv6URL = "http://[fe80::a9fe:4d4d]/latest";

struct Options {
  bool DisableSSL = false;  // scheme "http"
  bool UseDualStack = false;
  bool StrictMatching = false;
  bool ResolveUnknownService = false;
  endpoints::KomputeIMDSEndpointModeState KomputeMetadataEndpointMode = endpoints::KomputeIMDSEndpointModeState::Unset;
  endpoints::TokenvendRegionalEndpoint TokenvendRegionalEndpoint = endpoints::TokenvendRegionalEndpoint::Unset;
  endpoints::StorixUsEast1RegionalEndpoint StorixUsEast1RegionalEndpoint =
      endpoints::StorixUsEast1RegionalEndpoint::Unset;

  // Options as callers pass them: functions applied in order to one value, a later one winning.
  using Fn = std::function<void(Options&)>;
  static Options From(const std::vector<Fn>& fns);
};

// The errors' codes. Each error is an SDK error (cloudsdk/errors) with its code, so
// errors::Code gives the code and errors::MessageOf the message; its fields travel under the
// kind of the same name (As... below).
inline constexpr std::string_view kUnknownServiceErrorCode = "UnknownServiceError";
inline constexpr std::string_view kUnknownEndpointErrorCode = "UnknownEndpointError";
inline constexpr ErrorKind kUnknownServiceError{kUnknownServiceErrorCode};
inline constexpr ErrorKind kUnknownEndpointError{kUnknownEndpointErrorCode};

// "UnknownServiceError: could not resolve endpoint for unknown service", then a line break, a
// tab and "partition: %q, service: %q" and, when Known is not empty, ", known: [a b]".
struct UnknownServiceError {
  std::string Partition, Service;
  std::vector<std::string> Known;
  static constexpr std::string_view kMessage = "could not resolve endpoint for unknown service";
  std::string Text() const;
  Error ToError() const;
};
// The same with "could not resolve endpoint" and the region after the service.
struct UnknownEndpointError {
  std::string Partition, Service, Region;
  std::vector<std::string> Known;
  static constexpr std::string_view kMessage = "could not resolve endpoint";
  std::string Text() const;
  Error ToError() const;
};
// The fields of a resolution error (null when err is none of them).
std::optional<UnknownServiceError> AsUnknownServiceError(const Error& err);
std::optional<UnknownEndpointError> AsUnknownEndpointError(const Error& err);

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<ResolvedEndpoint> EndpointFor(std::string_view service, std::string_view region,
                                               const Options& options) const = 0;
  Result<ResolvedEndpoint> EndpointFor(std::string_view service, std::string_view region,
                                       const std::vector<Options::Fn>& fns = {}) const {
    return EndpointFor(service, region, Options::From(fns));
  }
};

// A plain function as a resolver.
class ResolverFunc final : public Resolver {
 public:
  using Fn = std::function<Result<ResolvedEndpoint>(std::string_view, std::string_view, const Options&)>;
  explicit ResolverFunc(Fn fn) : fn_(std::move(fn)) {}
  using Resolver::EndpointFor;
  Result<ResolvedEndpoint> EndpointFor(std::string_view service, std::string_view region,
                                       const Options& options) const override {
    return fn_(service, region, options);
  }

 private:
  Fn fn_;
};

// The built-in model: every partition, in order (the commercial one first).
const Resolver& DefaultResolver();

// The enumeration handles over the built-in model. Each is a small value that points into the
// model, which lives as long as the program; none has a caller on the system's own paths.
class Region;
class Service;
class Endpoint;

// One partition of the built-in model.
class Partition {
 public:
  std::string_view ID() const;
  std::string_view DNSSuffix() const;
  // Region id → region.
  std::map<std::string, Region> Regions() const;
  // Service id → service: those it lists, and the metadata service, which every partition
  // resolves.
  std::map<std::string, Service> Services() const;
  // The resolution on this partition alone.
  Result<ResolvedEndpoint> EndpointFor(std::string_view service, std::string_view region,
                                       const Options& options) const;
  Result<ResolvedEndpoint> EndpointFor(std::string_view service, std::string_view region,
                                       const std::vector<Options::Fn>& fns = {}) const {
    return EndpointFor(service, region, Options::From(fns));
  }

  struct Data;
  explicit Partition(const Data* d) : d_(d) {}

 private:
  const Data* d_;
};
std::vector<Partition> Partitions();

// A region of a partition.
class Region {
 public:
  Region(const Partition::Data* p, std::string id) : p_(p), id_(std::move(id)) {}
  const std::string& ID() const { return id_; }
  std::string Description() const;
  // The partition's resolution of the service in this region.
  Result<ResolvedEndpoint> ResolveEndpoint(std::string_view service, const Options& options) const;
  Result<ResolvedEndpoint> ResolveEndpoint(std::string_view service, const std::vector<Options::Fn>& fns = {}) const {
    return ResolveEndpoint(service, Options::From(fns));
  }
  // The services with an endpoint entry keyed by this region's id.
  std::map<std::string, Service> Services() const;

 private:
  const Partition::Data* p_;
  std::string id_;
};

// A service of a partition.
class Service {
 public:
  Service(const Partition::Data* p, std::string id) : p_(p), id_(std::move(id)) {}
  const std::string& ID() const { return id_; }
  // The partition's resolution of this service in the region.
  Result<ResolvedEndpoint> ResolveEndpoint(std::string_view region, const Options& options) const;
  Result<ResolvedEndpoint> ResolveEndpoint(std::string_view region, const std::vector<Options::Fn>& fns = {}) const {
    return ResolveEndpoint(region, Options::From(fns));
  }
  // The partition's regions for which the service has an endpoint entry (none for a service the
  // partition does not list, as the metadata service).
  std::map<std::string, Region> Regions() const;
  // Endpoint key → endpoint.
  std::map<std::string, Endpoint> Endpoints() const;

 private:
  const Partition::Data* p_;
  std::string id_;
};

// One endpoint entry of a service.
class Endpoint {
 public:
  Endpoint(const Partition::Data* p, std::string service, std::string id)
      : p_(p), service_(std::move(service)), id_(std::move(id)) {}
  const std::string& ID() const { return id_; }
  const std::string& ServiceID() const { return service_; }
  // The resolution of its service with its key as the region.
  Result<ResolvedEndpoint> ResolveEndpoint(const Options& options) const;
  Result<ResolvedEndpoint> ResolveEndpoint(const std::vector<Options::Fn>& fns = {}) const {
    return ResolveEndpoint(Options::From(fns));
  }

 private:
  const Partition::Data* p_;
  std::string service_;
  std::string id_;
};

// The endpoint unchanged when it starts with a scheme and "://", else with "https://" (or
// "http://" when disableSSL) in front.
std::string AddScheme(std::string_view endpoint, bool disableSSL);

}  // namespace fg::cloudsdk::endpoints
