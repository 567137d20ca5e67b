// Takes a lock file when told to, for tests of two processes racing for one lock.
// Usage: lock_racer PATH. Waits for one byte on standard input, calls takePidLock,
// prints "<holder> <error>" and a line feed, then stays alive until standard input
// closes, so the winner is still running while the other process judges the lock.
#include <unistd.h>

#include <cstdio>

#include "launcher/lock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char c;
  if (::read(0, &c, 1) != 1) return 3;
  const zorv::LockResult r = zorv::takePidLock(argv[1]);
  std::printf("%d %s\n", r.holder, r.err.message().c_str());
  std::fflush(stdout);
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
