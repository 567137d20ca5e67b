#include "launcher/base/chunker.h"

#include <algorithm>
#include <array>
#include <bit>

namespace zorv {

namespace {

// The Gear table: 256 values of splitmix64 from a fixed seed. Published chunk
// boundaries depend on every value, so neither the seed nor the generator may change.
constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x5a4f5256414e5449;  // "ZORVANTI"
  for (std::uint64_t& v : table) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    v = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// The hash shifts left once a byte, so its bit k depends on the last k + 1 bytes: the
// masks take the top bits, which depend on all 64.
constexpr std::uint64_t topBits(int n) { return n <= 0 ? 0 : ~std::uint64_t{0} << (64 - n); }

inline std::uint64_t roll(std::uint64_t h, unsigned char b) { return (h << 1) + kGear[b]; }

}  // namespace

bool validChunkSizes(const ChunkSizes& s) {
  return s.Min >= 1 && s.Min <= s.Avg && s.Avg <= s.Max && s.Avg >= 64 && std::has_single_bit(s.Avg);
}

Chunker::Chunker(const ChunkSizes& s)
    : hashFrom_(s.Min > 64 ? s.Min - 64 : 0),
      min_(s.Min),
      avg_(s.Avg),
      max_(s.Max),
      // A cut is 4 times less likely than 1 / Avg before the average and 4 times more
      // likely after it.
      maskStrict_(topBits(std::countr_zero(s.Avg) + 2)),
      maskLoose_(topBits(std::countr_zero(s.Avg) - 2)) {}

// A chunk of length L (counting the byte just hashed) is judged from L = Min: with the
// strict mask while L < Avg, with the loose one from Avg, and cut at Max whatever the
// hash. The hash starts 64 bytes before Min, so the judgement depends only on the 64
// bytes before the cut and on the chunk's length, never on how the stream was divided.
void Chunker::feed(std::string_view piece, std::vector<std::int64_t>& ends) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint64_t h = hash_;
    bool cut = false;
    if (len_ < hashFrom_) {
      const std::size_t k = std::min(n - i, hashFrom_ - len_);
      i += k;
      len_ += k;
      continue;
    }
    if (len_ + 1 < min_) {
      const std::size_t end = i + std::min(n - i, min_ - 1 - len_);
      len_ += end - i;
      for (; i < end; i++) h = roll(h, p[i]);
    } else if (len_ + 1 < avg_) {
      const std::size_t end = i + std::min(n - i, avg_ - 1 - len_);
      while (i < end) {
        h = roll(h, p[i++]);
        len_++;
        if ((h & maskStrict_) == 0) {
          cut = true;
          break;
        }
      }
    } else {
      const std::size_t end = i + std::min(n - i, max_ - len_);
      while (i < end) {
        h = roll(h, p[i++]);
        len_++;
        if ((h & maskLoose_) == 0) break;
      }
      cut = len_ == max_ || (h & maskLoose_) == 0;
    }
    hash_ = h;
    if (cut) {
      start_ += static_cast<std::int64_t>(len_);
      ends.push_back(start_);
      len_ = 0;
      hash_ = 0;
    }
  }
}

void Chunker::finish(std::vector<std::int64_t>& ends) {
  if (len_ > 0) ends.push_back(start_ + static_cast<std::int64_t>(len_));
  start_ = 0;
  len_ = 0;
  hash_ = 0;
}

std::vector<std::int64_t> chunkEnds(std::string_view data, const ChunkSizes& sizes) {
  Chunker c(sizes);
  std::vector<std::int64_t> ends;
  ends.reserve(data.size() / sizes.Avg + 1);
  c.feed(data, ends);
  c.finish(ends);
  return ends;
}

}  // namespace zorv
