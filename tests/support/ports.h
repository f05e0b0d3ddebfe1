#pragma once
// Loopback ports for tests: never a fixed number. A server under test that can listen on port 0
// should; FreePort is for the one that must be told its port before it starts (a program's
// flag, a configuration file), and hands out a port the kernel chose a moment ago.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commons/fd.h"

namespace fg::testing {

// A loopback TCP port nobody had bound at the moment of asking, chosen below the range the
// kernel gives outgoing connections (so a flood elsewhere cannot take it before the server
// listens). Throws std::runtime_error when the system gives none.
uint16_t FreePort();

// A listening TCP socket on 127.0.0.1 at a port the kernel picks; throws when it cannot listen.
commons::UniqueFd ListenLoopback(int backlog = 16);
// The local port a socket is bound to; 0 when it has none.
uint16_t PortOf(int fd);

// A connected TCP socket to 127.0.0.1:port (TCP_NODELAY set), or to a Unix socket; an invalid
// descriptor when the connection is refused. Time-outs given to DialUnix are set before it
// connects, so that a server whose backlog is full cannot hold the connect either.
commons::UniqueFd DialLoopback(uint16_t port);
commons::UniqueFd DialUnix(const std::string& path, std::optional<std::chrono::milliseconds> timeouts = std::nullopt);

// Whether something accepts connections on the loopback port now.
bool Listening(uint16_t port);

// Receive and send time-outs on a socket, so that a blocking call in a test cannot hang.
void SetSocketTimeouts(int fd, std::chrono::milliseconds limit);

}  // namespace fg::testing
