#pragma once
// Package-private: the dialers' connect and hand-shake reads, bounded by a deadline, over the
// descriptor I/O of commons/fd.h.
#include <string>
#include <string_view>

#include "commons/error.h"
#include "commons/fd.h"

namespace fg::proxy::netio {

using commons::Deadline;

// A non-blocking, close-on-exec socket connected to host:port, trying every address of the
// host in turn. Failures read "connect to <host:port>: <reason>".
Result<commons::UniqueFd> ConnectTcp(const std::string& host, const std::string& port, const Deadline& d);

// Exactly n bytes of a reply that has begun: any end of input is "unexpected EOF".
Result<std::string> ReadExact(int fd, size_t n, const Deadline& d);
// Bytes up to and including the first "\r\n\r\n", read one at a time so nothing after it is
// consumed; at most max bytes.
Result<std::string> ReadHeaderBlock(int fd, size_t max, const Deadline& d);

// Splits "host:port" / "[v6]:port"; false when it has no port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);
// "host:port", with brackets when host is an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An address or a host as an error shows it: escaped and cut by the one cutter (commons/quote.h),
// since a setting or a peer named it.
std::string Shown(std::string_view address);

}  // namespace fg::proxy::netio
