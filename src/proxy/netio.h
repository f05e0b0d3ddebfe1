#pragma once
// Package-private: socket I/O bounded by a deadline, shared by the dialers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::proxy::netio {

using Clock = std::chrono::steady_clock;
// No value means no limit.
using Deadline = std::optional<Clock::time_point>;

Deadline DeadlineAfter(std::chrono::nanoseconds timeout);
// What is left of the deadline as a timeout (zero means no limit, as Dial takes it); a passed
// deadline gives one nanosecond so the next step fails at once.
std::chrono::nanoseconds Remaining(const Deadline& d);

// A non-blocking, close-on-exec socket connected to host:port, trying every address of the
// host in turn. Failures read "dial tcp <host:port>: <reason>".
Result<int> ConnectTcp(const std::string& host, const std::string& port, const Deadline& d);

Status WriteAll(int fd, std::string_view data, const Deadline& d);
// Exactly n bytes.
Result<std::string> ReadExact(int fd, size_t n, const Deadline& d);
// Bytes up to and including the first "\r\n\r\n", read one at a time so nothing after it is
// consumed; at most max bytes.
Result<std::string> ReadHeaderBlock(int fd, size_t max, const Deadline& d);

// Splits "host:port" / "[v6]:port"; false when it has no port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);
// "host:port", with brackets when host is an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Switches the socket between blocking mode (for its owner) and non-blocking mode (for the
// bounded hand-shakes here).
Status SetBlocking(int fd);
Status SetNonBlocking(int fd);

}  // namespace fg::proxy::netio
