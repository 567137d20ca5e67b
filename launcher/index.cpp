#include "launcher/index.h"

#include <algorithm>
#include <set>

#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/update.h"

namespace zorv {

namespace {

constexpr std::int64_t kMaxZSize = kIndexMaxChunk + (64 << 10);

bool isHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads a member that must be an array (absent or null: an empty one).
bool readArray(const JsonValue& obj, std::string_view key, const JsonValue*& into, std::string& why) {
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
  if (c.Size < 1 || c.Size > kIndexMaxChunk || c.ZSize < 1 || c.ZSize > kMaxZSize) {
    return refused(strf("chunk %s has sizes out of bounds", c.Sha256));
  }
  return Error();
}

Error readFileEntry(const JsonValue& doc, IndexFile& f) {
  std::string why;
  if (!doc.is_object()) return refused(strf("cannot read %s as a file", doc.type_name()));
  std::int64_t mode = f.Mode;
  const JsonValue* chunks = nullptr;
  if (!readString(doc, "path", f.Path, why) || !readInt64(doc, "size", f.Size, why) ||
      !readInt64(doc, "mode", mode, why) || !readString(doc, "sha256", f.Sha256, why) ||
      !readArray(doc, "chunks", chunks, why)) {
    return refused("bad json: " + why);
  }
  if (f.Path.empty() || f.Path.front() == '/' || f.Path.back() == '/' || f.Path.find("//") != std::string::npos ||
      f.Path == "." || f.Path.starts_with("./") || f.Path.find("/./") != std::string::npos ||
      f.Path.ends_with("/.") || !safeBuildPath(f.Path)) {
    return refused(strf("refusing path %q", shownBuildPath(f.Path)));
  }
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

}  // namespace

IndexResult parseIndex(std::string_view bytes) {
  IndexResult r;
  if (bytes.size() > kIndexMaxBytes) {
    r.err = refused("larger than 256 MiB");
    return r;
  }
  JsonValue doc;
  std::string why;
  if (!parseJson(bytes, doc, &why)) {
    r.err = refused("bad json: " + why);
    return r;
  }
  if (!doc.is_object()) {
    r.err = refused(strf("cannot read %s as an index", doc.type_name()));
    return r;
  }
  BuildIndex& ix = r.index;
  std::int64_t format = 0;
  const JsonValue* folders = nullptr;
  const JsonValue* files = nullptr;
  if (!readInt64(doc, "format", format, why) || !readString(doc, "build", ix.Build, why) ||
      !readString(doc, "published", ix.Published, why) || !readString(doc, "store", ix.Store, why) ||
      !readArray(doc, "folders", folders, why) || !readArray(doc, "files", files, why)) {
    r.err = refused("bad json: " + why);
  } else if (format != kIndexFormat) {
    r.err = refused(strf("format %d is not one this launcher reads (%d)", format, kIndexFormat));
  } else if (ix.Build.empty() || ix.Store.empty()) {
    r.err = refused("build and store are required");
  } else {
    ix.Format = static_cast<int>(format);
    r.err = readFolders(folders, ix.Folders);
  }
  std::set<std::string_view> seen;
  if (!r.err && files) {
    ix.Files.reserve(files->size());
    for (const JsonValue& fj : *files) {
      IndexFile f;
      if ((r.err = readFileEntry(fj, f))) break;
      ix.Files.push_back(std::move(f));
    }
  }
  if (!r.err) {
    std::sort(ix.Files.begin(), ix.Files.end(), [](const IndexFile& a, const IndexFile& b) { return a.Path < b.Path; });
    for (std::size_t i = 1; i < ix.Files.size(); i++) {
      if (ix.Files[i].Path == ix.Files[i - 1].Path) {
        r.err = refused(strf("refusing path %q: listed twice", shownBuildPath(ix.Files[i].Path)));
        break;
      }
    }
  }
  if (r.err) r.index = BuildIndex{};
  return r;
}

std::string dumpIndex(const BuildIndex& index) {
  Json doc = Json::object();
  doc["format"] = index.Format;
  doc["build"] = index.Build;
  doc["published"] = index.Published;
  doc["store"] = index.Store;
  doc["folders"] = Json::array();
  for (const std::string& d : index.Folders) doc["folders"].push_back(d);
  doc["files"] = Json::array();
  for (const IndexFile& f : index.Files) {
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
    doc["files"].push_back(std::move(fj));
  }
  return dumpJson(doc);
}

std::string chunkName(std::string_view sha256) {
  return std::string(sha256.substr(0, 2)) + "/" + std::string(sha256) + ".zst";
}

std::string chunkURL(const BuildIndex& index, const std::string& indexURL, std::string_view sha256) {
  std::string store = index.Store;
  if (store.back() != '/') store += '/';
  if (store.find("://") == std::string::npos) {
    // Relative: resolved against the index's folder.
    std::string base = indexURL.substr(0, indexURL.find_first_of("?#"));
    base = base.substr(0, base.rfind('/') + 1);
    while (store.starts_with("./")) store.erase(0, 2);
    store = base + store;
  }
  return store + chunkName(sha256);
}

std::int64_t indexBytes(const BuildIndex& index) {
  std::int64_t n = 0;
  for (const IndexFile& f : index.Files) n += f.Size;
  return n;
}

}  // namespace zorv
