// Delta updates and verification against the build index (launcher/index.h).
//
// An update whose manifest names an index, over an installed build that has its own,
// builds the new build in game.new from the chunks the installed files already hold
// and downloads only the missing ones from the host's chunk store. Verified chunks
// wait in the channel folder's chunks/ until the install completes, so an interrupted
// update resumes without fetching them again. verifyGame checks the installed files
// against the installed index and repairs what is missing or damaged.
//
// Everything runs on the caller's thread under the flow lock (downloads use a few
// threads of their own, joined before a call returns); callbacks come on the
// caller's thread or a download thread, never two at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/base/context.h"
#include "launcher/base/error.h"
#include "launcher/index.h"
#include "launcher/manifest.h"
#include "launcher/update.h"

namespace zorv {

// The slowest that a fetch from the host's index or chunk store may be: fewer than
// chunkMinSpeed bytes a second over a window of chunkSpeedWindow (1 KiB a second over
// 30 s) fails it, so that a host that drips bytes leads to the archive instead of
// holding the update for ever. Variables so that tests can shorten the window; set
// them before any fetch runs.
extern std::int64_t chunkMinSpeed;
extern Duration chunkSpeedWindow;

// An index as fetched or stored: its exact bytes, their SHA-256, and what they say.
struct LoadedIndex {
  BuildIndex index;
  std::string url;     // where it was fetched from: a relative chunk store resolves against it
  std::string sha256;  // of the bytes
  std::string bytes;
  Error err;
};

// Fetches the manifest's index: at most its announced size (and kIndexMaxBytes),
// checked against the manifest's SHA-256, then read; with keys, its signature too.
// The index must describe the manifest's build. When the manifest offers a patch
// from the installed index, the index is made from that patch instead, under the
// same checks; a patch that cannot be used is logged and the whole index fetched.
// With dir (the channel folder), the fetches are conditional on the copies kept there
// (doccache.h), and what they bring is checked the same way.
LoadedIndex fetchIndex(const Context& ctx, const Manifest& m, const std::vector<std::string>& keys,
                       const LoadedIndex* installed = nullptr, const std::filesystem::path& dir = {});

// The installed build's index, kept in the channel folder under a name of its hash.
std::filesystem::path installedIndexPath(const std::filesystem::path& dir, const std::string& sha256);
// The installed build's index: the one build.json names by hash, read and checked.
// err says why there is none ("no index for the installed build", ...).
LoadedIndex readInstalledIndex(const std::filesystem::path& dir);
// An index stored under its hash (installedIndexPath), read and checked against it;
// url is where it came from. err names whose it is ("no index for the pre-loaded
// build: ...").
LoadedIndex readStoredIndex(const std::filesystem::path& dir, const std::string& sha256, const std::string& url,
                            const std::string& whose = "the pre-loaded build");
// Stores an index beside the build record, to be named by the record.
Error storeIndex(const std::filesystem::path& dir, const LoadedIndex& ix);
// Removes every stored index but those keep and keepToo name, and the chunks folder.
void dropStaleIndexes(const std::filesystem::path& dir, const std::string& keep, const std::string& keepToo = "");
// Removes the chunks kept from an earlier try (as zstd frames, in chunks/).
void dropKeptChunks(const std::filesystem::path& dir);

// Builds next's build in game.new from the installed build (described by installed)
// and the chunk store, and flushes it to disk; game is untouched. An installed file
// is taken over only after its SHA-256 is checked against installed (a damaged one is
// rebuilt from chunks), and becomes a second name of at most one file of game.new;
// other files with its bytes are copies. Every file of game.new is created new.
// Nothing is read or written through a folder link under game. Before anything is
// written, what will land on disk (the new files and the fetched chunks) is checked
// against the free space. progress counts the compressed bytes fetched against the
// plan. On failure game.new is removed and the error says why; the verified chunks
// stay in chunks/ for the next try, unless the disk is full.
Error buildFromChunks(const Context& ctx, const std::filesystem::path& dir, const LoadedIndex& installed,
                      const LoadedIndex& next, const std::string& exeName, const PlanFunc& planned,
                      const ProgressFunc& progress);

// Checks a tree against an index before the index may be recorded for it: every
// file the index lists is there as a regular file of its size and SHA-256 (hashed on
// a few threads), nothing else is, and every listed folder exists. The files then get
// the execute bits the index gives them (the executable always has them). Gives why
// the tree is not the index's build.
Error checkTree(const Context& ctx, const std::filesystem::path& root, const BuildIndex& ix,
                const std::string& exeName);

// The index of the tree under root as it stands, for a build that came without one,
// so that it can be checked later as an indexed build is: every folder, and every
// file with its size, mode and SHA-256, cut into chunks of kIndexMaxChunk (Store is
// "local": there is nowhere to fetch them from). Nothing is followed through a link;
// a link, or anything but a regular file or a folder, is an error naming it.
IndexResult indexOfTree(const Context& ctx, const std::filesystem::path& root, const std::string& build);

// What verifyGame found and did.
struct VerifyReport {
  bool checked = false;        // the index was there and the files were checked
  int files = 0;               // files the index lists
  std::int64_t bytes = 0;      // their total size
  int repaired = 0;            // missing or damaged files now whole
  int unrepaired = 0;          // missing or damaged files still so
  std::int64_t downloaded = 0; // compressed bytes fetched from the store
  std::vector<std::string> extra;   // files in game/ that the index does not list: left alone
  std::vector<std::string> inTheWay;  // folders where the index has a file: the repair removes
                                      // each, with what it holds, to put the file there
  std::vector<std::string> broken;  // files that failed the check, as the index names them
  Error err;                   // why nothing could be checked, or why a repair failed
  std::string unrepairedPath;  // the first file that could not be repaired, as the index names it
};

// Checks every file of dir/game against the installed index, by size and SHA-256,
// hashing on threads (threads: 0 means one per core, up to 8), and by its execute
// bits. Repairs each missing or damaged file (anything but a regular file counts as
// damaged, and is never opened for reading) from intact local chunks and the chunk
// store, through a temporary file and a rename; a file whose only fault is its
// execute bits gets them back, which counts as a repair too. Files the index does
// not list are reported, never removed. The index's address is kept without a user
// name and password; manifestURL, when it carries them for the same host, lends them
// to the chunk store's requests.
//
// checked, when given, hears the files and bytes checked so far and of how many, as
// the check goes: once before it, at most every 200 ms, and once when all are, from
// one of the checking threads at a time.
using CheckedFunc = std::function<void(int files, std::int64_t bytes, int ofFiles, std::int64_t ofBytes)>;
// repairing, when given, hears how the repairs go once the check is done: the files
// repaired so far (or found beyond repair) of those that need it, and the bytes
// fetched from the store; at the start, at most every 200 ms while chunks arrive,
// and after each file.
using RepairingFunc = std::function<void(int files, int ofFiles, std::int64_t fetched)>;
VerifyReport verifyGame(const Context& ctx, const std::filesystem::path& dir, const std::string& exeName,
                        unsigned threads = 0, const std::string& manifestURL = "", const CheckedFunc& checked = {},
                        const RepairingFunc& repairing = {});

}  // namespace zorv
