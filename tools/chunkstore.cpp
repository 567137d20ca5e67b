/*
 * Turns a game folder into compressed chunk files named by their hash plus an index of them, and
 * later prunes chunks and writes patches between indexes. When indexing, the calling thread lists
 * the files, cuts them and queues the pieces; two workers hash, compress and store them and fill
 * in the index entries, which are moved into the index once the workers are joined. Pruning and
 * patching work on the *.index.json files in builds. Pruning stops at an index it cannot read,
 * since that index's chunks would look unused, while patching skips it.
 */
#include "tools/chunkstore.h"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "launcher/base/chunker.h"
#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/manifest.h"
#include "launcher/os/files.h"

namespace zorv {

namespace {

namespace fs = std::filesystem;

// Hashes, compresses and stores chunks on worker threads. The reading thread adds
// chunks; each one's entry is filled in by the time finish returns.
class ChunkWriter {
 public:
  // The workers start in the body, when the members they use exist. threads must be at least 1:
  // with no workers the queue limit in add is 0 and add would wait forever.
  ChunkWriter(fs::path store, int threads) : store_(std::move(store)) {
    for (int i = 0; i < threads; i++) workers_.emplace_back([this] { work(); });
  }
  // The threads do not look at a stop token, so without closing_ the join would hang on an early
  // exit. A second finish finds no workers and returns the same error.
  ~ChunkWriter() { (void)finish(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Queues a chunk for out, waiting while the queue is full. out must stay in place
  // until finish returns.
  void add(std::string bytes, IndexChunk* out) {
    std::unique_lock lock(mu_);
    // Bounds the memory held by a fast reader: 2 workers allow 4 waiting chunks. After finish
    // there are no workers, so add must not be called again.
    roomCv_.wait(lock, [this] { return queue_.size() < 2 * workers_.size(); });
    queue_.push_back({std::move(bytes), out});
    workCv_.notify_one();
  }
  // Whether a chunk has failed already; the caller may stop adding.
  bool failed() {
    std::lock_guard lock(mu_);
    return !err_.ok();
  }
  // Waits for every queued chunk and stops the workers: the first error.
  Error finish() {
    {
      // Set under the lock, so that a worker about to sleep cannot miss it. The lock has to be
      // released before the join, because the workers need it to drain the queue.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    workCv_.notify_all();
    workers_.clear();  // joins
    return err_;
  }
  // Read without mu_, so call it after finish has joined the workers.
  IndexStats stats() const { return stats_; }

 private:
  struct Job {
    std::string bytes;
    IndexChunk* out;
  };

  void work() {
    // One context per worker, reused for its chunks; zstd does not allow two threads to use one at
    // the same time.
    ZSTD_CCtx* cx = ZSTD_createCCtx();
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        workCv_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) break;
        job = std::move(queue_.front());
        queue_.pop_front();
        // Comes before the error check, so that an add blocked on a full queue is released after a
        // failure too.
        roomCv_.notify_one();
        if (!err_.ok()) continue;  // drained without work after a failure
      }
      Error err = store(cx, job);
      if (err) {
        std::lock_guard lock(mu_);
        if (err_.ok()) err_ = std::move(err);
      }
    }
    ZSTD_freeCCtx(cx);
  }

  // Names the chunk and makes sure the store holds it, compressing it only when no
  // other worker has it in hand and the store lacks it.
  Error store(ZSTD_CCtx* cx, Job& job) {
    Sha256 h;
    h.update(job.bytes);
    IndexChunk& c = *job.out;
    c.Sha256 = h.hex();
    c.Size = static_cast<std::int64_t>(job.bytes.size());
    {
      std::unique_lock lock(mu_);
      stats_.chunks++;
      // 0: another worker is storing it; -1: that worker failed.
      const auto [it, fresh] = zsizes_.try_emplace(c.Sha256, 0);
      if (!fresh) {
        doneCv_.wait(lock, [&] { return it->second != 0; });
        c.ZSize = it->second;
        return Error();  // a failure is reported by the worker it happened to
      }
    }
    std::int64_t zsize = 0;
    bool written = false;
    Error err = put(cx, c.Sha256, job.bytes, zsize, written);
    std::lock_guard lock(mu_);
    // The value must not stay 0, or the workers waiting for this hash would sleep on. A failure
    // gives -1; a success gives a size above 0.
    zsizes_[c.Sha256] = err ? -1 : zsize;
    c.ZSize = zsize;
    if (written) {
      stats_.written++;
      stats_.writtenBytes += zsize;
    }
    // Waiters for different hashes share doneCv_, so waking a single one might pick the wrong one.
    doneCv_.notify_all();
    return err;
  }

  Error put(ZSTD_CCtx* cx, const std::string& sha, const std::string& bytes, std::int64_t& zsize, bool& written) {
    const fs::path file = store_ / utf8Path(chunkName(sha));
    std::error_code ec;
    const std::uintmax_t have = fs::file_size(file, ec);
    // The index must state the size of the file that is there, which may differ from what
    // compressing again would give. An empty file does not count and is written anew.
    if (!ec && have > 0) {
      zsize = static_cast<std::int64_t>(have);
      return Error();
    }
    std::string z(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t n = ZSTD_compressCCtx(cx, z.data(), z.size(), bytes.data(), bytes.size(), kStoreLevel);
    if (ZSTD_isError(n)) return errorf("compress chunk %s: %s", sha, ZSTD_getErrorName(n));
    z.resize(n);
    if (Error err = makeDirs(file.parent_path(), 0755)) return err;
    if (Error err = writeFileAtomic(file, z, 0644)) return err;
    zsize = static_cast<std::int64_t>(n);
    written = true;
    return Error();
  }

  // Constant after construction.
  const fs::path store_;
  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable workCv_, roomCv_, doneCv_;
  std::deque<Job> queue_;
  bool closing_ = false;
  Error err_;
  std::unordered_map<std::string, std::int64_t> zsizes_;  // chunks in hand or stored this run
  IndexStats stats_;
  // Last, so that they are joined before the rest goes.
  std::vector<std::jthread> workers_;
};

// Cuts one file into chunks for writer; the entries land in slots.
Error cutFile(const fs::path& file, IndexFile& entry, std::deque<IndexChunk>& slots, ChunkWriter& writer) {
  Chunker chunker;
  Sha256 whole;
  std::string pending;  // the bytes after the last cut
  std::int64_t pendingAt = 0;
  std::vector<std::int64_t> ends;
  // Cuts are offsets in the file, pendingAt is that of pending's first byte. With pendingAt 100,
  // 50 bytes pending and cuts at 120 and 145, chunks of 20 and 25 bytes are queued and 5 bytes
  // stay.
  const auto hand = [&] {
    for (const std::int64_t end : ends) {
      const auto len = static_cast<std::size_t>(end - pendingAt);
      // Workers keep the pointer to the new slot. Appending to a deque leaves its elements in
      // place; a vector could move them.
      writer.add(pending.substr(0, len), &slots.emplace_back());
      pending.erase(0, len);
      pendingAt = end;
    }
    ends.clear();
  };
  Error err = readPieces(file, 1 << 20,
                         [&](std::string_view piece) {
                           // After a failure the rest is read without work. Hash, pending and
                           // chunker skip the same pieces, so the offsets still agree.
                           if (writer.failed()) return;
                           whole.update(piece);
                           pending.append(piece);
                           chunker.feed(piece, ends);
                           hand();
                         },
                         entry.Size);
  if (err) return err;
  chunker.finish(ends);
  hand();
  entry.Sha256 = whole.hex();
  return Error();
}

// Collects the folders and files below game, sorted by their relative names.
Error walk(const fs::path& game, BuildIndex& index, std::vector<fs::path>& files) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> found;
  for (fs::recursive_directory_iterator it(game, ec), end; !ec && it != end; it.increment(ec)) {
    found.emplace_back(it->path().lexically_relative(game).generic_string(), it->path());
  }
  if (ec) return errorf("read %s: %s", game, ec.message());
  // Makes the index independent of the order in which the file system lists entries. A folder
  // comes before its contents, as "data" sorts before "data/x".
  std::sort(found.begin(), found.end());
  for (auto& [name, path] : found) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      index.Folders.push_back(name);
    } else if (S_ISREG(st.st_mode)) {
      // Index.Files and files grow together, so that position i means the same file in both; index
      // has to arrive without files.
      IndexFile& f = index.Files.emplace_back();
      f.Path = name;
      f.Mode = static_cast<std::uint32_t>(st.st_mode & 0777);
      files.push_back(path);
    } else {
      return errorf("cannot index %s: neither a file nor a folder", path);
    }
  }
  return Error();
}

// What the launcher would make of the index: it must take it, with every name as written.
Error checkReadable(const BuildIndex& index) {
  const IndexResult back = parseIndex(dumpIndex(index));
  if (back.err) return Error::wrap("the launcher would refuse this build's index: " + back.err.message(), back.err);
  for (std::size_t i = 0; i < index.Files.size(); i++) {
    if (back.index.Files[i].Path != index.Files[i].Path) {
      return errorf("the launcher would read the name %q as %q", index.Files[i].Path, back.index.Files[i].Path);
    }
  }
  return Error();
}

}  // namespace

Error indexFolder(const fs::path& game, const fs::path& store, BuildIndex& index, IndexStats& stats) {
  std::vector<fs::path> files;
  if (Error err = walk(game, index, files)) return err;
  // Sized before the writer starts and declared ahead of it, so the slots stay in place and
  // outlive the workers that write to them.
  std::vector<std::deque<IndexChunk>> slots(files.size());
  Error err;
  ChunkWriter writer(store, 2);
  for (std::size_t i = 0; i < files.size() && !err && !writer.failed(); i++) {
    err = cutFile(files[i], index.Files[i], slots[i], writer);
  }
  // finish has to run after a cutting error too, so it stands first in the condition. The cutting
  // error is the one reported.
  if (Error werr = writer.finish(); werr && !err) err = werr;
  if (err) return err;
  stats = writer.stats();
  for (std::size_t i = 0; i < files.size(); i++) {
    index.Files[i].Chunks.assign(std::make_move_iterator(slots[i].begin()), std::make_move_iterator(slots[i].end()));
  }
  return checkReadable(index);
}

namespace {

struct Indexed {
  std::string name;
  BuildIndex index;
  std::string sha256;  // of the file
};

// By publish time (RFC 3339 in UTC sorts as text), then by name.
void newestFirst(std::vector<Indexed>& indexes) {
  std::sort(indexes.begin(), indexes.end(), [](const Indexed& a, const Indexed& b) {
    return a.index.Published != b.index.Published ? a.index.Published > b.index.Published : a.name > b.name;
  });
}

Error readIndexes(const fs::path& builds, std::vector<Indexed>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(builds, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".index.json") || !it->is_regular_file()) continue;
    const FileText text = readFile(it->path(), kIndexMaxBytes);
    if (text.err) return text.err;
    IndexResult r = parseIndex(text.bytes);
    if (r.err) return errorf("%s: %w; not pruning", it->path(), r.err);
    Sha256 h;
    h.update(text.bytes);
    // The hash covers the file's bytes as read, not a new dump, because latest.json names an index
    // by that hash.
    out.push_back({name, std::move(r.index), h.hex()});
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return errorf("read %s: %s", builds, ec.message());
  newestFirst(out);
  return Error();
}

// The indexes dir/latest.json names: its build's and the pre-loaded next build's
// ("next", written by zorvantis-publish -preload), each when it names one.
Error manifestIndexes(const fs::path& dir, const std::vector<Indexed>& indexes, std::vector<const Indexed*>& out) {
  const FileText text = readFile(dir / "latest.json", 1 << 20);
  if (text.err && isNotExist(text.err)) return Error();
  if (text.err) return text.err;
  const ManifestResult m = parseManifest(text.bytes);
  if (m.err) return errorf("%s: %w; not pruning", dir / "latest.json", m.err);
  std::vector<std::pair<std::string, std::string>> named;  // address, SHA-256
  if (!m.manifest.Index.URL.empty()) named.emplace_back(m.manifest.Index.URL, m.manifest.Index.Sha256);
  // The next build is optional: a level that is absent or of another type ends the lookup and adds
  // nothing.
  JsonValue doc;
  if (parseJson(text.bytes, doc) && doc.is_object()) {
    const JsonValue* next = findKey(doc, "next");
    const JsonValue* index = next && next->is_object() ? findKey(*next, "index") : nullptr;
    const JsonValue* url = index && index->is_object() ? findKey(*index, "url") : nullptr;
    const JsonValue* sha = index && index->is_object() ? findKey(*index, "sha256") : nullptr;
    if (url && url->is_string() && sha && sha->is_string()) {
      named.emplace_back(url->get<std::string>(), sha->get<std::string>());
    }
  }
  for (const auto& [url, sha256] : named) {
    const auto it =
        std::find_if(indexes.begin(), indexes.end(), [&](const Indexed& ix) { return ix.sha256 == sha256; });
    if (it == indexes.end()) {
      return errorf("the index latest.json names (%s) is not in %s; not pruning", url, dir / "builds");
    }
    // Points into indexes, which must not be sorted or changed while out is in use.
    out.push_back(&*it);
  }
  return Error();
}

}  // namespace

Error pruneStore(const fs::path& dir, int keep, PruneStats& stats) {
  std::vector<Indexed> indexes;
  if (Error err = readIndexes(dir / "builds", indexes)) return err;
  std::vector<const Indexed*> named;
  if (Error err = manifestIndexes(dir, indexes, named)) return err;
  std::unordered_set<std::string> used;
  const auto use = [&used](const BuildIndex& ix) {
    for (const IndexFile& f : ix.Files) {
      for (const IndexChunk& c : f.Chunks) used.insert(c.Sha256);
    }
  };
  // With keep 2 and five indexes, numbers 0 and 1 are used, plus those latest.json names, however
  // old. A keep of 0 leaves just the named ones; a negative one converts to a huge count and keeps
  // them all.
  for (std::size_t i = 0; i < indexes.size() && i < static_cast<std::size_t>(keep); i++) use(indexes[i].index);
  for (const Indexed* ix : named) use(ix->index);

  const fs::path store = dir / "chunks";
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Chunks lie one folder below the store; files elsewhere are left alone. Cutting the 4
    // characters of ".zst" leaves the hash.
    if (it.depth() != 1 || !name.ends_with(".zst") || !it->is_regular_file()) continue;
    if (used.contains(name.substr(0, name.size() - 4))) {
      stats.kept++;
    } else {
      // Removal waits until the walk is over, so a failed walk deletes nothing and the listing
      // does not change underway.
      doomed.push_back(it->path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return errorf("read %s: %s", store, ec.message());
  for (const fs::path& p : doomed) {
    const std::uintmax_t size = fs::file_size(p, ec);
    if (Error err = removeFile(p)) return err;
    stats.removed++;
    stats.removedBytes += ec ? 0 : static_cast<std::int64_t>(size);
  }
  return Error();
}

// skip is the file name of an index to pass over, such as next's own. On an error, patches already
// written stay on disk and in out.
Error writeIndexPatches(const fs::path& dir, const BuildIndex& next, const std::string& skip, int bases,
                        std::vector<PatchFile>& out) {
  // The older indexes, newest first; one that cannot be read gets no patch.
  std::vector<Indexed> older;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "builds", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".index.json") || name == skip || !it->is_regular_file()) continue;
    const FileText text = readFile(it->path(), kIndexMaxBytes);
    IndexResult r = text.err ? IndexResult{} : parseIndex(text.bytes);
    if (text.err || r.err) continue;
    Sha256 h;
    h.update(text.bytes);
    older.push_back({name, std::move(r.index), h.hex()});
  }
  newestFirst(older);
  for (std::size_t i = 0; i < older.size() && i < static_cast<std::size_t>(bases); i++) {
    const std::string bytes = dumpIndexPatch(diffIndexes(older[i].index, older[i].sha256, next));
    // For build "B7" the name is "B7.index-patch-", 16 hex digits of the older index's hash and
    // ".json". It does not end in ".index.json", so the scans of builds pass it over.
    PatchFile f{older[i].sha256, next.Build + ".index-patch-" + older[i].sha256.substr(0, 16) + ".json",
                static_cast<std::int64_t>(bytes.size())};
    if (Error err = writeFileAtomic(dir / "builds" / f.name, bytes, 0644)) return err;
    out.push_back(std::move(f));
  }
  return Error();
}

}  // namespace zorv
