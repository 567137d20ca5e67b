/*
 * Turns index and patch documents from JSON into checked values and back, and works out the patch
 * between two indexes, its application and the addresses of chunks. Both parsers pass the bytes
 * through readDocument, which bounds them, then through readIndexMembers, which checks folders,
 * files and chunks; the first refusal ends the reading and the caller gets an emptied value. Both
 * writers share indexMembers and fileEntries, so an index and a patch spell their common members
 * alike. The sorting by path done while reading is what diffIndexes relies on.
 */
#include "launcher/index.h"

#include <algorithm>
#include <set>

#include "launcher/base/context.h"
#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/update.h"

namespace zorv {

namespace {

// 8 MiB + 64 KiB = 8,454,144 bytes: zstd makes data it cannot shrink slightly larger, so a
// full-sized chunk may need a frame above kIndexMaxChunk.
constexpr std::int64_t kMaxZSize = kIndexMaxChunk + (64 << 10);

// Upper-case digits are refused, so one hash has one spelling and sameFileEntry can compare hashes
// as plain text.
bool isHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads a member that must be an array (absent or null: an empty one).
bool readArray(const JsonValue& obj, std::string_view key, const JsonValue*& into, std::string& why) {
  // On success into is null for an absent or null member, so callers test the pointer alone.
  // Otherwise it points into obj, which has to outlive its use.
  into = findKey(obj, key);
  if (into && into->is_null()) into = nullptr;
  if (into && !into->is_array()) {
    why = strf("cannot read %s as the array %s", into->type_name(), key);
    return false;
  }
  return true;
}

Error refused(const std::string& why) { return Error::make("index: " + why); }

Error readChunk(const JsonValue& doc, IndexChunk& c) {
  std::string why;
  if (!doc.is_object()) return refused(strf("cannot read %s as a chunk", doc.type_name()));
  if (!readString(doc, "sha256", c.Sha256, why) || !readInt64(doc, "size", c.Size, why) ||
      !readInt64(doc, "zsize", c.ZSize, why)) {
    return refused("bad json: " + why);
  }
  if (!isHash(c.Sha256)) return refused(strf("bad chunk hash %q", c.Sha256.substr(0, 80)));
  // A chunk of zero bytes is refused too: an empty file is written with no chunks at all.
  if (c.Size < 1 || c.Size > kIndexMaxChunk || c.ZSize < 1 || c.ZSize > kMaxZSize) {
    return refused(strf("chunk %s has sizes out of bounds", c.Sha256));
  }
  return Error();
}

Error readFileEntry(const JsonValue& doc, IndexFile& f) {
  std::string why;
  if (!doc.is_object()) return refused(strf("cannot read %s as a file", doc.type_name()));
  // Read at full width and narrowed only after the range check, so that a negative or huge number
  // cannot wrap into a valid mode.
  std::int64_t mode = f.Mode;
  const JsonValue* chunks = nullptr;
  if (!readString(doc, "path", f.Path, why) || !readInt64(doc, "size", f.Size, why) ||
      !readInt64(doc, "mode", mode, why) || !readString(doc, "sha256", f.Sha256, why) ||
      !readArray(doc, "chunks", chunks, why)) {
    return refused("bad json: " + why);
  }
  // safeBuildPath lets empty and "." elements through, so they are refused here: "a//b", "./a/b"
  // and "a/./b" would all name the file "a/b", and the search for repeated paths compares text.
  if (f.Path.empty() || f.Path.front() == '/' || f.Path.back() == '/' || f.Path.find("//") != std::string::npos ||
      f.Path == "." || f.Path.starts_with("./") || f.Path.find("/./") != std::string::npos ||
      f.Path.ends_with("/.") || !safeBuildPath(f.Path)) {
    return refused(strf("refusing path %q", shownBuildPath(f.Path)));
  }
  // JSON carries the mode in decimal: 0644 is 420, 0755 is 493, and the highest accepted value is
  // 511.
  if (mode < 0 || mode > 0777) return refused(strf("bad mode %d for %q", mode, shownBuildPath(f.Path)));
  f.Mode = static_cast<std::uint32_t>(mode);
  if (!isHash(f.Sha256)) return refused(strf("bad hash for %q", shownBuildPath(f.Path)));
  std::int64_t sum = 0;
  if (chunks) {
    f.Chunks.reserve(chunks->size());
    for (const JsonValue& cj : *chunks) {
      IndexChunk c;
      if (Error err = readChunk(cj, c)) return err;
      sum += c.Size;  // bounded: a chunk is at most 8 MiB and the document 256 MiB
      f.Chunks.push_back(std::move(c));
    }
  }
  // This is also the range check of f.Size: the sum is never negative, and without chunks it is 0,
  // so only an empty file may list none. Chunks of 65536 and 1000 bytes need a size of 66536.
  if (sum != f.Size) return refused(strf("the chunks of %q do not add up to its size", shownBuildPath(f.Path)));
  return Error();
}

Error readFolders(const JsonValue* folders, std::vector<std::string>& out) {
  if (!folders) return Error();
  for (const JsonValue& d : *folders) {
    if (!d.is_string()) return refused(strf("cannot read %s as a folder", d.type_name()));
    std::string path = d.get<std::string>();
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos ||
        !safeBuildPath(path)) {
      return refused(strf("refusing path %q", shownBuildPath(path)));
    }
    out.push_back(std::move(path));
  }
  return Error();
}

// Reads the members an index and a patch share: format, build, published, store,
// folders and files (sorted by path, none listed twice).
Error readIndexMembers(const JsonValue& doc, BuildIndex& ix) {
  std::int64_t format = 0;
  const JsonValue* folders = nullptr;
  const JsonValue* files = nullptr;
  std::string why;
  if (!readInt64(doc, "format", format, why) || !readString(doc, "build", ix.Build, why) ||
      !readString(doc, "published", ix.Published, why) || !readString(doc, "store", ix.Store, why) ||
      !readArray(doc, "folders", folders, why) || !readArray(doc, "files", files, why)) {
    return refused("bad json: " + why);
  }
  // Checked before the other members are judged, and before the number is narrowed to int below.
  if (format != kIndexFormat) {
    return refused(strf("format %d is not one this launcher reads (%d)", format, kIndexFormat));
  }
  if (ix.Build.empty() || ix.Store.empty()) return refused("build and store are required");
  ix.Format = static_cast<int>(format);
  if (Error err = readFolders(folders, ix.Folders)) return err;
  if (files) {
    ix.Files.reserve(files->size());
    for (const JsonValue& fj : *files) {
      IndexFile f;
      if (Error err = readFileEntry(fj, f)) return err;
      ix.Files.push_back(std::move(f));
    }
  }
  // Files may come in any order. Sorting puts equal paths side by side for the check below and
  // gives the byte order diffIndexes walks by, in which "a-b" comes before "a/b".
  std::sort(ix.Files.begin(), ix.Files.end(), [](const IndexFile& a, const IndexFile& b) { return a.Path < b.Path; });
  for (std::size_t i = 1; i < ix.Files.size(); i++) {
    if (ix.Files[i].Path == ix.Files[i - 1].Path) {
      return refused(strf("refusing path %q: listed twice", shownBuildPath(ix.Files[i].Path)));
    }
  }
  // Folders and files are checked together, and findCaseClash looks at each parent folder as well:
  // "Data/x" and "data/y" clash. The views point into ix, so neither list may change while they
  // are in use.
  std::vector<std::string_view> paths(ix.Folders.begin(), ix.Folders.end());
  for (const IndexFile& f : ix.Files) paths.push_back(f.Path);
  if (const CaseClash clash = findCaseClash(paths)) {
    return refused(strf("refusing paths %q and %q: they differ only in letter case", shownBuildPath(clash.first),
                        shownBuildPath(clash.second)));
  }
  return Error();
}

// The document as a JSON object, or why not (what names the kind of document).
Error readDocument(std::string_view bytes, const char* what, JsonValue& doc, const std::stop_token& stop) {
  if (bytes.size() > kIndexMaxBytes) return refused("larger than 256 MiB");
  std::string why;
  // Every entry is an object, and so is the document itself.
  if (!parseJson(bytes, doc, &why, JsonLimits{stop, kIndexMaxEntries + 1})) {
    // Asked first, because a stopped parse fails as well and would otherwise be reported as bad
    // JSON.
    if (stop.stop_requested()) return cancelledError();
    // Recognised by the start of the parser's message, so the two wordings must stay in step. The
    // message is rewritten because the parser's limit counts the document itself as one more.
    if (why.starts_with("more than ")) return refused(strf("more than %d entries", kIndexMaxEntries));
    return refused("bad json: " + why);
  }
  if (!doc.is_object()) return refused(strf("cannot read %s as %s", doc.type_name(), what));
  return Error();
}

// The caller adds "files". A patched index is accepted by the SHA-256 of its dumpIndex text, so
// any change to what is written here or in fileEntries gives the same index another hash.
Json indexMembers(const BuildIndex& index) {
  Json doc = Json::object();
  doc["format"] = index.Format;
  doc["build"] = index.Build;
  doc["published"] = index.Published;
  doc["store"] = index.Store;
  doc["folders"] = Json::array();
  for (const std::string& d : index.Folders) doc["folders"].push_back(d);
  return doc;
}

Json fileEntries(const std::vector<IndexFile>& files) {
  Json out = Json::array();
  for (const IndexFile& f : files) {
    Json fj = Json::object();
    fj["path"] = f.Path;
    fj["size"] = f.Size;
    fj["mode"] = f.Mode;
    fj["sha256"] = f.Sha256;
    fj["chunks"] = Json::array();
    for (const IndexChunk& c : f.Chunks) {
      Json cj = Json::object();
      cj["sha256"] = c.Sha256;
      cj["size"] = c.Size;
      cj["zsize"] = c.ZSize;
      fj["chunks"].push_back(std::move(cj));
    }
    out.push_back(std::move(fj));
  }
  return out;
}

// ZSize counts although the file's content does not depend on it: were a recompressed chunk
// overlooked, the patched index would keep the old number and its text would differ from the next
// index.
bool sameFileEntry(const IndexFile& a, const IndexFile& b) {
  if (a.Path != b.Path || a.Size != b.Size || a.Mode != b.Mode || a.Sha256 != b.Sha256 ||
      a.Chunks.size() != b.Chunks.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Chunks.size(); i++) {
    const IndexChunk &x = a.Chunks[i], &y = b.Chunks[i];
    if (x.Sha256 != y.Sha256 || x.Size != y.Size || x.ZSize != y.ZSize) return false;
  }
  return true;
}

}  // namespace

IndexResult parseIndex(std::string_view bytes, const std::stop_token& stop) {
  IndexResult r;
  JsonValue doc;
  r.err = readDocument(bytes, "an index", doc, stop);
  if (!r.err) r.err = readIndexMembers(doc, r.index);
  // A refusal can come after some files were read; the caller must not see that half-filled index.
  if (r.err) r.index = BuildIndex{};
  return r;
}

std::string dumpIndex(const BuildIndex& index) {
  Json doc = indexMembers(index);
  doc["files"] = fileEntries(index.Files);
  return dumpJson(doc);
}

IndexPatchResult parseIndexPatch(std::string_view bytes, const std::stop_token& stop) {
  IndexPatchResult r;
  JsonValue doc;
  const JsonValue* removed = nullptr;
  std::string why;
  r.err = readDocument(bytes, "an index patch", doc, stop);
  // The patch's files pass the same checks as an index's, though they are only the added and
  // changed ones.
  if (!r.err) r.err = readIndexMembers(doc, r.patch.Next);
  if (!r.err && (!readString(doc, "from", r.patch.From, why) || !readArray(doc, "removed", removed, why))) {
    r.err = refused("bad json: " + why);
  }
  if (!r.err && !isHash(r.patch.From)) r.err = refused("the patch names no index hash to apply to");
  if (!r.err && removed) {
    for (const JsonValue& p : *removed) {
      if (!p.is_string()) {
        r.err = refused(strf("cannot read %s as a removed path", p.type_name()));
        break;
      }
      // Taken as it stands: applyIndexPatch only looks it up among the older index's paths, so a
      // path unknown there changes nothing.
      r.patch.Removed.push_back(p.get<std::string>());
    }
  }
  if (r.err) r.patch = IndexPatch{};
  return r;
}

std::string dumpIndexPatch(const IndexPatch& patch) {
  Json doc = indexMembers(patch.Next);
  doc["from"] = patch.From;
  doc["removed"] = Json::array();
  for (const std::string& p : patch.Removed) doc["removed"].push_back(p);
  doc["files"] = fileEntries(patch.Next.Files);
  return dumpJson(doc);
}

// Both indexes must be sorted by path, or the walk would report a file as both removed and added.
// From files a, b, c to a changed b, the same c and a new d, Removed gets a, and Next.Files gets b
// and d.
IndexPatch diffIndexes(const BuildIndex& from, const std::string& fromSha256, const BuildIndex& next) {
  IndexPatch p;
  p.From = fromSha256;
  p.Next = next;
  p.Next.Files.clear();
  // Both lists are sorted by path: one walk finds what was removed, added and changed.
  auto a = from.Files.begin(), b = next.Files.begin();
  while (a != from.Files.end() || b != next.Files.end()) {
    // The end tests come before the comparison, so that neither iterator is read past its list;
    // once one list ends, the rest of the other is all removed or all added.
    if (b == next.Files.end() || (a != from.Files.end() && a->Path < b->Path)) {
      p.Removed.push_back((a++)->Path);
    } else if (a == from.Files.end() || b->Path < a->Path) {
      p.Next.Files.push_back(*b++);
    } else {
      if (!sameFileEntry(*a, *b)) p.Next.Files.push_back(*b);
      ++a, ++b;
    }
  }
  return p;
}

// Starts from the next index's own members, folders and changed files, then adds the older files
// that the patch neither removes nor replaces. patch.From is not compared here: pairing the patch
// with its index is up to the caller.
BuildIndex applyIndexPatch(const BuildIndex& from, const IndexPatch& patch) {
  BuildIndex out = patch.Next;
  std::set<std::string_view> replaced(patch.Removed.begin(), patch.Removed.end());
  for (const IndexFile& f : patch.Next.Files) replaced.insert(f.Path);
  for (const IndexFile& f : from.Files) {
    if (!replaced.count(f.Path)) out.Files.push_back(f);
  }
  // The kept files were appended after the changed ones; without this the dumpIndex text, and so
  // its hash, would differ from the next index's.
  std::sort(out.Files.begin(), out.Files.end(), [](const IndexFile& a, const IndexFile& b) { return a.Path < b.Path; });
  return out;
}

std::string chunkName(std::string_view sha256) {
  return std::string(sha256.substr(0, 2)) + "/" + std::string(sha256) + ".zst";
}

std::string chunkURL(const BuildIndex& index, const std::string& indexURL, std::string_view sha256) {
  std::string store = index.Store;
  // The store must not be empty, which readIndexMembers ensures for a parsed index.
  if (store.back() != '/') store += '/';
  if (store.find("://") == std::string::npos) {
    // Relative: resolved against the index's folder.
    std::string base = indexURL.substr(0, indexURL.find_first_of("?#"));
    // The query was cut first, since a "/" inside it would be taken for the last folder. An index
    // at "b/7/index.json?x=1" gives "b/7/", and with the store "./chunks" the chunk lies below
    // "b/7/chunks/". Without any "/", rfind's npos + 1 wraps to 0 and the base is empty.
    base = base.substr(0, base.rfind('/') + 1);
    while (store.starts_with("./")) store.erase(0, 2);
    store = base + store;
  }
  return store + chunkName(sha256);
}

// Counts uncompressed bytes, not what a download takes. In a parsed index the entry and chunk
// limits keep the sum below 2,000,000 times 8 MiB, far from overflowing.
std::int64_t indexBytes(const BuildIndex& index) {
  std::int64_t n = 0;
  for (const IndexFile& f : index.Files) n += f.Size;
  return n;
}

}  // namespace zorv
