// Content-defined chunking (FastCDC): cuts a stream of bytes into chunks whose
// boundaries depend only on the bytes around them, so that bytes inserted or removed
// early in a file move the boundaries near the edit and leave the later chunks as they
// were. The build index (launcher/index.h) names files by such chunks; the publish
// tool cuts them and a launcher that checks a game folder cuts them the same way.
//
// The cut test is a Gear hash over the last 64 bytes, judged against one of two masks
// (normalized chunking): a strict one until the chunk reaches the average size and a
// loose one after it, so chunk sizes gather around the average; no chunk is shorter
// than the minimum (except a stream's last) or longer than the maximum. The Gear table
// and the masks fix where every published chunk begins: they never change.
//
// A Chunker is used by one thread; the functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorv {

// Min <= Avg <= Max, Min >= 1, and Avg a power of two of at least 64.
struct ChunkSizes {
  std::size_t Min = 0;
  std::size_t Avg = 0;
  std::size_t Max = 0;
};

// The sizes of the published build indexes (chosen by bench/chunking.sh). Changing
// them changes every chunk of every file, so a new build would share none with the
// old one.
inline constexpr ChunkSizes kChunkSizes{16 << 10, 64 << 10, 256 << 10};

// Whether sizes meet the rules above.
bool validChunkSizes(const ChunkSizes& sizes);

// A stream cut into chunks piece by piece: feed the pieces in order, then finish.
// The cuts reported are the same for any division of the stream into pieces.
class Chunker {
 public:
  // sizes must be valid (validChunkSizes).
  explicit Chunker(const ChunkSizes& sizes = kChunkSizes);

  // Takes the next piece of the stream and appends to ends the stream offset where
  // each chunk completed inside it ends (one past its last byte).
  void feed(std::string_view piece, std::vector<std::int64_t>& ends);
  // Ends the stream: appends the end of the last chunk when bytes are left after the
  // last cut (nothing for an empty stream), and starts a new stream at offset 0.
  void finish(std::vector<std::int64_t>& ends);

 private:
  // Constant after construction.
  std::size_t hashFrom_, min_, avg_, max_;
  std::uint64_t maskStrict_, maskLoose_;
  // The chunk in progress.
  std::int64_t start_ = 0;  // its offset in the stream
  std::size_t len_ = 0;     // its bytes so far
  std::uint64_t hash_ = 0;
};

// The whole of data cut at once: the end offset of every chunk, the last one being
// data.size(); empty for empty data. The same cuts as a Chunker fed data.
std::vector<std::int64_t> chunkEnds(std::string_view data, const ChunkSizes& sizes = kChunkSizes);

}  // namespace zorv
