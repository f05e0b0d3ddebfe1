/*
 * Checks that the uid behind a TCP connection is found by matching the connection's two ends
 * against socket table rows, and that this uid decides whether a request is let in. The early
 * tests feed fixed text and hand-made rows to the parser and the authorizer; the later ones use
 * real sockets and need root. There a listener is opened, a forked child connects to it under
 * another uid, and the accepted connection is turned into a request. The child must stay alive
 * until the authorizer has answered, because its open socket is what keeps its row in the table.
 * The last tests combine the uid check with a token check, where the order of the authorizers
 * decides which requests can be answered without reading a table.
 */
#include "ipc/authorization_uid.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ipc/auth_fakes.h"
#include "ipc/fakes.h"

namespace fg::ipc {
namespace {

using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponse;
using httproutes::kDefaultBodyLimit;

// The uid the forked children switch to. The expected error and header texts below spell it out as
// 65534, so they change together with it.
constexpr uint32_t kNobody = 65534;

TEST(ParseTcpTable, ReadsBothAddressForms) {
  // The address is a 32-bit word printed from little-endian memory, so its bytes read backwards:
  // 0A00A8C0 is C0.A8.00.0A, or 192.168.0.10. The port is plain hex: 0016 is 22 and D431 is 54321.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 100 0 0 10 0\n"
      "   1: 0100007F:9C40 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1000        0 1002 1 0 20 4 30 10 -1\n"
      "   2: 0A00A8C0:0016 0100A8C0:D431 01 00000000:00000000 02:0009F1F0 00000000 65534        0 1003 2 0 20 4 30 10 -1\n";
  // Each row gives the local address and port, the remote address and port, then the owning uid.
  const std::vector<TcpConnection> want4 = {
      {"127.0.0.1", 8000, "0.0.0.0", 0, 0},
      {"127.0.0.1", 40000, "127.0.0.1", 8000, 1000},
      {"192.168.0.10", 22, "192.168.0.1", 54321, kNobody},
  };
  auto rows = ParseTcpTable(v4, false);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, want4);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F40 00000000000000000000000001000000:A000 01 00000000:00000000 "
      "00:00000000 00000000   123        0 2001 1 0 20 4 30 10 -1\n"
      "   1: 0000000000000000FFFF00000100007F:1F40 0000000000000000FFFF00000100007F:A001 01 00000000:00000000 "
      "00:00000000 00000000     0        0 2002 1 0 20 4 30 10 -1\n"
      "   2: B80D0120000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     7        0 2003 1 0 20 4 30 10 -1\n";
  const std::vector<TcpConnection> want6 = {
      {"::1", 8000, "::1", 40960, 123},
      {"127.0.0.1", 8000, "127.0.0.1", 40961, 0},
      {"2001:db8::1", 80, "::", 0, 7},
  };
  rows = ParseTcpTable(v6, true);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, want6);
}

TEST(ParseTcpTable, RefusesUnreadableRows) {
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  // One bad row fails the whole parse instead of being skipped, so a damaged table cannot pass for
  // one that merely lacks the caller.
  const char* rows[] = {
      "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000\n",       // no uid
      "   0: 0100007G:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0\n",     // not hex
      "   0: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0\n",          // no port
      "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1\n",    // negative uid
      "   0: 00000000000000000000000001000000:1F40 00000000:0000 0A 0:0 00:0 0 0\n",        // IPv6 in IPv4 table
  };
  for (const char* row : rows) EXPECT_FALSE(ParseTcpTable(header + row, false)) << row;
  EXPECT_TRUE(ParseTcpTable(header + "\n", false)) << "blank lines are no rows";
}

// Ends are compared as text, so each address needs a single spelling: the mapped form shrinks to
// IPv4 and the long form of loopback to ::1. Host names are not resolved; they give nullopt, as
// does empty text.
TEST(NormalizeAddress, WritesAddressesAsTheTablesDo) {
  EXPECT_EQ(NormalizeAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(NormalizeAddress("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(NormalizeAddress("0:0:0:0:0:0:0:1"), "::1");
  EXPECT_EQ(NormalizeAddress("localhost"), std::nullopt);
  EXPECT_EQ(NormalizeAddress(""), std::nullopt);
}

TEST(UidAuthorizer, MatchesTheCallersOwnEndOfItsConnection) {
  const std::vector<TcpConnection> table = {
      {"127.0.0.1", 8000, "0.0.0.0", 0, 0},              // the listener
      {"127.0.0.1", 8000, "127.0.0.1", 40000, 0},        // the server's end
      {"127.0.0.1", 40000, "127.0.0.2", 8000, 999},      // the same local end towards another address
      {"127.0.0.1", 40000, "127.0.0.1", 8000, 1000},     // the caller's end
      {"127.0.0.1", 40001, "127.0.0.1", 9000, 1000},     // another service
      {"::1", 40002, "::1", 8000, 1000},
  };
  // The reader replaces the kernel's tables and captures this vector by reference, so the vector
  // has to outlive the authorizer.
  auto authMade = NewUidAuthorizerForUids({1000}, 8000, [&] { return Result<std::vector<TcpConnection>>(table); });
  UidAuthorizer& auth = *authMade;
  struct Case {
    const char* name;
    std::string peer;
    uint16_t peerPort;
    std::string local;  // empty: the server's end is not known
    uint16_t localPort;
    bool allowed;
    std::string clientId;
    std::string error;
  };
  const Case cases[] = {
      {"caller's end, server end known", "127.0.0.1", 40000, "127.0.0.1", 8000, true, "1000", ""},
      {"server end unknown takes the first row", "127.0.0.1", 40000, "", 0, false, "999",
       "request not allowed from uid: 999"},
      {"mapped peer address", "::ffff:127.0.0.1", 40000, "::ffff:127.0.0.1", 8000, true, "1000", ""},
      {"IPv6 loopback", "::1", 40002, "::1", 8000, true, "1000", ""},
      {"connection to another port", "127.0.0.1", 40001, "127.0.0.1", 8000, false, "REMOTE",
       "request not allowed from uid: REMOTE"},
      {"no row", "127.0.0.1", 45000, "127.0.0.1", 8000, false, "REMOTE", "request not allowed from uid: REMOTE"},
      {"server end does not match", "127.0.0.1", 40000, "127.0.0.3", 8000, false, "REMOTE",
       "request not allowed from uid: REMOTE"},
      {"no peer", "", 0, "", 0, false, "REMOTE", "request not allowed from uid: REMOTE"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.PeerAddress = c.peer;
    r.PeerPort = c.peerPort;
    r.LocalAddress = c.local;
    r.LocalPort = c.localPort;
    auto res = auth.Authorize(r);
    EXPECT_EQ(res.Allowed, c.allowed) << c.name;
    EXPECT_EQ(res.ClientId, c.clientId) << c.name;
    // An allowed case expects an empty text, which also catches an error set next to a positive
    // answer.
    EXPECT_EQ(res.Err ? res.Err->Message() : "", c.error) << c.name;
  }
}

TEST(UidAuthorizer, TableReadFailureRefusesWithItsError) {
  auto authMade =
      NewUidAuthorizerForUids({0}, 8000, [] { return Result<std::vector<TcpConnection>>(Fail("open /proc/net/tcp: denied")); });
  UidAuthorizer& auth = *authMade;
  HttpRequest r;
  r.PeerAddress = "127.0.0.1";
  r.PeerPort = 1;
  // The client id stays empty here, unlike the REMOTE of a lookup that worked but found no row,
  // and the reader's message arrives unchanged.
  auto res = auth.Authorize(r);
  EXPECT_FALSE(res.Allowed);
  EXPECT_EQ(res.ClientId, "");
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), "open /proc/net/tcp: denied");
}

TEST(NewUidAuthorizer, AuthorisesFunctionsWithoutAContainer) {
  // Identities whose first field is 1 contribute their uid; those with 2 are left out. So 2000 and
  // 3000 drop away, and the repeated 1000 collapses in the set.
  const ExecutionIdentity configs[] = {{1, 1000}, {2, 2000}, {1, 0}, {2, 3000}, {1, 1000}};
  auto auth = NewUidAuthorizer(configs, 8000);
  EXPECT_EQ(auth->authorizedUids(), (std::set<uint32_t>{0, 1000}));
}

// A TCP listener on a loopback address with an ephemeral port.
struct Listener {
  // Owned by the struct, which is why it is handed around by reference; -1 means there is nothing
  // to close.
  int fd = -1;
  uint16_t port = 0;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// family AF_INET or AF_INET6; address as text. False when the host cannot listen there.
bool listenOn(Listener& l, int family, const char* address) {
  // Stored before any check, so the destructor closes the socket on each early return below.
  l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return false;
  // Zeroed, so the port stays 0 and bind lets the kernel pick a free one.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return false;
    len = sizeof(sockaddr_in);
  } else {
    int off = 0;
    ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd, 8) != 0) return false;
  // Reads back the port the kernel chose; before bind it is not known.
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return true;
}

// Writes the address as the socket reports it, so an IPv4 peer of an IPv6 socket stays
// ::ffff:127.0.0.1. Bringing it to the tables' spelling is left to the authorizer. A family other
// than AF_INET is read as IPv6.
void endpointText(const sockaddr_storage& ss, std::string& address, uint16_t& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  address = buf;
}

// Gives up after ten seconds, so a stuck child fails the test instead of hanging it. On a
// listener, readable means a connection is waiting; on a pipe it can also mean that the writers
// are gone, so the caller still has to check what read returns.
bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// A child process that connects to the listener under the given uid and holds the connection
// until the parent lets it go (or goes away itself).
class ConnectingChild {
 public:
  // Two pipes link the processes: ready_ carries one verdict byte to the parent, and release_
  // carries no data, just the end of file that lets the child go. If a pipe cannot be made, pid_
  // stays -1 and Connected() returns false.
  ConnectingChild(uint32_t uid, int family, const char* address, uint16_t port) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    // The address is prepared before the fork, which leaves the child with little to do but system
    // calls.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a->sin_addr);
      a->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a->sin6_addr);
      a->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent may have had other threads.
      ::close(ready_[0]);
      ::close(release_[1]);  // so that the parent closing its end releases this child
      // Stands unless every step succeeds, so a failed uid change or connect is reported too and
      // the parent need not wait for a timeout.
      char verdict = 'E';
      // The group goes first, since after giving up root the process may no longer change it. The
      // raw calls avoid the C library wrappers, which try to apply the change to all threads and
      // are not fit for a child forked from a threaded process.
      if (::syscall(SYS_setgid, uid) == 0 && ::syscall(SYS_setuid, uid) == 0) {
        // Created after the uid change, because the table shows the uid the socket was created
        // under.
        const int s = ::socket(family, SOCK_STREAM, 0);
        // This succeeds once the kernel has queued the connection in the listener's backlog, so
        // the parent can wait for the verdict first and accept afterwards.
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) verdict = 'C';
      }
      (void)!::write(ready_[1], &verdict, 1);
      // Nothing is ever written to this pipe; the read blocks until the parent's end closes. Until
      // then the socket stays open and its row stays in the table. _exit then leaves without
      // running the parent's exit handlers or flushing its copied buffers.
      char b;
      (void)!::read(release_[0], &b, 1);
      ::_exit(0);
    }
    ::close(ready_[1]);
    // With the parent's copy of the write end closed, a child that dies early shows up as end of
    // file. The -1 keeps the destructor from closing a number that may have been reused.
    ready_[1] = -1;
    ::close(release_[0]);
    release_[0] = -1;
  }
  ~ConnectingChild() {
    // The pipes must be closed before waitpid: the child leaves its read when release_[1] closes,
    // and waiting first would block forever.
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0) {
      int status;
      // Reaps the child so that no zombie is left, and repeats the wait when a signal interrupts
      // it.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // True once the child reports its connection made.
  bool Connected() {
    // The read uses up the one byte, so this works once per child. A second call would wait out
    // the poll timeout and return false.
    char verdict = 0;
    return pid_ > 0 && waitReadable(ready_[0]) && ::read(ready_[0], &verdict, 1) == 1 && verdict == 'C';
  }

 private:
  pid_t pid_ = -1;
  // In both pipes index 0 is the read end and index 1 the write end; -1 marks an end that is not
  // open.
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

// The request the HTTP server would build for a connection accepted on the listener.
HttpRequest acceptRequest(const Listener& l, int& conn) {
  HttpRequest r;
  // On a timeout or failed accept, conn does not become a valid descriptor, so callers start it at
  // -1 and check it. On success the caller has to close it.
  if (!waitReadable(l.fd)) return r;
  sockaddr_storage peer{}, local{};
  socklen_t len = sizeof peer;
  conn = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (conn < 0) return r;
  // Set again because accept4 overwrote it with the length of the peer's address.
  len = sizeof local;
  ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len);
  endpointText(peer, r.PeerAddress, r.PeerPort);
  endpointText(local, r.LocalAddress, r.LocalPort);
  return r;
}

// Real connections from a process under another uid, found in the kernel's own tables.
TEST(UidAuthorizerOnRealConnections, FindsTheOwningUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect under another uid";
  struct Case {
    const char* name;
    int listenFamily;
    const char* listenAddress;
    int connectFamily;
    const char* connectAddress;
    const char* peerSeen;  // as the server sees its peer
  };
  // In the last case the server sees a mapped IPv6 peer, while the caller's own socket is IPv4 and
  // listed in the IPv4 table. The lookup must bridge the two spellings.
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1", "::1"},
      {"IPv4 caller of an IPv6 socket", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    // A host without IPv6, for example, skips that case with a log line instead of failing the
    // test.
    if (!listenOn(l, c.listenFamily, c.listenAddress)) {
      GTEST_LOG_(INFO) << "cannot listen on " << c.listenAddress << ": " << std::strerror(errno);
      continue;
    }
    // Declared after the listener and so destroyed before it, at the end of each round.
    ConnectingChild child(kNobody, c.connectFamily, c.connectAddress, l.port);
    ASSERT_TRUE(child.Connected());
    int conn = -1;
    auto req = acceptRequest(l, conn);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(req.PeerAddress, c.peerSeen);

    // No reader is passed here, so the lookup goes to the real tables. The port is the listener's,
    // since a caller's row must point to it.
    auto allowNobodyMade = NewUidAuthorizerForUids({kNobody}, l.port);
    UidAuthorizer& allowNobody = *allowNobodyMade;
    auto res = allowNobody.Authorize(req);
    EXPECT_TRUE(res.Allowed) << (res.Err ? res.Err->Message() : "");
    EXPECT_EQ(res.ClientId, std::to_string(kNobody));

    // The owner is still found, so the client id names 65534 although the answer is no.
    auto allowRootMade = NewUidAuthorizerForUids({0}, l.port);
    UidAuthorizer& allowRoot = *allowRootMade;
    res = allowRoot.Authorize(req);
    EXPECT_FALSE(res.Allowed);
    EXPECT_EQ(res.ClientId, std::to_string(kNobody));
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err->Message(), "request not allowed from uid: 65534");

    // The server's own end of the connection is never taken for the caller's.
    HttpRequest reversed = req;
    std::swap(reversed.PeerAddress, reversed.LocalAddress);
    std::swap(reversed.PeerPort, reversed.LocalPort);
    EXPECT_EQ(allowRoot.Authorize(reversed).ClientId, "REMOTE");
    ::close(conn);
  }
}

TEST(UidAuthorizerOnRealConnections, CredentialRouteLetsTheUidInWithoutAToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect under another uid";
  Listener l;
  ASSERT_TRUE(listenOn(l, AF_INET, "127.0.0.1"));
  ConnectingChild child(kNobody, AF_INET, "127.0.0.1", l.port);
  ASSERT_TRUE(child.Connected());
  int conn = -1;
  auto req = acceptRequest(l, conn);
  ASSERT_GE(conn, 0);

  auto table = std::make_shared<testing::FakeWorkerTable>();
  const ExecutionIdentity configs[] = {{1, kNobody}};
  // The request carries no token, so the first authorizer cannot accept it and the answer comes
  // from the uid.
  auto orAuth = NewOrAuthorizer(
      std::vector<std::shared_ptr<Authorizer>>{NewLumoAuthorizer(table), NewUidAuthorizer(configs, l.port)});
  auto recorder = std::make_shared<authtest::Recorder>();
  HttpResponse resp;
  NewAuthHandler(recorder, orAuth)->ServeHTTP(req, resp);
  EXPECT_EQ(resp.Status, 200);
  // The handler behind the check learns who the caller is from this header, which holds the uid as
  // text.
  EXPECT_EQ(recorder->Last().Get(kClientIdHeader), "65534");

  // The same connection on a daemon that runs no function under that uid.
  const ExecutionIdentity containerOnly[] = {{2, kNobody}};
  auto refused = NewOrAuthorizer(std::vector<std::shared_ptr<Authorizer>>{
      NewLumoAuthorizer(table), NewUidAuthorizer(containerOnly, l.port)});
  HttpResponse resp2;
  NewAuthHandler(recorder, refused)->ServeHTTP(req, resp2);
  EXPECT_EQ(resp2.Status, 401);
  EXPECT_EQ(resp2.Body, "Client is not authorized. \n");
  ::close(conn);
}


// What can be answered from memory is answered at once, in the authorizers' order; an answer
// that needs the tables waits for the request's own task, where the route's handler decides it.
TEST(OrAuthorizerImmediately, AnswersFromMemoryOnlyUpToTheFirstTableRead) {
  auto table = std::make_shared<testing::FakeWorkerTable>();
  const std::string token = "5a1d3c2b-8e9f-4071-b6a5-4c3d2e1f0a9b";
  table->AddWithToken(token, "worker-1", "zrn:zanth:lumo:us-west-2:150987654321:function:Hello:1", 10);
  // Counts table reads, which shows when the uid check really runs. The empty table it returns
  // means that this check refuses whoever asks.
  int reads = 0;
  auto uid = NewUidAuthorizerForUids(std::set<uint32_t>{4242}, 8000, [&]() -> Result<std::vector<TcpConnection>> {
    ++reads;
    return std::vector<TcpConnection>{};
  });
  auto lumo = NewLumoAuthorizer(table);
  auto withToken = [&] {
    HttpRequest r;
    r.Method = "GET";
    r.Target = "/2016-11-01/credentialprovider/";
    r.Headers.Set("Authorization", authtest::Basic(token));
    return r;
  };
  HttpRequest anonymous;
  anonymous.Method = "GET";
  anonymous.Target = "/2016-11-01/credentialprovider/";

  auto tokenFirstMade = NewOrAuthorizer({lumo, uid});
  Authorizer& tokenFirst = *tokenFirstMade;
  // The token is settled from memory before the uid is reached, so there is an answer at once.
  auto quick = tokenFirst.AuthorizeImmediately(withToken());
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(quick->Allowed);
  EXPECT_EQ(quick->ClientId, "worker-1");
  // No value means undecided, not refused: the token check has failed, but the uid check still
  // needs a table.
  EXPECT_FALSE(tokenFirst.AuthorizeImmediately(anonymous).has_value());
  // With no table-based authorizer in the list, the refusal is final and can be given at once.
  auto refused = NewOrAuthorizer({lumo})->AuthorizeImmediately(anonymous);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->Allowed);
  ASSERT_TRUE(refused->Err.has_value());
  EXPECT_EQ(refused->Err->Message(), "request not authorized");
  // Even a valid token has to wait here, because an earlier authorizer has not been answered yet.
  EXPECT_FALSE(NewOrAuthorizer({uid, lumo})->AuthorizeImmediately(withToken()).has_value()) << "the uid is asked first";
  EXPECT_EQ(reads, 0);

  auto recorder = std::make_shared<authtest::Recorder>();
  auto routeMade = NewAuthHandler(recorder, NewOrAuthorizer(std::vector<std::shared_ptr<Authorizer>>{lumo, uid}));
  HttpHandler& route = *routeMade;
  HttpRequest req = anonymous;
  HttpResponse resp;
  // Admission has a value although the caller is not yet authorised: the decision moves into
  // Serve, which does the one table read and then writes the 401.
  auto admitted = route.Admit(req, resp);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_FALSE(admitted->Authorized);
  EXPECT_EQ(admitted->BodyLimit, kDefaultBodyLimit);
  EXPECT_EQ(reads, 0);
  admitted->Serve(req, resp);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(resp.Status, 401);
  EXPECT_EQ(resp.Body, "Client is not authorized. \n");
  // The refusal stops the request before it reaches the wrapped handler.
  EXPECT_EQ(recorder->Calls(), 0);

  HttpRequest holder = withToken();
  HttpResponse served;
  admitted = route.Admit(holder, served);
  ASSERT_TRUE(admitted.has_value());
  // Already decided from the token, so Serve goes straight to the handler and the read count below
  // stays at 1.
  EXPECT_TRUE(admitted->Authorized);
  admitted->Serve(holder, served);
  EXPECT_EQ(served.Body, "served");
  EXPECT_EQ(recorder->Last().Get(kClientIdHeader), "worker-1");
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace fg::ipc
