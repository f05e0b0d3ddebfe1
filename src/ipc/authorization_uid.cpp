/*
 * Decides whether an HTTP caller on the same host may proceed by finding which uid owns its TCP
 * connection. Kernel table text is split into rows, and each endpoint becomes plain address text,
 * so that rows and requests can be compared as strings once the request's addresses pass through
 * the same formatting. The authorizer fetches the tables for each request, picks the row for the
 * caller's end and checks its uid against a set fixed at construction. A failed read or an
 * unreadable row ends in an error, never in permission.
 */
#include "commons/file.h"
#include "commons/parse_int.h"
#include "ipc/authorization_uid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace fg::ipc {

namespace {

constexpr int kNoContainer = 1;

// Writes out only on success, so a failed parse leaves the caller's default in place.
template <class T>
bool parseHex(std::string_view s, T& out) {
  auto v = commons::ParseInteger<T>(s, 16);
  if (v) out = *v;
  return v.has_value();
}

bool parseDec(std::string_view s, uint32_t& out) {
  auto v = commons::ParseInteger<uint32_t>(s);
  if (v) out = *v;
  return v.has_value();
}

std::string ipv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string ipv6Text(const in6_addr& a) {
  // A dual-stack socket lists an IPv4 peer in mapped form. Writing it as plain IPv4 lets it equal
  // the same address taken from the IPv4 table or from a request.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return ipv4Text(v4);
  }
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

// "0100007F:1F40": the address as the kernel's in-memory words in hexadecimal, then the port.
bool parseEndpoint(std::string_view s, bool ipv6, std::string& address, uint16_t& port) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || !parseHex(s.substr(colon + 1), port)) return false;
  const std::string_view hex = s.substr(0, colon);
  if (!ipv6) {
    uint32_t word = 0;
    // The kernel prints the in-memory word as a host-order number, so storing the parsed value
    // restores the network-order bytes. On a little-endian host "0100007F" becomes 7F 00 00 01,
    // which is 127.0.0.1. The port is printed already converted and needs no swap: 1F40 is 8000.
    if (hex.size() != 8 || !parseHex(hex, word)) return false;
    in_addr a{};
    a.s_addr = word;
    address = ipv4Text(a);
    return !address.empty();
  }
  if (hex.size() != 32) return false;
  in6_addr a{};
  // Each group of eight digits is its own host-order word, so the address cannot be read as 16
  // bytes in a row. On a little-endian host a last group of "01000000" gives the bytes 00 00 00
  // 01, the end of ::1.
  for (int i = 0; i < 4; ++i) {
    uint32_t word = 0;
    if (!parseHex(hex.substr(i * 8, 8), word)) return false;
    std::memcpy(a.s6_addr + i * 4, &word, 4);
  }
  address = ipv6Text(a);
  return !address.empty();
}

// The returned views point into line, so they hold only while its text lives.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line; the test keeps them from adding an empty
    // field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}


}  // namespace

std::optional<std::string> NormalizeAddress(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ipv4Text(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ipv6Text(v6);
  return std::nullopt;
}

Result<std::vector<TcpConnection>> ParseTcpTable(std::string_view text, bool ipv6) {
  std::vector<TcpConnection> out;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Without a final newline the rest becomes empty, which ends the loop after this line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The title line counts too, so the first connection is reported as row 2.
    if (lineNo++ == 0) continue;  // the column titles
    const auto f = fields(line);
    if (f.empty()) continue;
    // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
    TcpConnection c;
    if (f.size() < 8 || !parseEndpoint(f[1], ipv6, c.LocalAddress, c.LocalPort) ||
        !parseEndpoint(f[2], ipv6, c.RemoteAddress, c.RemotePort) || !parseDec(f[7], c.Uid)) {
      return Failf("unreadable row {} of the TCP{} table: {}", lineNo, ipv6 ? "6" : "", line);
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<TcpConnection>> ReadTcpTables() {
  auto v4 = commons::ReadFile("/proc/net/tcp");
  if (!v4) return Fail(v4.error());
  auto rows = ParseTcpTable(*v4, false);
  if (!rows) return rows;
  auto v6 = commons::ReadFile("/proc/net/tcp6");
  if (!v6) {
    // Only a missing file means there is no IPv6 table. Any other failure is passed on, since IPv4
    // rows alone could make a local caller look unmatched.
    if (v6.error().Errno() == ENOENT) return rows;
    return Fail(v6.error());
  }
  auto rows6 = ParseTcpTable(*v6, true);
  if (!rows6) return rows6;
  rows->insert(rows->end(), std::make_move_iterator(rows6->begin()), std::make_move_iterator(rows6->end()));
  return rows;
}

namespace {

class uidAuthorizer final : public UidAuthorizer {
 public:
  uidAuthorizer(std::set<uint32_t> authorizedUids, uint16_t daemonPort, TcpDataGetter tcpDataGetter);

  AuthResult Authorize(const httproutes::HttpRequest& request) override;
  std::optional<AuthResult> AuthorizeImmediately(const httproutes::HttpRequest&) override { return std::nullopt; }
  void Decorate(httproutes::HttpRequest& request, const std::string& clientId) override;

  // The caller's own end of its connection; "REMOTE" as client id when no row matches.
  AuthResult isClientBehindIPPortAuthorized(const httproutes::HttpRequest& request) const;

  const std::set<uint32_t>& authorizedUids() const override { return authorizedUids_; }

 private:
  TcpDataGetter tcpDataGetter_;
  std::set<uint32_t> authorizedUids_;
  uint16_t daemonPort_;
};

}  // namespace

std::shared_ptr<UidAuthorizer> NewUidAuthorizerForUids(std::set<uint32_t> authorizedUids, uint16_t daemonPort,
                                                       TcpDataGetter tcpDataGetter) {
  return std::make_shared<uidAuthorizer>(std::move(authorizedUids), daemonPort, std::move(tcpDataGetter));
}

// An empty std::function tests false, so the default argument falls back to ReadTcpTables and the
// stored getter can be called without a check.
uidAuthorizer::uidAuthorizer(std::set<uint32_t> authorizedUids, uint16_t daemonPort, TcpDataGetter tcpDataGetter)
    : tcpDataGetter_(tcpDataGetter ? std::move(tcpDataGetter) : TcpDataGetter(ReadTcpTables)),
      authorizedUids_(std::move(authorizedUids)),
      daemonPort_(daemonPort) {}

AuthResult uidAuthorizer::isClientBehindIPPortAuthorized(const httproutes::HttpRequest& request) const {
  auto table = tcpDataGetter_();
  if (!table) return {false, {}, table.error()};
  const auto peer = NormalizeAddress(request.PeerAddress);
  const bool serverKnown = !request.LocalAddress.empty();
  const auto server = serverKnown ? NormalizeAddress(request.LocalAddress) : std::nullopt;
  // A server address that is given but unreadable skips the search and ends as "REMOTE"; this also
  // guarantees that server holds a value when it is dereferenced below.
  if (peer && (!serverKnown || server)) {
    for (const auto& c : *table) {
      // The row wanted is the caller's socket, not the server's: for a caller on port 40000 and a
      // daemon on 8000, local is 40000 and remote is 8000. The server's own row has them reversed
      // and carries the server's uid.
      if (c.RemotePort != daemonPort_ || c.LocalPort != request.PeerPort || c.LocalAddress != *peer) continue;
      // With the server's end known the whole connection must match, so a row of another
      // connection that happens to share the caller's address and port is never taken.
      if (serverKnown && (c.RemoteAddress != *server || c.RemotePort != request.LocalPort)) continue;
      return {authorizedUids_.contains(c.Uid), std::to_string(c.Uid), std::nullopt};
    }
  }
  return {false, "REMOTE", std::nullopt};
}

AuthResult uidAuthorizer::Authorize(const httproutes::HttpRequest& request) {
  auto res = isClientBehindIPPortAuthorized(request);
  if (res.Err || res.Allowed) return res;
  // The text is built before ClientId is moved into the result, as it still reads it.
  auto err = Error::Format("request not allowed from uid: {}", res.ClientId);
  return {false, std::move(res.ClientId), std::move(err)};
}

void uidAuthorizer::Decorate(httproutes::HttpRequest& request, const std::string& clientId) {
  // The credential provider takes this header as the source of its work item and answers 400 when
  // it is empty.
  request.Headers.Set(kClientIdHeader, clientId);
}

std::shared_ptr<UidAuthorizer> NewUidAuthorizer(std::span<const ExecutionIdentity> executionConfigs,
                                                uint16_t daemonPort, TcpDataGetter tcpDataGetter) {
  std::set<uint32_t> uids;
  for (const auto& c : executionConfigs) {
    // Uids of functions in containers stay out, and shared ones collapse: modes and uids (1,
    // 1000), (2, 1001), (1, 1000) give just {1000}. With no function of this mode the set is empty
    // and every caller is refused.
    if (c.IsolationMode == kNoContainer) uids.insert(c.Uid);
  }
  return NewUidAuthorizerForUids(std::move(uids), daemonPort, std::move(tcpDataGetter));
}

}  // namespace fg::ipc
