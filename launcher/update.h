// The resumable verified download: one address, one target path and the expected
// SHA-256 become a verified file at the target, or a clear error. A transfer that
// is cut off resumes from the partial file beside the target (T.part, tied to its
// build by the tag T.part.sha256); nothing else is written.
//
// A download runs on its caller's thread, and its callbacks are called there,
// between reads; they must return quickly. Two downloads never share a target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/clock.h"
#include "launcher/base/context.h"
#include "launcher/base/error.h"
#include "launcher/manifest.h"

namespace zorv {

// The sentinel a failed verification wraps: "sha256 mismatch".
extern const Error errSha256Mismatch;

using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;
using RetryFunc = std::function<void(int failedTry, Duration wait, const Error& err)>;
using WaitFunc = std::function<void(Duration)>;

inline constexpr int kDownloadTries = 3;

std::filesystem::path partPath(const std::filesystem::path& target);
std::filesystem::path partShaPath(const std::filesystem::path& target);
// The size of target's partial file when its tag names sha256 (letter case and
// surrounding white space aside), so that a download would resume from it; else 0.
std::int64_t keptPartBytes(const std::filesystem::path& target, const std::string& sha256);

// How long a transfer may receive nothing before it fails as a transient error
// (ErrKind::Timeout), to be resumed by the next try: 30 s. Tests shorten it; set it
// only while no download runs.
extern Duration downloadStallLimit;
// A transfer fails the same way when a window of downloadSpeedWindow (60 s) brings
// fewer than downloadMinSpeed bytes a second (1 KiB): a host that drips. There is no
// limit on a whole transfer that makes progress. Tests change them as the stall limit.
extern std::int64_t downloadMinSpeed;
extern Duration downloadSpeedWindow;

// One try. size is the file's size from the manifest, or 0 (or less) when it gives
// none. The transfer stops with an error (ErrKind::WrongSize) as soon as the body
// runs past size, or past the host's announced total when size is unknown; a 200 or
// 206 whose announced full length differs from size fails the same way before
// anything is written, keeping the partial file for the next try.
//
// A body that ends early without an error (a host that gives no length and closes)
// is a cut all the same (ErrKind::ShortStream) when it falls short of size, or of the
// host's announced total: the partial file stays for the next try.
//
// A resumed transfer whose file then fails verification drops the partial file and
// starts once more from byte 0 within this try; a mismatch of a transfer that
// started from byte 0 is final.
//
// progress may be empty; it gets (done, total) as soon as the body starts, then at
// most every 200 ms while bytes arrive (also when they stop arriving), once a second
// while none arrive, and when done reaches the total. total is -1 when neither the host nor size tells it.
//
// A failure to write the partial file because the disk is full, the folder may not be
// written or lies on a read-only disk says so and names the folder.
Error download(const Context& ctx, const std::string& url, const std::filesystem::path& target,
               const std::string& sha256, std::int64_t size, const ProgressFunc& progress);

// Up to three tries with waits of 3 s and 8 s between them, through wait (default:
// a sleep that ends early when ctx is cancelled). retry is told of each failed try
// that will be tried again. After three failures: "the download broke 3 times
// (last: PHRASE). Check the connection, then try again".
Error downloadRetry(const Context& ctx, const std::string& url, const std::filesystem::path& target,
                    const std::string& sha256, std::int64_t size, const ProgressFunc& progress,
                    const RetryFunc& retry, const WaitFunc& wait);

// Whether another try can help: not for a digest mismatch, a cancellation or
// deadline, a local fault (a full disk, no permission, a read-only disk), a redirect
// loop, a redirect to a scheme other than http and https, or a refused status below
// 500 other than 429 (too many requests).
bool retriable(const Error& err);
// The wait before the try after failed tries failed with err: 3 s, then 8 s, spread
// by the jitter (base/jitter.h), to the millisecond. After a 429 or 503 with a
// Retry-After, what it asked for, spread only upwards and never past kRetryAfterCap
// (a longer ask waits the cap, spread only downwards).
Duration retryWait(int failed, const Error& err);

struct ContentRange {
  std::int64_t start = 0;
  std::int64_t total = -1;  // -1 when "*" or unreadable
  bool ok = false;
};
// Reads "bytes START-END/TOTAL"; a rejected text gives start 0, total -1.
ContentRange parseContentRange(std::string_view text);

// Removes the tag and any file at target (ignoring errors), then renames the
// partial file to target.
Error finishPart(const std::filesystem::path& part, const std::filesystem::path& tag,
                 const std::filesystem::path& target);

// Whether two hex digests are the same, letter case aside.
bool sameHash(std::string_view a, std::string_view b);

// ---- Installing builds ----
//
// A channel folder holds one installed build in game/, recorded in build.json. An
// install unpacks the verified archive into game.new, then swaps it in with two
// renames, keeping the previous build in game.old until the flow settles;
// recoverGame repairs a swap that was cut short. All of it runs on the flow's thread
// under the flow lock, so two installs, or an install and a recovery, never overlap.

// The installed-build record, build.json in the channel folder.
struct Installed {
  std::string Build;   // the manifest's build
  std::string Sha256;  // the manifest's archive hash, as written there
  std::string When;    // when the install finished, UTC: 2024-05-31T14:03:09Z
  std::string Index;     // the SHA-256 of the build's index, or "" when it has none
  std::string IndexURL;  // where that index was fetched from
  // The sequence of the signed manifest the build was installed from; 0 when it
  // had none, or the record was written by a launcher that did not keep it. The
  // manifest check never goes below it, whatever happens to latest.sequence.
  std::int64_t Sequence = 0;
};

// The record, or nullopt when build.json (or the record called name) is missing or
// does not decode.
std::optional<Installed> readInstalled(const std::filesystem::path& dir, const char* name = "build.json");
// Writes build.json (keys build, sha256, when, then index and indexUrl when the
// build has an index, then sequence when above 0; two-space indent; no trailing line
// feed), on disk when this returns. name is for the install's own pending record.
Error writeInstalled(const std::filesystem::path& dir, const std::string& build, const std::string& sha256,
                     const std::string& when, const char* name = "build.json", const std::string& index = "",
                     const std::string& indexURL = "", std::int64_t sequence = 0);
// True without a record, when the record's build or hash differs from the
// manifest's (byte for byte), or when the executable is missing.
bool needsUpdate(const std::optional<Installed>& installed, const Manifest& m, const std::filesystem::path& exe);

// Told once the download size of an update is known, before its download starts:
// the archive's size, or what the missing chunks of a delta update weigh.
using PlanFunc = std::function<void(std::int64_t bytesToFetch)>;

// What an install may use beyond the manifest.
struct UpdateExtras {
  std::vector<std::string> keys;  // trusted keys the index must be signed with; none: unsigned
  PlanFunc planned;               // may be empty
};

// Installs the manifest's build into dir/game: refuses while the game runs,
// downloads the archive (the callbacks go to downloadRetry unchanged), unpacks it,
// removes the archive, swaps the build in and records it in build.json. The unpacked
// build is on disk before the swap, the swap before the record, and the record when
// this returns; a cut anywhere leaves the old build or the new one, with build.json
// naming it once recoverGame has run.
//
// When the manifest names an index and the installed build has one, the build is
// made from the installed files and the missing chunks instead (launcher/delta.h);
// any failure there falls back to the archive, with one log line saying why. The
// new build's index is kept beside its record either way.
Error updateGameHooks(const Context& ctx, const std::filesystem::path& dir, const Manifest& m,
                      const std::string& exeName, const ProgressFunc& progress, const RetryFunc& retry,
                      const WaitFunc& wait, const UpdateExtras& extras = {});
// Unpacks the archive into game.new and swaps it in; game.old keeps the old build.
// game.new/exeName must be a regular file, and an entry the archive calls a file
// (not a folder, link or device); it gets the execute bits its read bits call for.
// Otherwise the build is refused with "the zip holds no %s" and game is untouched.
Error swapExtract(const std::filesystem::path& archive, const std::filesystem::path& game, const std::string& exeName);
// The two halves of swapExtract. unpackBuild unpacks into game.new, checks the
// executable and flushes the build to disk; swapIn moves game aside to game.old (a
// leftover game.old that cannot be removed goes aside as game.old.N), puts game.new
// in its place and flushes the folder. On failure of unpackBuild game.new is gone;
// on failure of swapIn game holds what it held and game.new is left for the caller
// to remove. A failed flush after the renames is logged: the swap has happened.
// unpackBuild looks at ctx between entries and stops with its error once cancelled.
Error unpackBuild(const std::filesystem::path& archive, const std::filesystem::path& game, const std::string& exeName,
                  const Context& ctx = Context::background());
Error swapIn(const std::filesystem::path& game);
// Unpacks the archive into dest (emptied first), dropping one common top folder.
// Every name and destination is checked before anything on disk changes: "zip:
// refusing path %q" (also for names over 4,096 bytes or 64 levels; a long name is
// shown cut, ending in "…"), "zip: refusing destination for %q". Files get their own
// read, write and execute bits plus owner read and write; links and special entries
// are written as regular files holding their bytes. An entry that yields more than
// its declared size fails the unpacking. Before anything changes, the declared sizes
// are also held against the free space of dest's parent file system: "not enough
// free space to unpack the build: it needs N MB and the disk has M MB free".
Error extractZip(const std::filesystem::path& archive, const std::filesystem::path& dest);
// Whether a "/"-separated name from a build (a zip entry, an index path) stays inside
// its folder on Windows and here: no root, drive, colon, backslash, device name or
// "..", no part ending in a dot or a space (Windows drops those, so such a name
// names another file there), at most 4,096 bytes and 64 levels.
bool safeBuildPath(std::string_view name);
// Two names of one build that are different here but one file or folder on Windows,
// which ignores letter case as NTFS does (each character upper-cased by Unicode's
// simple mapping, as simpleUpperCase gives it). The folders a name lies in count
// too: "data/a.pck" and "Data/b.pck" clash over "data" and "Data". A build must
// install the same everywhere, so every system refuses such a build.
struct CaseClash {
  std::string first, second;  // the two names as the build writes them; empty when none
  explicit operator bool() const { return !first.empty(); }
};
// paths are "/"-separated names of files and folders, without a leading "./".
CaseClash findCaseClash(const std::vector<std::string_view>& paths);
// Refuses need bytes that do not fit the free space of the file system where dest
// will be made (its parent's): "not enough free space to DOING the build: it needs N
// MB and the disk has M MB free", the need rounded up to whole
// MB and what is free down, so the two figures never read as equal. When the free
// space cannot be learnt, no error: a full disk then fails the writing.
Error checkFreeSpace(const std::filesystem::path& dest, std::uint64_t need, std::string_view doing = "unpack");
// A name as a refusal shows it: whole when short, else cut and ending in "…".
std::string shownBuildPath(std::string_view name);
// Repairs what a cut-short install left, at the start of every flow: publishes the
// record of a swap that finished, or drops that of one that did not; removes a
// leftover game.new and the game.old.N leftovers it can; and when game/E is missing
// and game.old/E is there, puts game.old back as game, removing a build.json that
// may name another build. Gives whether it put game.old back.
bool recoverGame(const std::filesystem::path& dir, const std::string& exeName);
// Removes game.old (a failure is logged; kept while a game runs from it, started
// just before the swap), the chunks kept for an update, and every build index but
// the installed build's. exeName is the game's executable under game/. With
// keepStaged (a start that could not ask the host whether an update is due), the
// chunks and indexes of an update cut short stay for its next try.
void cleanupGame(const std::filesystem::path& dir, const std::string& exeName, bool keepStaged = false);

// ---- Pre-loading the next build ----
//
// A manifest may name the channel's next build ahead of its release. It is pre-loaded
// into game.next beside game: downloaded (its archive as Zorvantis-windows.next.zip,
// resumable as any download, or built from chunks when both builds have indexes),
// unpacked and flushed, then recorded in preload.json (the form of build.json). At
// the release, updateGameHooks takes it with the same swap and downloads nothing.
// Only a build that the record names is ever taken, so a pre-load cut anywhere is
// resumed or dropped, never installed torn.

// What a pre-load keeps free on its disk beyond the archive and the unpacked build.
inline constexpr std::uint64_t kPreloadMargin = std::uint64_t{256} << 20;
// The bytes a pre-load of next needs free: the rest of its archive, the build as
// unpacked (taken as at least the archive's size) and kPreloadMargin.
std::uint64_t preloadRoom(const Manifest& next, const std::filesystem::path& dir);
// Pre-loads next (the manifest as released: releasedManifest) into game.next. Nothing
// to do when that build is staged already. Refuses when the disk cannot hold it
// (kind DiskFull: "not enough free space to pre-load the build: it needs N MB and the
// disk has M MB free"). Cancelled, it keeps what was downloaded for the next try.
Error preloadGame(const Context& ctx, const std::filesystem::path& dir, const Manifest& next,
                  const std::string& exeName, const ProgressFunc& progress, const RetryFunc& retry,
                  const WaitFunc& wait, const UpdateExtras& extras = {});
// The staged build's record, when game.next is there to go with it.
std::optional<Installed> readStaged(const std::filesystem::path& dir);
// Removes everything a pre-load made: the record, game.next and the next archive.
void dropStaging(const std::filesystem::path& dir);
// Drops the staging unless it is of m's next build, or of m's own build (released by
// the host, for the update to take).
void dropStaleStaging(const std::filesystem::path& dir, const Manifest& m);

// A time in UTC as RFC 3339 with whole seconds and the letter Z.
std::string utcStamp(std::chrono::system_clock::time_point t);

// Called at named points of an install ("unpacking", "swapping", "swapped",
// "recorded"; a delta update adds "fetched" once every chunk is in and "building"
// after its first file), so that tests can stop a process there. Empty by default.
extern std::function<void(std::string_view point)> installCheckpoint;

}  // namespace zorv
