// The publish tool's side of the build index (launcher/index.h): cutting a game folder
// into chunks, writing the chunks a host's store lacks, and pruning the store of the
// chunks no recent build uses. The store is a folder of zstd frames named by the
// SHA-256 of their uncompressed bytes ("ab/ab12….zst", see chunkName).
//
// Called from the publish tool's main thread; indexFolder runs worker threads of its
// own and has joined them when it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/index.h"

namespace zorv {

// The zstd level of the store's frames (chosen by bench/chunking.sh).
inline constexpr int kStoreLevel = 5;

struct IndexStats {
  std::int64_t chunks = 0;      // chunk references in the index
  std::int64_t written = 0;     // chunks this run added to the store
  std::int64_t writtenBytes = 0;  // their compressed bytes
};

// Fills index.Folders and index.Files from the folder game (paths relative to it,
// "/"-separated, sorted; modes are the permission bits) and writes each chunk the
// store folder lacks, atomically. A chunk already in the store is not written again.
// Fails on a file that is neither a regular file nor a folder, on a read or write
// error, and on a name that the launcher's index reader would refuse.
Error indexFolder(const std::filesystem::path& game, const std::filesystem::path& store, BuildIndex& index,
                  IndexStats& stats);

// How many of the newest older indexes each new index gets a patch from.
inline constexpr int kPatchBases = 8;

struct PatchFile {
  std::string from;   // the SHA-256 of the index it applies to
  std::string name;   // in builds/: "NAME.index-patch-<first 16 hex digits of from>.json"
  std::int64_t size = 0;
};

// Writes into dir/builds a patch (launcher/index.h) to next from each of the newest
// bases indexes there other than the file named skip; an index that cannot be read
// gets none. Each patch is written atomically.
Error writeIndexPatches(const std::filesystem::path& dir, const BuildIndex& next, const std::string& skip, int bases,
                        std::vector<PatchFile>& out);

struct PruneStats {
  std::int64_t kept = 0;
  std::int64_t removed = 0;
  std::int64_t removedBytes = 0;
};

// Removes from dir/chunks every chunk that none of the newest keep indexes in
// dir/builds ("*.index.json", newest by "published", then by file name) uses, nor
// the indexes that dir/latest.json names, its build's and its pre-loaded "next"
// build's (found in dir/builds by their SHA-256). An index that cannot be read, or a
// manifest index that is not in dir/builds, stops the prune before anything is
// removed. keep is at least 1.
Error pruneStore(const std::filesystem::path& dir, int keep, PruneStats& stats);

}  // namespace zorv
