// The BIO between TLS and a connection's non-blocking socket: send and recv, with
// MSG_NOSIGNAL so that a peer gone away is an error of this connection, never a SIGPIPE of the
// process. The socket stays the event loop's to close.
#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "components/connmanager/deviceserver/tls_internal.h"

namespace fg::components::connmanager::deviceserver {
namespace {

int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool retriable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && retriable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fdOf(b), data, static_cast<size_t>(len), 0);
  if (n < 0 && retriable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "fg device socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

}  // namespace

BIO* NewSocketBio(int fd) {
  BIO* b = BIO_new(method());
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

void DetachSocketBio(BIO* b) {
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
}

}  // namespace fg::components::connmanager::deviceserver
