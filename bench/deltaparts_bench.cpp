// Two costs of the delta path that must stay flat per item however large an update
// is, for bench/deltaparts.sh:
//   folder: writing chunks of 4 KiB into one folder with writeFileAtomic, 1,000 then
//           100,000 of them into a fresh folder each; the time per chunk of the large
//           run against the small one's (a folder listed at every write made it grow
//           with the folder: 1.5 ms a file at 5,000, 7 ms by 20,000);
//   index:  reading indexes of 10K, 100K and 1M chunk entries with parseIndex; the
//           time per entry of each against the smallest's (a reader that looked
//           through the list at the end of every object took 50 s for 320K).
//
// Usage: deltaparts_bench folder DIR
//        deltaparts_bench index
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/base/format.h"
#include "launcher/index.h"
#include "launcher/os/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Seconds to write n chunks of 4 KiB into a fresh folder under dir.
double writeChunks(const std::filesystem::path& dir, int n) {
  const std::filesystem::path folder = dir / zorv::strf("chunks-%d", n);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string bytes(4096, 'c');
  const auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    if (zorv::Error err = zorv::writeFileAtomic(folder / zorv::strf("%064d", i), bytes, 0644)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      std::exit(1);
    }
  }
  const double s = secondsSince(start);
  std::filesystem::remove_all(folder);
  return s;
}

// An index of one file cut into n chunks of 64 KiB.
std::string indexOf(int n) {
  zorv::BuildIndex ix;
  ix.Build = "bench";
  ix.Store = "https://dl.example/chunks/";
  zorv::IndexFile f;
  f.Path = "data/big.pck";
  f.Sha256 = std::string(64, 'a');
  for (int i = 0; i < n; i++) {
    f.Chunks.push_back({zorv::strf("%064x", i), 65536, 40000});
    f.Size += 65536;
  }
  ix.Files.push_back(std::move(f));
  return zorv::dumpIndex(ix);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "folder") == 0) {
    const double small = writeChunks(argv[2], 1000) / 1000;
    const double large = writeChunks(argv[2], 100000) / 100000;
    std::printf("writeFileAtomic into one folder: %.1f us a chunk at 1,000, %.1f us at 100,000: ratio %.2f (aim ~1)\n",
                small * 1e6, large * 1e6, large / small);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "index") == 0) {
    double base = 0;
    for (const int n : {10000, 100000, 1000000}) {
      const std::string text = indexOf(n);
      const auto start = Clock::now();
      const zorv::IndexResult r = zorv::parseIndex(text);
      const double per = secondsSince(start) / n;
      if (r.err) {
        std::fprintf(stderr, "%s\n", r.err.message().c_str());
        return 1;
      }
      if (base == 0) base = per;
      std::printf("parseIndex, %7d entries (%.1f MiB): %.2f us an entry, %.2f x the 10K index's\n", n,
                  static_cast<double>(text.size()) / 1048576, per * 1e6, per / base);
    }
    return 0;
  }
  std::fprintf(stderr, "usage: deltaparts_bench folder DIR | index\n");
  return 2;
}
