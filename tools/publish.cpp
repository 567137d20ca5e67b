// zorvantis-publish: lays out a download host folder for the launcher. It packs a
// game folder into a build archive, and writes the channel's latest.json naming that
// build and a news.json with a note about it. The folder can then be served by any
// web server that answers byte ranges (nginx, for one).
//
// Every manifest carries "sequence", so that a launcher that trusts signed manifests
// refuses an older one replayed: the publish time in whole seconds since 1970, or one
// above the channel's previous manifest when that is higher. A fresh host folder (a
// new machine, another CDN, a restore) thus still follows every earlier publish, and
// the numbers never go back unless -sequence asks for it. A latest.json that is there
// but cannot be read stops the publish, as its sequence is unknown.
//
// With -index it also writes the build index, builds/NAME.index.json, and adds the
// chunks the channel's store (chunks/ beside builds/) lacks, for delta updates; the
// manifest then names the index (docs/build-index.md). -prune removes the chunks that
// the channel's newest builds no longer use, after a publish or on its own.
//
// With -preload the build is published days ahead of its release, for launchers to
// download before the hour: its archive (and with -index its index and chunks) goes
// up as for any publish, but latest.json keeps naming the current build and gains a
// "next" member naming the new one and its "releaseAt" time; news.json stays as it
// is. A later -preload replaces "next". At the hour, -release NAME makes the
// pre-loaded build current: its archive and index are on the host already, so it
// packs nothing, rewrites latest.json without "next" and adds the build's news note.
//
// Every publish writes in one order, and any upload of the host folder to where
// launchers read it (object storage, a CDN's origin) must keep it: first what a
// manifest names (archives, chunks, build indexes, index patches) and news.json, then
// every .sig file, then latest.json last. So neither a launcher nor a CDN ever sees a
// manifest that names a file not there yet, or one whose signature is not there yet.
// A prune removes chunks only after latest.json has stopped naming them. The
// commands for an upload with rclone are in docs/hosting.md.
//
// Usage: zorvantis-publish -host DIR -base URL -build NAME [options] GAMEFOLDER
//        zorvantis-publish -host DIR -base URL -build NAME -preload -release-at TIME [options] GAMEFOLDER
//        zorvantis-publish -host DIR -release NAME [-channel C] [-sign KEY] [-expires D] [-note TEXT] [-server H:P]
//        zorvantis-publish -host DIR [-channel C] -prune N
//        zorvantis-publish -keygen DIR
//   -keygen DIR      writes a new Ed25519 private key, DIR/zorvantis-signing.pem (mode
//                    0600), and prints its public key in base64 for ZORVANTIS_PUBLIC_KEYS
//   -sign KEYFILE    signs what is published: DOC.sig beside latest.json, news.json and
//                    the build index
//   -expires D       the manifest expires D after now (90s, 30m, 12h, 7d); none by default
//   -sequence N      the manifest's sequence is N, whatever latest.json holds (N >= 1)
//   -host DIR        the host folder (the live channel's files; ptr/ for the test channel)
//   -base URL        the address the host folder is served at, ending in "/"
//   -build NAME      the build's name
//   -channel C       live (default) or ptr
//   -server H:P      the game server the build joins (with -release: the current one's
//                    unless given)
//   -note TEXT       the body of the news note for this build (with -release: for the
//                    build released)
//   -exe NAME        the game executable that must be in the folder (default Zorvantis.x86_64)
//   -index           also writes the build index and the chunks the store lacks
//   -prune N         removes the chunks that none of the channel's N newest indexes uses
//                    (by their publish time), nor the indexes latest.json names (its
//                    current build's and its next one's); N >= 1
//   -preload         publishes the build as the channel's next one: latest.json keeps
//                    naming the current build, and names this one in "next"
//   -release-at TIME the time the pre-loaded build is to become current, RFC 3339 in
//                    UTC (2027-01-20T10:00:00Z); required with -preload
//   -release NAME    makes the pre-loaded build NAME the current one; no GAMEFOLDER
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "launcher/base/flags.h"
#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/base/signature.h"
#include "launcher/notes.h"
#include "launcher/os/files.h"
#include "launcher/update.h"
#include "tools/chunkstore.h"

namespace {

using zorv::Error;
using zorv::Json;

// Refuses a game folder that would not install the same on every system: a name
// Windows cannot hold as written (ending in a dot or a space, a device name), or two
// names that are one file there, where letter case does not count. Both names are
// given, so that the maker can rename one.
Error checkNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string rel = it->path().lexically_relative(folder).generic_u8string();
    names.emplace_back(rel.begin(), rel.end());
    if (!zorv::safeBuildPath(names.back())) {
      return zorv::errorf("cannot publish %q: Windows cannot hold that name", names.back());
    }
  }
  if (ec) return zorv::errorf("read %s: %s", folder, ec.message());
  std::sort(names.begin(), names.end());
  const zorv::CaseClash clash = zorv::findCaseClash(std::vector<std::string_view>(names.begin(), names.end()));
  if (clash) {
    return zorv::errorf("cannot publish %q and %q: they differ only in letter case, and are one file on Windows",
                        clash.first, clash.second);
  }
  return Error();
}

// Packs folder into archive under the top folder "Zorvantis", keeping Unix modes.
Error packFolder(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return zorv::Error::make(zorv::strf("cannot create %s (libzip error %d)", archive, code));
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  zip_dir_add(z, "Zorvantis", ZIP_FL_ENC_UTF_8);
  for (const auto& p : paths) {
    const std::string name = "Zorvantis/" + std::filesystem::relative(p, folder).generic_string();
    struct stat st {};
    ::stat(p.c_str(), &st);
    zip_int64_t i;
    if (S_ISDIR(st.st_mode)) {
      i = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_file(z, p.c_str(), 0, -1);
      i = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (i >= 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0);
    }
    if (i < 0) {
      const Error err = Error::make(zorv::strf("cannot pack %s: %s", p, zip_strerror(z)));
      zip_discard(z);
      return err;
    }
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(st.st_mode) << 16);
  }
  if (zip_close(z) != 0) {
    const Error err = Error::make(zorv::strf("cannot write %s: %s", archive, zip_strerror(z)));
    zip_discard(z);
    return err;
  }
  return Error();
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int failWith(const Error& err) {
  std::fprintf(stderr, "zorvantis-publish: %s\n", err.message().c_str());
  return 1;
}

int keygen(const std::filesystem::path& dir) {
  const zorv::SigningKey key = zorv::newSigningKey();
  if (key.err) return failWith(key.err);
  if (Error err = zorv::makeDirs(dir, 0700)) return failWith(err);
  const std::filesystem::path file = dir / "zorvantis-signing.pem";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return failWith(zorv::errorf("%s exists: not replacing a signing key", file));
  if (Error err = zorv::writeFileAtomic(file, key.privatePem, 0600)) return failWith(err);
  std::printf("%s\n", key.publicKey.c_str());
  return 0;
}

// "90s", "30m", "12h", "7d": a whole number and one unit letter.
bool readDuration(const std::string& text, std::chrono::seconds& out) {
  if (text.size() < 2) return false;
  long long n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9' || n > 1000000000) return false;
    n = n * 10 + (text[i] - '0');
  }
  switch (text.back()) {
    case 's': out = std::chrono::seconds(n); return true;
    case 'm': out = std::chrono::minutes(n); return true;
    case 'h': out = std::chrono::hours(n); return true;
    case 'd': out = std::chrono::hours(24 * n); return true;
    default: return false;
  }
}

// A whole number of at least 1 (and at most a million).
bool readCount(const std::string& text, int& out) {
  out = 0;
  if (text.empty() || text.size() > 7) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  if (out < 1) out = 0;
  return out >= 1;
}

// An RFC 3339 time in UTC ("2027-01-20T10:00:00Z"), given back as utcStamp writes it.
// A build's name is the name of its archive and index in builds/: one file name,
// which no folder separator, control character or dot name may turn into a path.
Error checkBuildName(const std::string& name) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   std::any_of(name.begin(), name.end(), [](char c) {
                     return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                   });
  if (bad) return zorv::errorf("a build name is one file name, without / \\ or control characters: not %q", name);
  return Error();
}

// name as one segment of an address path: every byte that may not stand there as
// it is (a space, "#", "?", "%", anything beyond ASCII) written as %XX.
std::string urlSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool readUtcTime(const std::string& text, std::string& out) {
  std::chrono::sys_seconds at;
  if (text.empty() || (text.back() != 'Z' && text.back() != 'z') || !zorv::readRfc3339(text, at)) return false;
  out = zorv::utcStamp(at);
  return true;
}

struct Previous {
  std::int64_t sequence = 0;  // 0 when the channel has no manifest yet, or one without a sequence
  Error err;                  // the manifest is there but cannot be read
};

// The sequence of the channel's manifest in dir.
Previous previousSequence(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "latest.json";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return {};
  const zorv::FileText f = zorv::readFile(file, 1 << 20);
  if (f.err) return {0, f.err};
  Json old;
  if (!zorv::parseJson(f.bytes, old) || !old.is_object()) {
    return {0, zorv::errorf("%s is not a manifest that can be read", file)};
  }
  const auto it = old.find("sequence");
  if (it == old.end()) return {};  // written before manifests carried one
  if (!it->is_number_integer()) return {0, zorv::errorf("%s has a sequence that is not a whole number", file)};
  return {it->get<std::int64_t>(), Error()};
}

struct Current {
  Json doc;            // the manifest as written, every member in its order
  bool absent = false;  // the channel has no manifest yet
  Error err;           // it is there but cannot be read
};

// The channel's manifest in dir, for -preload and -release to change and write back.
Current currentManifest(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "latest.json";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return {Json(), true, Error()};
  const zorv::FileText f = zorv::readFile(file, 1 << 20);
  if (f.err) return {Json(), false, f.err};
  Json doc;
  if (!zorv::parseJson(f.bytes, doc) || !doc.is_object()) {
    return {Json(), false, zorv::errorf("%s is not a manifest that can be read", file)};
  }
  return {std::move(doc), false, Error()};
}

// The new manifest's sequence: given, or the later of the publish time and the last
// sequence plus one.
Error nextSequence(const std::filesystem::path& dir, const std::string& given,
                   std::chrono::system_clock::time_point now, std::int64_t& out) {
  if (!given.empty()) {
    const auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), out);
    if (ec != std::errc() || end != given.data() + given.size() || out < 1) {
      return zorv::errorf("-sequence takes a whole number of at least 1, not %q", given);
    }
    if (const Previous prev = previousSequence(dir); !prev.err && out <= prev.sequence) {
      std::fprintf(stderr, "zorvantis-publish: note: sequence %lld is not above the last one published (%lld): "
                   "launchers that took that one refuse this manifest\n",
                   static_cast<long long>(out), static_cast<long long>(prev.sequence));
    }
    return Error();
  }
  const Previous prev = previousSequence(dir);
  if (prev.err) {
    return zorv::errorf("%w; its sequence is unknown, so the new one could go backwards. Mend or remove it, "
                        "or give -sequence N above the last one published",
                        prev.err);
  }
  if (prev.sequence == std::numeric_limits<std::int64_t>::max()) {
    return zorv::errorf("the last sequence published is the highest there is: no later manifest can follow it");
  }
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  out = std::max(seconds, prev.sequence + 1);
  return Error();
}

// What a publish writes besides the archive, the chunks and the index patches, held
// until the end so that it goes out in the order of every upload (see the top of this
// file): the documents first (the build index, news.json), then the signatures of all
// of them, then latest.json. Each document is signed as it is added, so that a key
// that cannot sign stops the publish before any of them is written.
class Outbox {
 public:
  explicit Outbox(std::string keyPem) : keyPem_(std::move(keyPem)) {}

  Error document(const std::filesystem::path& path, std::string bytes) {
    if (Error err = sign(path, bytes)) return err;
    documents_.push_back({path, std::move(bytes)});
    return Error();
  }
  Error manifest(const std::filesystem::path& path, std::string bytes) {
    if (Error err = sign(path, bytes)) return err;
    manifest_ = {path, std::move(bytes)};
    return Error();
  }

  // A launcher between two of these writes finds a document beside the signature of
  // its previous version, or the old manifest beside the new manifest's signature,
  // and refuses that one document until the next write; it never takes anything
  // unsigned, and never meets a manifest naming what is not there yet.
  Error write() const {
    for (const auto* group : {&documents_, &signatures_}) {
      for (const File& f : *group) {
        if (Error err = writeFresh(f)) return err;
      }
    }
    if (manifest_.path.empty()) return Error();
    return writeFresh(manifest_);
  }

 private:

  struct File {
    std::filesystem::path path;
    std::string bytes;
  };

  // Writes f so that its modification time, in whole seconds, lies past that of the
  // file it replaces: a web server such as nginx makes a document's ETag and
  // Last-Modified of that time and the size, and two publishes within one second
  // would otherwise look alike to a launcher asking whether the document changed.
  static Error writeFresh(const File& f) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_time_type before = fs::last_write_time(f.path, ec);
    const bool had = !ec;
    if (Error err = zorv::writeFileAtomic(f.path, f.bytes, 0644)) return err;
    if (!had) return Error();
    const auto seconds = [](fs::file_time_type t) { return std::chrono::floor<std::chrono::seconds>(t); };
    if (seconds(fs::last_write_time(f.path, ec)) <= seconds(before) && !ec) {
      fs::last_write_time(f.path, seconds(before) + std::chrono::seconds(1), ec);
    }
    return Error();
  }

  // With a key, adds doc.sig: the base64 signature over the exact bytes.
  Error sign(const std::filesystem::path& doc, const std::string& bytes) {
    if (keyPem_.empty()) return Error();
    const zorv::SignResult sig = zorv::signBytes(keyPem_, bytes);
    if (sig.err) return sig.err;
    signatures_.push_back({zorv::withSuffix(doc, ".sig"), sig.signature + "\n"});
    return Error();
  }

  std::string keyPem_;
  std::vector<File> documents_, signatures_;
  File manifest_;
};

// Writes the chunks the build index needs and its patches into dir, and adds the
// index to out; gives the manifest's "index" member.
Error publishIndex(const std::filesystem::path& game, const std::filesystem::path& dir, const std::string& url,
                   zorv::BuildIndex index, Outbox& out, Json& member) {
  zorv::IndexStats stats;
  if (Error err = zorv::indexFolder(game, dir / "chunks", index, stats)) return err;
  const std::string bytes = zorv::dumpIndex(index);
  const std::string name = index.Build + ".index.json";
  // Patches from the recent builds' indexes, before the new index replaces an index
  // of the same name: a launcher with one of them installed fetches a few kilobytes
  // instead of the whole index.
  std::vector<zorv::PatchFile> patches;
  if (Error err = zorv::writeIndexPatches(dir, index, name, zorv::kPatchBases, patches)) return err;
  zorv::Sha256 hash;
  hash.update(bytes);
  member = {{"url", url}, {"sha256", hash.hex()}, {"size", bytes.size()}};
  if (Error err = out.document(dir / "builds" / name, bytes)) return err;
  if (!patches.empty()) {
    const std::string folder = url.substr(0, url.rfind('/') + 1);
    member["patches"] = Json::array();
    for (const zorv::PatchFile& p : patches) {
      member["patches"].push_back({{"from", p.from}, {"url", folder + urlSegment(p.name)}, {"size", p.size}});
    }
  }
  std::printf("indexed build %s: %zu files, %lld chunks, %lld added to the store (%lld bytes)\n", index.Build.c_str(),
              index.Files.size(), static_cast<long long>(stats.chunks), static_cast<long long>(stats.written),
              static_cast<long long>(stats.writtenBytes));
  return Error();
}

// The manifest's "server" member for "HOST:PORT" (address "" and port 0 for none).
Json serverMember(const std::string& server) {
  const auto colon = server.rfind(':');
  return {{"address", server.substr(0, colon)},
          {"port", colon == std::string::npos ? 0 : std::atoi(server.c_str() + colon + 1)}};
}

// Adds the build's note to news.json, in out: the newest note first; older notes
// stay below it, ten at most.
Error publishNews(const std::filesystem::path& dir, const std::string& build, const std::string& note, Outbox& out) {
  Json news;
  const zorv::FileText old = zorv::readFile(dir / "news.json", 256 * 1024);
  if (old.err || !zorv::parseJson(old.bytes, news) || !news.is_object() || !news["items"].is_array()) {
    news = Json::object();
    news["items"] = Json::array();
  }
  Json item = {{"date", today()}, {"title", "Build " + build}, {"body", note.empty() ? "New build." : note},
               {"build", build}};
  news["items"].insert(news["items"].begin(), item);
  while (news["items"].size() > 10) news["items"].erase(news["items"].size() - 1);
  return out.document(dir / "news.json", zorv::dumpJson(news));
}

// The manifest's "sequence" and "expires", as every publish writes them.
void stamp(Json& m, std::int64_t sequence, std::chrono::seconds lifetime, std::chrono::system_clock::time_point now) {
  m["sequence"] = sequence;
  m.erase("expires");
  if (lifetime.count() > 0) m["expires"] = zorv::utcStamp(now + lifetime);
}

// -release: the build latest.json names in "next" becomes the current one. Its
// archive and index went up with the -preload, so only the manifest and the news
// change; a name other than the pre-loaded one leaves both as they are.
Error release(const std::filesystem::path& dir, const std::string& name, const Current& current,
              const std::string& server, const std::string& note, std::chrono::seconds lifetime, Outbox& out,
              std::int64_t sequence, std::chrono::system_clock::time_point now) {
  if (current.err) return current.err;
  const auto next = current.doc.find("next");
  if (next == current.doc.end() || !next->is_object() || !next->contains("build")) {
    return zorv::errorf("cannot release %q: no build is pre-loaded", name);
  }
  const Json& pre = *next;
  const Json& named = pre.at("build");
  if (!named.is_string() || named.get<std::string>() != name) {
    return zorv::errorf("cannot release %q: the pre-loaded build is %q", name,
                        named.is_string() ? named.get<std::string>() : named.dump());
  }
  if (!pre.contains("zip") || !pre.contains("sha256")) {
    return zorv::errorf("cannot release %q: the \"next\" member of latest.json names no zip and sha256", name);
  }
  const std::filesystem::path archive = dir / "builds" / (name + ".zip");
  if (std::error_code ec; !std::filesystem::exists(archive, ec)) {
    return zorv::errorf("cannot release %q: %s is not there", name, archive);
  }
  Json m = current.doc;
  // What the current build had and the pre-loaded one lacks goes: an index of the
  // old build must not stay beside the new archive.
  for (const char* key : {"build", "zip", "size", "sha256", "index"}) {
    if (pre.contains(key)) {
      m[key] = pre.at(key);
    } else {
      m.erase(key);
    }
  }
  m.erase("next");
  m["published"] = zorv::utcStamp(now);
  if (!server.empty()) m["server"] = serverMember(server);
  stamp(m, sequence, lifetime, now);
  if (Error err = publishNews(dir, name, note, out)) return err;
  if (Error err = out.manifest(dir / "latest.json", zorv::dumpJson(m))) return err;
  return out.write();
}

int prune(const std::filesystem::path& dir, int keep) {
  zorv::PruneStats stats;
  if (Error err = zorv::pruneStore(dir, keep, stats)) return failWith(err);
  std::printf("pruned %lld chunks (%lld bytes), kept %lld\n", static_cast<long long>(stats.removed),
              static_cast<long long>(stats.removedBytes), static_cast<long long>(stats.kept));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zorv::FlagSet fs("zorvantis-publish");
  std::string* host = fs.text("host", "", "the host folder");
  std::string* base = fs.text("base", "", "the address the host folder is served at, ending in /");
  std::string* build = fs.text("build", "", "the build's name");
  std::string* channel = fs.text("channel", "live", "live or ptr");
  std::string* server =
      fs.text("server", "", "the game server, HOST:PORT (with -release: the current one's if not given)");
  std::string* note =
      fs.text("note", "", "the body of the news note for this build (or for the build -release releases)");
  std::string* exe = fs.text("exe", "Zorvantis.x86_64", "the game executable inside the folder");
  std::string* keygenDir = fs.text("keygen", "", "write a new signing key into this folder and print its public key");
  std::string* signKey = fs.text("sign", "", "the private key file to sign latest.json, news.json and the build index with");
  std::string* expires = fs.text("expires", "", "the manifest expires this long after now (90s, 30m, 12h, 7d)");
  std::string* sequenceText = fs.text("sequence", "", "the manifest's sequence, in place of the one that follows latest.json");
  bool* withIndex = fs.boolean("index", false, "also write the build index and the chunks the store lacks");
  std::string* pruneText = fs.text("prune", "", "remove the chunks none of the channel's N newest indexes uses");
  bool* preload = fs.boolean("preload", false, "publish the build as the next one; latest.json keeps the current one");
  std::string* releaseAtText =
      fs.text("release-at", "", "with -preload, when the build is to become current (2027-01-20T10:00:00Z)");
  std::string* releaseName = fs.text("release", "", "make the pre-loaded build of this name the current one");
  const auto res = fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (res == zorv::FlagSet::Result::Ok && !keygenDir->empty()) return keygen(*keygenDir);
  int keep = 0;
  const bool releasing = !releaseName->empty();
  const bool pruneOnly = !releasing && fs.rest().empty() && base->empty() && build->empty() && !pruneText->empty();
  if (res != zorv::FlagSet::Result::Ok || host->empty() || (*channel != "live" && *channel != "ptr") ||
      (releasing && (!fs.rest().empty() || !build->empty() || *preload || *withIndex)) ||
      (!pruneOnly && !releasing && (fs.rest().size() != 1 || base->empty() || build->empty())) ||
      (!pruneText->empty() && !readCount(*pruneText, keep))) {
    if (res == zorv::FlagSet::Result::Error) std::fprintf(stderr, "%s\n", fs.error().c_str());
    if (res == zorv::FlagSet::Result::Ok && !pruneText->empty() && keep == 0) {
      std::fprintf(stderr, "-prune takes a number of builds of at least 1, not %s\n", pruneText->c_str());
    }
    std::fprintf(stderr,
                 "usage: zorvantis-publish -host DIR -base URL -build NAME [options] GAMEFOLDER\n"
                 "       zorvantis-publish -host DIR -base URL -build NAME -preload -release-at TIME [options] "
                 "GAMEFOLDER\n"
                 "       zorvantis-publish -host DIR -release NAME [options]\n"
                 "       zorvantis-publish -host DIR [-channel C] -prune N\n"
                 "       zorvantis-publish -keygen DIR\n%s",
                 fs.usage().c_str());
    return 2;
  }
  for (const std::string* name : {build, releaseName}) {
    if (!name->empty()) {
      if (Error err = checkBuildName(*name)) return failWith(err);
    }
  }
  const std::string sub = *channel == "ptr" ? "ptr/" : "";
  const std::filesystem::path dir = std::filesystem::path(*host) / sub;
  if (pruneOnly) return prune(dir, keep);
  std::string releaseAt;
  if (*preload && releaseAtText->empty()) {
    return failWith(zorv::errorf("-preload needs -release-at, the time in UTC the build becomes current "
                                 "(such as 2027-01-20T10:00:00Z)"));
  }
  if (!releaseAtText->empty() && !*preload) return failWith(zorv::errorf("-release-at goes with -preload"));
  if (*preload && !readUtcTime(*releaseAtText, releaseAt)) {
    return failWith(zorv::errorf("-release-at takes an RFC 3339 time in UTC such as 2027-01-20T10:00:00Z, not %q",
                                 *releaseAtText));
  }
  if (*preload && (!note->empty() || !server->empty())) {
    return failWith(zorv::errorf("-preload keeps the current build's server and news: give -server and -note to "
                                 "-release"));
  }
  std::chrono::seconds lifetime{0};
  if (!expires->empty() && !readDuration(*expires, lifetime)) {
    return failWith(zorv::errorf("-expires takes a duration such as 12h or 7d, not %q", *expires));
  }
  std::string keyPem;
  if (!signKey->empty()) {
    const zorv::FileText key = zorv::readFile(*signKey, 64 * 1024);
    if (key.err) return failWith(key.err);
    if (const zorv::SigningKey k = zorv::readSigningKey(key.bytes); k.err) return failWith(k.err);
    keyPem = key.bytes;
  }
  // The sequence is settled before anything is written, so that a refusal leaves
  // the host folder as it was.
  const auto now = std::chrono::system_clock::now();
  std::int64_t sequence = 0;
  if (Error err = nextSequence(dir, *sequenceText, now, sequence)) return failWith(err);
  const Current current = (*preload || releasing) ? currentManifest(dir) : Current();
  if (releasing) {
    Outbox out(keyPem);
    if (Error err = release(dir, *releaseName, current, *server, *note, lifetime, out, sequence, now)) {
      return failWith(err);
    }
    std::printf("released build %s on %s\n", releaseName->c_str(), channel->c_str());
    return keep > 0 ? prune(dir, keep) : 0;
  }
  if (*preload) {
    if (current.absent) return failWith(zorv::errorf("-preload needs a current build: publish one first"));
    if (current.err) return failWith(current.err);
    if (const auto it = current.doc.find("build"); it != current.doc.end() && *it == *build) {
      return failWith(zorv::errorf("cannot pre-load %q: it is the current build", *build));
    }
  }
  const std::filesystem::path game = fs.rest()[0];
  if (!std::filesystem::exists(game / *exe)) return failWith(zorv::errorf("%s holds no %s", game, *exe));
  if (Error err = checkNames(game)) return failWith(err);
  if (Error err = zorv::makeDirs(dir / "builds", 0755)) return failWith(err);
  const std::filesystem::path archive = dir / "builds" / (*build + ".zip");
  if (Error err = packFolder(game, archive)) return failWith(err);

  zorv::Sha256 hash;
  std::int64_t size = 0;
  if (Error err = zorv::readPieces(archive, 1 << 20, [&](std::string_view p) { hash.update(p); }, size)) {
    return failWith(err);
  }
  const std::string published = zorv::utcStamp(now);
  Outbox out(keyPem);
  Json indexMember;
  if (*withIndex) {
    zorv::BuildIndex index;
    index.Build = *build;
    index.Published = published;
    index.Store = *base + sub + "chunks/";
    const std::string url = *base + sub + "builds/" + urlSegment(*build + ".index.json");
    if (Error err = publishIndex(game, dir, url, std::move(index), out, indexMember)) return failWith(err);
  }
  const std::string zip = *base + sub + "builds/" + urlSegment(*build + ".zip");
  if (*preload) {
    // The current build stays as it is, with its publish time and server; the next
    // one is named the way a publish would name it, and replaces any earlier "next".
    Json m = current.doc;
    Json next = Json::object();
    next["build"] = *build;
    next["zip"] = zip;
    next["size"] = size;
    next["sha256"] = hash.hex();
    if (*withIndex) next["index"] = indexMember;
    next["releaseAt"] = releaseAt;
    m["next"] = std::move(next);
    stamp(m, sequence, lifetime, now);
    if (Error err = out.manifest(dir / "latest.json", zorv::dumpJson(m))) return failWith(err);
    if (Error err = out.write()) return failWith(err);
    std::printf("pre-loaded build %s on %s for %s: %s (%lld bytes)\n", build->c_str(), channel->c_str(),
                releaseAt.c_str(), zip.c_str(), static_cast<long long>(size));
    return keep > 0 ? prune(dir, keep) : 0;
  }
  Json m = Json::object();
  m["build"] = *build;
  m["zip"] = zip;
  m["size"] = size;
  m["sha256"] = hash.hex();
  m["published"] = published;
  m["channel"] = *channel;
  m["server"] = serverMember(*server);
  stamp(m, sequence, lifetime, now);
  if (*withIndex) m["index"] = indexMember;
  if (Error err = publishNews(dir, *build, *note, out)) return failWith(err);
  if (Error err = out.manifest(dir / "latest.json", zorv::dumpJson(m))) return failWith(err);
  if (Error err = out.write()) return failWith(err);
  std::printf("published build %s on %s: %s (%lld bytes)\n", build->c_str(), channel->c_str(), zip.c_str(),
              static_cast<long long>(size));
  return keep > 0 ? prune(dir, keep) : 0;
}
