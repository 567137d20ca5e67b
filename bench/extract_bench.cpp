// Unpacks an archive as an install does, for bench/extract.sh: the launcher's
// extractZip, then one flush of the file system that holds what it wrote.
// Usage: extract_bench ARCHIVE DEST [--no-flush]
#include <cstdio>
#include <cstring>

#include "launcher/os/files.h"
#include "launcher/update.h"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--no-flush") == 0)) {
    std::fprintf(stderr, "usage: extract_bench ARCHIVE DEST [--no-flush]\n");
    return 2;
  }
  zorv::Error err = zorv::extractZip(argv[1], argv[2]);
  if (!err && argc == 3) err = zorv::flushFileSystem(argv[2]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
