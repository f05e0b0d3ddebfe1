#pragma once
// Package-private: the protocol side of one device connection, apart from its transport. A
// Session splits the bytes its connection has read into packets, decodes them and hands each to
// its handler (one unit per packet: connect.cpp, publish.cpp, ...). What a handler asks of the
// connection (write a packet, close, run a call off the event loop) goes through Link, which the
// transport (transport_internal.h: the event loop, the TLS listener, the sockets) implements.
// Nothing here reaches Asio or OpenSSL.
//
// Every member of Session runs on the event loop's thread, as does every Link call marked
// "loop"; Link::Submit may be called from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "components/connmanager/deviceserver/drops_internal.h"
#include "components/connmanager/deviceserver/server.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "mqtt/fixed_header.h"
#include "mqtt/packet.h"

namespace fg::components::connmanager::deviceserver {

// The component's logger: MY_FUNCTION_ZRN, or "conn_manager".
logging::Logger& Log();

// Kind tag of the framer's refusal of a packet other than a CONNECT from a peer whose CONNECT
// has not been accepted (a CONNECT over the cap is kPacketTooLarge).
inline constexpr ErrorKind kNotAConnect{"mqtt.notAConnect"};

// Splits a byte stream into MQTT packets, skipping PUBLISH packets above the size cap without
// keeping their bytes. Until AnyPacket, only a CONNECT of at most the given size passes; the
// first byte of anything else, or a larger length, is an error.
class Framer {
 public:
  explicit Framer(uint32_t maxConnect) : connectLimit_(maxConnect) {}
  void AnyPacket() { connectLimit_ = 0; }
  struct Event {
    enum class Kind { None, Packet, Skipped } kind = Kind::None;
    uint8_t first = 0;
    std::string body;       // Packet
    uint32_t skipped = 0;   // Skipped: the announced size
  };
  // Consumes bytes from the front of data until one packet is complete or skipped (returned)
  // or data is used up (Kind::None). An error closes the connection.
  Result<Event> Feed(std::string_view& data);
  // Bytes held for an unfinished packet.
  size_t Held() const { return body_.capacity(); }

 private:
  enum class Stage { First, Length, Body, Skip };
  Result<Event> finish();
  Stage stage_ = Stage::First;
  uint32_t connectLimit_;  // not 0: only a CONNECT of at most this many bytes
  uint8_t first_ = 0;
  fg::mqtt::RemainingLengthReader length_;
  uint32_t want_ = 0;
  uint32_t announced_ = 0;
  std::string body_;
};

// The log lines a peer can repeat at will, each kind limited on its own so that a flood of one
// keeps the others' share. A server keeps one set for peers not yet connected and one for the
// devices whose CONNECT it accepted: a listed device can repeat its lines at will too (reconnect,
// break the protocol, publish what is refused), and a flood of strangers does not hide them.
struct LogLimits {
  logging::RepeatLimiter full, pendingFull, addressFull, acceptError, handshake, decode, notConnect, noConnect, refused,
      version;
  logging::RepeatLimiter eof, closedReading, closed, cleaned, fingerprint, sendError;
  // A connected device's: its protocol errors, its connection coming and going, its messages
  // on their way out.
  logging::RepeatLimiter secondConnect, qos, unknownType, accepted, disconnect, terminated, adding, removing, removed,
      delivering, superseded, goneUnregistered;
  // A connection closed to make room for a new one: a flood closes one for each it opens, so
  // one line a window says that it goes on, with the count of the others.
  logging::RepeatLimiter fullEvicted{1, std::chrono::seconds(10)}, pendingEvicted{1, std::chrono::seconds(10)},
      addressEvicted{1, std::chrono::seconds(10)};
};

// Writes the line with the fields and "suppressed" (the lines the limiter held back since its
// last one).
template <class... F>
void LogRepeatable(logging::RepeatLimiter& limiter, logging::LogLevel level, std::string_view message,
                   const F&... fields) {
  logging::LogLimited(Log(), limiter, level, message, fields...);
}

// What a session asks of its connection's transport.
class Link {
 public:
  virtual ~Link() = default;
  // The peer's address and port, set when the connection was accepted.
  virtual const std::string& Peer() const = 0;
  // Any thread: queues an encoded packet for the writer without blocking; drops it (counted,
  // logged as the server limits such lines) when the connection's outbound queue is full.
  virtual void Submit(const fg::mqtt::Packet& p) = 0;
  // Any thread: counts (and logs, limited) a message of the device that was not delivered.
  virtual void NoteDrop(DropKind kind, std::string_view clientId) = 0;
  // loop: closes the connection now.
  virtual void CloseNow() = 0;
  // loop: nothing more is read; the connection closes once what is queued has been written.
  virtual void CloseAfterWrite() = 0;
  // loop: runs f off the loop, in this connection's order; reading pauses while too many are
  // pending. The connection lives until f has run.
  virtual void OffLoop(std::function<void()> f) = 0;
  // loop: the client id the outbound queue's log lines name.
  virtual void NameQueue(const std::string& clientId) = 0;
  // loop: the session's CONNECT was accepted: the connection stops its CONNECT timer, stops
  // counting as pending, and registers under the client id with the server and the registry.
  virtual void Register(const std::string& clientId) = 0;
};

// What every session of a server shares: the accepted fingerprints, the translator, the log
// limits (before and after a CONNECT was accepted). The server outlives its sessions.
struct SessionShared {
  const ClientCertFingerprints& ClientCerts;
  MessageTranslator& Translator;
  LogLimits& Limits;
  LogLimits& DeviceLimits;
};

class Session {
 public:
  Session(Link& link, const SessionShared& shared, uint32_t maxConnect)
      : link_(link), shared_(shared), framer_(maxConnect) {}

  // The TLS handshake is done; the fingerprint of the client's certificate (empty without one).
  void Handshaken(std::string fingerprint) {
    handshaken_ = true;
    fingerprint_ = std::move(fingerprint);
  }
  bool Handshaken() const { return handshaken_; }
  // A CONNECT was accepted.
  bool Connected() const { return connected_; }
  const std::string& ClientId() const { return clientid_; }
  // The limiter for a line of this connection: the devices' once its CONNECT was accepted.
  logging::RepeatLimiter& Limit(logging::RepeatLimiter LogLimits::*which) const {
    LogLimits& limits = connected_ ? shared_.DeviceLimits : shared_.Limits;
    return limits.*which;
  }

  // Takes bytes from the front of data up to and including the next whole packet (or a
  // PUBLISH skipped for its size) and handles it. False when nothing more is to be handled now:
  // data is used up, or the connection was closed (a framing or decoding error).
  bool Receive(std::string_view& data);

 private:
  void dispatch(fg::mqtt::Packet& p);
  // The packet handlers (one unit each).
  void onConnect(fg::mqtt::Connect& p);
  void onPublish(fg::mqtt::Publish& p);
  void onSubscribe(const fg::mqtt::Subscribe& p);
  void onUnsubscribe(const fg::mqtt::Unsubscribe& p);
  void onPingreq();
  void onDisconnect();

  Link& link_;
  const SessionShared& shared_;
  Framer framer_;
  std::string addr_;         // recorded when the CONNECT was accepted
  std::string clientid_;
  std::string fingerprint_;  // of the first client certificate, after the handshake
  bool handshaken_ = false;
  bool connected_ = false;   // a CONNECT was accepted
};

}  // namespace fg::components::connmanager::deviceserver
