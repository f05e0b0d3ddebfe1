#pragma once
// The daemons of the message path: kPublishers pairs of functions that route messages back and
// forth, whose one end's token the benchmark borrows to publish and take the answers.
#include <memory>
#include <string>
#include <vector>

#include "daemon_harness.h"

namespace fg::daemonbench {

inline constexpr int kPublishers = 8;

// Pair i of the routing daemon: the idle function whose token publisher i borrows, and the
// topic it publishes on (pair 0 is "front" and "bench/ping").
std::string FrontName(int i);
std::string PingTopic(int i);

// One daemon for the routing benchmarks: kPublishers pairs of "front" (idle, its token borrowed
// by the benchmark) and "pong" (publishes each message it gets back to its front), and "echo"
// (answers invocations). It is a core of the stand-in cloud named thing, with the cloud log
// upload on or off.
struct RoutingDaemon {
  Installation inst;
  Daemon daemon;
  std::vector<std::unique_ptr<FunctionClient>> fronts;
  FunctionClient* front = nullptr;
  std::string error;

  RoutingDaemon(const std::string& thing, const std::string& systemLogLevel, bool upload);
  ~RoutingDaemon();
  RoutingDaemon(const RoutingDaemon&) = delete;
  RoutingDaemon& operator=(const RoutingDaemon&) = delete;
};

// The group's system log at DEBUG, uploaded; the same at INFO, where the routing's DEBUG records
// are not made; the same at DEBUG with no cloud log rules: nothing uploaded. Each started at its
// first use and stopped when the program ends.
RoutingDaemon& Routing();
RoutingDaemon& RoutingAtInfo();
RoutingDaemon& RoutingUploadOff();

// One round trip from a front: publish, take the message its pong sent back, post the result.
// Empty, or what failed.
std::string PingPong(FunctionClient& front, const std::string& topic, const std::string& payload);

}  // namespace fg::daemonbench
