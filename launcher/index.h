// The build index: every file of a build with its path, size, mode and SHA-256, each
// file cut into content-defined chunks that lie in the host's chunk store, named by
// the SHA-256 of their bytes and compressed with zstd. The publish tool writes it;
// the delta update and --verify read it. The format is described in
// docs/build-index.md.
//
// Plain functions on values: any thread may call them.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"

namespace zorv {

// The format version this launcher reads and the publish tool writes.
inline constexpr int kIndexFormat = 1;
// Bounds that hold for every index this launcher takes: a larger chunk or a longer
// list is refused, so that a hostile index cannot make it allocate without bound.
inline constexpr std::int64_t kIndexMaxChunk = 8 << 20;
inline constexpr std::size_t kIndexMaxBytes = 256 << 20;
// At most this many files and chunks in all: 128 GiB at the usual 64 KiB chunks.
inline constexpr std::size_t kIndexMaxEntries = 2'000'000;

struct IndexChunk {
  std::string Sha256;     // 64 lower-case hex digits: the chunk's uncompressed bytes
  std::int64_t Size = 0;  // uncompressed, 1 .. kIndexMaxChunk
  std::int64_t ZSize = 0; // its zstd frame in the store, 1 .. kIndexMaxChunk + 64 KiB
};

struct IndexFile {
  std::string Path;       // "/"-separated, relative to the build's top, safe by safeBuildPath
  std::int64_t Size = 0;  // the sum of its chunks' sizes
  std::uint32_t Mode = 0644;  // permission bits, 0 .. 0777
  std::string Sha256;     // of the whole file, 64 lower-case hex digits
  std::vector<IndexChunk> Chunks;  // in file order; none for an empty file
};

struct BuildIndex {
  int Format = kIndexFormat;
  std::string Build;      // the build this index describes, as the manifest names it
  std::string Published;  // RFC 3339 time, or ""
  std::string Store;      // the chunk store's address: absolute, or relative to the index's folder
  std::vector<std::string> Folders;  // every folder of the build, empty ones included
  std::vector<IndexFile> Files;      // sorted by Path, no two alike
};

struct IndexResult {
  BuildIndex index;
  Error err;
};

// Reads an index. Keys match without regard to case and unknown keys are ignored.
// Refused with "index: ..." and why: bad JSON or a member of the wrong type, a format
// other than kIndexFormat, a missing build or store, an unsafe or repeated path
// ("index: refusing path %q"), a hash that is not 64 hex digits, a size out of
// bounds, or a file whose chunks do not add up to its size, more than
// kIndexMaxEntries files and chunks ("index: more than N entries"), or two paths
// that are one file where letter case does not count ("index: refusing paths %q and
// %q: they differ only in letter case"). The time taken grows in step with the size
// of bytes; a stop asked for through stop ends the reading with the cancelled error.
IndexResult parseIndex(std::string_view bytes, const std::stop_token& stop = {});

// Writes the index: keys in the documented order, two-space indent. parseIndex reads
// back what this writes.
std::string dumpIndex(const BuildIndex& index);

// A chunk's address in the store: its first two hex digits as a folder, then its
// whole hash and ".zst" ("ab/ab12….zst"), resolved against the store address.
// indexURL is the index's own address, for a relative store.
std::string chunkURL(const BuildIndex& index, const std::string& indexURL, std::string_view sha256);
// The chunk's name below the store: "ab/ab12….zst".
std::string chunkName(std::string_view sha256);

// The total of every file's size.
std::int64_t indexBytes(const BuildIndex& index);

// What turns one build's index into the next one's: the next index's own members and
// folders, the files it adds or changes (whole entries), and the paths it no longer
// has. A launcher with the older index installed fetches the patch instead of the
// whole index, applies it, and takes the result only when dumpIndex of it has the
// SHA-256 the manifest gives the index.
struct IndexPatch {
  std::string From;                   // the SHA-256 of the index it applies to
  BuildIndex Next;                    // Files: only the added and changed ones
  std::vector<std::string> Removed;   // paths of from's files that next lacks
};

struct IndexPatchResult {
  IndexPatch patch;
  Error err;
};

// Reads a patch, with the same refusals as parseIndex for what it shares with an
// index ("index patch: ..."), and a "from" that is not a hash.
IndexPatchResult parseIndexPatch(std::string_view bytes, const std::stop_token& stop = {});
std::string dumpIndexPatch(const IndexPatch& patch);
// The patch from from (whose bytes hash to fromSha256) to next.
IndexPatch diffIndexes(const BuildIndex& from, const std::string& fromSha256, const BuildIndex& next);
// from with the patch applied; the files come out sorted by path.
BuildIndex applyIndexPatch(const BuildIndex& from, const IndexPatch& patch);

}  // namespace zorv
