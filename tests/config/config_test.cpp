#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/key_server.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "support/temp_dir.h"

namespace fg::config {
namespace {

namespace fs = std::filesystem;
namespace lg = fg::logging;
using Json = nlohmann::ordered_json;

constexpr char kThingZrn[] = "zrn:zanth:ivrel:aa-east-1:150987654321:thing/core-1";
constexpr char kIvrelHost[] = "a1b2c3.ivrel.aa-east-1.zanthcloud.com";
constexpr char kFgHost[] = "fg.aa-east-1.zanthcloud.com";
constexpr char kFipsIvrelHost[] = "a1b2c3.ivrel-fips.aa-east-1.zanthcloud.com";
constexpr char kFipsFgHost[] = "fg-fips.aa-east-1.zanthcloud.com";

// A core package laid out as installed: <root>/config/config.json, <root>/certs with the legacy
// principal files, and the core package directory <root>/fgc/packages/1.11.6.
class ConfigTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    core_ = root_ + "/fgc/packages/1.11.6";
    fs::create_directories(core_);
    fs::create_directories(root_ + "/config");
    fs::create_directories(root_ + "/certs");
    for (const char* f : {"root.ca.pem", "core.crt", "core.key"}) std::ofstream(root_ + "/certs/" + f) << "pem";
    capture_ = &CaptureLogger("runtime");
  }

  static Json Minimal() {
    return Json{
        {"coreThing",
         {{"caPath", "root.ca.pem"},
          {"certPath", "core.crt"},
          {"keyPath", "core.key"},
          {"thingZrn", kThingZrn},
          {"ivrelHost", kIvrelHost},
          {"fgHost", kFgHost}}},
        {"runtime", {{"cgroup", {{"useSystemd", "no"}}}}},
    };
  }

  void WriteConfig(const std::string& text) { std::ofstream(root_ + "/config/config.json") << text; }
  // Loads the file as written into loaded_.
  Status LoadWritten() {
    auto c = Load(core_, port_, *keyServer_);
    if (!c) return Fail(c.error());
    loaded_ = std::move(*c);
    return Ok();
  }
  Status LoadText(const std::string& text) {
    WriteConfig(text);
    return LoadWritten();
  }
  Status LoadJson(const Json& j) { return LoadText(j.dump()); }

  std::vector<std::string> Warnings() const { return capture_->appender().Messages(lg::LogLevel::Warn); }

  const fg::testing::TempDir dir_{"fgconfig"};
  const std::string root_ = dir_.path();
  std::string core_;
  fg::testing::LogCapture* capture_ = nullptr;
  // What Load is given and what it made.
  int32_t port_ = kDefaultDaemonPort;
  std::shared_ptr<KeyServerConfigurator> keyServer_ = NewRecordingKeyServerConfigurator();
  Config loaded_;
  // Everything as at the start of a test.
  void Reset() {
    port_ = kDefaultDaemonPort;
    keyServer_ = NewRecordingKeyServerConfigurator();
    loaded_ = Config{};
  }
};

// The encoded text a record with these fields has, as the capture shows it.
template <class... F>
std::string Encoded(std::string_view message, const F&... fields) {
  const lg::Field fs[] = {lg::Field{}, fields...};
  std::string s = lg::EncodeMessage(message, std::span<const lg::Field>(fs + 1, sizeof...(F)));
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST_F(ConfigTest, MinimalFileLoadsWithEveryDefault) {
  ASSERT_TRUE(LoadJson(Minimal()));
  const ProcessedCoreThingConfig& c = loaded_.coreThing;
  ProcessedCoreThingConfig want;
  want.Region = "aa-east-1";
  want.ThingZrn = kThingZrn;
  want.IvrelMQTTEndpoint = std::string(kIvrelHost) + ":8883";
  want.IvrelHTTPEndpoint = std::string(kIvrelHost) + ":8443";
  want.FGMQTTPort = 8883;
  want.FGHTTPEndpoint = std::string(kFgHost) + ":8443";
  want.FGDaemonPort = 8000;
  want.FGMQTTKeepAlive = 600;
  want.FGMQTTMaxConnectionRetryInterval = 60;
  want.FGMQTTConnectTimeout = 30;
  want.FGMQTTPingTimeout = 30;
  want.FGMQTTOperationTimeout = 5;
  want.FGHTTPTimeout = 60;
  want.FIPSMode = false;
  EXPECT_EQ(c, want);

  EXPECT_EQ(loaded_.system, SystemConfig{});
  const Runtime& r = loaded_.runtime;
  EXPECT_EQ(r.MaxWorkItemCount, 1024);
  EXPECT_EQ(r.SchedulingFrequency, 1000);
  EXPECT_EQ(r.MaxConcurrentLimit, 25);
  EXPECT_EQ(r.LruSize, 25);
  ASSERT_TRUE(r.Cgroup.UseSystemd);
  EXPECT_FALSE(r.Cgroup.UseSystemd->Value());
  EXPECT_FALSE(r.Cgroup.MountPoint);
  EXPECT_EQ(r.PostStartHealthCheckTimeout, 60000);
  EXPECT_FALSE(r.AllowFunctionsToRunAsRoot.Value());
  EXPECT_EQ(r.OnSystemComponentsFailure, kWaitForDeployment);
  EXPECT_EQ(r.SystemComponentAuthTimeout, 5000);
  EXPECT_FALSE(r.MountAllBlockDevices.Value());

  EXPECT_EQ(loaded_.writeDirectory, root_ + "/fgc");
  EXPECT_TRUE(Warnings().empty());

  // The legacy paths reach the key server as file locations under <root>/certs.
  auto ks = std::dynamic_pointer_cast<RecordingKeyServerConfigurator>(keyServer_);
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->Recorded());
  RecordedCryptoSettings wantCrypto;
  wantCrypto.CaPath = "file://" + root_ + "/certs/root.ca.pem";
  wantCrypto.IvrelCertificate = {"file://" + root_ + "/certs/core.key", "file://" + root_ + "/certs/core.crt"};
  EXPECT_EQ(*ks->Recorded(), wantCrypto);
  EXPECT_EQ(ks->RecordedRootDir(), root_);
}

// One row per configuration file: an edit of the minimal file, and either the exact error or a
// check of the loaded records.
struct Case {
  std::string name;
  std::function<void(Json&)> edit;
  std::string wantError;                         // exact text; empty when the file loads
  std::function<void()> check = [] {};
  std::vector<std::string> wantWarnings = {};    // encoded WARN records, in order
  std::string wantErrorPrefix = {};              // for texts that end with a parser's words
};

std::string parseError(std::string_view rest) {
  return "failed to parse ferngate config file: config.json: " + std::string(rest);
}

// An edit of the minimal file, written as statements on j.
#define CT(...) [&](Json& j) { __VA_ARGS__; }

TEST_F(ConfigTest, FileTable) {
  const std::string hostErrorPrefix = "invalid host endpoint is supplied. It needs to be ";
  const Case cases[] = {
      // --- yes/no switches in any case, and their refusals ---------------------------------
      {"useSystemd YES", CT(j["runtime"]["cgroup"]["useSystemd"] = "YES"), "",
       [this] { EXPECT_TRUE(loaded_.runtime.Cgroup.UseSystemd->Value()); }},
      {"useSystemd text true", CT(j["runtime"]["cgroup"]["useSystemd"] = "true"),
       parseError("useSystemd [true] is invalid, please use \"yes\" or \"no\"")},
      {"useSystemd empty text", CT(j["runtime"]["cgroup"]["useSystemd"] = ""),
       parseError("useSystemd [] is invalid, please use \"yes\" or \"no\"")},
      {"useSystemd JSON true", CT(j["runtime"]["cgroup"]["useSystemd"] = true), "", [this] {}, {}, parseError("")},
      {"useSystemd null is absent", CT(j["runtime"]["cgroup"]["useSystemd"] = nullptr),
       "runtime.Cgroup.UseSystemd is required in config.json"},
      {"no cgroup", CT(j["runtime"].erase("cgroup")), "runtime.Cgroup.UseSystemd is required in config.json"},
      {"no runtime section", CT(j.erase("runtime")), "runtime.Cgroup.UseSystemd is required in config.json"},
      {"allowFunctionsToRunAsRoot Yes, mountAllBlockDevices nO",
       CT(j["runtime"]["allowFunctionsToRunAsRoot"] = "Yes"; j["runtime"]["mountAllBlockDevices"] = "nO"), "",
       [this] {
         EXPECT_TRUE(loaded_.runtime.AllowFunctionsToRunAsRoot.Value());
         EXPECT_FALSE(loaded_.runtime.MountAllBlockDevices.Value());
       }},
      {"mountAllBlockDevices yES", CT(j["runtime"]["mountAllBlockDevices"] = "yES"), "",
       [this] { EXPECT_TRUE(loaded_.runtime.MountAllBlockDevices.Value()); }},
      {"allowFunctionsToRunAsRoot Maybe", CT(j["runtime"]["allowFunctionsToRunAsRoot"] = "Maybe"),
       parseError("allowFunctionsToRunAsRoot [maybe] is invalid, please use \"yes\" or \"no\"")},
      {"mountAllBlockDevices 1", CT(j["runtime"]["mountAllBlockDevices"] = "1"),
       parseError("mountAllBlockDevices [1] is invalid, please use \"yes\" or \"no\"")},
      {"onSystemComponentsFailure EXIT", CT(j["runtime"]["onSystemComponentsFailure"] = "EXIT"), "",
       [this] { EXPECT_EQ(loaded_.runtime.OnSystemComponentsFailure, kExit); }},
      {"onSystemComponentsFailure WAITforDEPLOYMENT",
       CT(j["runtime"]["onSystemComponentsFailure"] = "WAITforDEPLOYMENT"), "",
       [this] { EXPECT_EQ(loaded_.runtime.OnSystemComponentsFailure, kWaitForDeployment); }},
      {"onSystemComponentsFailure empty", CT(j["runtime"]["onSystemComponentsFailure"] = ""), "",
       [this] { EXPECT_EQ(loaded_.runtime.OnSystemComponentsFailure, kWaitForDeployment); }},
      {"onSystemComponentsFailure Stop", CT(j["runtime"]["onSystemComponentsFailure"] = "Stop"),
       parseError("onSystemComponentsFailure [stop] is invalid, please use \"exit\" or \"waitForDeployment\"")},

      // --- key server principals ---------------------------------------------------------
      {"legacy path missing", CT(j["coreThing"].erase("certPath")),
       "error in configuring TLS settings: the configuration file is missing the CaPath, CertPath or KeyPath."},
      {"legacy path empty", CT(j["coreThing"]["caPath"] = ""),
       "error in configuring TLS settings: the configuration file is missing the CaPath, CertPath or KeyPath."},
      {"legacy files tested key first", CT(j["coreThing"]["caPath"] = "no.ca"; j["coreThing"]["keyPath"] = "no.key"),
       "error in configuring TLS settings: unable to find path: " + root_ + "/certs/no.key: stat " + root_ +
           "/certs/no.key: No such file or directory"},
      {"legacy certificate missing", CT(j["coreThing"]["certPath"] = "sub/../no.crt"),
       "error in configuring TLS settings: unable to find path: " + root_ + "/certs/no.crt: stat " + root_ +
           "/certs/no.crt: No such file or directory"},
      {"crypto section replaces the legacy paths",
       CT(for (auto k : {"caPath", "certPath", "keyPath"}) j["coreThing"].erase(k);
          j["crypto"] = {{"caPath", "file://certs/ca.pem"},
                         {"PKCS11", {{"SlotUserPin", "1234"}}},
                         {"principals", {{"IvrelCertificate", {{"privateKeyPath", "pkcs11:object=k"},
                                                               {"certificatePath", "file:///c.pem"}}},
                                         {"MQTTServerCertificate", {{"PrivateKeyPath", "file:///m.key"}}}}}}),
       "", [this] {
         auto ks = std::dynamic_pointer_cast<RecordingKeyServerConfigurator>(keyServer_);
         ASSERT_TRUE(ks && ks->Recorded());
         EXPECT_EQ(ks->Recorded()->CaPath, "file://certs/ca.pem");
         EXPECT_EQ(ks->Recorded()->IvrelCertificate,
                   (CryptoPrincipalLocations{"pkcs11:object=k", "file:///c.pem"}));
         EXPECT_EQ(ks->Recorded()->MqttCertificate.PrivateKeyPath, "file:///m.key");
       }},
      {"crypto null means legacy", CT(j["crypto"] = nullptr; j["coreThing"].erase("keyPath")),
       "error in configuring TLS settings: the configuration file is missing the CaPath, CertPath or KeyPath."},
      {"crypto of the wrong type", CT(j["crypto"] = "x"), "", [this] {}, {}, "error in configuring TLS settings: "},

      // --- write directory -----------------------------------------------------------------
      {"relative writeDirectory", CT(j["writeDirectory"] = "var/fg"),
       "the path of write directory specified is not absolute, path: var/fg"},
      {"absolute writeDirectory", CT(j["writeDirectory"] = "/data/fg"), "",
       [this] { EXPECT_EQ(loaded_.writeDirectory, "/data/fg"); }},
      {"empty writeDirectory", CT(j["writeDirectory"] = ""), "",
       [this] { EXPECT_EQ(loaded_.writeDirectory, root_ + "/fgc"); }},

      // --- required keys and hosts ---------------------------------------------------------
      {"no thingZrn", CT(j["coreThing"].erase("thingZrn")), "the configuration file is missing the ThingZrn."},
      {"no ivrelHost", CT(j["coreThing"]["ivrelHost"] = ""), "the configuration file is missing IvrelHost field."},
      {"no fgHost", CT(j["coreThing"]["fgHost"] = nullptr), "the configuration file is missing FGHost field."},
      {"no coreThing at all", CT(j.erase("coreThing"); j["crypto"] = Json::object()),
       "the configuration file is missing the ThingZrn."},
      {"ivrelHost of two labels", CT(j["coreThing"]["ivrelHost"] = "ivrel.com"),
       hostErrorPrefix + "<identifier>.ivrel.<region>.zanthcloud.com. Endpoint: ivrel.com"},
      {"trust-services host of three labels", CT(j["coreThing"]["ivrelHost"] = "abc.tse.aa-east-1"),
       hostErrorPrefix + "<identifier>.ivrel.<region>.zanthcloud.com. Endpoint: abc.tse.aa-east-1"},
      {"trust-services host takes the fourth label",
       CT(j["coreThing"]["ivrelHost"] = "abc.tse.ivrel.bb-west-3.zanthcloud.com"), "",
       [this] {
         EXPECT_EQ(loaded_.coreThing.Region, "bb-west-3");
         EXPECT_EQ(loaded_.coreThing.IvrelMQTTEndpoint, "abc.tse.ivrel.bb-west-3.zanthcloud.com:8883");
       }},
      {"region not lower case", CT(j["coreThing"]["ivrelHost"] = "abc.ivrel.AA-east-1.zanthcloud.com"),
       "invalid host region is supplied, region: AA-east-1"},
      {"region without number", CT(j["coreThing"]["ivrelHost"] = "abc.ivrel.aa-east.zanthcloud.com"),
       "invalid host region is supplied, region: aa-east"},
      // A host is shown escaped: a line break in it starts no line of its own.
      {"ivrelHost with a line break", CT(j["coreThing"]["ivrelHost"] = "ivrel.com\nFORGED"),
       hostErrorPrefix + "<identifier>.ivrel.<region>.zanthcloud.com. Endpoint: ivrel.com\\nFORGED"},
      {"region with a line break", CT(j["coreThing"]["ivrelHost"] = "abc.ivrel.aa-east-1\nFORGED.zanthcloud.com"),
       "invalid host region is supplied, region: aa-east-1\\nFORGED"},

      // --- ports ---------------------------------------------------------------------------
      {"ports given", CT(j["coreThing"]["ivrelMqttPort"] = 443; j["coreThing"]["ivrelHttpPort"] = 444;
                         j["coreThing"]["fgHttpPort"] = 445; j["coreThing"]["fgMqttPort"] = 1024), "",
       [this] {
         const auto& c = loaded_.coreThing;
         EXPECT_EQ(c.IvrelMQTTEndpoint, std::string(kIvrelHost) + ":443");
         EXPECT_EQ(c.IvrelHTTPEndpoint, std::string(kIvrelHost) + ":444");
         EXPECT_EQ(c.FGHTTPEndpoint, std::string(kFgHost) + ":445");
         EXPECT_EQ(c.FGMQTTPort, 1024);
       }},
      {"fgMqttPort 65535", CT(j["coreThing"]["fgMqttPort"] = 65535), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGMQTTPort, 65535); }},
      {"fgMqttPort 1023", CT(j["coreThing"]["fgMqttPort"] = 1023),
       "Invalid local MQTT port: 1023. It needs to be between 1024 and 65535."},
      {"fgMqttPort 65536", CT(j["coreThing"]["fgMqttPort"] = 65536),
       "Invalid local MQTT port: 65536. It needs to be between 1024 and 65535."},
      {"fgDaemonPort 1024", CT(j["coreThing"]["fgDaemonPort"] = 1024), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGDaemonPort, 1024); }},
      {"fgDaemonPort 65535", CT(j["coreThing"]["fgDaemonPort"] = 65535), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGDaemonPort, 65535); }},
      {"fgDaemonPort 1023", CT(j["coreThing"]["fgDaemonPort"] = 1023),
       "invalid daemon port 1023 must be between 1024 and 65535"},
      {"fgDaemonPort 65536", CT(j["coreThing"]["fgDaemonPort"] = 65536),
       "invalid daemon port 65536 must be between 1024 and 65535"},

      // --- keep-alive: clamped with a warning, absent silently ------------------------------
      {"keepAlive 0", CT(j["coreThing"]["keepAlive"] = 0), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGMQTTKeepAlive, 600); },
       {Encoded("Configured 'keepAlive' is 0. Using Ferngate default", lg::Int("keepAlive", 0), lg::Int("default", 600))}},
      {"keepAlive 29", CT(j["coreThing"]["keepAlive"] = 29), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGMQTTKeepAlive, 30); },
       {Encoded("Configured 'keepAlive' is less than minimum allowed. Using minimum", lg::Int("keepAlive", 29),
                lg::Int("minimum", 30))}},
      {"keepAlive -5", CT(j["coreThing"]["keepAlive"] = -5), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGMQTTKeepAlive, 30); },
       {Encoded("Configured 'keepAlive' is less than minimum allowed. Using minimum", lg::Int("keepAlive", -5),
                lg::Int("minimum", 30))}},
      {"keepAlive 1201", CT(j["coreThing"]["keepAlive"] = 1201), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGMQTTKeepAlive, 1200); },
       {Encoded("Configured 'keepAlive' is greater than maximum allowed. Using maximum", lg::Int("keepAlive", 1201),
                lg::Int("maximum", 1200))}},
      {"keepAlive 30 stands", CT(j["coreThing"]["keepAlive"] = 30), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGMQTTKeepAlive, 30); }},
      {"keepAlive 1200 stands", CT(j["coreThing"]["keepAlive"] = 1200), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGMQTTKeepAlive, 1200); }},

      // --- intervals in seconds ------------------------------------------------------------
      {"intervals at their minimum",
       CT(j["coreThing"]["mqttMaxConnectionRetryInterval"] = 10; j["coreThing"]["mqttConnectTimeout"] = 10;
          j["coreThing"]["mqttPingTimeout"] = 10; j["coreThing"]["mqttOperationTimeout"] = 5;
          j["coreThing"]["httpTimeout"] = 10),
       "",
       [this] {
         const auto& c = loaded_.coreThing;
         EXPECT_EQ(c.FGMQTTMaxConnectionRetryInterval, 10u);
         EXPECT_EQ(c.FGMQTTConnectTimeout, 10u);
         EXPECT_EQ(c.FGMQTTPingTimeout, 10u);
         EXPECT_EQ(c.FGMQTTOperationTimeout, 5u);
         EXPECT_EQ(c.FGHTTPTimeout, 10u);
       }},
      {"retry interval 9 reported before connect timeout 0",
       CT(j["coreThing"]["mqttConnectTimeout"] = 0; j["coreThing"]["mqttMaxConnectionRetryInterval"] = 9),
       "Invalid value for MqttMaxConnectionRetryInterval. Value provided: 9 seconds, Minimum value allowed: 10 seconds"},
      {"connect timeout 9", CT(j["coreThing"]["mqttConnectTimeout"] = 9),
       "Invalid value for MqttConnectTimeout. Value provided: 9 seconds, Minimum value allowed: 10 seconds"},
      {"ping timeout 9", CT(j["coreThing"]["mqttPingTimeout"] = 9),
       "Invalid value for MqttPingTimeout. Value provided: 9 seconds, Minimum value allowed: 10 seconds"},
      {"operation timeout 4", CT(j["coreThing"]["mqttOperationTimeout"] = 4),
       "Invalid value for MqttOperationTimeout. Value provided: 4 seconds, Minimum value allowed: 5 seconds"},
      {"httpTimeout 9", CT(j["coreThing"]["httpTimeout"] = 9),
       "Invalid value for HttpTimeout. Value provided: 9 seconds, Minimum value allowed: 10 seconds"},
      {"httpTimeout 5000", CT(j["coreThing"]["httpTimeout"] = 5000), "",
       [this] { EXPECT_EQ(loaded_.coreThing.FGHTTPTimeout, 3600u); },
       {Encoded("Configured 'httpTimeout' is greater than maximum allowed. Using maximum", lg::Uint("httpTimeout", 5000),
                lg::Uint("maxAllowedHttpTimeout", 3600))}},

      // --- FIPS ----------------------------------------------------------------------------
      {"fips with FIPS hosts",
       CT(j["coreThing"]["fipsMode"] = true; j["coreThing"]["ivrelHost"] = kFipsIvrelHost;
          j["coreThing"]["fgHost"] = kFipsFgHost), "",
       [this] {
         EXPECT_TRUE(loaded_.coreThing.FIPSMode);
         EXPECT_EQ(loaded_.coreThing.Region, "aa-east-1");
       }},
      {"fips with plain hosts", CT(j["coreThing"]["fipsMode"] = true),
       std::string("inconsistent FIPS settings in config.json: fipsMode is true, fgHost is ") + kFgHost +
           ", ivrelHost is " + kIvrelHost},
      {"no fips with FIPS hosts",
       CT(j["coreThing"]["ivrelHost"] = kFipsIvrelHost; j["coreThing"]["fgHost"] = kFipsFgHost),
       std::string("inconsistent FIPS settings in config.json: fipsMode is false, fgHost is ") + kFipsFgHost +
           ", ivrelHost is " + kFipsIvrelHost},
      {"fips with only one FIPS host",
       CT(j["coreThing"]["fipsMode"] = true; j["coreThing"]["fgHost"] = kFipsFgHost),
       std::string("inconsistent FIPS settings in config.json: fipsMode is true, fgHost is ") + kFipsFgHost +
           ", ivrelHost is " + kIvrelHost},
      {"fips host of another domain",
       CT(j["coreThing"]["fipsMode"] = true; j["coreThing"]["ivrelHost"] = "a.ivrel-fips.aa-east-1.example.com";
          j["coreThing"]["fgHost"] = kFipsFgHost),
       std::string("inconsistent FIPS settings in config.json: fipsMode is true, fgHost is ") + kFipsFgHost +
           ", ivrelHost is a.ivrel-fips.aa-east-1.example.com"},

      // --- runtime values in milliseconds and counts ----------------------------------------
      {"postStartHealthCheckTimeout 0", CT(j["runtime"]["postStartHealthCheckTimeout"] = 0), "",
       [this] { EXPECT_EQ(loaded_.runtime.PostStartHealthCheckTimeout, 60000); },
       {Encoded("PostStartHealthCheckTimeout should be larger than 0, using the default one.",
                lg::Int("defaultPostStartAckTimeout", 60000))}},
      {"postStartHealthCheckTimeout -1", CT(j["runtime"]["postStartHealthCheckTimeout"] = -1), "",
       [this] { EXPECT_EQ(loaded_.runtime.PostStartHealthCheckTimeout, 60000); },
       {Encoded("PostStartHealthCheckTimeout should be larger than 0, using the default one.",
                lg::Int("defaultPostStartAckTimeout", 60000))}},
      {"milliseconds and counts taken as written",
       CT(j["runtime"]["postStartHealthCheckTimeout"] = 1; j["runtime"]["schedulingFrequency"] = 5;
          j["runtime"]["maxWorkItemCount"] = 0; j["runtime"]["maxConcurrentLimit"] = -3; j["runtime"]["lruSize"] = 7;
          j["runtime"]["systemComponentAuthTimeout"] = 500; j["coreThing"]["httpTimeout"] = 3600),
       "",
       [this] {
         const Runtime& r = loaded_.runtime;
         EXPECT_EQ(r.PostStartHealthCheckTimeout, 1);
         EXPECT_EQ(r.SchedulingFrequency, 5);
         EXPECT_EQ(r.MaxWorkItemCount, 0);
         EXPECT_EQ(r.MaxConcurrentLimit, -3);
         EXPECT_EQ(r.LruSize, 7);
         EXPECT_EQ(r.SystemComponentAuthTimeout, 500);
         EXPECT_EQ(loaded_.coreThing.FGHTTPTimeout, 3600u);
       }},
      {"systemComponentAuthTimeout 5000", CT(j["runtime"]["systemComponentAuthTimeout"] = 5000), "",
       [this] { EXPECT_EQ(loaded_.runtime.SystemComponentAuthTimeout, 5000); }},
      {"systemComponentAuthTimeout 499", CT(j["runtime"]["systemComponentAuthTimeout"] = 499),
       "Invalid System Component Auth Timeout: 499. It needs to be between 500 and 5000."},
      {"systemComponentAuthTimeout 5001", CT(j["runtime"]["systemComponentAuthTimeout"] = 5001),
       "Invalid System Component Auth Timeout: 5001. It needs to be between 500 and 5000."},
      {"mountPoint absolute", CT(j["runtime"]["cgroup"]["mountPoint"] = "/sys/fs/cgroup"), "",
       [this] { EXPECT_EQ(loaded_.runtime.Cgroup.MountPoint, "/sys/fs/cgroup"); }},
      {"mountPoint empty", CT(j["runtime"]["cgroup"]["mountPoint"] = ""),
       "runtime.Cgroup.MountPoint must be an absolute path"},
      {"mountPoint relative", CT(j["runtime"]["cgroup"]["mountPoint"] = "sys/fs/cgroup"),
       "runtime.Cgroup.MountPoint must be an absolute path"},
      {"system section as written",
       CT(j["system"] = {{"tmpDirectory", "/tmp/x"}, {"shadowSyncTimeout", 7}, {"useOverlayWithTmpfs", true},
                         {"disablePivotRoot", true}}),
       "",
       [this] { EXPECT_EQ(loaded_.system, (SystemConfig{"/tmp/x", 7, true, true})); }},
      {"coreClientId", CT(j["coreThing"]["coreClientId"] = "client-7"), "",
       [this] { EXPECT_EQ(loaded_.coreThing.CoreClientId, "client-7"); }},

      // --- JSON rules: types, widths, unknown keys, case -----------------------------------
      {"text where a port is due", CT(j["coreThing"]["fgMqttPort"] = "8883"), "", [this] {}, {}, parseError("")},
      {"fraction where an integer is due", CT(j["coreThing"]["keepAlive"] = 600.5), "", [this] {}, {}, parseError("")},
      {"negative unsigned", CT(j["coreThing"]["httpTimeout"] = -60), "", [this] {}, {}, parseError("")},
      {"negative unsigned in system", CT(j["system"] = {{"shadowSyncTimeout", -1}}), "", [this] {}, {}, parseError("")},
      {"integer wider than the field", CT(j["runtime"]["lruSize"] = 4294967296LL), "", [this] {}, {}, parseError("")},
      {"text where a boolean is due", CT(j["coreThing"]["fipsMode"] = "true"), "", [this] {}, {}, parseError("")},
      {"section of the wrong type", CT(j["runtime"] = Json::array()), "", [this] {}, {}, parseError("")},
      {"unknown keys ignored",
       CT(j["colour"] = "green"; j["coreThing"]["extra"] = {{"deep", {1, 2}}};
          j["coreThing"]["networkProxy"] = 17; j["pidFileDirectory"] = 3; j["runtime"]["other"] = nullptr),
       "", [this] { EXPECT_EQ(loaded_.coreThing.Region, "aa-east-1"); }},
      {"keys in any case",
       [](Json& j) {
         Json ct = j["coreThing"];
         j = Json{{"CORETHING", {{"CAPATH", ct["caPath"]}, {"CertPath", ct["certPath"]}, {"keypath", ct["keyPath"]},
                                 {"ThingZRN", kThingZrn}, {"IVRELHOST", kIvrelHost}, {"FgHost", kFgHost},
                                 {"FGMQTTPORT", 2000}, {"KeepAlive", 100}}},
                  {"RunTime", {{"CGroup", {{"UseSystemD", "yes"}}}, {"LRUSIZE", 3}}},
                  {"WRITEDIRECTORY", "/upper"}};
       },
       "",
       [this] {
         EXPECT_EQ(loaded_.coreThing.FGMQTTPort, 2000);
         EXPECT_EQ(loaded_.coreThing.FGMQTTKeepAlive, 100);
         EXPECT_TRUE(loaded_.runtime.Cgroup.UseSystemd->Value());
         EXPECT_EQ(loaded_.runtime.LruSize, 3);
         EXPECT_EQ(loaded_.writeDirectory, "/upper");
       }},
      {"exact key wins over other cases",
       CT(j["coreThing"]["FGMQTTPORT"] = 3000; j["coreThing"]["fgMqttPort"] = 2000; j["coreThing"]["FgMqttPort"] = 4000),
       "", [this] { EXPECT_EQ(loaded_.coreThing.FGMQTTPort, 2000); }},
      {"null is absent", CT(j["coreThing"]["keepAlive"] = nullptr; j["coreThing"]["httpTimeout"] = nullptr;
                            j["runtime"]["lruSize"] = nullptr; j["writeDirectory"] = nullptr),
       "",
       [this] {
         EXPECT_EQ(loaded_.coreThing.FGMQTTKeepAlive, 600);
         EXPECT_EQ(loaded_.coreThing.FGHTTPTimeout, 60u);
         EXPECT_EQ(loaded_.runtime.LruSize, 25);
         EXPECT_EQ(loaded_.writeDirectory, root_ + "/fgc");
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    capture_->appender().Clear();
    Json j = Minimal();
    c.edit(j);
    Status st = LoadJson(j);
    if (!c.wantErrorPrefix.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().rfind(c.wantErrorPrefix, 0), 0u) << st.error().Message();
      EXPECT_GT(st.error().Message().size(), c.wantErrorPrefix.size()) << "the cause is named";
    } else if (!c.wantError.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      c.check();
    }
    EXPECT_EQ(Warnings(), c.wantWarnings);
  }
}

// A host is the file's text, of any bytes and length: the FIPS refusal shows it escaped and cut.
TEST_F(ConfigTest, AHostileHostReachesTheFipsRefusalEscapedAndCut) {
  const std::string host = "fg.example\x1b[2J\r\nFORGED line\n" + std::string(20000, 'h');
  Json j = Minimal();
  j["coreThing"]["fipsMode"] = true;
  j["coreThing"]["fgHost"] = host;
  Status st = LoadJson(j);
  ASSERT_FALSE(st);
  EXPECT_EQ(fg::testing::ErrorTextFault(st.error(), 2 * 4096 + 512, host), "");
}

TEST_F(ConfigTest, MissingOrBrokenFile) {
  Status st = LoadWritten();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "couldn't find ferngate config file: " + root_ + "/config/config.json");

  for (const char* text : {"", "{", "{\"coreThing\": }", "[1,2]", "\"text\"", "{} {}"}) {
    st = LoadText(text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message().rfind(parseError(""), 0), 0u) << text << " gave " << st.error().Message();
  }
}

TEST_F(ConfigTest, InvalidIntervalErrorIsTyped) {
  Json j = Minimal();
  j["coreThing"]["httpTimeout"] = 9;
  Status st = LoadJson(j);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kInvalidIntervalErrorKind));
  EXPECT_EQ(st.error().Payload(kInvalidIntervalErrorKind), "HttpTimeout");
  EXPECT_EQ((InvalidIntervalError{"HttpTimeout", 9, 10}.Text()),
            "Invalid value for HttpTimeout. Value provided: 9 seconds, Minimum value allowed: 10 seconds");
}

TEST_F(ConfigTest, DaemonPortFromTheFlagUnlessTheFileSetsIt) {
  struct Row { int32_t flag; std::optional<int32_t> file; std::string wantError; int32_t want; };
  const Row rows[] = {
      {9000, std::nullopt, "", 9000},
      {1024, std::nullopt, "", 1024},
      {65535, std::nullopt, "", 65535},
      {80, std::nullopt, "invalid daemon port 80 must be between 1024 and 65535", 0},
      {65536, std::nullopt, "invalid daemon port 65536 must be between 1024 and 65535", 0},
      {80, 8100, "", 8100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flag);
    Reset();
    port_ = r.flag;
    Json j = Minimal();
    if (r.file) j["coreThing"]["fgDaemonPort"] = *r.file;
    Status st = LoadJson(j);
    if (r.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(loaded_.coreThing.FGDaemonPort, r.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), r.wantError);
    }
  }
}

// A key server that refuses the configuration it is given.
class RefusingKeyServer : public KeyServerConfigurator {
 public:
  Result<std::any> ConfigureFromNewSchema(std::string_view) override { return std::any(1); }
  Result<std::any> FromLegacyLocations(const LegacyCryptoLocations& l) override {
    seen = l;
    return std::any(2);
  }
  Status SetConfiguration(std::string_view, const std::any& record) override {
    return Failf("CaPath cannot remain empty ({})", std::any_cast<int>(record));
  }
  LegacyCryptoLocations seen;
};

TEST_F(ConfigTest, KeyServerRefusalIsWrapped) {
  auto ks = std::make_shared<RefusingKeyServer>();
  keyServer_ = ks;
  Status st = LoadJson(Minimal());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error in setting the TLS configuration: CaPath cannot remain empty (2)");
  EXPECT_EQ(ks->seen.IvrelPrivateKeyPath, "file://" + root_ + "/certs/core.key");
  EXPECT_EQ(ks->seen.IvrelCertificatePath, "file://" + root_ + "/certs/core.crt");
  EXPECT_EQ(ks->seen.CaPath, "file://" + root_ + "/certs/root.ca.pem");

  Json j = Minimal();
  j["crypto"] = Json::object();
  st = LoadJson(j);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error in setting the TLS configuration: CaPath cannot remain empty (1)");
}

TEST(RecordingKeyServer, RefusesMissingAndForeignRecords) {
  auto made = NewRecordingKeyServerConfigurator();
  RecordingKeyServerConfigurator& ks = *made;
  Status st = ks.SetConfiguration("/", std::any());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "configuration must not be nil");
  st = ks.SetConfiguration("/", std::any(std::string("x")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid configuration type");
  EXPECT_FALSE(ks.Recorded());
  auto bad = ks.ConfigureFromNewSchema(R"({"crypto": {"caPath": 5}})");
  EXPECT_FALSE(bad);
}

TEST_F(ConfigTest, PrintConfigShowsTheRecordsInFieldOrder) {
  Json j = Minimal();
  j["coreThing"]["coreClientId"] = "id<&>";
  j["coreThing"]["httpTimeout"] = 120;
  j["system"] = {{"shadowSyncTimeout", 3}, {"tmpDirectory", "/tmp/fg"}};
  j["runtime"]["onSystemComponentsFailure"] = "exit";
  j["runtime"]["mountAllBlockDevices"] = "yes";
  ASSERT_TRUE(LoadJson(j));
  capture_->appender().Clear();

  PrintConfig(loaded_);
  const std::string ivrel = kIvrelHost, fg = kFgHost;
  const std::vector<std::string> want = {
      Encoded("CoreThing Connection Config: \n"
              "{\n"
              "\t\"Region\": \"aa-east-1\",\n"
              "\t\"ThingZrn\": \"" + std::string(kThingZrn) + "\",\n"
              "\t\"IvrelMQTTEndpoint\": \"" + ivrel + ":8883\",\n"
              "\t\"IvrelHTTPEndpoint\": \"" + ivrel + ":8443\",\n"
              "\t\"FGMQTTPort\": 8883,\n"
              "\t\"FGHTTPEndpoint\": \"" + fg + ":8443\",\n"
              "\t\"FGDaemonPort\": 8000,\n"
              "\t\"FGMQTTKeepAlive\": 600,\n"
              "\t\"FGMQTTMaxConnectionRetryInterval\": 60,\n"
              "\t\"FGMQTTConnectTimeout\": 30,\n"
              "\t\"FGMQTTPingTimeout\": 30,\n"
              "\t\"FGMQTTOperationTimeout\": 5,\n"
              "\t\"FGHTTPTimeout\": 120,\n"
              "\t\"FIPSMode\": false,\n"
              "\t\"CoreClientId\": \"id\\u003c\\u0026\\u003e\"\n"
              "}"),
      Encoded("System Config: \n"
              "{\n"
              "\t\"tmpDirectory\": \"/tmp/fg\",\n"
              "\t\"shadowSyncTimeout\": 3,\n"
              "\t\"useOverlayWithTmpfs\": false,\n"
              "\t\"disablePivotRoot\": false\n"
              "}"),
      Encoded("Runtime Config: \n"
              "{\n"
              "\t\"maxWorkItemCount\": 1024,\n"
              "\t\"schedulingFrequency\": 1000,\n"
              "\t\"maxConcurrentLimit\": 25,\n"
              "\t\"lruSize\": 25,\n"
              "\t\"cgroup\": {\n"
              "\t\t\"useSystemd\": false,\n"
              "\t\t\"mountPoint\": null\n"
              "\t},\n"
              "\t\"postStartHealthCheckTimeout\": 60000,\n"
              "\t\"allowFunctionsToRunAsRoot\": false,\n"
              "\t\"onSystemComponentsFailure\": 1,\n"
              "\t\"systemComponentAuthTimeout\": 5000,\n"
              "\t\"mountAllBlockDevices\": true\n"
              "}"),
  };
  EXPECT_EQ(capture_->appender().Messages(lg::LogLevel::Debug), want);
  EXPECT_EQ(capture_->appender().Records().size(), 3u);
}

TEST_F(ConfigTest, PrintConfigShowsAbsentValuesAsNull) {
  Runtime r;
  r.LruSize = 4;
  loaded_.runtime = r;
  PrintConfig(loaded_);
  auto debug = capture_->appender().Messages(lg::LogLevel::Debug);
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[2], Encoded("Runtime Config: \n"
                              "{\n"
                              "\t\"maxWorkItemCount\": null,\n"
                              "\t\"schedulingFrequency\": null,\n"
                              "\t\"maxConcurrentLimit\": null,\n"
                              "\t\"lruSize\": 4,\n"
                              "\t\"cgroup\": {\n"
                              "\t\t\"useSystemd\": null,\n"
                              "\t\t\"mountPoint\": null\n"
                              "\t},\n"
                              "\t\"postStartHealthCheckTimeout\": null,\n"
                              "\t\"allowFunctionsToRunAsRoot\": false,\n"
                              "\t\"onSystemComponentsFailure\": 0,\n"
                              "\t\"systemComponentAuthTimeout\": null,\n"
                              "\t\"mountAllBlockDevices\": false\n"
                              "}"));
}

}  // namespace
}  // namespace fg::config
