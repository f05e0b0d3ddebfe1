#pragma once
// Package-private: the built-in model of the cloud's partitions and the two further tables, made
// once at first use (model.cpp) and only read afterwards.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloudsdk/endpoints/endpoints.h"

namespace re2 {
class RE2;
}

namespace fg::cloudsdk::endpoints {
namespace model_internal {

// A flag the model may leave out.
enum class Boxed { Unset, False, True };

// An endpoint entry; an empty text or list and an unset flag give nothing when entries merge.
struct Entry {
  std::string Hostname;  // template with "{service}", "{region}" and "{dnsSuffix}"
  std::vector<std::string> Protocols;
  std::string CredentialRegion;   // signing overrides
  std::string CredentialService;
  Boxed HasDualStack = Boxed::Unset;
  std::string DualStackHostname;  // template
  std::vector<std::string> SignatureVersions;
};

struct ServiceData {
  std::string PartitionEndpoint;  // the key used when not regionalised or the region is empty
  Boxed IsRegionalized = Boxed::Unset;
  Entry Defaults;
  std::unordered_map<std::string, Entry> Endpoints;
};

}  // namespace model_internal

struct Partition::Data {
  std::string ID;
  std::string Name;
  std::string DNSSuffix;
  std::unique_ptr<re2::RE2> RegionRegex;  // matches a whole region id of the partition
  model_internal::Entry Defaults;
  std::map<std::string, std::string> Regions;  // id → description
  std::unordered_map<std::string, model_internal::ServiceData> Services;

  Data();
  ~Data();
  Data(Data&&) noexcept;
};

namespace model_internal {

struct ModelTables {
  std::vector<std::unique_ptr<Partition::Data>> partitions;  // the commercial one first
  std::set<std::string> globalServices;         // an empty region falls back to the partition endpoint
  std::set<std::string> tokenvendLegacyRegions;  // resolved through kGlobalKey unless regional
  std::set<std::string> storixLegacyRegions;
};

const ModelTables& Tables();

}  // namespace model_internal
}  // namespace fg::cloudsdk::endpoints
