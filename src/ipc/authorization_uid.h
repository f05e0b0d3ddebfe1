#pragma once
// Authorisation by the owner of a loopback TCP connection, for functions that run without a
// container and so share the host's network: the caller's end of its connection to the HTTP
// server is looked up in the kernel's TCP tables (/proc/net/tcp and /proc/net/tcp6), and the
// uid that owns it must be the RunAs uid of such a function.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "httproutes/handler.h"
#include "ipc/authorization.h"

namespace fg::ipc {

// One row of a kernel TCP table. Addresses are plain texts; an IPv4 address that an IPv6
// socket holds in mapped form ("::ffff:127.0.0.1") is written as the IPv4 address.
struct TcpConnection {
  std::string LocalAddress;
  uint16_t LocalPort = 0;
  std::string RemoteAddress;
  uint16_t RemotePort = 0;
  uint32_t Uid = 0;
  bool operator==(const TcpConnection&) const = default;
};

// Reads the connection tables afresh.
using TcpDataGetter = std::function<Result<std::vector<TcpConnection>>()>;

// The rows of one table in the kernel's text form (header line first); ipv6 selects the
// 32-digit address form of /proc/net/tcp6. A row that does not read fails the whole table.
Result<std::vector<TcpConnection>> ParseTcpTable(std::string_view text, bool ipv6);
// /proc/net/tcp followed by /proc/net/tcp6; a host without IPv6 has no second table.
Result<std::vector<TcpConnection>> ReadTcpTables();

// An address text in the form the tables are written in; nothing when it is no address.
std::optional<std::string> NormalizeAddress(std::string_view address);

// What the registry tells about how one function runs.
struct ExecutionIdentity {
  int32_t IsolationMode = 0;  // 1 without a container, 2 in a container
  uint32_t Uid = 0;           // RunAs uid
};

// Allowed when the caller's connection is owned by an authorised uid, with the uid in decimal as
// client id. Otherwise not allowed with "request not allowed from uid: <client id>", the client
// id "REMOTE" when no connection matched; a table that cannot be read gives its error. The
// caller's own end of its connection to the HTTP server is the row whose local end is the
// request's peer and whose remote end is the server's end of the connection (the daemon port,
// and the server's address when the request knows it). Never answers from memory: the tables
// are read at each request. Its decoration sets only the client id.
class UidAuthorizer : public Authorizer, public ClientIdDecorator {
 public:
  virtual const std::set<uint32_t>& authorizedUids() const = 0;
};

// Authorises the uids given; the tables are read with ReadTcpTables unless a getter is given.
std::shared_ptr<UidAuthorizer> NewUidAuthorizerForUids(std::set<uint32_t> authorizedUids, uint16_t daemonPort,
                                                       TcpDataGetter tcpDataGetter = {});

// Authorises the RunAs uid of every function that runs without a container. The set is fixed
// here; the tables are read at each request (with ReadTcpTables unless a getter is given).
std::shared_ptr<UidAuthorizer> NewUidAuthorizer(std::span<const ExecutionIdentity> executionConfigs,
                                                uint16_t daemonPort, TcpDataGetter tcpDataGetter = {});

}  // namespace fg::ipc
