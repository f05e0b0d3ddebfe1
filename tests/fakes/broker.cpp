/*
 * Runs mosquitto as a child process and keeps its access rules in step with an ACL text. parse
 * turns the text into Rules, which start writes out as the plugin's state file before launching
 * the broker, and which SetAcl compares with the previous ones to send a running broker just the
 * changes. options_.acl holds the ACL last set, and each start rebuilds the plugin's state from
 * it. The publishing, subscribing and administration commands share the command line that Tool
 * builds.
 */
#include "fakes/broker.h"

#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/ports.h"
#include "support/waiting.h"

namespace fg::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kControlTopic = "$CONTROL/dynamic-security/v1";

// The ACL's rules: per user, the dynamic-security ACL entries ("acltype", "topic"); or all
// allowed to everyone.
struct Rules {
  bool allowAll = false;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> users;
};

// Turns ACL text into plugin entries and throws on a line it does not support. Users in known get
// an entry even when the text does not name them.
Rules parse(const std::string& acl, const std::vector<std::string>& known) {
  Rules r;
  // operator[] creates an empty rule list, which is enough for dynsecConfig to write a client and
  // a role for the user.
  for (const auto& user : known) r.users[user];
  std::istringstream in(acl);
  std::string line;
  std::optional<std::string> user;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word, access, topic;
    if (!(words >> word) || word.starts_with('#')) continue;
    if (word == "user" && (words >> topic)) {
      user = topic;
      r.users[topic];
      continue;
    }
    words >> access;
    // The access word is optional. For "topic a/b" the filter lands in access and the second read
    // fails, so the filter is moved to topic and access becomes "readwrite".
    if (!(words >> topic)) topic = std::exchange(access, "readwrite");
    if (word == "pattern" && access == "readwrite" && topic == "#") {
      r.allowAll = true;
      continue;
    }
    // A topic rule before any "user" line has nobody to belong to and is refused, as is any
    // pattern other than "readwrite #".
    if (word != "topic" || !user || (access != "read" && access != "write" && access != "readwrite"))
      throw std::runtime_error("broker ACL: unsupported line \"" + line + "\"");
    auto& entries = r.users[*user];
    // Reading takes two grants, one to subscribe and one to be sent the messages. So "topic read
    // a" makes two entries, "topic write a" one, and "topic a" three.
    if (access != "write") {
      entries.emplace_back("subscribePattern", topic);
      entries.emplace_back("publishClientReceive", topic);
    }
    if (access != "read") entries.emplace_back("publishClientSend", topic);
  }
  return r;
}

// What applies where no role entry matches. The state file and the change commands both take it
// from here, so a restarted broker and a changed one agree.
json defaultAccess(const Rules& r) {
  return {{"publishClientSend", r.allowAll},
          {"publishClientReceive", true},
          {"subscribe", r.allowAll},
          {"unsubscribe", true}};
}

// Each user has a role of its own, so changing one user's rules leaves the others' connections
// alone. The state file and the commands must use the same name.
std::string roleOf(const std::string& user) { return "acl-" + user; }

json aclEntry(const std::string& type, const std::string& topic) {
  // Entries only grant; a refusal comes from the default access being false.
  return {{"acltype", type}, {"topic", topic}, {"allow", true}};
}

// The plugin's whole state: the ACL's users and the administrator who may change it.
std::string dynsecConfig(const Rules& r) {
  json clients = json::array(), roles = json::array();
  auto add = [&](const std::string& user, const std::vector<std::pair<std::string, std::string>>& entries) {
    json acls = json::array();
    for (const auto& [type, topic] : entries) acls.push_back(aclEntry(type, topic));
    roles.push_back({{"rolename", roleOf(user)}, {"acls", acls}});
    // No password is written, because the listener takes the user name from the client
    // certificate.
    clients.push_back({{"username", user}, {"roles", json::array({{{"rolename", roleOf(user)}}})}});
  };
  // In MQTT a filter ending in "/#" also matches its parent level, so this one covers both the
  // control topic and its "/response" topic.
  const std::string control = std::string(kControlTopic) + "/#";
  add(kBrokerAdminCn, {{"publishClientSend", control}, {"subscribePattern", control}, {"publishClientReceive", control}});
  for (const auto& [user, entries] : r.users) add(user, entries);
  return json{{"defaultACLAccess", defaultAccess(r)}, {"clients", clients}, {"groups", json::array()}, {"roles", roles}}
      .dump();
}

// The commands that turn the running plugin's ACL from old into new. The plugin ends the
// connections of a client whose rules change (so they start again under the new ones); clients
// and roles are therefore changed, never deleted, and only where their rules differ.
json changeCommands(const Rules& old, const Rules& now) {
  json commands = json::array();
  std::set<std::string> users;
  // Users of both rule sets are visited, so one missing from the new ACL still has its old entries
  // removed.
  for (const auto& [u, _] : old.users) users.insert(u);
  for (const auto& [u, _] : now.users) users.insert(u);
  for (const auto& user : users) {
    // Static, so that the reference after has a lasting empty list to bind to for a user the new
    // rules do not have.
    static const std::vector<std::pair<std::string, std::string>> none;
    auto was = old.users.find(user);
    auto is = now.users.find(user);
    const bool known = was != old.users.end();
    const auto& after = is != now.users.end() ? is->second : none;
    if (known && was->second == after) continue;  // the plugin would end its connections for nothing
    if (!known) {
      commands.push_back({{"command", "createRole"}, {"rolename", roleOf(user)}});
      commands.push_back({{"command", "createClient"},
                          {"username", user},
                          {"roles", json::array({{{"rolename", roleOf(user)}}})}});
    } else {
      // All old entries go and all new ones are added, even those in both. A user going from
      // "topic a" to "topic read a" gets three removals and two additions.
      for (const auto& [type, topic] : was->second)
        commands.push_back({{"command", "removeRoleACL"}, {"rolename", roleOf(user)}, {"acltype", type}, {"topic", topic}});
    }
    for (const auto& [type, topic] : after) {
      auto c = aclEntry(type, topic);
      c["command"] = "addRoleACL";
      c["rolename"] = roleOf(user);
      commands.push_back(std::move(c));
    }
  }
  json acls = json::array();
  const json access = defaultAccess(now);
  // The state file holds the defaults as one object, but the command takes a list of type and
  // value pairs. They are sent even when unchanged.
  for (const auto& [type, allow] : access.items()) acls.push_back({{"acltype", type}, {"allow", allow}});
  commands.push_back({{"command", "setDefaultACLAccess"}, {"acls", acls}});
  return commands;
}

// The dynamic-security plugin, wherever this machine's multiarch layout put it.
std::string plugin() {
  // /usr/lib itself is tried first, then its direct subdirectories, such as x86_64-linux-gnu;
  // deeper levels are not searched.
  std::vector<std::filesystem::path> dirs{"/usr/lib"};
  for (const auto& d : std::filesystem::directory_iterator("/usr/lib")) {
    if (d.is_directory()) dirs.push_back(d.path());
  }
  for (const auto& dir : dirs) {
    if (auto p = dir / "mosquitto_dynamic_security.so"; std::filesystem::exists(p)) return p;
  }
  throw std::runtime_error("mosquitto_dynamic_security.so not found");
}

// With persistence off, sessions and retained messages end with the process, so clients must
// subscribe again after a restart. The listener is bound to loopback, and the port is part of the
// text, so a new port needs a new file.
std::string config(const BrokerOptions& o, uint16_t port) {
  // "user root": mosquitto started as root otherwise drops to a user that cannot read the test's
  // private directory.
  return "per_listener_settings false\n"
         "user root\n"
         "persistence false\n"
         "allow_anonymous false\n"
         "log_dest stdout\n"
         "log_type all\n"
         "connection_messages true\n"
         "plugin " + plugin() + "\n"
         "plugin_opt_config_file " + o.dir + "/dynsec.json\n"
         "listener " + std::to_string(port) + " 127.0.0.1\n"
         "cafile " + o.caFile + "\n"
         "certfile " + o.server.cert + "\n"
         "keyfile " + o.server.key + "\n"
         "require_certificate true\n"
         "use_identity_as_username true\n";
}

}  // namespace

MosquittoBroker::MosquittoBroker(BrokerOptions options) : options_(std::move(options)) {
  // Called for its exception alone: a bad ACL line fails here, before any file is written or
  // process started.
  parse(options_.acl, options_.users);
  start(true);
}

MosquittoBroker::~MosquittoBroker() {
  // SIGKILL also ends a paused broker, which would not act on SIGTERM until continued.
  if (proc_) proc_->Kill();
}

std::string MosquittoBroker::Address(const std::string& host) const { return host + ":" + std::to_string(port_); }

pid_t MosquittoBroker::Pid() const { return proc_ ? proc_->Pid() : -1; }

bool MosquittoBroker::Running() const { return proc_ && !proc_->Exited(); }

std::string MosquittoBroker::Output() const { return proc_ ? proc_->Output() : std::string(); }

// Writes the state and configuration, then launches until the broker listens. With newPort it
// makes up to five tries, each on a fresh port; without it the port stays and the third failure is
// the last.
void MosquittoBroker::start(bool newPort) {
  // The plugin keeps its state in this file and rewrites it on every change; a new start
  // begins from the ACL as last set.
  testing::WriteFile(options_.dir + "/dynsec.json", dynsecConfig(parse(options_.acl, options_.users)));
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port is free when chosen but not reserved, so another program can take it before
    // mosquitto binds it; that is what the retries are for.
    if (newPort || port_ == 0) port_ = testing::FreePort();
    testing::WriteFile(options_.dir + "/mosquitto.conf", config(options_, port_));
    // stdbuf replaces itself with mosquitto, so the child's pid and the signals sent to it are the
    // broker's own. Each launch replaces proc_, so Output then shows the new process alone.
    proc_ = std::make_unique<testing::ChildProgram>(
        // Line-buffered, so its log can be waited on while it runs.
        std::vector<std::string>{"stdbuf", "-oL", "mosquitto", "-c", options_.dir + "/mosquitto.conf"});
    // Listening is the sign of readiness; an exit is a failure to start (a port taken meanwhile).
    bool up = testing::WaitUntil([&] { return proc_->Exited() || testing::Listening(port_); }, 20s);
    // The wait also ends when the process exits, so the exit is checked again before success is
    // reported.
    if (up && !proc_->Exited()) return;
    if (!newPort && attempt >= 2) break;  // the same port stays taken (TIME_WAIT is not a reason)
    if (!newPort) std::this_thread::yield();
  }
  throw std::runtime_error("mosquitto did not start: " + Output());
}

void MosquittoBroker::SetAcl(const std::string& acl) {
  auto old = parse(options_.acl, options_.users);
  // Both texts are parsed before the new one is stored, so an unsupported line throws and leaves
  // the current ACL in place.
  auto now = parse(acl, options_.users);
  options_.acl = acl;
  if (!Running()) return;  // the next start writes it
  if (options_.admin.cert.empty()) throw std::runtime_error("broker ACL: no administrator certificate to change it");
  // mosquitto_rr waits for the plugin's answer, so the new rules hold when this returns.
  auto r = testing::RunProgram(Tool("mosquitto_rr", options_.admin,
                                    {"-i", "fg-broker-admin", "-t", kControlTopic, "-e",
                                     std::string(kControlTopic) + "/response", "-W", "10", "-m",
                                     json{{"commands", changeCommands(old, now)}}.dump()}),
                               {.mergeErr = false}, 20s);
  if (r.status != 0) throw std::runtime_error("broker ACL: mosquitto_rr failed: " + r.out + r.err);
  // Parsing without exceptions turns bad text into a value that is not an object, caught below.
  // Standard error is kept apart so that it cannot mix with the JSON.
  auto answer = json::parse(r.out, nullptr, false);
  if (!answer.is_object() || !answer.contains("responses"))
    throw std::runtime_error("broker ACL: no answer: " + r.out + r.err);
  // The tool can succeed while the plugin refuses a command; such refusals show up only as "error"
  // in the single responses.
  for (const auto& response : answer["responses"]) {
    if (response.contains("error")) throw std::runtime_error("broker ACL refused: " + response.dump());
  }
}

void MosquittoBroker::Stop() {
  if (proc_) proc_->Stop(5s);
}

void MosquittoBroker::Kill() {
  if (proc_) proc_->Kill();
}

void MosquittoBroker::Restart() {
  if (Running()) Stop();
  // The same port keeps addresses handed out earlier valid, and the plugin state is written anew
  // from the ACL last set.
  start(false);
}

void MosquittoBroker::Pause() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

// The certificate passed as device decides which user the broker sees. The tools check the
// server's name, so its certificate must cover 127.0.0.1.
std::vector<std::string> MosquittoBroker::Tool(const std::string& tool, const CertFiles& device,
                                               const std::vector<std::string>& args) const {
  std::vector<std::string> a{"stdbuf", "-oL", tool, "-h", "127.0.0.1", "-p", std::to_string(port_), "--cafile",
                             options_.caFile, "--cert", device.cert, "--key", device.key};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

std::unique_ptr<testing::ChildProgram> MosquittoBroker::Subscriber(const CertFiles& device, const std::string& topic,
                                                                  int count) const {
  // -d makes the tool print its protocol steps, among them the SUBACK line waited for below, and
  // line buffering makes that line visible at once.
  auto p = std::make_unique<testing::ChildProgram>(
      Tool("mosquitto_sub", device, {"-d", "-q", "1", "-t", topic, "-C", std::to_string(count)}));
  if (!p->WaitForOutput("received SUBACK")) throw std::runtime_error("mosquitto_sub did not subscribe: " + p->Output());
  return p;
}

void MosquittoBroker::Publish(const CertFiles& device, const std::string& topic, const std::string& message,
                              int qos) const {
  auto r = testing::RunProgram(Tool("mosquitto_pub", device, {"-q", std::to_string(qos), "-t", topic, "-m", message}),
                               {}, 60s);
  if (r.status != 0) throw std::runtime_error("mosquitto_pub failed: " + r.out);
}

}  // namespace fg::fakes
