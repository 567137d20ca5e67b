// Chooses the build index's chunk sizes and the chunk store's zstd level, for
// bench/chunking.sh. A synthetic build like bench/extract.sh's (5,000 files: many
// small, some medium, 50 large; a third text, a third already-compressed data, a
// third structured binary) is made in memory; then, for several sets of edits to 1 %
// of its files (half of them bytes inserted in the middle, half a region rewritten in
// place), each candidate average size counts what an update would download: the
// compressed chunks of the new build that the old one lacks, the requests for them,
// and the index. The time shown is (bytes) / bandwidth + requests x RTT / connections.
//
// Usage: chunking_bench sizes [MiB] [edit sets]
//        chunking_bench levels [MiB]
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "launcher/base/chunker.h"
#include "launcher/base/sha256.h"
#include "launcher/index.h"

namespace {

constexpr double kBandwidth = 20e6;  // bytes per second
constexpr double kRtt = 0.030;       // seconds
constexpr int kConnections = 8;
constexpr int kLevel = 3;            // the store's level while sizes are compared

// A SplitMix64 generator: the state steps by a fixed odd constant and the output is a scrambled
// copy of it, so zero is as good a seed as another. The same seed gives the same sequence, which
// makes builds and edit sets repeatable.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0, since it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // The top 53 bits over 2^53, as many as a double holds exactly, so the result is at least 0 and
  // stays below 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

struct File {
  std::string path;
  std::string bytes;
};

// Appends n bytes to what out already holds. Words of 8 bytes are copied and the last copy is
// shortened: for n = 10 it writes 8 bytes, then 2.
void randomBytes(Rng& r, std::string& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = r.next();
    std::memcpy(out.data() + at + i, &v, std::min<std::size_t>(8, n - i));
  }
}

// Lines of words from a fixed vocabulary with numbers among them: compresses about 3:1.
void text(Rng& r, const std::vector<std::string>& vocab, std::string& out, std::size_t n) {
  const std::size_t end = out.size() + n;
  while (out.size() < end) {
    const std::size_t words = 4 + r.below(11);
    for (std::size_t w = 0; w < words; w++) {
      if (r.below(8) == 0) {
        out += std::to_string(r.below(100000));
      } else {
        // The smaller of two even draws leans towards the front of the list: of 400 words the
        // first comes up about once in 200 picks, the last once in 160,000. The two draws may be
        // evaluated in either order without changing the result, as min is symmetric.
        out += vocab[std::min(r.below(vocab.size()), r.below(vocab.size()))];  // favours common words
      }
      out += w + 1 < words ? ' ' : '\n';
    }
  }
  // The loop adds whole lines and may overshoot, so the tail is cut to make exactly n bytes; the
  // last line can end in mid-word.
  out.resize(end);
}

// Vertex records of eight floats (position walking slowly, normal, texture place).
void mesh(Rng& r, std::string& out, std::size_t n) {
  const std::size_t end = out.size() + n;
  float pos[3] = {0, 0, 0};
  while (out.size() < end) {
    float v[8];
    // pos carries the running sum from record to record and v takes a copy of it; one step is at
    // most 0.005 either way.
    for (int k = 0; k < 3; k++) v[k] = pos[k] += static_cast<float>(r.unit() - 0.5) * 0.01f;
    // Rounding to steps of 1/256 (and 1/1024 below) leaves the low mantissa bits zero, which gives
    // the compressor something to find; raw random floats would be close to noise.
    for (int k = 3; k < 6; k++) v[k] = std::round(static_cast<float>(r.unit() * 2 - 1) * 256) / 256;
    for (int k = 6; k < 8; k++) v[k] = std::round(static_cast<float>(r.unit()) * 1024) / 1024;
    out.append(reinterpret_cast<const char*>(v), sizeof v);
  }
  // Cuts the last record when n is no multiple of 32: 2,000 bytes are 62 records and half of
  // another.
  out.resize(end);
}

std::vector<File> makeBuild(std::size_t mib) {
  // The seed is fixed, so the same MiB gives the same build in both modes and in later runs.
  // Vocabulary, sizes and contents draw from this one generator in turn, so an added draw changes
  // everything made after it.
  Rng r{5};
  std::vector<std::string> vocab;
  for (int i = 0; i < 400; i++) {
    std::string w;
    for (std::size_t k = 0, len = 2 + r.below(8); k < len; k++) w += static_cast<char>('a' + r.below(26));
    vocab.push_back(w);
  }
  std::vector<std::size_t> sizes;
  const std::size_t choices[] = {2'000, 20'000, 150'000};
  std::size_t small = 0;
  // emplace_back returns the new element, which is added to small at once. The three choices
  // average about 57 KB, so these files come to roughly 271 MiB.
  for (int i = 0; i < 4950; i++) small += sizes.emplace_back(choices[r.below(3)]);
  const std::size_t total = mib << 20;
  // The large files share what the small ones leave: 1024 MiB gives about 15 MiB each. If the
  // small files already reach the total, the test keeps the unsigned subtraction from wrapping and
  // the floor of 50 KiB makes each large file 1 KiB, so the build is then bigger than asked. They
  // must stay the last 50 entries, because edits() picks large files by position and sizesMode()
  // prints the size of the last one.
  for (int i = 0; i < 50; i++) sizes.push_back(std::max<std::size_t>(total > small ? total - small : 0, 50 << 10) / 50);
  std::vector<File> files(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); i++) {
    files[i].path = "pack" + std::to_string(i % 40) + "/sub" + std::to_string(i % 7) + "/file" + std::to_string(i);
    switch (i % 3) {
      case 0: text(r, vocab, files[i].bytes, sizes[i]); break;
      case 1: randomBytes(r, files[i].bytes, sizes[i]); break;
      default: mesh(r, files[i].bytes, sizes[i]); break;
    }
  }
  return files;
}

// One edit set, chosen by seed: 1 % of the files (large: one of the 50 large files),
// each with its new content. Even edits insert up to 8 KiB in the middle, odd ones
// rewrite up to 4 KiB in place.
std::vector<std::pair<std::size_t, std::string>> edits(const std::vector<File>& files, std::uint64_t seed, bool large) {
  // Small and large edits with the same seed get different streams: seed 0 starts them at 1 and 2,
  // seed 1 at 7920 and 7921.
  Rng r{seed * 7919 + (large ? 2 : 1)};
  std::unordered_set<std::size_t> chosen;
  if (large) chosen.insert(files.size() - 50 + r.below(50));
  while (!large && chosen.size() < files.size() / 100) chosen.insert(r.below(files.size()));
  // The set's own order depends on the standard library; sorting fixes which file gets which of
  // the draws that follow.
  std::vector<std::size_t> order(chosen.begin(), chosen.end());
  std::sort(order.begin(), order.end());
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t k = 0; k < order.size(); k++) {
    std::string b = files[order[k]].bytes;
    // The kind alternates within a set, and the seed flips which one comes first. A large set has
    // one edit, so there the seed alone decides: even seeds insert, odd ones rewrite.
    if ((k + seed) % 2 == 0) {
      std::string ins;
      randomBytes(r, ins, 1 + r.below(8192));
      // An insertion shifts the whole second half of the file, so chunks there are found again
      // only if the cuts follow the content rather than the offset.
      b.insert(b.size() / 2, ins);
    } else {
      std::string patch;
      randomBytes(r, patch, std::min<std::size_t>(4096, b.size()));
      // The patch is never longer than the file and the + 1 allows a start flush with the end, so
      // it fits and the file keeps its length.
      b.replace(r.below(b.size() - patch.size() + 1), patch.size(), patch);
    }
    out.emplace_back(order[k], std::move(b));
  }
  return out;
}

// The hash and the length are both of the uncompressed bytes.
struct Chunk {
  std::string sha;
  std::int64_t size;
};

// chunkEnds gives the offset just past each chunk, so a chunk runs from the previous end to its
// own: ends 100 and 250 make chunks of 100 and 150 bytes.
std::vector<Chunk> cut(const std::string& bytes, const zorv::ChunkSizes& s) {
  std::vector<Chunk> out;
  std::int64_t at = 0;
  for (const std::int64_t end : zorv::chunkEnds(bytes, s)) {
    zorv::Sha256 h;
    h.update(std::string_view(bytes).substr(at, end - at));
    out.push_back({h.hex(), end - at});
    at = end;
  }
  return out;
}

// Returns the compressed length only. The buffer is kept between calls to save allocations and
// overwritten by the next one, so this must stay on one thread.
std::size_t zsize(ZSTD_CCtx* cx, std::string_view bytes, int level) {
  static std::string buf;
  buf.resize(ZSTD_compressBound(bytes.size()));
  return ZSTD_compressCCtx(cx, buf.data(), buf.size(), bytes.data(), bytes.size(), level);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// For example, 10 MB in 40 requests take 0.5 s of transfer and 40 x 0.030 / 8 = 0.15 s of waiting,
// 0.65 s in all.
double cost(double bytes, double requests) { return bytes / kBandwidth + requests * kRtt / kConnections; }

struct Update {
  double bytes = 0, requests = 0;  // means over the edit sets
  double patch = 0;                // the index patch that lists the edited files
};

// What the edit sets would download, without the index.
Update update(const std::vector<File>& files, const std::unordered_map<std::string, std::size_t>& store,
              const zorv::ChunkSizes& s, ZSTD_CCtx* cx, int sets, bool large) {
  Update u;
  for (int set = 0; set < sets; set++) {
    // Starts empty for each set, because the sets are separate updates of the same old build: a
    // chunk is paid for once within a set, and again in the next.
    std::unordered_set<std::string> fetched;
    zorv::IndexPatch patch{.From = std::string(64, '0'), .Next = {.Build = "b2", .Store = "chunks/"}};
    for (const auto& [i, bytes] : edits(files, static_cast<std::uint64_t>(set), large)) {
      zorv::IndexFile& entry = patch.Next.Files.emplace_back();
      entry.Path = files[i].path;
      entry.Size = static_cast<std::int64_t>(bytes.size());
      entry.Sha256 = std::string(64, '0');
      std::int64_t at = 0;
      for (const Chunk& c : cut(bytes, s)) {
        // Compressed even if the store has the chunk, since the patch entry lists the packed size
        // of all the file's chunks.
        const std::size_t z = zsize(cx, std::string_view(bytes).substr(at, c.size), kLevel);
        // The insert runs only for chunks the store lacks and succeeds only the first time, so a
        // chunk repeated among the edited files counts as one request.
        if (!store.contains(c.sha) && fetched.insert(c.sha).second) {
          u.bytes += static_cast<double>(z);
          u.requests++;
        }
        entry.Chunks.push_back({c.sha, c.size, static_cast<std::int64_t>(z)});
        at += c.size;
      }
    }
    u.patch += static_cast<double>(zorv::dumpIndexPatch(patch).size());
  }
  // The sums become means here, so sets must be at least 1.
  u.bytes /= sets;
  u.requests /= sets;
  u.patch /= sets;
  return u;
}

int sizesMode(std::size_t mib, int sets) {
  const std::vector<File> files = makeBuild(mib);
  std::size_t total = 0;
  for (const File& f : files) total += f.bytes.size();
  std::printf("build: %zu files, %.0f MiB (50 large files of %.1f MiB); zstd level %d; %.0f MB/s, %.0f ms RTT, "
              "%d connections; min = avg/4, max = avg*4\n",
              files.size(), total / 1048576.0, files.back().bytes.size() / 1048576.0, kLevel, kBandwidth / 1e6,
              kRtt * 1e3, kConnections);
  std::printf("update: the new index and the missing chunks, mean of %d edit sets of 1 %% of the files (%zu); "
              "large: one edit to one large file\n", sets, files.size() / 100);
  std::printf("%6s %8s %7s %9s %9s %8s %8s | %8s %8s %7s %6s | %8s %8s %7s | %8s %5s\n", "avg", "chunks", "mean",
              "store MiB", "index MiB", "install", "cut MB/s", "upd MiB", "requests", "upd s", "reqs", "chunks",
              "patch", "patch s", "lrg MiB", "reqs");
  ZSTD_CCtx* cx = ZSTD_createCCtx();
  for (const std::size_t avg : {64u << 10, 128u << 10, 256u << 10, 512u << 10, 1u << 20}) {
    const zorv::ChunkSizes s{avg / 4, avg, avg * 4};
    zorv::BuildIndex index{.Build = "b1", .Store = "chunks/"};
    // Built afresh for each average size, as chunks cut with other sizes are another store.
    std::unordered_map<std::string, std::size_t> store;  // hash -> compressed size
    std::size_t chunks = 0, storeBytes = 0;
    double cutting = 0;
    for (const File& f : files) {
      zorv::IndexFile& entry = index.Files.emplace_back();
      entry.Path = f.path;
      entry.Size = static_cast<std::int64_t>(f.bytes.size());
      entry.Sha256 = std::string(64, '0');
      std::int64_t at = 0;
      // The clock covers cutting and hashing only; compression happens after it stops.
      const auto t0 = std::chrono::steady_clock::now();
      const std::vector<Chunk> cuts = cut(f.bytes, s);
      cutting += seconds(t0);
      for (const Chunk& c : cuts) {
        chunks++;
        auto [it, fresh] = store.try_emplace(c.sha, 0);
        // Only a chunk's first appearance is compressed and added to the total; repeats reuse the
        // size kept in the map, though they still get an index entry of their own.
        if (fresh) storeBytes += it->second = zsize(cx, std::string_view(f.bytes).substr(at, c.size), kLevel);
        entry.Chunks.push_back({c.sha, c.size, static_cast<std::int64_t>(it->second)});
        at += c.size;
      }
    }
    const double indexBytes = static_cast<double>(zorv::dumpIndex(index).size());
    // Edit sets depend only on the set number, so all the average sizes face the same edits and
    // their rows compare directly.
    const Update u = update(files, store, s, cx, sets, false);
    // Fixed at 20 sets whatever the argument says: ten insertions and ten rewrites.
    const Update l = update(files, store, s, cx, 20, true);
    const double upd = cost(u.bytes + indexBytes, u.requests);
    std::printf("%5zuK %8zu %6.0fK %9.1f %9.2f %7.1fs %8.0f | %8.2f %8.1f %6.2fs %5.0f%% | %8.2f %7.1fK %6.2fs | "
                "%8.2f %5.1f\n",
                avg >> 10, chunks, total / 1024.0 / chunks, storeBytes / 1048576.0, indexBytes / 1048576.0,
                cost(static_cast<double>(storeBytes) + indexBytes, static_cast<double>(store.size())),
                total / cutting / 1e6, (u.bytes + indexBytes) / 1048576.0, u.requests, upd,
                100 * (u.requests * kRtt / kConnections) / upd, u.bytes / 1048576.0, u.patch / 1024.0,
                cost(u.bytes + u.patch, u.requests + 1), l.bytes / 1048576.0, l.requests);
  }
  ZSTD_freeCCtx(cx);
  std::printf("(install: the whole store and the index by the time model; cut MB/s: cutting and hashing on one "
              "thread; reqs %%: the requests' share of upd s; chunks: the chunk bytes alone; patch, patch s: the "
              "index patch that lists the edited files, uncompressed, and the update's time with it in place of the "
              "whole index; lrg: chunk bytes and requests, without the index)\n");
  return 0;
}

int levelsMode(std::size_t mib) {
  const std::vector<File> files = makeBuild(mib);
  // These views point into the strings in files, which must stay alive and unchanged while the
  // chunks are in use.
  std::vector<std::string_view> chunks;
  std::size_t total = 0;
  for (const File& f : files) {
    std::int64_t at = 0;
    for (const std::int64_t end : zorv::chunkEnds(f.bytes)) {
      chunks.push_back(std::string_view(f.bytes).substr(at, end - at));
      at = end;
    }
    total += f.bytes.size();
  }
  std::printf("build: %.0f MiB in %zu chunks (avg %zu KiB); one thread\n", total / 1048576.0, chunks.size(),
              zorv::kChunkSizes.Avg >> 10);
  std::printf("%5s %10s %7s %10s %12s\n", "level", "store MiB", "ratio", "MB/s", "unpack MB/s");
  ZSTD_CCtx* cx = ZSTD_createCCtx();
  ZSTD_DCtx* dx = ZSTD_createDCtx();
  std::string out, back;
  for (const int level : {1, 2, 3, 5, 7, 9, 12, 15, 19}) {
    std::size_t z = 0;
    double packing = 0, unpacking = 0;
    for (const std::string_view c : chunks) {
      // Both buffers are resized outside the timed spans, so that allocating and zero-filling do
      // not count as zstd's time.
      out.resize(ZSTD_compressBound(c.size()));
      auto t = std::chrono::steady_clock::now();
      const std::size_t n = ZSTD_compressCCtx(cx, out.data(), out.size(), c.data(), c.size(), level);
      packing += seconds(t);
      back.resize(c.size());
      t = std::chrono::steady_clock::now();
      // Reads just the n bytes written, as out is sized for the worst case. The length alone is
      // checked, not the contents; a zstd error code is a huge value and so fails the check too.
      if (ZSTD_decompressDCtx(dx, back.data(), back.size(), out.data(), n) != c.size()) std::abort();
      unpacking += seconds(t);
      // Repeated chunks count each time here, unlike in sizesMode(), so the ratio shows
      // compression alone without deduplication.
      z += n;
    }
    std::printf("%5d %10.1f %7.3f %10.1f %12.0f\n", level, z / 1048576.0, static_cast<double>(total) / z,
                total / packing / 1e6, total / unpacking / 1e6);
  }
  ZSTD_freeCCtx(cx);
  ZSTD_freeDCtx(dx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Text that is no number reads as 0, which gives the smallest build: the large files at their
  // floor of 1 KiB.
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  if (mode == "sizes") return sizesMode(mib, argc > 3 ? std::atoi(argv[3]) : 20);
  if (mode == "levels") return levelsMode(mib);
  std::fprintf(stderr, "usage: chunking_bench sizes [MiB] [edit sets]\n       chunking_bench levels [MiB]\n");
  return 2;
}
