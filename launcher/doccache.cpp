/*
 * Stores fetched documents on disk as pairs, a JSON record of validators and hash beside the raw
 * body, and uses them to make later fetches conditional. A fetch first reads the kept pair, adds
 * its validators to a copy of the request, and collects the answer through a size-limited
 * receiver. A 304 is then answered from the pair, a refused or unusable condition leads to one
 * plain retry, and a complete 200 replaces the pair and triggers pruning. The only state shared
 * between calls is the folder itself, so every read checks the body's hash against its record.
 */
#include "launcher/doccache.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/log.h"
#include "launcher/os/files.h"
#include "launcher/os/regular.h"

namespace zorv {

namespace {

constexpr char kFolder[] = "http-cache";

std::string hexOf(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

// The names of url's record and body in the cache folder.
struct Names {
  std::string record, body;
};
Names namesOf(const std::string& url) {
  const std::string key = hexOf(url);
  return {key + ".json", key + ".body"};
}

// Reads dir/http-cache/name, at most max bytes, without following a link on the way.
std::optional<std::string> readOwn(const std::filesystem::path& dir, const std::string& name, std::int64_t max) {
  RegularFile in;
  std::string why;
  if (in.open(dir, std::filesystem::path(kFolder) / name, why) != RegularFile::Opened::Yes || in.size() > max) {
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(in.size()), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    std::size_t got = 0;
    if (in.readAt(static_cast<std::int64_t>(have), std::span<char>(out.data() + have, out.size() - have), got) ||
        got == 0) {
      // No bytes before the expected size means the file shrank after it was opened; going on
      // would loop for ever.
      return std::nullopt;
    }
    have += got;
  }
  return out;
}

void dropEntry(const std::filesystem::path& folder, const Names& n) {
  (void)removeFile(folder / n.record);
  (void)removeFile(folder / n.body);
}

// Whether name is key + suffix, key being 64 hex digits: one of ours.
bool ours(const std::string& name, std::string_view suffix) {
  // The length test comes first because begin() + 64 is only valid on a name at least that long.
  // With a five-character suffix only names of exactly 69 characters pass.
  return name.size() == 64 + suffix.size() && name.ends_with(suffix) &&
         std::all_of(name.begin(), name.begin() + 64, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Removes the oldest entries past kDocCacheEntries, and bodies whose record is gone
// (a write cut between the two). Files not of ours are left alone.
void prune(const std::filesystem::path& dir) {
  const FolderList list = listFolderNoFollow(dir, kFolder);
  if (list.err) return;
  // These point into list.entries, so list must stay alive and unchanged until the loop below
  // ends.
  std::vector<const FolderEntry*> records;
  std::vector<std::string> keys, bodies;
  for (const FolderEntry& e : list.entries) {
    if (!e.regular) continue;
    if (ours(e.name, ".json")) {
      records.push_back(&e);
      keys.push_back(e.name.substr(0, 64));
    } else if (ours(e.name, ".body")) {
      bodies.push_back(e.name.substr(0, 64));
    }
  }
  // binary_search needs sorted keys; folder order is not relied on.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : bodies) {
    if (!std::binary_search(keys.begin(), keys.end(), key)) (void)removeFile(dir / kFolder / (key + ".body"));
  }
  if (records.size() <= static_cast<std::size_t>(kDocCacheEntries)) return;
  std::sort(records.begin(), records.end(), [](const FolderEntry* a, const FolderEntry* b) { return a->mod < b->mod; });
  const std::filesystem::path folder = dir / kFolder;
  // With 35 records and a limit of 32, i runs over 0, 1 and 2, so the three oldest go and 32 stay.
  // Age counts from the last stored 200, as a 304 does not rewrite the record.
  for (std::size_t i = 0; i + kDocCacheEntries < records.size(); i++) {
    // Five is the length of ".json"; what remains is the key shared by both files.
    const std::string key = records[i]->name.substr(0, records[i]->name.size() - 5);
    dropEntry(folder, {key + ".json", key + ".body"});
  }
}

// Collects at most limit bytes of a 200 answer, and its validators.
class DocBody final : public HttpReceiver {
 public:
  explicit DocBody(std::size_t limit) : limit_(limit) {}
  bool onResponse(const HttpResponse& r) override {
    // Status and validators are taken before the return value declines the body, so fetchOnce sees
    // them for a 304 or 4xx too.
    status = r.status;
    etag = r.header("ETag");
    lastModified = r.header("Last-Modified");
    return status == 200;
  }
  bool onBody(std::string_view piece) override {
    // A body of exactly limit_ bytes is not too long. With a limit of 10, 8 bytes held and a piece
    // of 5, two bytes are added and tooLong is set. body never exceeds limit_, so the subtraction
    // cannot wrap.
    if (body.size() + piece.size() > limit_) {
      body.append(piece.substr(0, limit_ - body.size()));
      tooLong = true;
      return false;
    }
    body.append(piece);
    return true;
  }
  int status = 0;
  bool tooLong = false;
  std::string etag, lastModified, body;

 private:
  const std::size_t limit_;
};

}  // namespace

std::optional<CachedDoc> readCachedDoc(const std::filesystem::path& dir, const std::string& url) {
  const Names n = namesOf(url);
  const std::optional<std::string> record = readOwn(dir, n.record, 64 * 1024);
  JsonValue doc;
  CachedDoc c;
  std::string sha, why;
  // The order matters: record is dereferenced only once it is known to exist. A record with
  // neither validator is useless, as no condition could be sent from it.
  if (!record || !parseJson(*record, doc) || !doc.is_object() || !readString(doc, "etag", c.etag, why) ||
      !readString(doc, "lastModified", c.lastModified, why) || !readString(doc, "sha256", sha, why) ||
      (c.etag.empty() && c.lastModified.empty())) {
    return std::nullopt;
  }
  std::optional<std::string> body = readOwn(dir, n.body, kDocCacheMax);
  // Catches a write cut after the new body but before the new record: the old record's hash no
  // longer matches, and the pair counts as absent.
  if (!body || hexOf(*body) != sha) return std::nullopt;
  c.bytes = std::move(*body);
  return c;
}

void dropCachedDoc(const std::filesystem::path& dir, const std::string& url) {
  // With an empty dir the path would be relative, and files under the working directory's
  // http-cache would be removed.
  if (!dir.empty()) dropEntry(dir / kFolder, namesOf(url));
}

// Whether a validator can be sent back as it came: a host may refuse a request whose
// header is long or holds a control character, and the copy would then stop every
// later fetch.
bool sendable(const std::string& v) {
  // The cast keeps bytes from 0x80 up from comparing as negative, and so as control characters,
  // where char is signed.
  return v.size() <= kValidatorMax &&
         std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void keepCachedDoc(const std::filesystem::path& dir, const std::string& url, const CachedDoc& doc) {
  const Names n = namesOf(url);
  const std::filesystem::path folder = dir / kFolder;
  if ((doc.etag.empty() && doc.lastModified.empty()) || doc.bytes.size() > kDocCacheMax || !sendable(doc.etag) ||
      !sendable(doc.lastModified)) {
    // The older pair goes too, since the document it holds has just been superseded.
    dropEntry(folder, n);
    return;
  }
  if (Error err = makeOwnFolder(folder)) {
    logf("cannot keep a copy of a host document: %v", err);
    return;
  }
  // The body goes first: a record names only a body already on disk.
  const Json record = {{"etag", doc.etag}, {"lastModified", doc.lastModified}, {"sha256", hexOf(doc.bytes)}};
  Error err = writeFileAtomic(folder / n.body, doc.bytes, 0644);
  if (!err) err = writeFileAtomic(folder / n.record, record.dump(), 0644);
  if (err) {
    logf("cannot keep a copy of a host document: %v", err);
    // Either file may be the one that failed, so both go rather than leaving a mismatched pair.
    dropEntry(folder, n);
    return;
  }
  prune(dir);
}

namespace {

DocFetch fetchOnce(const Context& ctx, const HttpRequest& req, std::size_t limit, HttpSession* session) {
  DocBody body(limit);
  DocFetch r;
  r.res = httpGet(ctx, req, body, session);
  // Stays 0 when httpGet ends without delivering a response, which matches none of fetchDocument's
  // status branches.
  r.status = body.status;
  r.tooLong = body.tooLong;
  r.bytes = std::move(body.body);
  r.etag = std::move(body.etag);
  r.lastModified = std::move(body.lastModified);
  return r;
}

}  // namespace

DocFetch fetchDocument(const Context& ctx, const HttpRequest& req, std::size_t limit,
                       const std::filesystem::path& dir, HttpSession* session) {
  std::optional<CachedDoc> kept = dir.empty() ? std::nullopt : readCachedDoc(dir, req.url);
  // The conditions go on a copy, so that req can still be sent without them in the retries below.
  HttpRequest ask = req;
  if (kept) {
    if (!kept->etag.empty()) ask.headers.emplace_back("If-None-Match", kept->etag);
    if (!kept->lastModified.empty()) ask.headers.emplace_back("If-Modified-Since", kept->lastModified);
  }
  DocFetch r = fetchOnce(ctx, ask, limit, session);
  if (r.status == 304 && !r.res.err) {
    if (kept) {
      r.status = 200;
      r.bytes = std::move(kept->bytes);
      r.notModified = true;
      return r;
    }
    logf("HTTP 304 from %s, with no copy kept that it could stand for: asking again for the whole document",
         withoutUserInfo(req.url));
    r = fetchOnce(ctx, req, limit, session);
  } else if (kept && r.status >= 400 && r.status < 500 && !r.res.err) {
    // A host that refuses the conditions themselves would refuse them for ever.
    logf("HTTP %d from %s to a request with the kept copy's validators: asking again without them", r.status,
         withoutUserInfo(req.url));
    // Dropped before the retry, so that the next fetch is plain even if this one fails.
    dropCachedDoc(dir, req.url);
    r = fetchOnce(ctx, req, limit, session);
  }
  // A truncated body must not be kept: its hash would match its record, and a later 304 would
  // present it as the whole document.
  if (!dir.empty() && r.status == 200 && !r.res.err && !r.tooLong) {
    keepCachedDoc(dir, req.url, {r.etag, r.lastModified, r.bytes});
  }
  return r;
}

}  // namespace zorv
