// Unpacks an archive with the launcher's extractZip, for bench/extract.sh.
// Usage: extract_bench ARCHIVE DEST
#include <cstdio>

#include "launcher/update.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_bench ARCHIVE DEST\n");
    return 2;
  }
  const zorv::Error err = zorv::extractZip(argv[1], argv[2]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
