#pragma once
// An installation whose core talks to the stand-in cloud: the cloud's CA and the core's
// certificate and key in place, a configuration naming the cloud's hosts (its broker on
// mqttPort, its HTTPS services on theirs; the device gateway on the installation's devicePort),
// and a launcher script that starts the daemon in a mount namespace of its own with a hosts
// file bound over /etc/hosts, so the cloud's names resolve to loopback for the daemon alone, and
// the cloud's CA added to the system bundle. Each step of the script replaces itself with the
// next, so the daemon keeps the launched pid.
#include <cstdint>
#include <filesystem>
#include <string>

#include "e2e/daemon_harness.h"
#include "fakes/cloud.h"

namespace fg::e2e {

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

inline std::string DeploymentTmp(const Installation& inst) { return inst.DeploymentTmp(); }

// The launcher script's path.
inline std::string UseStandInCloud(Installation& inst, fakes::StandInCloud& cloud, uint16_t mqttPort,
                                   const std::string& daemonBinary) {
  const auto over = fs::copy_options::overwrite_existing;
  fs::copy_file(cloud.Ca().CaFile(), inst.root + "/certs/root.ca.pem", over);
  fs::copy_file(cloud.Core().cert, inst.root + "/certs/core.crt", over);
  fs::copy_file(cloud.Core().key, inst.root + "/certs/core.key", over);
  const std::string httpsPort = std::to_string(cloud.Https().Port());
  inst.RawConfig(std::string(R"({"coreThing":{"caPath":"root.ca.pem","certPath":"core.crt","keyPath":"core.key",)") +
                 R"("thingZrn":"zrn:zanth:ivrel:)" + kRegion + ":" + kAccount + R"(:thing/e2e-core",)" +
                 R"("ivrelHost":")" + fakes::kCloudMqttHost + R"(","ivrelMqttPort":)" + std::to_string(mqttPort) +
                 R"(,"ivrelHttpPort":)" + httpsPort + R"(,"fgHost":")" + fakes::kCloudHttpHost +
                 R"(","fgHttpPort":)" + httpsPort + R"(,"fgMqttPort":)" + std::to_string(inst.devicePort) +
                 R"(},"runtime":{"cgroup":{"useSystemd":"no"}},"system":{"tmpDirectory":")" + DeploymentTmp(inst) +
                 R"("},"writeDirectory":")" + inst.write + R"("})");
  WriteFile(inst.tmp + "/hosts", cloud.HostsFile());
  // The system's authorities plus the cloud's test CA, bound over the system bundle in the same
  // namespace: the pre-signed downloads (the artifact host) are made with the system's
  // authorities, as on a device.
  WriteFile(inst.tmp + "/ca-bundle.crt", ReadFile(kSystemCaBundle) + ReadFile(cloud.Ca().CaFile()));
  const std::string launcher = inst.tmp + "/daemon-in-namespace";
  WriteFile(launcher, "#!/bin/sh\nexec unshare -m --propagation private sh -c 'mount --bind \"$0\" /etc/hosts && "
                      "mount --bind \"$1\" " + std::string(kSystemCaBundle) + " && shift && exec \"$@\"' '" +
                      inst.tmp + "/hosts' '" + inst.tmp + "/ca-bundle.crt' '" + daemonBinary + "' \"$@\"\n",
            0755);
  return launcher;
}

}  // namespace fg::e2e
