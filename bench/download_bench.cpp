// Runs the launcher's download on one address, for bench/download.sh.
// Usage: download_bench URL TARGET SHA256 [SIZE]
// SIZE is the size a manifest would give (the download stops past it); 0 or none
// leaves it unknown.
// Prints the wall time in seconds. Exit status 1 with the error on failure.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "launcher/update.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: download_bench URL TARGET SHA256 [SIZE]\n");
    return 2;
  }
  const std::int64_t size = argc == 5 ? std::strtoll(argv[4], nullptr, 10) : 0;
  const auto start = std::chrono::steady_clock::now();
  const zorv::Error err =
      zorv::downloadRetry(zorv::Context::background(), argv[1], argv[2], argv[3], size, nullptr, nullptr, nullptr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
