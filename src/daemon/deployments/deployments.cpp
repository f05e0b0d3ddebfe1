#include "daemon/deployments/deployments.h"

#include <sys/stat.h>

#include <filesystem>

#include "clonebinary/clonebinary.h"
#include "supervision/supervised_task.h"
#include "daemon/systemshadows/systemshadows.h"
#include "deployment/agent/deployment_agent.h"
#include "deployment/agent/reset.h"
#include "deployment/shadow/deployment_shadow.h"
#include "cloudclients/deployments/client.h"
#include "deployment/downloader/downloader.h"
#include "deployment/transfer/transfer.h"
#include "deployment/groupdownloader/groupdownloader.h"
#include "dir/dir_library.h"
#include "group/config/load.h"
#include "httpclient/httpclient.h"
#include "cloudmqtt/shared_client.h"
#include "keyserver/tls.h"
#include "logging/logging.h"
#include "fileaccess/file_access.h"

namespace fg::daemon::deployments {
namespace {

namespace agent = deployment::agent;

logging::Logger& runtimeLog() { return logging::GetLogger("runtime"); }

// The download step of one deployment: the group downloader, run step by step.
class groupDownloaderStep final : public agent::DeploymentStep {
 public:
  explicit groupDownloaderStep(std::unique_ptr<deployment::downloader::Downloader> d) : d_(std::move(d)) {}
  Status setup() override { return Ok(); }
  Status execute() override { return deployment::downloader::Run(*d_); }

 private:
  std::unique_ptr<deployment::downloader::Downloader> d_;
};

class running final : public Running {
 public:
  Status Publish(std::string_view topic, std::string_view payload, uint8_t qos) const override {
    return cloudClient->Publish(topic, payload, qos);
  }

  std::shared_ptr<cloudmqtt::SharedCloudClient> cloudClient = std::make_shared<cloudmqtt::SharedCloudClient>();
  std::unique_ptr<deployment::shadow::DeploymentShadow> shadow;
  std::unique_ptr<supervision::SupervisedTask> loop;
  std::unique_ptr<systemshadows::ShadowManager> systemShadows;
};

// The deployments' temporary directory and its "artifacts" directory, for the daemon alone. With
// the default temporary directory, under /tmp, another local user may have made it first and put
// anything inside: nothing there is followed through a link, and what is not the daemon's own is
// removed and made again (fileaccess::OpenOwnTemporaryDir). "artifacts" gets mode 0700
// even when it existed, through its own descriptor: it holds what a deployment is downloading.
Status makeArtifactDirectory(const std::string& tmp, const std::string& artifacts) {
  auto t = fileaccess::OpenOwnTemporaryDir(tmp);
  if (!t) return Fail(t.error());
  auto a = fileaccess::OpenOwnTemporaryDirAt(t->Get(), std::filesystem::path(artifacts).filename(), artifacts);
  if (!a) return Fail(a.error());
  if (::fchmod(a->Get(), 0700) != 0) return Fail(PathError("chmod", artifacts));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Running>> Start(Settings s, std::shared_ptr<const keyserver::SecurityObjectResolverLoader> keys) {
  auto out = std::make_unique<running>();
  const dir::DirLibrary& lib = *s.dirs;
  const int32_t httpTimeout = static_cast<int32_t>(s.coreThing.FGHTTPTimeout);

  // deployer
  if (!s.cloudHttpClient) {
    return Fail("Ferngate deployment error: error copying provided Ivrel HTTP Client.: cannot copy nil HTTP client");
  }
  auto serviceHttp = s.cloudHttpClient->WithTimeout(cloudclients::deployments::kRequestTimeout);
  auto service = cloudclients::deployments::New(serviceHttp, s.coreThing.FGHTTPEndpoint);
  if (!service) {
    return Fail(Error::Format("Ferngate deployment error: unable to create an ZANTH Ivrel client.: {}",
                              service.error().Message()));
  }
  const std::string tmp = s.system.TmpDirectory.empty() ? kDefaultTmpDirectory : s.system.TmpDirectory;
  const std::string artifactsTmp = (std::filesystem::path(tmp) / "artifacts").string();
  if (!s.plainHttpClient) {
    return Fail(
        "Ferngate deployment error: error copying provided system default HTTP Client.: cannot copy nil HTTP client");
  }
  // Pre-signed downloads are bounded by the connection's own limits, not by an overall one.
  auto fileUtils = deployment::transfer::NewFileUtils(s.plainHttpClient->WithTimeout(std::chrono::nanoseconds(0)));
  if (auto st = makeArtifactDirectory(tmp, artifactsTmp); !st) {
    // Something of another user's that stays in the way is no reason to stop the daemon's start:
    // each deployment checks the directories again and fails until they are the daemon's own.
    if (!st.error().Is(fileaccess::kNotOwnDirectory)) return Fail(st.error());
    runtimeLog().Errorf("Ferngate deployment error: the deployments' temporary directory is not the daemon's own; "
                        "deployments fail until it is.",
                        logging::String("path", artifactsTmp), logging::NamedErrorString("errorString", st.error()));
  }

  agent::DeploymentConfig config{.TmpDirectory = tmp,
                                         .ArtifactTmpDirectory = artifactsTmp,
                                         .SaveDirectory = lib.GroupConfigDir(),
                                         .FileName = "group.json",
                                         .UserLumoSaveDirectory = lib.UserLumosDir(),
                                         .UserMLModelSaveDirectory = lib.UserMLModelDir(),
                                         .UserMLModelPublicSaveDirectory = lib.UserMLModelPublicDir(),
                                         .DeploymentRecordFile = lib.DeploymentRecordFile()};
  const bool asRoot = s.allowFunctionsToRunAsRoot;
  std::shared_ptr<cloudclients::deployments::Client> serviceClient = *service;

  agent::DeploymentAgentDeps deps;
  deps.deploymentConfig = config;
  deps.lifeCycleManager = s.lifecycle;
  group::config::LoadOptions asLoaded;
  asLoaded.CoreThingZrn = s.coreThing.ThingZrn;
  deps.newGroupDownloaderStep = [serviceClient, fileUtils, config, dirs = s.dirs, asRoot, httpTimeout, keys,
                                 coreZrn = s.coreThing.ThingZrn](
                                    const std::string& deploymentId, const std::string& groupId) {
    auto downloader = deployment::groupdownloader::NewGroupDownloader(
        deploymentId, groupId, serviceClient, fileUtils, config,
        deployment::groupdownloader::GroupLoadSettings{
            .Layout = *dirs,
            .AllowFunctionsToRunAsRoot = asRoot,
            .HttpTimeout = httpTimeout,
            .CoreThingZrn = coreZrn},
        deployment::groupdownloader::GroupDownloaderOptions{.keyLoader = keys});
    return std::unique_ptr<agent::DeploymentStep>(std::make_unique<groupDownloaderStep>(std::move(downloader)));
  };
  deps.loadGroup = [dirs = s.dirs, asRoot, httpTimeout, asLoaded](const std::string& path) {
    return group::config::GroupConfigFromPath(path, *dirs, asRoot, httpTimeout, asLoaded);
  };
  deps.reloadLogging = s.reloadLogging;
  deps.confirmationFile = deployment::downloader::GetConfirmationFile;
  deps.resetSteps = agent::DefaultSteps(*s.dirs);
  deps.coreDir = s.coreDir;
  deps.port = s.port;
  deps.restartLock = s.restartLock;
  deps.stopping = s.stopping;
  // The restart runs the daemon proper again: it takes the cloud module's file with it.
  deps.exec = clonebinary::ReExec;
  deps.beforeReExec = s.beforeRestart;
  auto worker = agent::NewDeploymentAgent(std::move(deps));

  auto shadow = deployment::shadow::New(deployment::shadow::DeploymentShadowDeps{
      .CoreZrn = s.coreThing.ThingZrn,
      .Worker = worker,
      .DeploymentServiceClient = serviceClient,
      .CloudClient = out->cloudClient,
      .LoadDeployedGroup = [dirs = s.dirs, asRoot, httpTimeout, asLoaded] {
        return group::config::DeployedGroupConfig(*dirs, asRoot, httpTimeout, asLoaded);
      },
      .DeploymentRecordFile = lib.DeploymentRecordFile(),
      // Only once the loop below is made do documents arrive: the system shadows come after it.
      .Wake = [r = out.get()] { r->loop->Kick(); }});
  if (!shadow) {
    runtimeLog().Errorf("Ferngate deployment error: unable to create deployment shadow.",
                        logging::String("core", s.coreThing.ThingZrn), logging::Err(shadow.error()));
    return Fail(Error::Format("Ferngate deployment error: unable to create deployment shadow.: {}",
                              shadow.error().Message()));
  }
  out->shadow = std::move(*shadow);

  // The deployment shadow's loop, restarted 5 s after an abnormal end. Deployments come seldom:
  // it runs while one is pending, and once now for what the last process left unfinished.
  deployment::shadow::DeploymentShadow* d = out->shadow.get();
  out->loop = std::make_unique<supervision::SupervisedTask>(
      runtimeLog(), [d](std::stop_token st) { d->RunPending(st); }, commons::RealClock(),
      supervision::SupervisedTask::kDefaultRestartDelay, supervision::SupervisedTask::Starts::OnKick);
  out->loop->Kick();

  // The daemon's own cloud connection, with the deployment shadow's documents and those of the
  // other tracked shadows (telemetry's). A failure here leaves the daemon without deployments
  // and without published telemetry until its next start, and is not fatal.
  systemshadows::ShadowManagerDeps shadowDeps{
      .ThingZrn = s.coreThing.ThingZrn,
      .CoreClientId = s.coreThing.CoreClientId,
      .IvrelMQTTEndpoint = s.coreThing.IvrelMQTTEndpoint,
      .ConnectTimeout = s.coreThing.FGMQTTConnectTimeout,
      .OperationTimeout = s.coreThing.FGMQTTOperationTimeout,
      .MaxConnectionRetryInterval = s.coreThing.FGMQTTMaxConnectionRetryInterval,
      .KeepAlive = static_cast<uint16_t>(s.coreThing.FGMQTTKeepAlive),
      .PingTimeout = s.coreThing.FGMQTTPingTimeout,
      .GenerateTlsConfig = [keys] { return keyserver::GenerateIvrelMqttTLSConfig(*keys); },
      .SharedClient = out->cloudClient};
  std::vector<systemshadows::TrackedShadowConfig> tracked = {
      {.ShadowName = d->ShadowName(),
       .GetAcceptedHandler = [d](std::string_view t, std::string_view p) { return d->GetAcceptedHandler(t, p); },
       .DeltaHandler = [d](std::string_view t, std::string_view p) { return d->DeltaHandler(t, p); },
       .GetRejectedHandler = {}}};
  for (const auto& t : s.trackedShadows) {
    tracked.push_back({.ShadowName = t.name,
                       .GetAcceptedHandler = t.getAccepted,
                       .DeltaHandler = t.delta,
                       .GetRejectedHandler = t.getRejected});
  }
  if (auto m = systemshadows::New(tracked, std::move(shadowDeps))) {
    out->systemShadows = std::move(*m);
  } else {
    // Said once, so that an operator learns why no deployment arrives.
    runtimeLog().Errorf("Unable to open the cloud connection of the system shadows; no deployment is received "
                        "until the next start.",
                        logging::NamedErrorString("errorString", m.error()));
  }
  return std::unique_ptr<Running>(std::move(out));
}

}  // namespace fg::daemon::deployments
