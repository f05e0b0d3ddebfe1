#pragma once
// The device MQTT server of the connection manager. The group's devices connect over TLS (up
// to 1.2, ALPN "mqtt", a client certificate whose SHA-256 fingerprint must be listed for the
// thing named by the client id) and speak a subset of MQTT 3.1.1 (also the 3.1 protocol name):
// QoS 0 only, no retained store, no will, user name and password ignored, SUBSCRIBE and
// UNSUBSCRIBE acknowledged but not recorded. What a device publishes goes to the message
// translator; what routes and functions address to a device arrives on the device message queue
// and is written to that device's connection.
//
// All device connections share one event loop (no thread per connection). Calls into the
// translator and the device registry, which may block, run off that loop on a small pool, in
// order per connection; a connection reads nothing more while its call runs. A handshake whose
// key operation waits on the key server pauses as an OpenSSL async job and resumes when the
// key's answer is in, so it holds up nothing else.
//
// A peer not yet known costs little: a connection gets its TLS state only once it sends, the
// connections open and those not yet connected are capped, a CONNECT is the only packet read
// before one is accepted and its size is capped, and freed memory goes back to the system after
// a burst of connections has gone. Peers that only hold connections open cannot lock devices
// out: handshake plus CONNECT have a short deadline, and where a cap is reached the oldest
// connection not yet connected is closed to let the new one in, so a device is served unless as
// many newer connections come in before it has sent its CONNECT. One address has a share of
// those connections of its own: beyond it, its own oldest goes. Log lines such a peer can
// repeat at will are limited (the next line of a kind that passes carries the count of those
// dropped as "suppressed").
//
// Messages for devices are QoS 0 and no queue waits for room: where the device message queue or
// a connection's outbound queue is full, the message is dropped. Every message the server does
// not deliver is counted by reason (Drops); the drops of a full queue, and PUBLISH packets too
// large to take, are logged at most once per kind every DropLogInterval with their count and the
// device they were for, never a line per drop.
//
// Lock order: the server's lock, then its connection table's lock, then the device registry's
// lock. The registry may call TerminateQueue::Send while it holds its own lock: Send never takes
// the server's locks and never waits for the event loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/chan.h"
#include "commons/error.h"
#include "httpclient/httpclient.h"

namespace fg::components::connmanager::deviceserver {

// The protocol name under which the server's connections register with the device registry
// and its device message queue with the translator.
inline constexpr std::string_view kProtocol = "mqtt";
// The application protocol (ALPN) the listener offers.
inline constexpr std::string_view kApplicationProtocol = "mqtt";

// Capacities: the device message queue, one connection's outbound queue (packets and bytes).
inline constexpr size_t kDeviceMessageQueueCapacity = 100;
inline constexpr size_t kConnectionQueueCapacity = 10000;
inline constexpr size_t kConnectionQueueBytes = 8 * 1024 * 1024;
// The largest packet body read from a device: a 131072-byte payload with room for its topic.
// A larger PUBLISH is skipped and reported, the connection stays; any other packet that large
// closes the connection.
inline constexpr uint32_t kMaxRemainingLength = 132 * 1024 + 1024;
// How often at most the server writes a line about one kind of drop (a full queue, a PUBLISH
// too large): the first drop after a quiet interval at once, the rest of the interval in one
// line with their count when it ends.
inline constexpr std::chrono::milliseconds kDropLogInterval = std::chrono::seconds(5);

// What a peer not yet known can make the server hold. Defaults of ListenConfig.
// Connections open at once, devices and peers not yet connected alike.
inline constexpr size_t kDefaultMaxConnections = 1024;
// Of those, connections whose CONNECT has not been accepted yet (TCP, TLS handshake, CONNECT).
inline constexpr size_t kDefaultMaxPendingConnections = 128;
// Of those, connections from one peer address.
inline constexpr size_t kDefaultMaxPendingPerAddress = 32;
// The time a connection has for its TLS handshake and its CONNECT.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(10);
// The largest CONNECT body: a client id (the server takes up to 128 bytes) with room for a will,
// a user name and a password, which it reads past.
inline constexpr uint32_t kDefaultMaxConnectLength = 16 * 1024;
// The largest certificate chain a client may present in its handshake.
inline constexpr size_t kMaxClientCertificateChain = 32 * 1024;

// A client id, which is the device's thing name and its device id everywhere in the gateway:
// 1 to 128 bytes. A CONNECT with a longer one is refused with code 2, and a message a function
// addresses to a longer device id is refused.
inline constexpr size_t kMaxClientIdBytes = 128;
// A device id (a client id, or a text a peer or a function gave as one) as an error or a log
// line shows it: escaped and cut at kMaxClientIdBytes by the one cutter (commons/quote.h).
std::string ShownClientId(std::string_view id);

// The refusal texts by CONNACK return code (index 0 has none).
inline constexpr std::string_view kRefusalTexts[] = {
    "",
    "Connection Refused: unacceptable protocol version",
    "Connection Refused: identifier rejected",
    "Connection Refused: server unavailable",
    "Connection Refused: bad user name or password",
    "Connection Refused: not authorized",
};

// A message queued for a connected device. The device id is its MQTT client id (its thing
// name), without a "client/" prefix; the payload is bytes.
struct DeviceMessage {
  std::string TargetDeviceId;
  std::string Subject;
  std::string Payload;
  bool operator==(const DeviceMessage&) const = default;
};

// The queue the translator puts messages for connected devices on and the server's outbound
// loop takes them off, in order. A message that finds it full is dropped and counted for its
// device; the server reports those drops with its own (Server::Drops, its log).
class DeviceMessageQueue {
 public:
  explicit DeviceMessageQueue(size_t capacity = kDeviceMessageQueueCapacity) : chan_(capacity) {}
  DeviceMessageQueue(const DeviceMessageQueue&) = delete;
  DeviceMessageQueue& operator=(const DeviceMessageQueue&) = delete;

  // Without waiting: false when the queue is full (the message is dropped and counted) or
  // closed.
  bool TrySend(DeviceMessage m);
  // Waits for room; false when the queue is closed or the stop token fires first.
  bool Send(DeviceMessage m, std::stop_token st = {}) { return chan_.Send(std::move(m), st); }
  std::optional<DeviceMessage> Recv(std::stop_token st = {}) { return chan_.Recv(st); }
  std::optional<DeviceMessage> TryRecv() { return chan_.TryRecv(); }
  void Close() { chan_.Close(); }
  size_t Size() const { return chan_.Size(); }
  size_t Capacity() const { return chan_.Capacity(); }

  // Messages TrySend dropped because the queue was full, since it was made.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_acquire); }
  // Those drops by target device since the last call, and Dropped as it was then.
  struct Drops {
    std::map<std::string, uint64_t, std::less<>> ByDevice;
    uint64_t Dropped = 0;
  };
  Drops TakeDrops();

 private:
  commons::Chan<DeviceMessage> chan_;
  std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> recent_;  // mu_
  std::atomic<uint64_t> dropped_{0};
};

// What the server did not deliver, by reason, since it was made (the device message queue's
// drops since the queue was made). A full queue forces the first two; the next two follow a
// device that is not there to take the message; the last three are messages the server cannot
// carry at all.
struct DropCounts {
  // Messages for devices that found the device message queue holding its capacity.
  uint64_t DeviceQueueFull = 0;
  // Packets for a connection whose outbound queue held kConnectionQueueCapacity packets or
  // kConnectionQueueBytes bytes.
  uint64_t ConnectionQueueFull = 0;
  // Messages whose device had no connection when the outbound loop took them.
  uint64_t NotConnected = 0;
  // Packets still in a connection's outbound queue when it closed, or queued after (what was
  // already being written when it closed is lost with its socket, uncounted).
  uint64_t ConnectionClosed = 0;
  // Messages that could not be encoded as a PUBLISH.
  uint64_t Unencodable = 0;
  // PUBLISH packets from devices above kMaxRemainingLength, skipped unread.
  uint64_t TooLarge = 0;
  // PUBLISH packets from devices with QoS 1 or 2: never acknowledged, their connection closed.
  uint64_t QosRefused = 0;

  uint64_t QueueFull() const { return DeviceQueueFull + ConnectionQueueFull; }
  uint64_t Total() const {
    return DeviceQueueFull + ConnectionQueueFull + NotConnected + ConnectionClosed + Unencodable + TooLarge +
           QosRefused;
  }
  bool operator==(const DropCounts&) const = default;
};

// A signal closed once, by the connection that ends itself on a termination request.
using Receipt = std::shared_ptr<commons::Chan<std::monostate>>;
Receipt NewReceipt();

struct TerminateMessage {
  Receipt R;
};

// The queue on which the device registry asks one connection to end itself. Send hands the
// request over without waiting for the event loop; the connection closes itself and then
// closes the receipt. After the connection has ended, Send closes the receipt at once.
class TerminateQueue {
 public:
  virtual ~TerminateQueue() = default;
  virtual void Send(TerminateMessage m) = 0;
};

// What the server calls in the message translator: for every accepted PUBLISH with QoS 0, the
// connection's client id (empty before a CONNECT was accepted), the topic name and the payload
// bytes. The result is not looked at. The translator's device message queue is the one the
// server is given (ServerDeps::DeviceMessages), registered under kProtocol by whoever builds
// both.
class MessageTranslator {
 public:
  virtual ~MessageTranslator() = default;
  virtual Status ProcessMessage(std::string_view clientId, std::string_view subject,
                                std::string_view payload) = 0;
};

// What the server calls in the device registry; the protocol is always kProtocol. The server
// registers one device's connections in the order their CONNECTs were accepted, never an older
// one after a newer, and never one that has closed or whose peer has closed it by then.
class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;
  // When a connection registers: ends an older connection of the same device first (waiting at
  // most 1 s for its receipt).
  virtual void AddDevice(std::string_view deviceId, std::string_view protocol,
                         std::shared_ptr<TerminateQueue> terminate) = 0;
  // When a registered connection goes, named by the terminate queue it registered with: only
  // that connection's registration is removed, never a newer one's.
  virtual void RemoveDevice(std::string_view deviceId, std::string_view protocol,
                            const std::shared_ptr<TerminateQueue>& terminate) = 0;
  // When the server stops: ends the device's connection (at most 1 s) and removes it.
  virtual void DisconnectAndRemoveDevice(std::string_view deviceId, std::string_view protocol) = 0;
};

// The server's certificate: the DER chain, leaf first, and its private key (in memory, on a
// token, or held by the daemon's key server). The signature schemes (TLS code points) the
// certificate names; empty gives the server's own list.
struct ServerCertificate {
  std::vector<std::string> Certificate;
  std::shared_ptr<const httpclient::PrivateKey> PrivateKey;
  std::vector<uint16_t> SupportedSignatureAlgorithms;
  // The key's private operations may wait (a key held by the daemon's key server): handshakes
  // then run as OpenSSL async jobs, and such a key carries its operations off the event loop
  // while the job pauses (keyserver/remoteclient), so a wait holds up only its own connection.
  bool KeyMayWait = false;
};

// Thing name -> accepted fingerprints (64 lower-case hex characters of the SHA-256 of the DER
// client certificate), in the order of the group's extract.
using ClientCertFingerprints = std::map<std::string, std::vector<std::string>, std::less<>>;

// Where and how the server listens.
struct ListenConfig {
  uint16_t Port = 8883;  // every local address; 0 picks a free port (tests)
  std::string ApplicationProtocol = std::string(kApplicationProtocol);
  // Handshake plus CONNECT must be done within this; a slower client is dropped.
  std::chrono::milliseconds ConnectTimeout = kDefaultConnectTimeout;
  // Attempts of opening the port (waits 0, <1, <3, <4 s in between).
  int ListenAttempts = 5;
  // Caps on the connections open, and on those not yet connected (at least 1). A new connection
  // that finds the second full, or the first full while some are not yet connected, closes the
  // oldest connection not yet connected; one that finds its address holding
  // MaxPendingPerAddress of them (0: no share of its own) closes that address's oldest instead.
  // Only where every open connection is a connected device is the new one closed, as it is
  // accepted, before anything is read or allocated for it. Either is logged as a warning, limited
  // like every line a peer can repeat. The first cap also stays 64 below the process's
  // descriptor limit, which the process needs for itself.
  size_t MaxConnections = kDefaultMaxConnections;
  size_t MaxPendingConnections = kDefaultMaxPendingConnections;
  size_t MaxPendingPerAddress = kDefaultMaxPendingPerAddress;
  // Before its CONNECT is accepted a peer may send only a CONNECT of at most this many bytes;
  // anything else closes the connection at its first bytes.
  uint32_t MaxConnectLength = kDefaultMaxConnectLength;
};

// The listening endpoint of a server. CreateListener makes the TLS listener; the waiting
// listener used while no usable certificate exists is any other implementation: the server
// calls its Accept from a task of its own until it fails, and it must fail once Close was
// called.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Status Accept() = 0;
  virtual Status Close() = 0;
  // The port listened on (0 for a listener without an address).
  virtual uint16_t Port() const { return 0; }
};

// Opens the TLS listener for the certificate on every local address at config.Port, retrying as
// "Listen on the configured port"; when every attempt fails: error log "MQTT server start error:
// unable to create a listener after retry." and the error.
Result<std::unique_ptr<Listener>> CreateListener(const ServerCertificate& certificate,
                                                 const ListenConfig& config);

// One change of a connection's registration, as ServerDeps::RunRegistration sees it.
struct RegistrationStep {
  enum class Kind { Add, Remove };
  Kind kind = Kind::Add;
  std::string_view ClientId;
  std::string_view Peer;  // "address:port" of the connection
};

struct ServerDeps {
  std::shared_ptr<MessageTranslator> Translator;  // required
  std::shared_ptr<DeviceRegistry> Registry;       // required
  // The queue the translator puts messages for connected devices on; a new one of capacity
  // kDeviceMessageQueueCapacity when none is given (DeviceMessages() then gives it).
  std::shared_ptr<DeviceMessageQueue> DeviceMessages;
  ListenConfig Listen;  // what Reload opens its new listener with
  // A kind of drop is logged at most once this long (kDropLogInterval).
  std::chrono::milliseconds DropLogInterval = kDropLogInterval;
  // Tests only: each registration step (a connection's adding, later its removal) runs through
  // this, off the loop on the connection's own order, by calling run; it may hold the step back
  // to order connections as a loaded pool might. Empty: every step runs at once.
  std::function<void(const RegistrationStep& step, const std::function<void()>& run)> RunRegistration;
};

class Server {
 public:
  virtual ~Server() = default;
  // Starts the accept loop and the outbound loop.
  virtual void Start() = 0;
  // Closes every device connection, replaces the listener by one for the certificate and starts
  // again. A listener that cannot be opened is fatal: "MQTT server start error: Unable to create
  // a new listener.".
  virtual void Reload(const ServerCertificate& certificate) = 0;
  // Never closed: the component's main task waits on it for the life of the process.
  virtual commons::Chan<std::monostate>& Done() = 0;
  virtual std::shared_ptr<DeviceMessageQueue> DeviceMessages() const = 0;
  // The current listener's port (0 while waiting for a certificate).
  virtual uint16_t Port() const = 0;
  // What was not delivered so far, by reason. Any thread.
  virtual DropCounts Drops() const = 0;
};

// Builds a server over the listener; starts nothing. Destroying the server stops it: its loops,
// every connection (deregistered as on a reload) and its tasks.
Result<std::unique_ptr<Server>> NewServer(std::unique_ptr<Listener> listener, ClientCertFingerprints clientCerts,
                                          ServerDeps deps);

// SHA-256 of DER bytes as 64 lower-case hex characters (the form of the fingerprint map).
std::string Fingerprint(std::string_view der);

}  // namespace fg::components::connmanager::deviceserver
