// Installing game builds: the record, the safe unpacking, the swap and the recovery.
#include <chrono>
#include <ctime>
#include <set>
#include <unordered_map>

#include "launcher/base/format.h"
#include "launcher/base/http.h"
#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/base/utf8.h"
#include "launcher/base/zipfile.h"
#include "launcher/delta.h"
#include "launcher/log.h"
#include "launcher/os/files.h"
#include "launcher/os/gamebusy.h"
#include "launcher/os/localtime.h"
#include "launcher/os/regular.h"
#include "launcher/update.h"

namespace zorv {

std::function<void(std::string_view point)> installCheckpoint;

namespace {

void checkpoint(std::string_view point) {
  if (installCheckpoint) installCheckpoint(point);
}

// Windows device names, which open a device instead of a file in any folder and
// with any extension: CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also with superscript
// digits), CONIN$ and CONOUT$.
bool isReservedName(std::string_view element) {
  std::string_view base = element.substr(0, std::min(element.find('.'), element.find(':')));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const auto is = [&](std::string_view word) { return equalFold(base, word); };
  if (is("CON") || is("PRN") || is("AUX") || is("NUL") || is("CONIN$") || is("CONOUT$")) return true;
  if (base.size() >= 4 && (equalFold(base.substr(0, 3), "COM") || equalFold(base.substr(0, 3), "LPT"))) {
    const std::string_view n = base.substr(3);
    return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\xC2\xB9" || n == "\xC2\xB2" || n == "\xC2\xB3";
  }
  return false;
}

// Whether a "\"-separated path stays inside its folder on Windows: not empty, not
// rooted, no drive or colon, no device name, and not climbing out after "." and
// ".." are resolved.
bool isLocalWindows(std::string_view path) {
  if (path.empty() || path[0] == '\\' || path.find(':') != std::string_view::npos) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('\\', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (isReservedName(part)) return false;
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      depth++;
    }
    start = end + 1;
  }
  return true;
}

std::string backslashed(std::string s) {
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// Longer or deeper names are refused: no build needs them, and every later step
// (normalising, making folders) costs more with each level.
constexpr std::size_t kMaxNameBytes = 4096;
constexpr int kMaxNameDepth = 64;

// The number of folder levels a "/"-separated name spans (its non-empty elements).
int depthOf(std::string_view name) {
  int depth = 0;
  bool inElement = false;
  for (const char c : name) {
    if (c == '/') {
      inElement = false;
    } else if (!inElement) {
      inElement = true;
      depth++;
    }
  }
  return depth;
}

bool safeName(std::string_view name) {
  if (name.size() > kMaxNameBytes || depthOf(name) > kMaxNameDepth) return false;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!isLocalWindows(backslashed(std::string(name)))) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    // Windows drops a trailing dot or space: "a.pck." would be written as "a.pck".
    if (part != "." && !part.empty() && (part.back() == '.' || part.back() == ' ')) return false;
    start = end + 1;
  }
  return true;
}

// An entry name as a refusal shows it: whole when short, else its start (cut between
// characters) followed by "…", so that a hostile 40 KB name does not flood the log.
std::string shownName(std::string_view name) {
  constexpr std::size_t kShown = 120;
  if (name.size() <= kShown) return std::string(name);
  std::size_t cut = 0;
  while (cut < name.size()) {
    const std::size_t next = cut + decodeRune(name.substr(cut)).size;
    if (next > kShown) break;
    cut = next;
  }
  return std::string(name.substr(0, cut)) + "\xE2\x80\xA6";  // "…"
}

std::string_view dropDotSlash(std::string_view name) {
  return name.starts_with("./") ? name.substr(2) : name;
}

// The one folder every entry lies in, or "" when there is none.
std::string topFolder(const std::vector<ZipEntry>& entries) {
  std::string top;
  for (std::size_t i = 0; i < entries.size(); i++) {
    const std::string_view name = dropDotSlash(entries[i].name);
    const auto slash = name.find('/');
    if (slash == std::string_view::npos) return "";
    if (i == 0) top = std::string(name.substr(0, slash));
    else if (name.substr(0, slash) != top) return "";
  }
  return top;
}

// Where each entry goes (empty for the top folder's own entry), or the refusal.
Error destinations(const std::vector<ZipEntry>& entries, const std::filesystem::path& dest,
                   std::vector<std::filesystem::path>& where) {
  const std::string top = topFolder(entries);
  const std::filesystem::path root = dest.lexically_normal();
  std::set<std::filesystem::path> files, dirs;
  where.assign(entries.size(), {});
  for (std::size_t i = 0; i < entries.size(); i++) {
    const ZipEntry& e = entries[i];
    std::string_view rest = dropDotSlash(e.name);
    if (!top.empty() && rest.starts_with(top + "/")) rest.remove_prefix(top.size() + 1);
    if (rest.empty()) continue;
    const std::filesystem::path target = (root / utf8Path(rest)).lexically_normal();
    const std::filesystem::path rel = target.lexically_relative(root);
    const std::string relText = rel.generic_string();
    const bool itself = relText == "." || relText.empty();
    if (rel.empty() || (!itself && !isLocalWindows(backslashed(relText))) || (itself && !e.isDir)) {
      return errorf("zip: refusing destination for %q", shownName(e.name));
    }
    // Two entries for one file, or a file and a folder in one place, are ambiguous:
    // which one the game would get depends on the unpacker.
    std::filesystem::path key = target;
    if (key.filename().empty()) key = key.parent_path();
    if (e.isDir ? files.count(key) != 0 : (files.count(key) != 0 || dirs.count(key) != 0)) {
      return errorf("zip: refusing destination for %q", shownName(e.name));
    }
    (e.isDir ? dirs : files).insert(key);
    where[i] = target;
  }
  // Names as the archive gives them, for the message; compared as they land.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::string_view> entryOf;
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (where[i].empty()) continue;
    const std::u8string u8 = where[i].lexically_relative(root).generic_u8string();
    std::string rel(u8.begin(), u8.end());
    while (rel.ends_with('/')) rel.pop_back();
    if (rel.empty() || rel == ".") continue;
    entryOf.emplace(rel, entries[i].name);
    names.push_back(std::move(rel));
  }
  if (const CaseClash clash = findCaseClash(std::vector<std::string_view>(names.begin(), names.end()))) {
    return errorf("zip: refusing paths %q and %q: they differ only in letter case", shownName(entryOf[clash.first]),
                  shownName(entryOf[clash.second]));
  }
  return Error();
}

// "1,234" for 1234.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Refuses an archive whose declared sizes do not fit the free space where dest
// will be made (checkFreeSpace).
Error checkSpace(const std::vector<ZipEntry>& entries, const std::filesystem::path& dest) {
  std::uint64_t need = 0;
  for (const ZipEntry& e : entries) {
    if (!e.isDir) need = e.size > UINT64_MAX - need ? UINT64_MAX : need + e.size;
  }
  return checkFreeSpace(dest, need);
}

// extractZip's work. notPlain, when given, receives the paths (relative to dest,
// with "/") of entries unpacked as regular files although the archive calls them
// links, FIFOs or devices.
Error unpack(const std::filesystem::path& archive, const std::filesystem::path& dest, std::set<std::string>* notPlain,
             const Context& ctx) {
  ZipReader zip;
  if (Error err = zip.open(archive)) return err;
  const auto& entries = zip.entries();
  for (const ZipEntry& e : entries) {
    if (!safeName(e.name)) return errorf("zip: refusing path %q", shownName(e.name));
  }
  std::vector<std::filesystem::path> where;
  if (Error err = destinations(entries, dest, where)) return err;
  if (Error err = checkSpace(entries, dest)) return err;

  if (Error err = removeAll(dest)) return err;
  if (Error err = makeDirs(dest, 0755)) return err;
  std::set<std::filesystem::path> made;  // folders known to exist: each is made once
  const auto folder = [&made](const std::filesystem::path& p) {
    if (made.count(p)) return Error();
    Error err = makeDirs(p, 0755);
    if (!err) made.insert(p);
    return err;
  };
  const std::filesystem::path root = dest.lexically_normal();
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (ctx.cancelled()) return ctx.err();
    if (where[i].empty()) continue;
    if (entries[i].isDir) {
      if (Error err = folder(where[i])) return err;
      continue;
    }
    if (Error err = folder(where[i].parent_path())) return err;
    // Only the read, write and execute bits travel, never set-id or sticky bits.
    if (Error err = zip.extract(i, where[i], (entries[i].mode & 0777) | 0600)) return err;
    if (notPlain && !entries[i].isPlain) notPlain->insert(where[i].lexically_relative(root).generic_string());
    if (i == 0 || i + 1 == entries.size()) checkpoint("unpacking");
  }
  return Error();
}

// The executable in a freshly unpacked build must be something the system can
// start: a regular file (not a folder, nor a link, nor an entry the archive calls a
// link or device), with execute bits. Archives made on Windows carry no Unix modes,
// so the bits are added here whatever the archive said. A build without one is
// refused like a build that lacks the executable.
Error readyExecutable(const std::filesystem::path& fresh, const std::string& exeName,
                      const std::set<std::string>& notPlain) {
  const std::filesystem::path exe = fresh / utf8Path(exeName);
  if (!isRegularFile(exe) || notPlain.count(utf8Path(exeName).lexically_normal().generic_string())) {
    return errorf("the zip holds no %s", exeName);
  }
  return addExecuteBits(exe);
}

}  // namespace

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = utcTime(secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<Installed> readInstalled(const std::filesystem::path& dir, const char* name) {
  const FileText f = readFile(dir / name, 1 << 20);
  JsonValue doc;
  if (f.err || !parseJson(f.bytes, doc) || !(doc.is_object() || doc.is_null())) return std::nullopt;
  Installed rec;
  std::string why;
  if (!readString(doc, "build", rec.Build, why) || !readString(doc, "sha256", rec.Sha256, why) ||
      !readString(doc, "when", rec.When, why) || !readString(doc, "index", rec.Index, why) ||
      !readString(doc, "indexUrl", rec.IndexURL, why)) {
    return std::nullopt;
  }
  // The sequence came later: a record without one, or with one that does not read,
  // still names the installed build.
  if (!readInt64(doc, "sequence", rec.Sequence, why)) rec.Sequence = 0;
  return rec;
}

Error writeInstalled(const std::filesystem::path& dir, const std::string& build, const std::string& sha256,
                     const std::string& when, const char* name, const std::string& index,
                     const std::string& indexURL, std::int64_t sequence) {
  Json doc = Json::object();
  doc["build"] = build;
  doc["sha256"] = sha256;
  doc["when"] = when;
  if (!index.empty()) {
    doc["index"] = index;
    // Kept without a user name and password, which no file of ours holds; --verify
    // lends them back from the manifest address it is given.
    doc["indexUrl"] = withoutUserInfo(indexURL);
  }
  if (sequence > 0) doc["sequence"] = sequence;
  return writeFileAtomic(dir / name, dumpJson(doc), 0644);
}

bool needsUpdate(const std::optional<Installed>& installed, const Manifest& m, const std::filesystem::path& exe) {
  std::error_code ec;
  return !installed || installed->Build != m.Build || installed->Sha256 != m.Sha256 ||
         !std::filesystem::exists(exe, ec);
}

Error extractZip(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  return unpack(archive, dest, nullptr, Context::background());
}

namespace {

// The record of a build being swapped in, written before the swap and renamed to
// build.json once the swap is on disk. While it exists, build.json still names the
// build that was there before.
constexpr char kPendingRecord[] = "build.next.json";

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Makes room for the old build at game.old. A leftover that cannot be removed
// (files of another user, say) is moved aside as game.old.N for the next start to
// remove, so that it never blocks an update.
Error clearAside(const std::filesystem::path& old) {
  if (!present(old)) return Error();
  const Error removed = removeAll(old);
  if (!removed) return Error();
  logf("cannot remove %s: %v", old, removed);
  for (int n = 1; n < 100; n++) {
    const std::filesystem::path spare = withSuffix(old, strf(".%d", n));
    if (present(spare)) continue;
    if (Error err = renamePath(old, spare)) return err;
    logf("moved the leftover %s aside as %s", old.filename(), spare.filename());
    return Error();
  }
  return errorf("no free name beside %s", old);
}

// Removes the game.old.N and game.new.N leftovers of earlier updates where it can;
// logs the rest.
void removeSpareAsides(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> spares;
  for (const FolderEntry& e : listFolderNoFollow(dir, "").entries) {
    const std::string& name = e.name;
    if ((name.starts_with("game.old.") || name.starts_with("game.new.")) && name.size() > 9 &&
        name.find_first_not_of("0123456789", 9) == std::string::npos) {
      spares.push_back(dir / utf8Path(name));
    }
  }
  for (const auto& p : spares) {
    if (Error err = removeAll(p)) logf("cannot remove %s: %v", p, err);
  }
}

// Flushes the channel folder after a step that has happened: a failure cannot undo
// the step, so it is logged, not returned.
void flushDone(const std::filesystem::path& dir) {
  if (Error err = flushFolder(dir.empty() ? std::filesystem::path(".") : dir)) logf("cannot flush %s: %v", dir, err);
}

// Publishes the pending record as build.json, on disk when this returns.
Error publishRecord(const std::filesystem::path& dir) {
  if (Error err = renamePath(dir / kPendingRecord, dir / "build.json")) return err;
  flushDone(dir);
  return Error();
}

// Drops the pending record, then game.new, in that order: a pending record without
// game.new means a finished swap to the next start.
void dropInstall(const std::filesystem::path& dir) {
  if (!removeFile(dir / kPendingRecord)) flushDone(dir);
  (void)removeAll(dir / "game.new");
}

}  // namespace

bool safeBuildPath(std::string_view name) { return safeName(name); }

Error checkFreeSpace(const std::filesystem::path& dest, std::uint64_t need, std::string_view doing) {
  const std::filesystem::path parent = dest.lexically_normal().parent_path();
  const FreeSpace free = freeSpace(parent.empty() ? std::filesystem::path(".") : parent);
  if (free.err || need <= free.bytes) return Error();
  constexpr std::uint64_t kMiB = 1048576;
  const std::uint64_t needMiB = need / kMiB + (need % kMiB != 0 ? 1 : 0);
  return Error::make(strf("not enough free space to %s the build: it needs %s MB and the disk has %s MB free", doing,
                          grouped(needMiB), grouped(free.bytes / kMiB)));
}

CaseClash findCaseClash(const std::vector<std::string_view>& paths) {
  // Each name and each folder it lies in, by its upper-cased form, with the exact
  // form and the name that brought it: a second exact form under one key is a clash,
  // reported by the two whole names.
  std::unordered_map<std::string, std::pair<std::string_view, std::string_view>> seen;
  std::string key;
  for (const std::string_view path : paths) {
    key.clear();
    std::size_t at = 0;
    while (at < path.size()) {
      const std::size_t end = std::min(path.find('/', at), path.size());
      if (!key.empty()) key += '/';
      key += upperCaseKey(path.substr(at, end - at));
      const std::string_view exact = path.substr(0, end);
      const auto [it, added] = seen.try_emplace(key, exact, path);
      if (!added && it->second.first != exact) return {std::string(it->second.second), std::string(path)};
      at = end + 1;
    }
  }
  return {};
}
std::string shownBuildPath(std::string_view name) { return shownName(name); }

Error unpackBuild(const std::filesystem::path& archive, const std::filesystem::path& game, const std::string& exeName,
                  const Context& ctx) {
  const std::filesystem::path fresh = withSuffix(game, ".new");
  std::set<std::string> notPlain;
  if (Error err = unpack(archive, fresh, &notPlain, ctx)) {
    (void)removeAll(fresh);
    return err;
  }
  // The executable gets its bits before the flush, so that they are on disk too.
  if (Error err = readyExecutable(fresh, exeName, notPlain)) {
    (void)removeAll(fresh);
    return err;
  }
  // Every unpacked file and folder is on disk before anything publishes them.
  if (Error err = flushFileSystem(fresh)) {
    (void)removeAll(fresh);
    return err;
  }
  return Error();
}

Error swapIn(const std::filesystem::path& game) {
  const std::filesystem::path fresh = withSuffix(game, ".new"), old = withSuffix(game, ".old");
  if (Error err = clearAside(old)) return errorf("cannot move the old game aside: %w", err);
  if (present(game)) {
    if (Error err = renamePath(game, old)) return errorf("cannot move the old game aside: %w", err);
  }
  checkpoint("swapping");
  if (Error err = renamePath(fresh, game)) {
    (void)renamePath(old, game);
    return errorf("cannot place the new game: %w", err);
  }
  // The swap is on disk before anything names the new build.
  flushDone(game.parent_path());
  return Error();
}

Error swapExtract(const std::filesystem::path& archive, const std::filesystem::path& game, const std::string& exeName) {
  if (Error err = unpackBuild(archive, game, exeName)) return err;
  const Error err = swapIn(game);
  if (err) (void)removeAll(withSuffix(game, ".new"));
  return err;
}

namespace {

const char* const kGameStillRunning = "ZORVANTIS is still running. Close the game, then start the launcher again";

void dropArchive(const std::filesystem::path& archive) {
  (void)removeFile(withSuffix(archive, ".sha256"));
  (void)removeFile(archive);
}

// The new build's index and whether the installed build's index lets the update
// build from chunks; why not, when the host has an index but it cannot be used.
struct DeltaChoice {
  LoadedIndex next;
  LoadedIndex installed;
  bool usable = false;
};

// Whether a downloaded archive left by an earlier start (cut during its unpack, or
// stopped by a running game) is the manifest's: its tag names the manifest's hash and
// its bytes hash to it. Checked once here; an archive that fails goes with its tag.
bool reuseArchive(const std::filesystem::path& archive, const Manifest& m) {
  const std::filesystem::path tagPath = withSuffix(archive, ".sha256");
  const FileText tag = readFile(tagPath, 4096);
  if (tag.err) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(archive, ec);
  bool good = !ec && sameHash(trimAsciiSpace(tag.bytes), m.Sha256) &&
              (m.Size <= 0 || static_cast<std::int64_t>(size) == m.Size);
  if (good) {
    Sha256 h;
    std::int64_t count = 0;
    good = !readPieces(archive, kHttpChunk, [&](std::string_view p) { h.update(p); }, count) &&
           sameHash(h.hex(), m.Sha256);
  }
  if (good) {
    logf("download: %s is already here and verified", archive.filename());
    return true;
  }
  dropArchive(archive);
  return false;
}

DeltaChoice chooseDelta(const Context& ctx, const std::filesystem::path& dir, const Manifest& m,
                        const UpdateExtras& extras) {
  DeltaChoice d;
  if (m.Index.URL.empty()) return d;
  const bool first = !readInstalled(dir);  // a first install takes the archive
  if (!first) d.installed = readInstalledIndex(dir);
  d.next = fetchIndex(ctx, m, extras.keys, first ? nullptr : &d.installed, dir);
  if (d.next.err) {
    if (!ctx.cancelled()) logf("the build index is not usable (%v); downloading the whole build", d.next.err);
    return d;
  }
  if (first) return d;
  if (d.installed.err) {
    logf("delta update not possible (%v); downloading the whole build", d.installed.err);
    return d;
  }
  d.usable = true;
  return d;
}

}  // namespace

namespace {

// What makeNewBuild leaves in game.new, and what the swap and its record need of it.
struct NewBuild {
  DeltaChoice delta;                  // delta.next: the new build's index, when it has one
  bool indexed = false;               // that index describes game.new and may be recorded
  bool indexStored = false;           // it lies in the channel folder already
  std::filesystem::path archiveLeft;  // the verified archive, dropped once the build is in
};

// Makes m's build in game.new: from the installed files and missing chunks when both
// builds have indexes, else from the archive, downloaded to archive (or found there,
// verified, from an earlier start).
Error makeNewBuild(const Context& ctx, const std::filesystem::path& dir, const Manifest& m, const std::string& exeName,
                   const ProgressFunc& progress, const RetryFunc& retry, const WaitFunc& wait,
                   const UpdateExtras& extras, const std::filesystem::path& archive, NewBuild& out);

constexpr char kStagedRecord[] = "preload.json";
constexpr char kPreloadArchive[] = "Zorvantis-windows.next.zip";

std::filesystem::path stagingDir(const std::filesystem::path& dir) { return dir / "game.next"; }

bool stagedIs(const Installed& rec, const std::string& build, const std::string& sha256) {
  return rec.Build == build && sameHash(rec.Sha256, sha256);
}

// Puts the pre-loaded build in game.new for m's update when it is m's build and
// checks out: its executable is there and every file matches the index it was staged
// with (the build's own, or one made of the unpacked tree when the build has none,
// recorded without an address). A staged build that fails is dropped, and the update
// downloads.
bool takeStaged(const Context& ctx, const std::filesystem::path& dir, const Manifest& m, const std::string& exeName,
                NewBuild& out) {
  const std::optional<Installed> rec = readInstalled(dir, kStagedRecord);
  if (!rec || !stagedIs(*rec, m.Build, m.Sha256)) return false;
  const std::filesystem::path staged = stagingDir(dir);
  Error why;
  LoadedIndex ix;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(staged, ec))) {
    why = Error::make("game.next is a link or not a folder");
  }
  if (!why && !present(staged / utf8Path(exeName))) why = errorf("%s is missing", exeName);
  // The index it is checked by is the build's own, as the manifest names it, or, for
  // a build that has none, the one its pre-load made of it: no other build's.
  if (!why && rec->Index.empty()) why = Error::make("it has no index to check it by");
  if (!why && !rec->IndexURL.empty() && !sameHash(rec->Index, m.Index.Sha256)) {
    why = Error::make("its index is not the one the manifest names");
  }
  if (!why) {
    ix = readStoredIndex(dir, rec->Index, rec->IndexURL);
    why = ix.err ? ix.err : ix.index.Build != m.Build ? errorf("its index is of build %q", ix.index.Build)
                                                        : checkTree(ctx, staged, ix.index, exeName);
  }
  if (ctx.cancelled()) return false;
  if (!why) why = renamePath(staged, dir / "game.new");
  if (why) {
    logf("the pre-loaded build %s does not check out (%v); downloading it", m.Build, why);
    dropStaging(dir);
    return false;
  }
  (void)removeFile(dir / kStagedRecord);
  logf("build %s comes from the pre-load: nothing to download", m.Build);
  out.indexed = !rec->IndexURL.empty();
  out.indexStored = true;
  out.delta.next = std::move(ix);
  return true;
}

}  // namespace

void dropStaging(const std::filesystem::path& dir) {
  const std::filesystem::path archive = dir / kPreloadArchive;
  bool any = false;
  for (const std::filesystem::path& p : {dir / kStagedRecord, stagingDir(dir), archive, partPath(archive),
                                         partShaPath(archive), withSuffix(archive, ".sha256")}) {
    if (!present(p)) continue;
    any = true;
    if (Error err = removeAll(p)) logf("cannot remove %s: %v", p, err);
  }
  if (any) (void)flushFolder(dir);
}

void dropStaleStaging(const std::filesystem::path& dir, const Manifest& m) {
  const std::optional<Installed> rec = readInstalled(dir, kStagedRecord);
  const bool forNext = !m.Next.Build.empty();
  // Kept: the staging of the next build, finished or not, and a finished one whose
  // build the host has released meanwhile, for the update to take.
  if (rec && ((forNext && stagedIs(*rec, m.Next.Build, m.Next.Sha256)) || stagedIs(*rec, m.Build, m.Sha256))) return;
  const std::filesystem::path archive = dir / kPreloadArchive;
  if (!rec && forNext && !present(stagingDir(dir))) {
    // A pre-load under way: its partial archive stays when it is the next build's.
    if (keptPartBytes(archive, m.Next.Sha256) > 0 || !present(partPath(archive))) return;
  }
  // The host released the build before its pre-load had all of it: what arrived is
  // where the update's own download goes on from, unless that one has begun.
  const std::filesystem::path update = dir / "Zorvantis-windows.zip";
  if (!rec && keptPartBytes(archive, m.Sha256) > 0 && !present(update) && !present(partPath(update)) &&
      !present(partShaPath(update))) {
    if (!renamePath(partPath(archive), partPath(update)) && !renamePath(partShaPath(archive), partShaPath(update))) {
      logf("build %s was released before its pre-load ended: the update goes on from its %d bytes", m.Build,
           keptPartBytes(update, m.Sha256));
    }
  }
  if (rec) logf("dropping the pre-loaded build %s: the host names it no more", rec->Build);
  dropStaging(dir);
}

std::optional<Installed> readStaged(const std::filesystem::path& dir) {
  const std::optional<Installed> rec = readInstalled(dir, kStagedRecord);
  if (!rec || !std::filesystem::is_directory(stagingDir(dir))) return std::nullopt;
  return rec;
}

std::uint64_t preloadRoom(const Manifest& next, const std::filesystem::path& dir) {
  const std::uint64_t size = next.Size > 0 ? static_cast<std::uint64_t>(next.Size) : 0;
  const std::uint64_t have =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(keptPartBytes(dir / kPreloadArchive, next.Sha256)), size);
  // The archive's rest, the build as unpacked (at least the archive's size), and the margin.
  return size - have + size + kPreloadMargin;
}

Error preloadGame(const Context& ctx, const std::filesystem::path& dir, const Manifest& next,
                  const std::string& exeName, const ProgressFunc& progress, const RetryFunc& retry,
                  const WaitFunc& wait, const UpdateExtras& extras) {
  if (const std::optional<Installed> rec = readStaged(dir); rec && stagedIs(*rec, next.Build, next.Sha256)) {
    return Error();
  }
  // What was staged for another build goes; a partial archive of this one stays.
  if (present(dir / kStagedRecord) || present(stagingDir(dir))) {
    (void)removeFile(dir / kStagedRecord);
    (void)removeAll(stagingDir(dir));
  }
  // Without the archive's size there is no telling whether it fits: a pre-load is
  // never worth filling the disk for.
  if (next.Size <= 0) return Error::make("the host gives no size for the build: it is not pre-loaded");
  if (Error err = checkFreeSpace(dir / kPreloadArchive, preloadRoom(next, dir), "pre-load")) {
    return Error::wrap(err.message(), err, ErrKind::DiskFull);
  }
  NewBuild made;
  if (Error err = makeNewBuild(ctx, dir, next, exeName, progress, retry, wait, extras, dir / kPreloadArchive, made)) {
    return err;
  }
  checkpoint("preloaded");
  LoadedIndex& index = made.delta.next;
  if (!made.indexed) {
    // A build that came as an archive alone gets an index of its tree as unpacked, so
    // that the release takes it only as it was staged. It is recorded without an
    // address: nothing can be fetched by it, and it goes once the build is in.
    IndexResult local = indexOfTree(ctx, dir / "game.new", next.Build);
    if (local.err) {
      (void)removeAll(dir / "game.new");
      return ctx.cancelled() ? ctx.err() : errorf("cannot list the pre-loaded build: %w", local.err);
    }
    index = LoadedIndex();
    index.bytes = dumpIndex(local.index);
    Sha256 h;
    h.update(index.bytes);
    index.sha256 = h.hex();
    index.index = std::move(local.index);
  }
  if (Error err = storeIndex(dir, index)) {
    (void)removeAll(dir / "game.new");
    return errorf("cannot keep the pre-loaded build's index: %w", err);
  }
  // The build is on disk (makeNewBuild flushed it); the rename and then the record
  // make it the staged build. A cut before the record leaves a game.next that no
  // record names, which the next start drops.
  if (Error err = renamePath(dir / "game.new", stagingDir(dir))) {
    (void)removeAll(dir / "game.new");
    return err;
  }
  (void)flushFolder(dir);
  checkpoint("staged");
  if (Error err = writeInstalled(dir, next.Build, next.Sha256, utcStamp(std::chrono::system_clock::now()), kStagedRecord,
                                 index.sha256, made.indexed ? index.url : "")) {
    dropStaging(dir);
    return err;
  }
  if (!made.archiveLeft.empty()) dropArchive(made.archiveLeft);
  return Error();
}

Error updateGameHooks(const Context& ctx, const std::filesystem::path& dir, const Manifest& m,
                      const std::string& exeName, const ProgressFunc& progress, const RetryFunc& retry,
                      const WaitFunc& wait, const UpdateExtras& extras) {
  if (m.Zip.empty()) return Error::make("manifest has no zip url");
  const std::filesystem::path exe = dir / "game" / utf8Path(exeName);
  if (gameBusy(exe)) return Error::make(kGameStillRunning);
  if (Error err = makeDirs(dir, 0755)) return err;
  NewBuild made;
  if (takeStaged(ctx, dir, m, exeName, made)) {
    if (extras.planned) extras.planned(0);
  } else {
    if (ctx.cancelled()) return ctx.err();
    if (Error err = makeNewBuild(ctx, dir, m, exeName, progress, retry, wait, extras, dir / "Zorvantis-windows.zip",
                                 made)) {
      return err;
    }
  }
  // A game started during the download would have its files swapped under it.
  if (gameBusy(exe)) {
    (void)removeAll(withSuffix(dir / "game", ".new"));
    return Error::make(kGameStillRunning);
  }
  const LoadedIndex& index = made.delta.next;
  if (made.indexed && !made.indexStored) {
    if (Error err = storeIndex(dir, index)) logf("cannot keep the build index: %v", err);
  }
  // The record goes first, under a name of its own: after a cut anywhere from here
  // on, recoverGame finds whether the swap finished and publishes it or drops it, so
  // that build.json always names the build in game.
  if (Error err = writeInstalled(dir, m.Build, m.Sha256, utcStamp(std::chrono::system_clock::now()), kPendingRecord,
                                 made.indexed ? index.sha256 : "", made.indexed ? index.url : "", m.Sequence)) {
    dropInstall(dir);
    return err;
  }
  if (Error err = swapIn(dir / "game")) {
    dropInstall(dir);
    return err;
  }
  if (!made.archiveLeft.empty()) dropArchive(made.archiveLeft);
  checkpoint("swapped");
  const Error recorded = publishRecord(dir);
  if (!recorded) {
    checkpoint("recorded");
    dropStaleIndexes(dir, made.indexed ? index.sha256 : "");
  }
  return recorded;
}

namespace {

Error makeNewBuild(const Context& ctx, const std::filesystem::path& dir, const Manifest& m, const std::string& exeName,
                   const ProgressFunc& progress, const RetryFunc& retry, const WaitFunc& wait,
                   const UpdateExtras& extras, const std::filesystem::path& archive, NewBuild& out) {
  out.delta = chooseDelta(ctx, dir, m, extras);
  const DeltaChoice& delta = out.delta;
  if (ctx.cancelled()) return ctx.err();
  bool built = false;
  if (delta.usable) {
    const Error err = buildFromChunks(ctx, dir, delta.installed, delta.next, exeName, extras.planned, progress);
    if (ctx.cancelled()) return ctx.err();
    if (err) logf("delta update failed (%v); downloading the whole build", err);
    built = !err;
  }
  if (!built) {
    if (extras.planned) extras.planned(m.Size);
    if (!reuseArchive(archive, m)) {
      // A download that cannot fit is not begun: it would only fill the disk.
      std::error_code ec;
      const auto have = std::filesystem::file_size(partPath(archive), ec);
      const std::uint64_t size = m.Size > 0 ? static_cast<std::uint64_t>(m.Size) : 0;
      Error err = checkFreeSpace(archive, size - (ec ? 0 : std::min<std::uint64_t>(have, size)), "download");
      if (!err) err = downloadRetry(ctx, m.Zip, archive, m.Sha256, m.Size, progress, retry, wait);
      if (err) {
        // A full disk is given back as it was: neither the partial archive nor chunks
        // kept for a later delta try stay to keep it full for every other program.
        if (hasKind(err, ErrKind::DiskFull)) {
          (void)removeFile(partPath(archive));
          (void)removeFile(partShaPath(archive));
          dropKeptChunks(dir);
        }
        return err;
      }
      // Tagged as finished and verified, for a start that comes back after a cut.
      (void)writeFileAtomic(withSuffix(archive, ".sha256"), m.Sha256 + "\n", 0644);
    }
    if (Error err = unpackBuild(archive, dir / "game", exeName, ctx); err && !ctx.cancelled()) {
      dropArchive(archive);
      dropKeptChunks(dir);
      return err;
    }
    // Until the swap, the verified archive stays for a start that comes back after a
    // cut or a game found running.
    out.archiveLeft = archive;
  }
  // A flow cancelled while it unpacked or built its tree ends before the swap.
  if (ctx.cancelled()) {
    (void)removeAll(withSuffix(dir / "game", ".new"));
    return ctx.err();
  }
  // The new build's index goes beside the record that will name it; an old record
  // names its own index, which stays until the swap is recorded. An unpacked archive
  // is recorded with the index only when it is the index's build: the index may be
  // the very reason the delta failed, and --verify and the next update trust it.
  bool indexed = !delta.next.err && !delta.next.bytes.empty();
  if (indexed && !built) {
    if (Error err = checkTree(ctx, dir / "game.new", delta.next.index, exeName)) {
      if (ctx.cancelled()) {
        (void)removeAll(dir / "game.new");
        return ctx.err();
      }
      logf("the build index does not describe the archive (%v); the build is kept without an index", err);
      indexed = false;
    }
  }
  out.indexed = indexed;
  return Error();
}

}  // namespace

bool recoverGame(const std::filesystem::path& dir, const std::string& exeName) {
  const std::filesystem::path exe = utf8Path(exeName);
  const bool pending = present(dir / kPendingRecord);
  if (pending) {
    if (!present(dir / "game.new") && present(dir / "game" / exe)) {
      // The swap finished but its record was not yet in place.
      if (Error err = publishRecord(dir)) logf("cannot record the installed build: %v", err);
      else logf("recorded the build that an interrupted update had swapped in");
    } else {
      (void)removeFile(dir / kPendingRecord);  // the swap did not finish: build.json still holds
    }
  }
  // A leftover that cannot be removed (a program holds a file of it) goes aside, so
  // that the update does not wait for it again at every step.
  if (Error err = clearAside(dir / "game.new")) logf("cannot move %s aside: %v", dir / "game.new", err);
  removeSpareAsides(dir);
  if (present(dir / "game" / exe) || !present(dir / "game.old" / exe)) return false;
  (void)removeAll(dir / "game");
  if (renamePath(dir / "game.old", dir / "game")) return false;
  // The record may name the build that was lost, not the one brought back: without
  // it the next flow installs the manifest's build again.
  if (!pending) {
    (void)removeFile(dir / "build.json");
    logf("put the previous build back; it will be installed again");
  }
  (void)flushFolder(dir);
  return true;
}

void cleanupGame(const std::filesystem::path& dir, const std::string& exeName, bool keepStaged) {
  // A game started from the old build just before the swap runs on from game.old:
  // its files stay until a later settling finds it ended.
  if (gameBusy(dir / "game.old" / utf8Path(exeName))) {
    logf("the previous build is still in use; it is removed once the game has ended");
  } else if (Error err = removeAll(dir / "game.old")) {
    logf("cannot remove %s: %v", dir / "game.old", err);
  }
  if (keepStaged) return;
  // With the build settled, only its own index is worth keeping, and that of a
  // pre-loaded build; no chunks.
  const std::optional<Installed> rec = readInstalled(dir);
  const std::optional<Installed> staged = readInstalled(dir, kStagedRecord);
  dropStaleIndexes(dir, rec ? rec->Index : "", staged ? staged->Index : "");
}

}  // namespace zorv
