/*
 * Fills a caller's buffer with kernel random bytes, from getrandom first and from /dev/urandom for
 * whatever is still missing.
 */
#include "commons/random.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commons/fd.h"

namespace fg::commons {

void KernelRandom(std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // getrandom may give fewer bytes than asked, so the next pass continues at got: 20 of 32
    // filled leaves 12 to ask for.
    const ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (got == buf.size()) return;
  const UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  const bool filled = fd.Valid() && ReadFull(fd.Get(), std::span<char>(reinterpret_cast<char*>(buf.data()) + got,
                                                                          buf.size() - got));
  if (!filled) {
    std::fputs("no kernel random source\n", stderr);
    std::abort();
  }
}

}  // namespace fg::commons
