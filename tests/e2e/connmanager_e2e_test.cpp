// The device gateway as devices meet it: the real Sysparts started by the real daemon as
// FGConnManager, devices played by mosquitto_pub and mosquitto_sub with client certificates of
// a test CA (their fingerprints in the group file), exchanging messages with each other and with
// functions through the gateway. The product's default device port, 8883, is held for the whole
// time, as a running demo holds it: the core under test listens on a port of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base64.h"
#include "commons/uuid.h"
#include "components/connmanager/deviceserver/flood.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "fakes/test_ca.h"
#include "ipcwire/stream.h"
#include "support/child_program.h"
#include "support/malformed_subjects.h"
#include "support/ports.h"

namespace fg::e2e {
namespace {

using ::testing::HasSubstr;
using ipcwire::RequestMethodType;

constexpr const char* kConnManagerZrn = "zrn:zanth:lumo:::function:FGConnManager";
// The device port a core takes unless its configuration names another.
constexpr uint16_t kDefaultDevicePort = 8883;

// Whether a gateway could listen on the port now: a bind as the device server makes it (every
// address, IPv4 too through the IPv6 socket).
bool gatewayCouldListen(uint16_t port) {
  commons::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1, zero = 0;
  if (fd.Valid()) {
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return fd.Valid() && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Listening sockets on 0.0.0.0:port and 127.0.0.1:port for as long as it lives, as another core's
// gateway would hold them. Both ask for SO_REUSEPORT, so that the two of them may share the
// port; a part that something else on the machine holds already is left to it.
class PortHeld {
 public:
  explicit PortHeld(uint16_t port) {
    for (const uint32_t address : {INADDR_ANY, INADDR_LOOPBACK}) {
      commons::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(address);
      a.sin_port = htons(port);
      if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.Get(), 1) == 0)
        held_.push_back(std::move(fd));
    }
  }

 private:
  std::vector<commons::UniqueFd> held_;
};

std::string thingZrn(const std::string& name) {
  return std::string("zrn:zanth:ivrel:") + kRegion + ":" + kAccount + ":thing/" + name;
}

std::string lowerFingerprint(const std::string& certFile) {
  std::string fp = fakes::CertFingerprint(certFile);
  std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::tolower(c); });
  return fp;
}

// TCP sockets of this network namespace, from /proc/net/tcp and tcp6.
struct TcpSocket {
  uint16_t localPort = 0, remotePort = 0;
  uint64_t rxQueue = 0;
  std::string inode;
};

std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> out;
  auto port = [](const std::string& addr) {
    return static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1), nullptr, 16));
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      out.push_back({port(local), port(remote), std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16), inode});
    }
  }
  return out;
}

// Whether a request of the process to the daemon's port lies there unread.
bool requestUnreadByDaemon(pid_t pid, uint16_t daemonPort) {
  std::set<std::string> mine;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
  }
  const auto sockets = tcpSockets();
  std::set<uint16_t> clientPorts;
  for (const auto& s : sockets)
    if (mine.count(s.inode) && s.remotePort == daemonPort) clientPorts.insert(s.localPort);
  for (const auto& s : sockets)
    if (s.localPort == daemonPort && clientPorts.count(s.remotePort) && s.rxQueue > 0) return true;
  return false;
}

// The lines of a log that carry the text, and the sum of the counts of lines held back that
// they carry ("suppressed").
struct Said {
  size_t lines = 0;
  uint64_t heldBack = 0;
};

Said said(const std::string& log, std::string_view text) {
  constexpr std::string_view kSuppressed = "\"suppressed\": ";
  Said s;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    ++s.lines;
    if (const auto at = line.find(kSuppressed); at != std::string::npos)
      s.heldBack += std::stoull(line.substr(at + kSuppressed.size()));
  }
  return s;
}

class ConnManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held by this fixture or by something else: either way no gateway can have it.
    ASSERT_FALSE(gatewayCouldListen(kDefaultDevicePort)) << "port " << kDefaultDevicePort << " is free";
    inst.InstallSysparts(kSysparts);
    fs::create_directories(inst.tmp + "/ca");
    ca = std::make_unique<fakes::TestCa>(inst.tmp + "/ca");
    for (const char* name : {"lamp", "sensor", "newcomer", "stranger"}) devices[name] = ca->Client(name, name);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr();
      for (const char* name : {"FGConnManager.log", "runtime.log"}) {
        const std::string log = ReadFile(inst.write + "/var/log/system/" + name);
        std::cout << "--- " << name << ":\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
      }
    }
  }

  // The group: "recorder" records what the sensor publishes on "to/fn", "caller" (idle, its
  // token borrowed) publishes to the lamp; the sensor and the newcomer talk to the lamp
  // directly. The lamp, the sensor and the newcomer are the group's devices; the stranger's
  // certificate is listed for nobody. With
  // keyInKeyServer the daemon's key server holds the server's key ("MQTTServerCertificate"),
  // so every handshake's signature is the daemon's.
  void Start(bool keyInKeyServer = false) {
    const std::string serverDir = inst.write + "/var/state/server";
    fs::create_directories(serverDir);
    const auto server = ca->Server("mqtt-server", {});
    fs::copy_file(server.cert, serverDir + "/server.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(server.key, serverDir + "/server.key", fs::copy_options::overwrite_existing);
    if (keyInKeyServer) {
      fs::copy_file(server.cert, inst.root + "/certs/mqtt-server.crt", fs::copy_options::overwrite_existing);
      fs::copy_file(server.key, inst.root + "/certs/mqtt-server.key", fs::copy_options::overwrite_existing);
      std::string config = ReadFile(inst.root + "/config/config.json");
      config.insert(1, R"("crypto":{"caPath":"file://certs/root.ca.pem","principals":{)"
                       R"("IvrelCertificate":{"privateKeyPath":"file://certs/core.key","certificatePath":"file://certs/core.crt"},)"
                       R"("MQTTServerCertificate":{"privateKeyPath":"file://certs/mqtt-server.key",)"
                       R"("certificatePath":"file://certs/mqtt-server.crt"}}},)");
      inst.RawConfig(config);
    }

    inst.Group({{.name = "recorder", .program = kProbe, .args = {"record", inst.results}},
                {.name = "caller", .program = kProbe, .args = {"idle", inst.results}}},
               {{thingZrn("sensor"), "d2d/#", thingZrn("lamp")},
                {thingZrn("newcomer"), "d2d/#", thingZrn("lamp")},
                {thingZrn("sensor"), "to/fn", FunctionZrn("recorder")},
                {FunctionZrn("caller"), "fn/lamp", thingZrn("lamp")},
                {FunctionZrn("caller"), "bad/#", thingZrn("lamp")}});
    std::string group = ReadFile(inst.GroupFile());
    std::string fingerprints;
    for (const char* name : {"lamp", "sensor", "newcomer"}) {
      fingerprints += std::string(fingerprints.empty() ? "" : ",") + R"({"Fingerprint":")" +
                      lowerFingerprint(devices[name].cert) + R"(","ThingZrn":")" + thingZrn(name) + R"("})";
    }
    const std::string at = R"("Subscriptions":{)";
    group.replace(group.find(at), 0, R"("ClientCertFingerprints":{"Content":[)" + fingerprints + "]},");
    inst.RawGroup(group);

    ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, SystemFunctionsOffBut("connectionManager")));
    ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr() << inst.FatalLogLines();
    auto caller = inst.WaitForProbe("caller");
    ASSERT_TRUE(caller);
    ASSERT_TRUE(inst.WaitForProbe("recorder"));
    client.emplace(inst.port, caller->authorization, FunctionZrn("caller"));
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(connManagerLog()).find("MQTT server started.") != std::string::npos; }, 30s))
        << "the gateway did not start on port " << inst.devicePort << "; " << inst.FatalLogLines();
  }

  std::string connManagerLog() const { return inst.write + "/var/log/system/FGConnManager.log"; }

  // The connection manager's process: the daemon's descendant whose function is FGConnManager.
  pid_t connManagerPid() const {
    for (pid_t pid : DescendantsOf(daemon.Pid()))
      for (const auto& var : EnvironmentOf(pid))
        if (var.rfind("MY_FUNCTION_ZRN=", 0) == 0 && var.find("FGConnManager") != std::string::npos) return pid;
    return -1;
  }

  std::vector<std::string> tls(const std::string& device) {
    return {"-h", "127.0.0.1", "-p", std::to_string(inst.devicePort), "--cafile", ca->CaFile(),
            "--cert", devices[device].cert, "--key", devices[device].key, "-V", "mqttv311"};
  }

  // A device that subscribes to everything and prints each message's topic and payload; it
  // returns once its subscription is acknowledged.
  std::unique_ptr<fg::testing::ChildProgram> subscriber(const std::string& device, const std::string& clientId) {
    // Line-buffered: its debug lines tell when it is connected and subscribed.
    std::vector<std::string> args = {"stdbuf", "-oL", "mosquitto_sub", "-d", "-i", clientId, "-t", "#", "-F", "%t %p"};
    auto more = tls(device);
    args.insert(args.end(), more.begin(), more.end());
    auto sub = std::make_unique<fg::testing::ChildProgram>(args);
    EXPECT_TRUE(sub->WaitForOutput("SUBACK", 20s)) << sub->Output();
    return sub;
  }

  // Publishes one QoS 0 message as the device; the exit code of mosquitto_pub.
  int publish(const std::string& device, const std::string& clientId, const std::string& topic,
              const std::string& payload) {
    std::vector<std::string> args = {"mosquitto_pub", "-i", clientId, "-t", topic, "-m", payload, "-q", "0"};
    auto more = tls(device);
    args.insert(args.end(), more.begin(), more.end());
    fg::testing::ChildProgram pub(args);
    auto code = pub.Wait(20s);
    lastOutput = pub.Output();
    return code.value_or(-1);
  }

  const PortHeld defaultPortHeld{kDefaultDevicePort};
  Installation inst;
  Daemon daemon;
  // A device that stays connected and publishes each line written to `feed` on d2d/stream, as
  // the sensor.
  struct Streamer {
    std::unique_ptr<fg::testing::ChildProgram> program;
    commons::UniqueFd feed;
  };
  Streamer streamer() {
    Streamer s;
    const std::string input = inst.tmp + "/sensor.in";
    EXPECT_EQ(::mkfifo(input.c_str(), 0600), 0);
    std::string command = "exec mosquitto_pub -l -i sensor -t d2d/stream -q 0";
    for (const auto& a : tls("sensor")) command += " '" + a + "'";
    s.program = std::make_unique<fg::testing::ChildProgram>(
        std::vector<std::string>{"sh", "-c", command + " < '" + input + "'"});
    EXPECT_TRUE(WaitFor([&] {
      s.feed.Reset(::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return s.feed.Valid();
    }));
    return s;
  }

  std::unique_ptr<fakes::TestCa> ca;
  std::map<std::string, fakes::CertFiles> devices;
  std::optional<FunctionClient> client;
  std::string lastOutput;
};

TEST_F(ConnManagerE2E, DevicesExchangeMessagesWithEachOtherAndWithFunctions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto lamp = subscriber("lamp", "lamp");

  // Device to device, over the gateway's own route.
  ASSERT_EQ(publish("sensor", "sensor", "d2d/kitchen", "{\"on\":1}"), 0) << lastOutput;
  ASSERT_TRUE(lamp->WaitForOutput("d2d/kitchen {\"on\":1}", 20s)) << lamp->Output();

  // Device to function, through the router.
  ASSERT_EQ(publish("sensor", "sensor", "to/fn", "reading-42"), 0) << lastOutput;
  ASSERT_TRUE(WaitFor([&] { return inst.Messages("recorder").find("reading-42") != std::string::npos; }, 20s));

  // Function to device: the daemon's router hands it to the connection manager.
  ASSERT_EQ(client->Publish("fn/lamp", "from-caller").status, 202);
  ASSERT_TRUE(lamp->WaitForOutput("fn/lamp from-caller", 20s)) << lamp->Output();

  // A message on a topic no route takes reaches nobody: the next one routed arrives alone.
  ASSERT_EQ(publish("sensor", "sensor", "nowhere", "lost"), 0) << lastOutput;
  ASSERT_EQ(publish("sensor", "sensor", "d2d/hall", "last"), 0) << lastOutput;
  ASSERT_TRUE(lamp->WaitForOutput("d2d/hall last", 20s));
  EXPECT_THAT(lamp->Output(), ::testing::Not(HasSubstr("lost")));
}

// A user function's subject that came as text that is not UTF-8 reaches no device, whichever
// way it goes: sent straight to the gateway over the HTTP API or over the IPC socket (the
// invoker gets the gateway's handled error), or published on a route to the lamp. A well-formed
// message sent after them all is the lamp's only one.
TEST_F(ConnManagerE2E, AUserFunctionsSubjectThatIsNotUtf8ReachesNoDeviceWhicheverWayItGoes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto lamp = subscriber("lamp", "lamp");
  const auto token = inst.WaitForProbe("caller");
  ASSERT_TRUE(token);
  commons::UniqueFd ipc = fg::testing::DialUnix(inst.write + "/socket/ferngate_ipc.sock", 60s);
  ASSERT_TRUE(ipc.Valid());
  {
    ipcwire::StartConnRequest start;
    auto text = commons::Base64Decode(token->authorization.substr(token->authorization.find(' ') + 1));
    ASSERT_TRUE(text);
    auto bytes = commons::UUIDToBytes(*text);
    ASSERT_TRUE(bytes);
    std::copy(bytes->begin(), bytes->end(), start.Token.begin());
    ASSERT_TRUE(ipcwire::WriteStartRequest(ipc.Get(), start));
    auto reply = ipcwire::ReadStartResponse(ipc.Get());
    ASSERT_TRUE(reply && reply->ResponseCode == 200);
  }
  const std::string refused = std::string("Invalid request error: ") + kConnManagerZrn +
                              " received a message with an improper format. The message subject is not a topic a "
                              "device can receive: topic name: invalid UTF-8.";
  uint32_t requestId = 0;
  // The answer of the socket's request, as status and message.
  auto overSocket = [&](RequestMethodType code, const ipcwire::IpcMsg& m) -> std::pair<int, ipcwire::IpcMsg> {
    if (!ipcwire::WriteRequest(ipc.Get(), code, ++requestId, m)) return {-1, {}};
    auto reply = ipcwire::ReadResponse(ipc.Get());
    if (!reply) return {-1, {}};
    auto msg = ipcwire::UnmarshalIpcMsg(reply->Body);
    return {reply->Header.ResponseCode, msg ? *msg : ipcwire::IpcMsg{}};
  };
  for (const auto& form : fg::testing::MalformedSubjects()) {
    SCOPED_TRACE(form.name);
    const std::string context = commons::Base64Encode(form.json);

    auto posted = client->Invoke(kConnManagerZrn, "RequestResponse", "over http", context);
    ASSERT_EQ(posted.status, 200) << posted.body;
    auto result = client->GetResult(kConnManagerZrn, posted.Header("x-zth-invocationid").value_or(""), 30s);
    EXPECT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.Header("x-zth-function-error").value_or(""), "Handled");
    EXPECT_THAT(result.body, HasSubstr(refused));

    ipcwire::IpcMsg post;
    post.FunctionName = kConnManagerZrn;
    post.InvocationType = "RequestResponse";
    post.ClientContext = context;
    post.Payload = "over the socket";
    auto [status, invoked] = overSocket(RequestMethodType::PostWorkItem, post);
    ASSERT_EQ(status, 200) << invoked.GetPayload();
    ipcwire::IpcMsg get;
    get.FunctionName = kConnManagerZrn;
    get.InvocationId = invoked.InvocationId;
    auto [got, answer] = overSocket(RequestMethodType::GetWorkResult, get);
    EXPECT_EQ(got, 200) << answer.GetPayload();
    EXPECT_EQ(answer.FunctionError, "Handled");
    EXPECT_THAT(std::string(answer.GetPayload()), HasSubstr(refused));

    std::string published = form.json;
    published.insert(published.find('{', 1) + 1, R"("source":")" + FunctionZrn("caller") + R"(",)");
    auto routed = client->Http().Do("POST", std::string(kFunctionsPath) + kRouterZrn,
                                    {{"Authorization", token->authorization},
                                     {"X-Zth-Invocation-Type", "Event"},
                                     {"X-Zth-Client-Context", commons::Base64Encode(published)}},
                                    "published");
    EXPECT_EQ(routed.status, 202) << routed.body;
  }
  ASSERT_EQ(client->Publish("bad/last", "well-formed").status, 202);
  ASSERT_TRUE(lamp->WaitForOutput("bad/last well-formed", 20s)) << lamp->Output();
  EXPECT_THAT(lamp->Output(), ::testing::Not(HasSubstr("over http")));
  EXPECT_THAT(lamp->Output(), ::testing::Not(HasSubstr("over the socket")));
  EXPECT_THAT(lamp->Output(), ::testing::Not(HasSubstr("published")));
}

TEST_F(ConnManagerE2E, ADeviceIsRefusedUnlessItsCertificateIsListedForItsClientId) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* device;    // whose certificate
    const char* clientId;  // which thing it claims to be
  };
  for (const Case& c : {Case{"stranger", "stranger"}, Case{"stranger", "lamp"}, Case{"sensor", "lamp"}}) {
    SCOPED_TRACE(std::string(c.device) + " as " + c.clientId);
    EXPECT_NE(publish(c.device, c.clientId, "d2d/x", "nope"), 0);
    EXPECT_THAT(lastOutput, HasSubstr("not authori"));
  }
  EXPECT_EQ(publish("lamp", "lamp", "anything", "fine"), 0) << lastOutput;
}

TEST_F(ConnManagerE2E, AReloadNoticeWithANewCertificateClosesEveryDeviceConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto lamp = subscriber("lamp", "lamp");
  // A newer certificate file, then the notice the certificate manager sends.
  const auto renewed = ca->Server("mqtt-server-2", {});
  const std::string serverDir = inst.write + "/var/state/server";
  fs::copy_file(renewed.key, serverDir + "/server.key", fs::copy_options::overwrite_existing);
  fs::copy_file(renewed.cert, serverDir + "/server.crt", fs::copy_options::overwrite_existing);
  fs::last_write_time(serverDir + "/server.crt", fs::file_time_type::clock::now() + 1min);
  const std::string context = commons::Base64Encode(R"({"custom":{"subject":"$zanth/ferngate/lifecycle/reload"}})");
  auto posted = client->Invoke(kConnManagerZrn, "RequestResponse", "", context);
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto result = client->GetResult(kConnManagerZrn, posted.Header("x-zth-invocationid").value_or(""), 30s);
  EXPECT_EQ(result.status, 200) << result.body;
  // The lamp's connection was closed, with a TLS close_notify: its client connects again at once
  // (a client that gives up instead would end), and the server serves it with the new
  // certificate.
  ASSERT_TRUE(WaitFor([&] {
    const std::string out = lamp->Output();
    size_t acks = 0;
    for (auto at = out.find("received CONNACK"); at != std::string::npos; at = out.find("received CONNACK", at + 1)) ++acks;
    return acks >= 2 || !ProcessRuns(lamp->Pid());
  }, 20s)) << lamp->Output();
  if (!ProcessRuns(lamp->Pid())) lamp = subscriber("lamp", "lamp");
  EXPECT_THAT(ReadFile(connManagerLog()), HasSubstr("Certificate is modified."));
  EXPECT_THAT(ReadFile(connManagerLog()), HasSubstr("Removed device connection."));
  ASSERT_EQ(publish("sensor", "sensor", "d2d/after", "reloaded"), 0) << lastOutput;
  EXPECT_TRUE(lamp->WaitForOutput("d2d/after reloaded", 20s)) << lamp->Output();
}

// On SIGTERM (the daemon stopping its functions) the gateway closes its device connections and
// ends by itself with status 0, rather than waiting to be killed after the destruction timeout;
// connections that never finish their handshake do not hold it up.
TEST_F(ConnManagerE2E, OnSigtermTheGatewayClosesItsDeviceConnectionsAndEnds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto lamp = subscriber("lamp", "lamp");
  std::vector<commons::UniqueFd> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(fg::testing::DialLoopback(inst.devicePort));
    ASSERT_TRUE(idle.back().Valid());
  }
  const pid_t pid = inst.FunctionProcess(kConnManagerZrn);
  ASSERT_GT(pid, 0);
  daemon.Terminate();
  auto status = daemon.WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(LoggedProcessState(ReadFile(inst.RuntimeLog()), pid), "exit status 0");
  const std::string log = ReadFile(connManagerLog());
  const auto caught = log.find("Caught signal, stopping runtime");
  ASSERT_NE(caught, std::string::npos) << log;
  EXPECT_NE(log.find("Removed device connection.", caught), std::string::npos) << log.substr(caught);
  EXPECT_NE(log.find("MQTT server stopped.", caught), std::string::npos) << log.substr(caught);
  // Closed: by the server, or reset with the listener while still waiting to be accepted.
  for (auto& fd : idle) {
    fg::testing::SetSocketTimeouts(fd.Get(), 10s);
    char c;
    const ssize_t n = ::recv(fd.Get(), &c, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  }
}

// What a listed device and a function can repeat at will, each as a flood: messages the gateway
// refuses (a topic over 256 bytes, one of more than 7 levels), a PUBLISH with QoS 1 after each
// CONNECT, credential requests the local API refuses. Each kind leaves a few lines in its log;
// once its window has passed, the next line carries the count of those held back, so every one
// is accounted for.
TEST_F(ConnManagerE2E, FloodsOfWhatADeviceOrAFunctionCanRepeatLeaveAFewLinesAndCountTheRest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto caller = inst.WaitForProbe("caller");
  ASSERT_TRUE(caller);
  std::string sensorTls;
  for (const auto& a : tls("sensor")) sensorTls += " '" + a + "'";
  // Runs the shell command to its end; the number of events it caused, or -1.
  auto run = [](const std::string& command, int events) {
    fg::testing::ChildProgram sh({"sh", "-c", command});
    return sh.Wait(120s) == 0 ? events : -1;
  };
  struct Kind {
    const char* name;
    std::function<int(int)> send;  // sends n and answers how many lines it caused, or -1
    int flood;
    std::string log;
    std::string line;
    // Whether each one sent certainly reaches the limiter. A device's do not: a connection that
    // the gateway's registration race ends before its PUBLISH is read says nothing, and
    // mosquitto_pub leaves out messages of QoS 0 still queued when it disconnects (with a slow
    // gateway, as in the instrumented build, many of a flood's).
    bool reachesEach;
    int sent = 0;
  };
  std::vector<Kind> kinds = {
      {"refused messages, all on one connection each",
       [&](int n) {
         // mosquitto_pub -l publishes each line it reads.
         const std::string seq = "seq 1 " + std::to_string(n) + " | mosquitto_pub -l -i sensor -q 0 -t ";
         return run(seq + "'" + std::string(300, 'a') + "'" + sensorTls + " && " + seq + "a/b/c/d/e/f/g/h/i" + sensorTls,
                    2 * n);
       },
       2000, connManagerLog(), "Message validation failed.", false},
      {"a PUBLISH with QoS 1 after each CONNECT",
       [&](int n) {
         // Each is refused and its connection closed, so each mosquitto_pub ends with a failure.
         return run("for i in $(seq " + std::to_string(n) + "); do timeout 20 mosquitto_pub -i sensor -q 1 -t to/fn -m x" +
                        sensorTls + "; done; true",
                    n);
       },
       40, connManagerLog(), "MQTT QoS Error: Ferngate does not support QoS 1.", false},
      {"refused credential requests",
       [&](int n) {
         for (int i = 0; i < n; ++i) {
           auto r = client->Http().Do("GET", "/2016-11-01/credentialprovider/?role=x",
                                      {{"Authorization", caller->authorization}});
           if (r.status != 400) return -1;
         }
         return n;
       },
       300, inst.RuntimeLog(), "Credential provider error: unexpected URI", true},
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const int sent = k.send(k.flood);
    ASSERT_GT(sent, 0);
    k.sent += sent;
  }
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // What a window held back is said with the first line after it: one more is sent every
    // `every` (few enough to stay within a window's ten) until `done` holds.
    const auto sendingUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds every) {
      auto last = std::chrono::steady_clock::time_point{};
      return WaitFor(
          [&] {
            if (done()) return true;
            if (std::chrono::steady_clock::now() - last >= every) {
              last = std::chrono::steady_clock::now();
              k.sent += std::max(0, k.send(1));
            }
            return false;
          },
          60s);
    };
    ASSERT_TRUE(sendingUntil([&] { return said(ReadFile(k.log), k.line).heldBack > 0; }, 1s));
    // Nothing goes uncounted: each was said or held back and counted. A flood slower than one
    // window leaves the count of its last one to the line after it.
    const auto accounted = [&] {
      const Said s = said(ReadFile(k.log), k.line);
      return s.lines + s.heldBack;
    };
    if (k.reachesEach) {
      EXPECT_TRUE(sendingUntil([&] { return accounted() == static_cast<uint64_t>(k.sent); }, 3s))
          << accounted() << " accounted for, " << k.sent << " sent";
    } else {
      EXPECT_LE(accounted(), static_cast<uint64_t>(k.sent));
    }
  }
  // At most ten lines of a kind a window of ten seconds, however many were sent.
  const auto windows = static_cast<size_t>((std::chrono::steady_clock::now() - start) / 10s) + 1;
  for (const auto& k : kinds) EXPECT_LE(said(ReadFile(k.log), k.line).lines, 10 * windows) << k.name;
  // A device that reconnects at will: its connection's lines are held back as well.
  for (const char* line : {"Added a new device connection.", "Removed a device from the system."})
    EXPECT_LE(said(ReadFile(connManagerLog()), line).lines, 10 * windows) << line;
}

// While the daemon stands still, a new device's handshake waits for its key server; the devices
// already connected go on exchanging messages through the gateway meanwhile.
TEST_F(ConnManagerE2E, ConnectedDevicesAreServedWhileANewDevicesHandshakeWaitsForAStoppedDaemon) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  auto lamp = subscriber("lamp", "lamp");
  // The sensor stays connected and publishes each line written to its input.
  auto sensor = streamer();
  ASSERT_TRUE(sensor.feed.Valid());
  auto& feed = sensor.feed;
  ASSERT_TRUE(commons::WriteAll(feed.Get(), "before\n").has_value());
  ASSERT_TRUE(lamp->WaitForOutput("d2d/stream before", 20s)) << lamp->Output() << sensor.program->Output();
  const pid_t cm = connManagerPid();
  ASSERT_GT(cm, 0);

  ASSERT_EQ(::kill(daemon.Pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon.Pid()};
  fg::testing::ChildProgram newcomer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(inst.devicePort),
                                      "-tls1_2", "-cert", devices["stranger"].cert, "-key", devices["stranger"].key});
  ASSERT_TRUE(WaitFor([&] { return requestUnreadByDaemon(cm, static_cast<uint16_t>(inst.port)); }, 20s))
      << "the handshake's signature never reached the daemon";
  ASSERT_TRUE(commons::WriteAll(feed.Get(), "during\n").has_value());
  EXPECT_TRUE(lamp->WaitForOutput("d2d/stream during", 10s)) << "nothing was delivered while the daemon stood still";
  EXPECT_TRUE(requestUnreadByDaemon(cm, static_cast<uint16_t>(inst.port)));

  ASSERT_EQ(::kill(daemon.Pid(), SIGCONT), 0);
  EXPECT_EQ(newcomer.Wait(30s), 0) << newcomer.Output();
}

// Thousands of connections that never connect flood the device port from addresses of their
// own: plain TCP, and TLS handshakes stalled after their ClientHello. A device that comes during
// the flood is served within 5 s, the devices connected before it keep exchanging messages, and
// the connection manager stays within 64 MB (in the plain build).
TEST_F(ConnManagerE2E, NewDevicesConnectWhileIdleConnectionsFloodTheDevicePort) {
  using components::connmanager::deviceserver::testing::Flood;
  using components::connmanager::deviceserver::testing::FloodKind;
  using components::connmanager::deviceserver::testing::FloodName;
  constexpr int kFlood = 3000;
  // The bounds are the plain build's. An instrumented server takes several times as long for
  // each handshake and holds several times the memory: there the new device is still waited
  // for, and the peak is not judged.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kServedWithin = 60s;
#else
  constexpr auto kServedWithin = 5s;
#endif
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kFlood + 256) GTEST_SKIP() << "too few descriptors for the flood";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto lamp = subscriber("lamp", "lamp");
  auto sensor = streamer();
  ASSERT_TRUE(sensor.feed.Valid());
  ASSERT_TRUE(commons::WriteAll(sensor.feed.Get(), "before\n").has_value());
  ASSERT_TRUE(lamp->WaitForOutput("d2d/stream before", 20s)) << lamp->Output() << sensor.program->Output();
  const pid_t cm = connManagerPid();
  ASSERT_GT(cm, 0);

  for (FloodKind kind : {FloodKind::PlainTcp, FloodKind::StalledTls}) {
    const std::string name = FloodName(kind);
    SCOPED_TRACE(name);
    Flood flood(inst.devicePort, kind, kFlood);

    std::vector<std::string> args = {"mosquitto_pub", "-i", "newcomer", "-t", "d2d/new", "-m", name, "-q", "0"};
    for (const auto& a : tls("newcomer")) args.push_back(a);
    fg::testing::ChildProgram newcomer(args);
    EXPECT_EQ(newcomer.Wait(kServedWithin), 0) << "the new device was not served in time: " << newcomer.Output();
    EXPECT_TRUE(lamp->WaitForOutput("d2d/new " + name, 20s)) << lamp->Output();

    ASSERT_TRUE(commons::WriteAll(sensor.feed.Get(), "during " + name + "\n").has_value());
    EXPECT_TRUE(lamp->WaitForOutput("d2d/stream during " + name, 20s)) << lamp->Output();
    EXPECT_TRUE(ProcessRuns(sensor.program->Pid())) << sensor.program->Output();
  }
  // The most the connection manager ever held in memory (an instrumented build also keeps freed
  // memory in quarantine).
  const std::string status = ReadFile("/proc/" + std::to_string(cm) + "/status");
  const auto at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(std::stol(status.substr(at + 6)), 64 * 1024) << "KiB at its peak";
#endif
}

}  // namespace
}  // namespace fg::e2e
