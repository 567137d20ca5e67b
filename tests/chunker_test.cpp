#include "launcher/base/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace zorv {
namespace {

// Small sizes, so that a few hundred KiB make hundreds of chunks.
constexpr ChunkSizes kSmall{256, 1024, 4096};

// Bytes that look random, the same on every run.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t z = (seed += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return out;
}

std::vector<std::string> pieces(const std::string& data, const ChunkSizes& sizes) {
  std::vector<std::string> out;
  std::int64_t at = 0;
  for (const std::int64_t end : chunkEnds(data, sizes)) {
    out.push_back(data.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(Chunker, StreamingCutsWhereTheWholeBufferIsCut) {
  const std::string data = noise(300'000, 1);
  const std::vector<std::int64_t> whole = chunkEnds(data, kSmall);
  ASSERT_EQ(whole.back(), static_cast<std::int64_t>(data.size()));
  // Pieces that end inside the hash window, on the minimum, and past the maximum.
  for (const std::size_t step : {1, 7, 64, 255, 256, 1000, 4096, 5000, 300'000}) {
    Chunker c(kSmall);
    std::vector<std::int64_t> ends;
    for (std::size_t at = 0; at < data.size(); at += step) c.feed(std::string_view(data).substr(at, step), ends);
    c.finish(ends);
    EXPECT_EQ(ends, whole) << "pieces of " << step;
  }
  // Uneven pieces, and a second stream through the same chunker starting at 0.
  Chunker c(kSmall);
  for (int round = 0; round < 2; round++) {
    std::vector<std::int64_t> ends;
    std::size_t at = 0, step = 1;
    while (at < data.size()) {
      c.feed(std::string_view(data).substr(at, step), ends);
      at += step;
      step = step * 7 % 6007 + 1;
    }
    c.finish(ends);
    EXPECT_EQ(ends, whole) << "round " << round;
  }
}

TEST(Chunker, ChunksStayWithinTheBoundsAndGatherAroundTheAverage) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"noise", noise(1 << 20, 2)},
      {"zeros", std::string(100'000, '\0')},    // no content cut: every chunk is the maximum
      {"period 3", [] {
         std::string s;
         while (s.size() < 100'000) s += "abc";
         return s;
       }()},
      {"shorter than the minimum", noise(100, 3)},
  };
  for (const Case& c : cases) {
    const std::vector<std::int64_t> ends = chunkEnds(c.data, kSmall);
    ASSERT_FALSE(ends.empty()) << c.name;
    EXPECT_EQ(ends.back(), static_cast<std::int64_t>(c.data.size())) << c.name;
    std::int64_t at = 0;
    for (std::size_t i = 0; i < ends.size(); i++) {
      const std::int64_t len = ends[i] - at;
      EXPECT_LE(len, 4096) << c.name << " chunk " << i;
      if (i + 1 < ends.size()) {
        EXPECT_GE(len, 256) << c.name << " chunk " << i;
      }
      at = ends[i];
    }
  }
  // Normalized chunking: the mean of random data lands near the average.
  const double mean = static_cast<double>(1 << 20) / static_cast<double>(chunkEnds(cases[0].data, kSmall).size());
  EXPECT_GT(mean, 1024 * 0.75);
  EXPECT_LT(mean, 1024 * 1.5);
  EXPECT_TRUE(chunkEnds("", kSmall).empty());
}

// Edits against the chunks that change: every chunk away from the edit stays as it was.
TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string base = noise(256 << 10, 4);
  struct Case {
    const char* name;
    std::string edited;
    std::size_t most;  // chunks of the new content that the old one lacks, at most
  };
  const auto with = [&base](auto edit) {
    std::string s = base;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"same content (a renamed file)", base, 0},
      {"insert at the start", with([](std::string& s) { s.insert(0, "x"); }), 2},
      {"insert early", with([](std::string& s) { s.insert(1000, noise(100, 5)); }), 3},
      {"delete", with([](std::string& s) { s.erase(100'000, 700); }), 3},
      {"change a byte", with([](std::string& s) { s[150'000] ^= 1; }), 2},
      {"append", with([](std::string& s) { s += noise(100, 6); }), 2},
      {"truncate", with([](std::string& s) { s.resize(200'000); }), 1},
  };
  const std::vector<std::string> old = pieces(base, kSmall);
  const std::multiset<std::string> oldSet(old.begin(), old.end());
  ASSERT_GT(old.size(), 150u);
  for (const Case& c : cases) {
    const std::vector<std::string> now = pieces(c.edited, kSmall);
    const std::multiset<std::string> nowSet(now.begin(), now.end());
    std::size_t added = 0, lost = 0;
    for (const std::string& p : now) added += oldSet.count(p) == 0;
    for (const std::string& p : old) lost += nowSet.count(p) == 0;
    EXPECT_LE(added, c.most) << c.name;
    // What goes is what was edited (the truncated tail is gone as a whole).
    if (c.name != std::string("truncate")) {
      EXPECT_LE(lost, c.most + 1) << c.name;
    }
  }
}

TEST(Chunker, BoundariesAfterAnEarlyInsertionMoveWithTheBytes) {
  const std::string base = noise(1 << 20, 7);
  const std::string edited = std::string(base).insert(5000, "inserted!");
  const std::vector<std::int64_t> before = chunkEnds(base, kSmall);
  const std::vector<std::int64_t> after = chunkEnds(edited, kSmall);
  std::set<std::int64_t> shifted;
  for (const std::int64_t e : after) shifted.insert(e - 9);
  std::size_t kept = 0, later = 0;
  for (const std::int64_t e : before) {
    if (e < 5000 + 2 * 4096) continue;  // near the edit, a cut may come or go
    later++;
    kept += shifted.count(e);
  }
  EXPECT_EQ(kept, later);
}

// The published chunks depend on the Gear table, the masks and kChunkSizes: a build
// index written by one version names chunks that every later version must cut alike.
TEST(Chunker, TheDefaultCutsNeverChange) {
  ASSERT_TRUE(validChunkSizes(kChunkSizes));
  EXPECT_EQ(kChunkSizes.Avg, 64u << 10);
  const std::string data = noise(1 << 20, 42);
  std::string list;
  for (const std::int64_t e : chunkEnds(data)) list += std::to_string(e) + " ";
  EXPECT_EQ(list, "103854 185008 244537 336865 421092 446073 527072 597686 665821 743483 809970 877871 938218 1008212 "
                  "1048576 ");
}

TEST(Chunker, SizesAreChecked) {
  EXPECT_TRUE(validChunkSizes({256, 1024, 4096}));
  EXPECT_TRUE(validChunkSizes({1024, 1024, 1024}));
  EXPECT_FALSE(validChunkSizes({0, 1024, 4096}));
  EXPECT_FALSE(validChunkSizes({256, 1000, 4096}));  // not a power of two
  EXPECT_FALSE(validChunkSizes({2048, 1024, 4096}));
  EXPECT_FALSE(validChunkSizes({256, 1024, 512}));
  EXPECT_FALSE(validChunkSizes({16, 32, 64}));
}

}  // namespace
}  // namespace zorv
