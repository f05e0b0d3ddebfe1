// fg-fake-cloud: the stand-in cloud as a program, for trying the core by hand and for the demo.
// Makes the CA and certificates in a temporary directory, starts the HTTPS server (token
// exchange knowing the core's certificate; the connectivity information of every thing is the
// loopback address and "localhost" at port 8883, so a core's device server gets a certificate
// devices on this machine can verify; deployments uploaded at "/stand-in/deployments" are
// registered and their files served by the artifact host) and the broker (every topic granted),
// prints one line of JSON naming the ports and files, and runs until SIGINT or SIGTERM, when it
// stops everything and removes the directory. Given a folder ("fg-fake-cloud <folder>"), the log
// service writes each stream it receives to a file below it (<folder>/<log group>/<stream>.log).
// Given a file as well ("fg-fake-cloud <folder> <file>"), the shadow service keeps its documents
// in it, so that the next stand-in started with the same file has the shadows this one had.
#include <signal.h>

#include <cstdio>

#include <fmt/format.h>

#include "fakes/cloud.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so all inherit it
  try {
    fg::fakes::StandInCloud cloud;
    if (argc > 2) cloud.Shadow().KeepIn(argv[2]);  // before any client knows the ports
    cloud.ConnectivityInfo().SetDefault({{"127.0.0.1", 8883}, {"localhost", 8883}});
    auto& broker = cloud.StartBroker();
    cloud.AcceptDeploymentUploads();
    if (argc > 1) cloud.Logs().WriteStreamsTo(argv[1]);
    fmt::print(R"({{"dir":"{}","caFile":"{}","coreCert":"{}","coreKey":"{}","httpsPort":{},"mqttPort":{},)"
               R"("artifactPort":{},"httpHost":"{}","mqttHost":"{}","logsHost":"{}","logsAddress":"{}"}})"
               "\n",
               cloud.Dir(), cloud.Ca().CaFile(), cloud.Core().cert, cloud.Core().key, cloud.Https().Port(),
               broker.Port(), cloud.StartArtifactHost().Server().Port(), fg::fakes::kCloudHttpHost,
               fg::fakes::kCloudMqttHost, cloud.LogsHost(), cloud.LogsAddress());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    fmt::print(stderr, "fg-fake-cloud: {}\n", e.what());
    return 1;
  }
  return 0;
}
