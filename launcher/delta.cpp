#include "launcher/delta.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "launcher/base/format.h"
#include "launcher/base/http.h"
#include "launcher/base/sha256.h"
#include "launcher/doccache.h"
#include "launcher/log.h"
#include "launcher/os/files.h"
#include "launcher/os/regular.h"

namespace zorv {

std::int64_t chunkMinSpeed = 1024;
Duration chunkSpeedWindow = std::chrono::seconds(30);

namespace {

constexpr auto kIndexTimeout = std::chrono::seconds(60);
constexpr auto kChunkStall = std::chrono::seconds(30);
constexpr int kFetchThreads = 4;
constexpr int kChunkTries = 2;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
constexpr auto kQuietReportEvery = std::chrono::seconds(1);

std::string hashOf(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

struct Got {
  std::string bytes;
  Error err;
};

// A 200 of at most limit bytes. With dir, the fetch is conditional on the copy kept
// there (doccache.h): for an index, never for a chunk.
Got getCapped(const Context& ctx, HttpSession* session, const std::string& url, std::size_t limit,
              Duration timeout, const std::string& what, bool compressed = false, bool paced = false,
              const std::filesystem::path& dir = {}) {
  HttpRequest req{url, {{"User-Agent", userAgent()}}, timeout, kChunkStall, compressed, chunkMinSpeed,
                  chunkSpeedWindow, paced};
  DocFetch got = fetchDocument(ctx, req, limit, dir, session);
  if (got.tooLong) return {"", Error::make(strf("%s: larger than %d bytes", what, limit))};
  if (got.res.err) return {"", got.res.err};
  if (got.status != 200) return {"", httpStatusError(got.status, url, what)};
  return {std::move(got.bytes), Error()};
}

// The chunk's uncompressed bytes from its zstd frame, checked against its hash.
Got unpackChunk(std::string_view frame, const IndexChunk& c) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != static_cast<unsigned long long>(c.Size)) {
    return {"", Error::make(strf("chunk %s: not a zstd frame of %d bytes", c.Sha256, c.Size))};
  }
  std::string out(static_cast<std::size_t>(c.Size), '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != out.size()) {
    return {"", Error::make(strf("chunk %s: %s", c.Sha256, ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short"))};
  }
  if (hashOf(out) != c.Sha256) return {"", errorf("chunk %s: %w", c.Sha256, errSha256Mismatch)};
  return {std::move(out), Error()};
}

// Fetches one chunk from the store, with a second try after a transient failure,
// and gives its uncompressed bytes. frame, when given, receives the zstd frame as
// the store sent it, once its bytes checked out.
Got fetchChunk(const Context& ctx, HttpSession& session, const LoadedIndex& ix, const IndexChunk& c,
               std::string* frame = nullptr) {
  const std::string url = chunkURL(ix.index, ix.url, c.Sha256);
  Got got;
  for (int attempt = 0; attempt < kChunkTries; attempt++) {
    got = getCapped(ctx, &session, url, static_cast<std::size_t>(c.ZSize), Duration::zero(), "chunk", false, true);
    if (!got.err) {
      Got bytes = unpackChunk(got.bytes, c);
      if (!bytes.err && frame) *frame = std::move(got.bytes);
      return bytes;
    }
    if (!retriable(got.err) || ctx.cancelled()) break;
  }
  return got;
}

// Opens base/rel when it is a regular file reached without following a link, in its
// folders or itself: a link there would lead out of the folder the launcher owns.
Error openOwn(RegularFile& in, const std::filesystem::path& base, std::string_view rel) {
  std::string why;
  if (in.open(base, utf8Path(rel), why) != RegularFile::Opened::Yes) {
    return Error::make(strf("%s: %s", rel, why.empty() ? "missing" : why));
  }
  return Error();
}

// Reads size bytes at offset of base/rel (see openOwn); a short file gives what it has.
Got readRange(const std::filesystem::path& base, std::string_view rel, std::int64_t offset, std::int64_t size) {
  RegularFile in;
  if (Error err = openOwn(in, base, rel)) return {"", err};
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    std::size_t got = 0;
    if (Error err = in.readAt(offset + static_cast<std::int64_t>(have),
                              std::span<char>(out.data() + have, out.size() - have), got)) {
      return {"", err};
    }
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return {std::move(out), Error()};
}

// Where a chunk's bytes lie in an installed build: a file and an offset.
struct Spot {
  const IndexFile* file;
  std::int64_t offset;
};

std::unordered_map<std::string, Spot> spotsOf(const BuildIndex& ix) {
  std::unordered_map<std::string, Spot> spots;
  for (const IndexFile& f : ix.Files) {
    std::int64_t at = 0;
    for (const IndexChunk& c : f.Chunks) {
      spots.emplace(c.Sha256, Spot{&f, at});
      at += c.Size;
    }
  }
  return spots;
}

std::filesystem::path chunkFolder(const std::filesystem::path& dir) { return dir / "chunks"; }

// Whether path is a folder itself, not a link to one.
bool ownFolder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

// The bytes of a chunk kept from an earlier try, when they are still whole. Chunks
// are kept as the store's zstd frames, so that staging an update takes about what
// its download weighs, not what it unpacks to.
std::optional<std::string> keptChunk(const std::filesystem::path& dir, const IndexChunk& c) {
  const Got f = readRange(dir, "chunks/" + c.Sha256, 0, c.ZSize + 1);
  if (f.err) return std::nullopt;
  Got got = unpackChunk(f.bytes, c);
  if (got.err) return std::nullopt;
  return std::move(got.bytes);
}

// The bytes of a chunk from the installed files, when they are there and whole.
std::optional<std::string> localChunk(const std::filesystem::path& game,
                                      const std::unordered_map<std::string, Spot>& spots, const IndexChunk& c) {
  const auto it = spots.find(c.Sha256);
  if (it == spots.end()) return std::nullopt;
  Got got = readRange(game, it->second.file->Path, it->second.offset, c.Size);
  if (got.err || static_cast<std::int64_t>(got.bytes.size()) != c.Size || hashOf(got.bytes) != c.Sha256) {
    return std::nullopt;
  }
  return std::move(got.bytes);
}

// Reports fetched bytes from any thread, one call at a time, at most every 200 ms
// and once at the end; tick() reports once a second while nothing arrives.
class Meter {
 public:
  Meter(const ProgressFunc& progress, std::int64_t total) : progress_(progress), total_(total) {}
  void add(std::int64_t n, bool force = false) {
    std::lock_guard lock(mu_);
    done_ += n;
    const auto now = std::chrono::steady_clock::now();
    if (progress_ && (force || done_ >= total_ || now - last_ >= kProgressEvery)) {
      last_ = now;
      progress_(done_, std::max(total_, done_));
    }
  }
  std::int64_t done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  void tick() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (progress_ && now - last_ >= kQuietReportEvery) {
      last_ = now;
      progress_(done_, std::max(total_, done_));
    }
  }

 private:
  const ProgressFunc progress_;
  const std::int64_t total_;
  std::mutex mu_;
  std::int64_t done_ = 0;  // guarded by mu_
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
};

// Fetches the chunks into the chunk folder on a few threads, each with its own
// connections. The first failure stops the others.
Error fetchAll(const Context& ctx, const std::filesystem::path& dir, const LoadedIndex& next,
               const std::vector<const IndexChunk*>& wanted, Meter& meter) {
  if (wanted.empty()) return Error();
  if (Error err = makeOwnFolder(chunkFolder(dir), 0755)) return err;
  const Context pool = Context::cancellable();
  const std::stop_callback link(ctx.token(), [&pool] { pool.cancel(); });
  meter.add(0, true);  // where the speed is measured from
  std::atomic<std::size_t> nextChunk{0};
  std::mutex errMu;
  Error first;  // guarded by errMu
  auto work = [&] {
    HttpSession session;
    for (std::size_t i; (i = nextChunk++) < wanted.size() && !pool.cancelled();) {
      const IndexChunk& c = *wanted[i];
      std::string frame;
      Got got = fetchChunk(pool, session, next, c, &frame);
      const std::filesystem::path kept = chunkFolder(dir) / c.Sha256;
      if (!got.err) got.err = writeFileAtomic(kept, frame, 0644);
      if (got.err) {
        std::lock_guard lock(errMu);
        if (!first) first = got.err;
        pool.cancel();
        return;
      }
      meter.add(c.ZSize);
    }
  };
  {
    std::mutex doneMu;
    std::condition_variable allDone;
    std::size_t finished = 0;  // guarded by doneMu
    std::vector<std::jthread> threads;
    const std::size_t n = std::min<std::size_t>(kFetchThreads, wanted.size());
    for (std::size_t t = 0; t < n; t++) {
      threads.emplace_back([&] {
        work();
        std::lock_guard lock(doneMu);
        finished++;
        allDone.notify_one();
      });
    }
    // While the store is quiet (a chunk takes long), its speed is still seen to fall.
    std::unique_lock lock(doneMu);
    while (!allDone.wait_for(lock, kQuietReportEvery, [&] { return finished == n; })) {
      lock.unlock();
      meter.tick();
      lock.lock();
    }
  }
  if (ctx.cancelled()) return ctx.err();
  return first;
}

// Writes one file of the new build from its chunks, checking its hash.
Error buildFile(const Context& ctx, const std::filesystem::path& dir, const std::filesystem::path& game,
                const std::unordered_map<std::string, Spot>& spots, const LoadedIndex& next, const IndexFile& f,
                const std::filesystem::path& to, HttpSession& session, Meter& meter) {
  OutFile out;
  if (Error err = out.open(to, OutFile::Mode::Durable, f.Mode | 0600)) return err;
  Sha256 whole;
  for (const IndexChunk& c : f.Chunks) {
    if (ctx.cancelled()) return ctx.err();
    std::optional<std::string> bytes = keptChunk(dir, c);
    if (!bytes) bytes = localChunk(game, spots, c);
    if (!bytes) {
      // Damaged since the plan was made: fetched now, as the store has it.
      Got got = fetchChunk(ctx, session, next, c);
      if (got.err) return got.err;
      meter.add(c.ZSize);
      bytes = std::move(got.bytes);
    }
    whole.update(*bytes);
    if (Error err = out.write(*bytes)) return err;
  }
  if (Error err = out.close()) return err;
  if (whole.hex() != f.Sha256) return errorf("%s: %w", f.Path, errSha256Mismatch);
  return Error();
}

// Whether root/f.Path is a regular file (reached without following a link) of the
// size and hash the index gives it. buf is the calling thread's own, kept from file to
// file: most files are small.
bool intact(const std::filesystem::path& root, const IndexFile& f, std::vector<char>& buf) {
  RegularFile in;
  if (openOwn(in, root, f.Path) || in.size() != f.Size) return false;
  Sha256 h;
  std::int64_t at = 0;
  for (;;) {
    std::size_t got = 0;
    if (in.readAt(at, std::span<char>(buf.data(), buf.size()), got)) return false;
    if (got == 0) break;
    h.update(std::string_view(buf.data(), got));
    at += static_cast<std::int64_t>(got);
  }
  return at == f.Size && h.hex() == f.Sha256;
}

// Hashes base/rel into f: the whole file, and each piece of up to kIndexMaxChunk (a
// file that is one piece takes the whole file's hash for it).
Error hashInto(const std::filesystem::path& base, IndexFile& f, std::vector<char>& buf) {
  RegularFile in;
  if (Error err = openOwn(in, base, f.Path)) return err;
  Sha256 whole;
  std::optional<Sha256> piece;
  std::int64_t inPiece = 0;
  const bool onePiece = in.size() <= kIndexMaxChunk;
  for (;;) {
    std::size_t got = 0;
    if (Error err = in.readAt(f.Size, std::span<char>(buf.data(), buf.size()), got)) return err;
    if (got == 0) break;
    std::string_view bytes(buf.data(), got);
    whole.update(bytes);
    f.Size += static_cast<std::int64_t>(got);
    while (!onePiece && !bytes.empty()) {
      if (!piece) piece.emplace();
      const std::size_t take = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(kIndexMaxChunk - inPiece));
      piece->update(bytes.substr(0, take));
      bytes.remove_prefix(take);
      inPiece += static_cast<std::int64_t>(take);
      if (inPiece == kIndexMaxChunk) {
        f.Chunks.push_back({piece->hex(), inPiece, inPiece});
        piece.reset();
        inPiece = 0;
      }
    }
  }
  f.Sha256 = whole.hex();
  if (onePiece && f.Size > 0) f.Chunks.push_back({f.Sha256, f.Size, f.Size});
  if (!onePiece && inPiece > 0) f.Chunks.push_back({piece->hex(), inPiece, inPiece});
  return Error();
}

}  // namespace

IndexResult indexOfTree(const Context& ctx, const std::filesystem::path& root, const std::string& build) {
  IndexResult r;
  r.index.Build = build;
  r.index.Store = "local";
  std::vector<std::string> folders{""};
  std::vector<char> buf(1 << 20);
  for (std::size_t i = 0; i < folders.size(); i++) {
    const std::string at = folders[i];
    const FolderList list = listFolderNoFollow(root, utf8Path(at));
    if (list.err) {
      r.err = list.err;
      return r;
    }
    for (const FolderEntry& e : list.entries) {
      const std::string rel = at.empty() ? e.name : at + "/" + e.name;
      if (ctx.cancelled()) {
        r.err = ctx.err();
        return r;
      }
      if (e.kind == "a folder") {
        folders.push_back(rel);
        r.index.Folders.push_back(rel);
        continue;
      }
      if (!e.regular) {
        r.err = errorf("%s is %s", rel, e.kind);
        return r;
      }
      IndexFile f;
      f.Path = rel;
      std::error_code ec;
      const auto perms = std::filesystem::symlink_status(root / utf8Path(rel), ec).permissions();
      f.Mode = ec ? 0644 : static_cast<std::uint32_t>(perms & std::filesystem::perms::mask) & 0777;
      if (Error err = hashInto(root, f, buf)) {
        r.err = err;
        return r;
      }
      r.index.Files.push_back(std::move(f));
    }
  }
  std::sort(r.index.Folders.begin(), r.index.Folders.end());
  std::sort(r.index.Files.begin(), r.index.Files.end(),
            [](const IndexFile& a, const IndexFile& b) { return a.Path < b.Path; });
  return r;
}

namespace {

unsigned hashThreads(unsigned threads) {
  if (threads == 0) threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  return threads;
}

// Checks each file under root on a few threads, reading each once; gives, in the
// order of files, whether it is intact. checked, when given, hears the files and
// bytes checked so far at most every 200 ms, from one thread at a time.
std::vector<char> checkFiles(const Context& ctx, const std::filesystem::path& root,
                             const std::vector<const IndexFile*>& files, unsigned threads,
                             const CheckedFunc& checked = {}) {
  std::vector<char> ok(files.size(), 0);
  std::atomic<std::size_t> next{0};
  std::mutex reportMu;
  int filesDone = 0;            // guarded by reportMu
  std::int64_t bytesDone = 0;   // guarded by reportMu
  auto lastReport = std::chrono::steady_clock::now();  // guarded by reportMu
  std::int64_t ofBytes = 0;
  for (const IndexFile* f : files) ofBytes += f->Size;
  const int ofFiles = static_cast<int>(files.size());
  if (checked) checked(0, 0, ofFiles, ofBytes);
  auto work = [&] {
    std::vector<char> buf(1 << 20);
    for (std::size_t i; (i = next++) < files.size() && !ctx.cancelled();) {
      ok[i] = intact(root, *files[i], buf);
      if (!checked) continue;
      std::lock_guard lock(reportMu);
      filesDone++;
      bytesDone += files[i]->Size;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastReport >= kProgressEvery || static_cast<std::size_t>(filesDone) == files.size()) {
        lastReport = now;
        checked(filesDone, bytesDone, ofFiles, ofBytes);
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    threads = std::min<unsigned>(hashThreads(threads), static_cast<unsigned>(std::max<std::size_t>(1, files.size())));
    for (unsigned t = 0; t < threads; t++) pool.emplace_back(work);
  }
  return ok;
}

// Whether a folder part of path (relative to root) is anything but a real folder: a
// link there would lead reads and writes out of root. known keeps the answer for
// each folder already looked at.
bool throughLink(const std::filesystem::path& root, std::string_view path,
                 std::unordered_map<std::string, bool>& known) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string folder(path.substr(0, slash));
    auto it = known.find(folder);
    if (it == known.end()) {
      std::error_code ec;
      const auto st = std::filesystem::symlink_status(root / utf8Path(folder), ec);
      it = known.emplace(folder, !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)).first;
    }
    if (it->second) return true;
  }
  return false;
}

// What becomes of one file of the new build.
struct Carry {
  const IndexFile* from = nullptr;  // the installed file with its bytes, checked; null: built from chunks
  bool link = false;                // from becomes a second name of it; else a copy
};

// Decides, for every file of next, which installed file it is taken from. Only
// installed files that still hold what the installed index says are taken: each is
// hashed once, on a few threads, so that a damaged one is rebuilt from chunks like
// a changed file instead of being carried into the new build. An installed file
// becomes a second name of at most one new file (the one at its own path first);
// every other new file with the same bytes gets a copy, so that no two paths of the
// new build are ever one file.
std::vector<Carry> planCarry(const Context& ctx, const std::filesystem::path& game, const BuildIndex& installed,
                             const BuildIndex& next) {
  std::set<std::pair<std::string_view, std::int64_t>> wantedBytes;
  for (const IndexFile& f : next.Files) wantedBytes.emplace(f.Sha256, f.Size);
  std::vector<const IndexFile*> candidates;
  std::unordered_map<std::string, bool> folders;  // whether each is reached through a link
  for (const IndexFile& f : installed.Files) {
    // A file reached through a folder link lies outside the game: never taken.
    if (wantedBytes.count({f.Sha256, f.Size}) && !throughLink(game, f.Path, folders)) candidates.push_back(&f);
  }
  const std::vector<char> ok = checkFiles(ctx, game, candidates, 0);
  std::unordered_map<const IndexFile*, bool> taken;  // intact candidates: whether one link is made
  std::unordered_map<std::string_view, const IndexFile*> byHash;
  for (std::size_t i = 0; i < candidates.size(); i++) {
    if (!ok[i]) {
      logf("%s is damaged; it is rebuilt from chunks", candidates[i]->Path);
      continue;
    }
    taken.emplace(candidates[i], false);
    byHash.emplace(candidates[i]->Sha256, candidates[i]);
  }
  std::vector<Carry> plan(next.Files.size());
  // First every file at the path it had, then the others, from any equal file.
  for (std::size_t i = 0; i < next.Files.size(); i++) {
    const IndexFile& f = next.Files[i];
    const auto at = std::lower_bound(installed.Files.begin(), installed.Files.end(), f.Path,
                                     [](const IndexFile& a, const std::string& p) { return a.Path < p; });
    if (at == installed.Files.end() || at->Path != f.Path || at->Sha256 != f.Sha256 || at->Size != f.Size) continue;
    const auto it = taken.find(&*at);
    if (it == taken.end()) continue;
    plan[i] = {&*at, at->Mode == f.Mode};
    it->second = plan[i].link;
  }
  for (std::size_t i = 0; i < next.Files.size(); i++) {
    const IndexFile& f = next.Files[i];
    if (plan[i].from) continue;
    const auto it = byHash.find(f.Sha256);
    if (it == byHash.end() || it->second->Size != f.Size) continue;
    bool& once = taken[it->second];
    plan[i] = {it->second, !once && it->second->Mode == f.Mode};
    once = once || plan[i].link;
  }
  return plan;
}

Error makeFolders(const std::filesystem::path& fresh, const BuildIndex& ix) {
  if (Error err = makeDirs(fresh, 0755)) return err;
  for (const std::string& d : ix.Folders) {
    if (Error err = makeDirs(fresh / utf8Path(d), 0755)) return err;
  }
  for (const IndexFile& f : ix.Files) {
    const std::filesystem::path parent = (fresh / utf8Path(f.Path)).parent_path();
    if (Error err = makeDirs(parent, 0755)) return err;
  }
  return Error();
}

Error buildAll(const Context& ctx, const std::filesystem::path& dir, const LoadedIndex& installed,
               const LoadedIndex& next, const std::string& exeName, const PlanFunc& planned,
               const ProgressFunc& progress) {
  const std::filesystem::path game = dir / "game", fresh = dir / "game.new";
  // The installed build is read only from a folder of its own (and each file, as every
  // kept chunk, through readRange, which never follows a link).
  if (!ownFolder(game)) return Error::make("the game folder is a link or not a folder");
  const auto spots = spotsOf(installed.index);
  const std::vector<Carry> carry = planCarry(ctx, game, installed.index, next.index);
  if (ctx.cancelled()) return ctx.err();

  // The plan: every chunk of a file to be built that neither the chunk folder nor
  // the installed files hold whole.
  std::vector<const IndexChunk*> wanted;
  std::set<std::string_view> seen;
  std::int64_t toFetch = 0;
  for (std::size_t i = 0; i < next.index.Files.size(); i++) {
    if (carry[i].from) continue;
    for (const IndexChunk& c : next.index.Files[i].Chunks) {
      if (!seen.insert(c.Sha256).second) continue;
      if (keptChunk(dir, c) || localChunk(game, spots, c)) continue;
      wanted.push_back(&c);
      toFetch += c.ZSize;
    }
  }
  // What lands on disk, whatever the download weighs: every file that is not a
  // second name of an installed one, and the fetched chunks kept until then.
  std::uint64_t need = 0;
  for (std::size_t i = 0; i < next.index.Files.size(); i++) {
    if (!carry[i].link) need += static_cast<std::uint64_t>(next.index.Files[i].Size);
  }
  for (const IndexChunk* c : wanted) need += static_cast<std::uint64_t>(c->ZSize);
  if (Error err = checkFreeSpace(fresh, need)) {
    (void)removeAll(chunkFolder(dir));
    return err;
  }
  logf("delta update to %s: %d chunks to fetch (%d bytes)", next.index.Build, wanted.size(), toFetch);
  if (planned) planned(toFetch);
  Meter meter(progress, toFetch);
  meter.add(0, true);
  if (Error err = fetchAll(ctx, dir, next, wanted, meter)) return err;
  if (installCheckpoint) installCheckpoint("fetched");

  // Nothing of an earlier try may stay: its files may be second names of installed ones.
  if (Error err = removeAll(fresh)) return err;
  if (Error err = makeFolders(fresh, next.index)) return err;
  HttpSession session;
  for (std::size_t i = 0; i < next.index.Files.size(); i++) {
    if (ctx.cancelled()) return ctx.err();
    const IndexFile& f = next.index.Files[i];
    const std::filesystem::path to = fresh / utf8Path(f.Path);
    Error err;
    if (carry[i].from) {
      // The installed file, under a second name: the swap keeps the old build whole,
      // and no file of either build is written in place, so they may share it until
      // settling removes the old one. Where that cannot be, a copy. Every name is
      // made new: nothing is written through a name that is already there.
      const std::filesystem::path from = game / utf8Path(carry[i].from->Path);
      if (!carry[i].link || linkFile(from, to)) err = copyFileFast(from, to, f.Mode | 0600);
    } else {
      err = buildFile(ctx, dir, game, spots, next, f, to, session, meter);
    }
    if (err) return err;
    if (installCheckpoint && i == 0) installCheckpoint("building");
  }
  const std::filesystem::path exe = fresh / utf8Path(exeName);
  if (!isRegularFile(exe)) return errorf("the index holds no %s", exeName);
  if (Error err = addExecuteBits(exe)) return err;
  return flushFileSystem(fresh);
}

}  // namespace

namespace {

// Takes bytes as the manifest's index when they hash to what the manifest says, carry
// a good signature (with keys) and describe the manifest's build.
LoadedIndex acceptIndex(const Context& ctx, const Manifest& m, const std::vector<std::string>& keys,
                        std::string bytes, const std::filesystem::path& dir) {
  LoadedIndex r;
  r.url = m.Index.URL;
  r.sha256 = hashOf(bytes);
  if (r.sha256 != asciiLower(m.Index.Sha256)) {
    r.err = errorf("index: %w", errSha256Mismatch);
    return r;
  }
  if (!keys.empty()) {
    if (Error err = checkIndexSignature(ctx, m.Index.URL, bytes, keys, dir)) {
      r.err = err;
      return r;
    }
  }
  IndexResult parsed = parseIndex(bytes, ctx.token());
  if (parsed.err) {
    r.err = parsed.err;
    return r;
  }
  if (parsed.index.Build != m.Build) {
    r.err = errorf("index: describes build %q, not %q", parsed.index.Build, m.Build);
    return r;
  }
  r.index = std::move(parsed.index);
  r.bytes = std::move(bytes);
  return r;
}

// The manifest's index made from the installed one and the patch between them.
LoadedIndex patchedIndex(const Context& ctx, const Manifest& m, const std::vector<std::string>& keys,
                         const LoadedIndex& installed, const Manifest::IndexPatchRef& ref,
                         const std::filesystem::path& dir) {
  const std::size_t limit =
      ref.Size > 0 ? std::min<std::size_t>(static_cast<std::size_t>(ref.Size), kIndexMaxBytes) : kIndexMaxBytes;
  Got got = getCapped(ctx, nullptr, ref.URL, limit, kIndexTimeout, "index patch", true, false, dir);
  LoadedIndex r;
  if (got.err) {
    r.err = got.err;
    return r;
  }
  IndexPatchResult patch = parseIndexPatch(got.bytes, ctx.token());
  if (patch.err) {
    r.err = patch.err;
  } else if (patch.patch.From != installed.sha256) {
    r.err = Error::make("index patch: made for another index");
  } else {
    std::string bytes = dumpIndex(applyIndexPatch(installed.index, patch.patch));
    if (m.Index.Size > 0 && static_cast<std::int64_t>(bytes.size()) != m.Index.Size) {
      r.err = Error::make("index patch: the patched index has the wrong size");
    } else {
      r = acceptIndex(ctx, m, keys, std::move(bytes), dir);
    }
  }
  return r;
}

}  // namespace

LoadedIndex fetchIndex(const Context& ctx, const Manifest& m, const std::vector<std::string>& keys,
                       const LoadedIndex* installed, const std::filesystem::path& dir) {
  if (installed && !installed->err) {
    for (const Manifest::IndexPatchRef& ref : m.Index.Patches) {
      if (asciiLower(ref.From) != installed->sha256) continue;
      LoadedIndex r = patchedIndex(ctx, m, keys, *installed, ref, dir);
      if (!r.err || ctx.cancelled()) return r;
      logf("the index patch is not usable (%v); fetching the whole index", r.err);
      break;
    }
  }
  const std::size_t limit =
      m.Index.Size > 0 ? std::min<std::size_t>(static_cast<std::size_t>(m.Index.Size), kIndexMaxBytes) : kIndexMaxBytes;
  // The index is text of mostly hex digits: a host that compresses it halves it.
  Got got = getCapped(ctx, nullptr, m.Index.URL, limit, kIndexTimeout, "index", true, false, dir);
  if (got.err) {
    LoadedIndex r;
    r.url = m.Index.URL;
    r.err = got.err;
    return r;
  }
  return acceptIndex(ctx, m, keys, std::move(got.bytes), dir);
}

std::filesystem::path installedIndexPath(const std::filesystem::path& dir, const std::string& sha256) {
  return dir / ("build-index-" + sha256.substr(0, 16) + ".json");
}

LoadedIndex readInstalledIndex(const std::filesystem::path& dir) {
  const std::optional<Installed> rec = readInstalled(dir);
  if (!rec || rec->Index.size() != 64) {
    LoadedIndex r;
    r.err = Error::make("no index for the installed build");
    return r;
  }
  return readStoredIndex(dir, rec->Index, rec->IndexURL, "the installed build");
}

LoadedIndex readStoredIndex(const std::filesystem::path& dir, const std::string& sha256, const std::string& url,
                            const std::string& whose) {
  LoadedIndex r;
  const FileText f = readFile(installedIndexPath(dir, sha256), kIndexMaxBytes);
  if (f.err) {
    r.err = errorf("no index for %s: %w", whose, f.err);
    return r;
  }
  if (hashOf(f.bytes) != sha256) {
    r.err = errorf("%s's index: %w", whose, errSha256Mismatch);
    return r;
  }
  IndexResult parsed = parseIndex(f.bytes);
  if (parsed.err) {
    r.err = parsed.err;
    return r;
  }
  r.index = std::move(parsed.index);
  r.url = url;
  r.sha256 = sha256;
  r.bytes = f.bytes;
  return r;
}

Error storeIndex(const std::filesystem::path& dir, const LoadedIndex& ix) {
  return writeFileAtomic(installedIndexPath(dir, ix.sha256), ix.bytes, 0644);
}

void dropStaleIndexes(const std::filesystem::path& dir, const std::string& keep, const std::string& keepToo) {
  const auto pathOf = [&](const std::string& sha) {
    return sha.empty() ? std::filesystem::path() : installedIndexPath(dir, sha);
  };
  const std::filesystem::path kept = pathOf(keep), keptToo = pathOf(keepToo);
  for (const FolderEntry& e : listFolderNoFollow(dir, "").entries) {
    const std::filesystem::path p = dir / utf8Path(e.name);
    if (e.name.starts_with("build-index-") && e.name.ends_with(".json") && p != kept && p != keptToo) {
      (void)removeFile(p);
    }
  }
  dropKeptChunks(dir);
}

void dropKeptChunks(const std::filesystem::path& dir) { (void)removeAll(chunkFolder(dir)); }

Error buildFromChunks(const Context& ctx, const std::filesystem::path& dir, const LoadedIndex& installed,
                      const LoadedIndex& next, const std::string& exeName, const PlanFunc& planned,
                      const ProgressFunc& progress) {
  const Error err = buildAll(ctx, dir, installed, next, exeName, planned, progress);
  if (err) (void)removeAll(dir / "game.new");
  // Kept chunks would leave a full disk full for whatever runs next.
  if (hasKind(err, ErrKind::DiskFull)) dropKeptChunks(dir);
  return err;
}

namespace {

// Adds the files under game/rel that listed does not hold to extra, "/"-separated,
// and the folders that stand where listed has a file to inTheWay (what they hold is
// not looked into). A link is a file here: it is never followed.
void addExtraFiles(const std::filesystem::path& game, const std::string& rel, const std::set<std::string>& listed,
                   std::vector<std::string>& extra, std::vector<std::string>* inTheWay) {
  for (const FolderEntry& e : listFolderNoFollow(game, utf8Path(rel)).entries) {
    std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (!e.regular && e.kind == "a folder" && listed.count(name) && inTheWay) {
      inTheWay->push_back(std::move(name));
    } else if (!e.regular && e.kind == "a folder") {
      addExtraFiles(game, name, listed, extra, inTheWay);
    } else if (!listed.count(name)) {
      extra.push_back(std::move(name));
    }
  }
}

// Files under game that the index does not list, "/"-separated; with inTheWay, the
// folders where it lists a file go there, and what they hold is not counted.
std::vector<std::string> extraFiles(const std::filesystem::path& game, const BuildIndex& ix,
                                    std::vector<std::string>* inTheWay = nullptr) {
  std::set<std::string> listed;
  for (const IndexFile& f : ix.Files) listed.insert(f.Path);
  std::vector<std::string> extra;
  addExtraFiles(game, "", listed, extra, inTheWay);
  std::sort(extra.begin(), extra.end());
  if (inTheWay) std::sort(inTheWay->begin(), inTheWay->end());
  return extra;
}

// Whether the index calls for the file to be executable: its mode has an execute
// bit, or it is the game's executable, which always needs them.
bool wantsExecute(const IndexFile& f, const std::string& exeName) {
  return (f.Mode & 0111) != 0 || utf8Path(f.Path).lexically_normal() == utf8Path(exeName).lexically_normal();
}

// Gives the file at path the execute bits the index calls for; true when they
// changed.
bool restoreExecuteBits(const std::filesystem::path& path, const IndexFile& f, const std::string& exeName,
                        Error& err) {
  const bool want = wantsExecute(f, exeName);
  if (executeBitsMatch(path, want)) return false;
  err = setExecuteBits(path, want);
  return true;
}

// Puts a real folder in place of a link (or anything else) that stands where the
// index has a folder, shallow ones first, so that no check or repair follows a link
// out of the game folder. What the link led to is left alone; the files the index
// lists below it are then missing, and repaired.
void replaceFolderLinks(const std::filesystem::path& game, const BuildIndex& ix) {
  std::set<std::string> folders(ix.Folders.begin(), ix.Folders.end());
  for (const IndexFile& f : ix.Files) {
    for (std::size_t slash = f.Path.find('/'); slash != std::string::npos; slash = f.Path.find('/', slash + 1)) {
      folders.insert(f.Path.substr(0, slash));
    }
  }
  for (const std::string& folder : folders) {  // "data" sorts before "data/sub"
    const std::filesystem::path at = game / utf8Path(folder);
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(at, ec);
    if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) continue;
    logf("%s is not a folder; putting a folder in its place", folder);
    if (Error err = removeFile(at)) {
      logf("cannot remove %s: %v", at, err);
      continue;
    }
    (void)makeDirs(at, 0755);
  }
}

// Rebuilds one damaged file of game through a temporary file and a rename.
Error repairFile(const Context& ctx, const std::filesystem::path& dir, const std::filesystem::path& game,
                 const std::unordered_map<std::string, Spot>& spots, const LoadedIndex& ix, const IndexFile& f,
                 const std::string& exeName, HttpSession& session, Meter& meter) {
  const std::filesystem::path target = game / utf8Path(f.Path);
  const std::filesystem::path temp = withSuffix(target, ".repair");
  Error err = makeDirs(target.parent_path(), 0755);
  if (!err) err = removeFile(temp);  // left by a repair that was cut short
  if (!err) err = buildFile(ctx, dir, game, spots, ix, f, temp, session, meter);
  if (!err && wantsExecute(f, exeName)) err = addExecuteBits(temp);
  if (!err) err = flushFile(temp);
  // A folder where the build has a file is in the way of the rename: it goes (a link
  // there goes itself, never what it leads to).
  std::error_code ec;
  if (!err && std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) {
    logf("repair: removing the folder %s, which stands where the build has a file, with what it holds", f.Path);
    err = removeAll(target);
  }
  if (!err) err = renamePath(temp, target);
  if (err) (void)removeFile(temp);
  return err;
}

}  // namespace

Error checkTree(const Context& ctx, const std::filesystem::path& root, const BuildIndex& ix,
                const std::string& exeName) {
  std::vector<const IndexFile*> all;
  for (const IndexFile& f : ix.Files) all.push_back(&f);
  const std::vector<char> ok = checkFiles(ctx, root, all, 0);
  if (ctx.cancelled()) return ctx.err();
  for (std::size_t i = 0; i < all.size(); i++) {
    if (!ok[i]) return errorf("%s differs from the index", all[i]->Path);
  }
  const std::vector<std::string> extra = extraFiles(root, ix);
  if (!extra.empty()) return errorf("%s is not in the index", extra.front());
  for (const std::string& d : ix.Folders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root / utf8Path(d), ec))) {
      return errorf("the folder %s is missing", d);
    }
  }
  for (const IndexFile& f : ix.Files) {
    Error err;
    (void)restoreExecuteBits(root / utf8Path(f.Path), f, exeName, err);
    if (err) return err;
  }
  return Error();
}

VerifyReport verifyGame(const Context& ctx, const std::filesystem::path& dir, const std::string& exeName,
                        unsigned threads, const std::string& manifestURL, const CheckedFunc& checked,
                        const RepairingFunc& repairing) {
  VerifyReport r;
  LoadedIndex ix = readInstalledIndex(dir);
  ix.url = withUserInfoOf(ix.url, manifestURL);
  if (ix.err) {
    r.err = ix.err;
    return r;
  }
  const std::filesystem::path game = dir / "game";
  r.checked = true;
  r.files = static_cast<int>(ix.index.Files.size());
  r.bytes = indexBytes(ix.index);
  // A link in place of the game folder is replaced as any folder link below it is:
  // what it led to is left alone, and the build is repaired into a folder of its own.
  if (!ownFolder(game)) {
    logf("the game folder is not a folder; putting a folder in its place");
    if (Error err = makeOwnFolder(game, 0755)) {
      r.err = errorf("cannot check the game folder: %w", err);
      return r;
    }
  }
  replaceFolderLinks(game, ix.index);
  // A link that could not be replaced is never read or written through.
  std::unordered_map<std::string, bool> folders;
  std::vector<const IndexFile*> all, linked;
  for (const IndexFile& f : ix.index.Files) (throughLink(game, f.Path, folders) ? linked : all).push_back(&f);
  const std::vector<char> ok = checkFiles(ctx, game, all, threads, checked);
  if (ctx.cancelled()) {
    r.err = ctx.err();
    return r;
  }
  r.extra = extraFiles(game, ix.index, &r.inTheWay);
  // A repair cut short leaves its temporary file beside the file it was for: it is
  // the launcher's own, and goes.
  std::erase_if(r.extra, [&](const std::string& p) {
    if (!p.ends_with(".repair")) return false;
    const Error err = removeFile(game / utf8Path(p));
    if (!err) logf("repair: removed %s, left by a repair that was cut short", p);
    return !err;
  });
  for (const IndexFile* f : linked) {
    logf("cannot repair %s: a folder on its path is a link", f->Path);
    r.broken.push_back(f->Path);
    if (!r.err) r.err = errorf("cannot repair %s: a folder on its path is a link", f->Path);
    r.unrepaired++;
  }
  const auto spots = spotsOf(ix.index);
  HttpSession session;
  const int toRepair = static_cast<int>(std::count(ok.begin(), ok.end(), 0));
  int repairedSoFar = 0;
  const ProgressFunc fetched = [&](std::int64_t done, std::int64_t) {
    if (repairing) repairing(repairedSoFar, toRepair, done);
  };
  Meter meter(fetched, std::numeric_limits<std::int64_t>::max());
  if (repairing && toRepair > 0) repairing(0, toRepair, 0);
  for (std::size_t i = 0; i < all.size(); i++) {
    const IndexFile& f = *all[i];
    Error err;
    if (!ok[i]) {
      err = repairFile(ctx, dir, game, spots, ix, f, exeName, session, meter);
      repairedSoFar++;
      if (repairing) repairing(repairedSoFar, toRepair, meter.done());
    } else {
      // Whole bytes, but perhaps not the mode: a game that cannot be started is
      // as broken as a damaged one.
      if (!restoreExecuteBits(game / utf8Path(f.Path), f, exeName, err)) continue;
    }
    r.broken.push_back(f.Path);
    if (err) {
      logf("cannot repair %s: %v", f.Path, err);
      if (!r.err) {
        r.err = errorf("cannot repair %s: %w", f.Path, err);
        r.unrepairedPath = f.Path;
      }
      r.unrepaired++;
    } else {
      r.repaired++;
    }
  }
  if (r.repaired > 0) (void)flushFolder(game);
  r.downloaded = meter.done();
  return r;
}

}  // namespace zorv
