/*
 * Starts a daemon whose paired functions pass messages in a loop, and plays the front end of each
 * pair over HTTP. The constructor deploys the group, waits for the daemon and its functions, then
 * builds one client per front; a failure ends it early with the reason in error, so callers check
 * that before using front or fronts. The accessors each keep one such daemon for the whole
 * process, and PingPong drives a single trip through a pair.
 */
#include "daemon_routing.h"

namespace fg::daemonbench {

namespace {
std::string pongName(int i) { return i == 0 ? "pong" : "pong" + std::to_string(i); }
std::string pongTopic(int i) { return i == 0 ? "bench/pong" : "bench/pong" + std::to_string(i); }
}  // namespace

std::string FrontName(int i) { return i == 0 ? "front" : "front" + std::to_string(i); }
std::string PingTopic(int i) { return i == 0 ? "bench/ping" : "bench/ping" + std::to_string(i); }

RoutingDaemon::RoutingDaemon(const std::string& thing, const std::string& systemLogLevel, bool upload) {
  if (error = UseCloud(inst, thing); !error.empty()) return;
  inst.systemLogLevel = systemLogLevel;
  std::vector<FunctionDef> functions;
  std::vector<SubscriptionDef> subscriptions;
  for (int i = 0; i < kPublishers; ++i) {
    functions.push_back({.name = FrontName(i), .program = kProbe, .args = {"idle", inst.results}});
    functions.push_back({.name = pongName(i), .program = kProbe, .args = {"pong", inst.results, pongTopic(i)}});
    subscriptions.push_back({FunctionZrn(FrontName(i)), PingTopic(i), FunctionZrn(pongName(i))});
    // Closes the loop: for i = 3, "front3" publishes on "bench/ping3" to "pong3", whose answer on
    // "bench/pong3" comes back to "front3". Topics of their own keep concurrent pairs from taking
    // each other's messages.
    subscriptions.push_back({FunctionZrn(pongName(i)), pongTopic(i), FunctionZrn(FrontName(i))});
  }
  functions.push_back({.name = "echo", .program = kProbe, .args = {"echo", inst.results}});
  inst.Group(functions, subscriptions);
  inst.RawGroup(WithCloudLogs(inst.GroupJson(functions, subscriptions), upload));
  if (!daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || daemon.WaitForStart(60s) != Daemon::Start::Ready) {
    error = "daemon did not start: " + daemon.Stderr();
    return;
  }
  if (upload && !StartBannerUploaded(thing)) {
    error = "the daemon's records did not reach the stand-in log service";
    return;
  }
  for (int i = 0; i < kPublishers; ++i) {
    auto id = inst.WaitForProbe(FrontName(i));
    if (!id || !inst.WaitForProbe(pongName(i))) {
      error = "the probe functions did not start";
      return;
    }
    // Pushed in pair order, so fronts[i] belongs with PingTopic(i).
    fronts.push_back(std::make_unique<FunctionClient>(inst.port, id->authorization, FunctionZrn(FrontName(i))));
  }
  if (!inst.WaitForProbe("echo")) {
    error = "the echo function did not start";
    return;
  }
  // Borrowed from fronts, and still null after any failure above.
  front = fronts.front().get();
}

RoutingDaemon::~RoutingDaemon() {
  // Members would otherwise outlive this body, leaving the clients to close after the daemon has
  // gone.
  fronts.clear();
  daemon.Terminate();
  daemon.WaitForExit(60s);
}

RoutingDaemon& Routing() {
  // Built once: a failed start is kept too, and later callers get the same error.
  static RoutingDaemon d("e2e-core-routing", "DEBUG", true);
  return d;
}
RoutingDaemon& RoutingAtInfo() {
  static RoutingDaemon d("e2e-core-routing-info", "INFO", true);
  return d;
}
RoutingDaemon& RoutingUploadOff() {
  static RoutingDaemon d("e2e-core-routing-local", "DEBUG", false);
  return d;
}

std::string PingPong(FunctionClient& front, const std::string& topic, const std::string& payload) {
  auto p = front.Publish(topic, payload);
  auto w = front.GetWork(10s);
  if (p.status != 202 || w.status != 200 || w.body != payload)
    return "round trip failed: " + std::to_string(p.status) + " " + std::to_string(w.status) + " " + w.error + w.body;
  // Answers the invocation just fetched, by its id, so it does not stay open into the next trip.
  auto r = front.PostResult(w.Header("x-zth-invocationid").value_or(""), "ok");
  if (r.status != 200) return "posting the result failed";
  return {};
}

}  // namespace fg::daemonbench
