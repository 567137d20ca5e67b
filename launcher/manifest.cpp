#include "launcher/manifest.h"

#include <algorithm>
#include <charconv>

#include "launcher/base/format.h"
#include "launcher/base/http.h"
#include "launcher/doccache.h"
#include "launcher/base/json.h"
#include "launcher/base/signature.h"
#include "launcher/channel.h"
#include "launcher/log.h"
#include "launcher/notes.h"
#include "launcher/os/files.h"
#include "launcher/update.h"

namespace zorv {

namespace {

constexpr std::size_t kManifestLimit = 1 << 20;
constexpr auto kManifestTimeout = std::chrono::seconds(15);
constexpr std::size_t kSignatureLimit = 1024;

bool decodeIndex(const JsonValue& index, Manifest::IndexRef& out, std::string& why) {
  const JsonValue* patches = findKey(index, "patches");
  const bool ok = readString(index, "url", out.URL, why) && readString(index, "sha256", out.Sha256, why) &&
                  readInt64(index, "size", out.Size, why);
  // Patches are an optimisation: a list that cannot be read is no list.
  if (ok && patches && patches->is_array()) {
    for (const JsonValue& p : *patches) {
      Manifest::IndexPatchRef ref;
      std::string ignored;
      if (p.is_object() && readString(p, "from", ref.From, ignored) && readString(p, "url", ref.URL, ignored) &&
          readInt64(p, "size", ref.Size, ignored) && !ref.From.empty() && !ref.URL.empty()) {
        out.Patches.push_back(std::move(ref));
      }
    }
  }
  return ok;
}

// The next build: taken whole or not at all, and never a reason to refuse the rest;
// why says what kept it out.
void decodeNext(const JsonValue& doc, Manifest::Upcoming& next, std::string& why) {
  Manifest::Upcoming n;
  const JsonValue* index = nullptr;
  std::chrono::sys_seconds at;
  if (!readString(doc, "build", n.Build, why) || !readString(doc, "zip", n.Zip, why) ||
      !readInt64(doc, "size", n.Size, why) || !readString(doc, "sha256", n.Sha256, why) ||
      !readString(doc, "releaseAt", n.ReleaseAt, why) || !readObject(doc, "index", index, why) ||
      (index && !decodeIndex(*index, n.Index, why))) {
    return;
  }
  if (n.Build.empty() || n.Zip.empty()) why = "it names no build or no archive";
  else if (!isSha256Hex(n.Sha256)) why = "its sha256 is not 64 hex digits";
  else if (n.Size < 0) why = "its size is below zero";
  else if (!readRfc3339(n.ReleaseAt, at)) why = strf("its releaseAt %q is not an RFC 3339 time", n.ReleaseAt);
  else next = std::move(n);
}

// Decodes a document by the reading rules; false with why on a decoding failure.
bool decode(const JsonValue& doc, Manifest& m, std::string& why) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) {
    why = std::string("cannot read ") + doc.type_name() + " as a manifest object";
    return false;
  }
  const JsonValue* server = nullptr;
  const JsonValue* launcher = nullptr;
  const JsonValue* index = nullptr;
  const JsonValue* next = nullptr;
  bool ok = readString(doc, "build", m.Build, why) && readString(doc, "zip", m.Zip, why) &&
            readInt64(doc, "size", m.Size, why) && readString(doc, "sha256", m.Sha256, why) &&
            readString(doc, "published", m.Published, why) && readString(doc, "channel", m.Channel, why) &&
            readObject(doc, "server", server, why) && readObject(doc, "launcher", launcher, why) &&
            readObject(doc, "index", index, why);
  if (ok && !readObject(doc, "next", next, m.NextIgnored)) next = nullptr;
  if (ok && server) {
    ok = readString(*server, "address", m.Server.Address, why) && readInt64(*server, "port", m.Server.Port, why);
  }
  if (ok && launcher) {
    ok = readString(*launcher, "version", m.Launcher.Version, why) && readString(*launcher, "url", m.Launcher.URL, why) &&
         readString(*launcher, "sha256", m.Launcher.Sha256, why);
  }
  if (ok && index) ok = decodeIndex(*index, m.Index, why);
  if (ok && next) decodeNext(*next, m.Next, m.NextIgnored);
  if (ok && !m.Next.Build.empty() && m.Next.Build == m.Build) {
    m.Next = {};
    m.NextIgnored = "it names the current build";
  }
  return ok;
}

// A refusal of what the host answered: phrase says what was wrong with it.
Error refusedAnswer(const std::string& phrase) { return Error::make(phrase, ErrKind::BadAnswer); }

}  // namespace

bool Manifest::operator==(const Manifest& o) const {
  return Build == o.Build && Zip == o.Zip && Size == o.Size && Sha256 == o.Sha256 && Published == o.Published &&
         Channel == o.Channel && Server.Address == o.Server.Address && Server.Port == o.Server.Port &&
         Launcher.Version == o.Launcher.Version && Launcher.URL == o.Launcher.URL && Launcher.Sha256 == o.Launcher.Sha256 &&
         Index.URL == o.Index.URL && Index.Sha256 == o.Index.Sha256 && Index.Size == o.Index.Size &&
         Index.Patches == o.Index.Patches && Next == o.Next && Sequence == o.Sequence;
}

ManifestResult parseManifest(std::string_view bytes) {
  ManifestResult r;
  JsonValue doc;
  std::string why;
  if (!parseJson(bytes, doc, &why)) {
    r.err = Error::wrap("manifest: bad json: " + why, refusedAnswer("manifest: not valid JSON"));
    return r;
  }
  if (!decode(doc, r.manifest, why)) {
    r.manifest = Manifest{};
    r.err = Error::wrap("manifest: bad json: " + why, refusedAnswer("manifest: " + why));
    return r;
  }
  const Manifest& m = r.manifest;
  if (m.Build.empty() || m.Zip.empty() || m.Sha256.empty()) {
    r.err = refusedAnswer("manifest: build, zip and sha256 are required");
  } else if (!isSha256Hex(m.Sha256)) {
    r.err = refusedAnswer(strf("manifest: sha256 %q is not 64 hex digits", m.Sha256));
  } else if (m.Server.Port < 0 || m.Server.Port > 65535) {
    // 0 is no port at all (the cache copy writes it so); anything else must be one.
    r.err = refusedAnswer(strf("manifest: server port %d is outside 1-65535", m.Server.Port));
  }
  if (r.err) r.manifest = Manifest{};
  return r;
}

Manifest releasedManifest(const Manifest& m) {
  Manifest r = m;
  r.Build = m.Next.Build;
  r.Zip = m.Next.Zip;
  r.Size = m.Next.Size;
  r.Sha256 = m.Next.Sha256;
  r.Index = m.Next.Index;
  r.Next = {};
  return r;
}

bool releaseDue(const Manifest& m, std::string_view expires, std::chrono::system_clock::time_point now) {
  std::chrono::sys_seconds releaseAt, published, until;
  if (m.Next.Build.empty() || !readRfc3339(m.Next.ReleaseAt, releaseAt)) return false;
  if (!expires.empty() && (!readRfc3339(expires, until) || releaseAt > until)) return false;
  if (readRfc3339(m.Published, published) && published > now) now = published;
  return now >= releaseAt;
}

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Error resolveManifestAddresses(Manifest& m, const std::string& manifestURL) {
  struct Field {
    std::string* address;
    const char* name;
  };
  std::vector<Field> fields = {{&m.Zip, "zip"}, {&m.Index.URL, "index"}, {&m.Launcher.URL, "launcher"}};
  for (Manifest::IndexPatchRef& p : m.Index.Patches) fields.push_back({&p.URL, "index patch"});
  // A next build whose addresses do not read is no next build; the rest stands.
  Manifest::Upcoming& next = m.Next;
  std::vector<std::string*> nextFields = {&next.Zip, &next.Index.URL};
  for (Manifest::IndexPatchRef& p : next.Index.Patches) nextFields.push_back(&p.URL);
  for (std::string* address : nextFields) {
    std::string resolved;
    if (address->empty()) continue;
    if (std::any_of(address->begin(), address->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }) ||
        !resolveAddress(manifestURL, *address, resolved)) {
      m.NextIgnored = strf("its address %q is not an http or https address", *address);
      next = {};
      break;
    }
    *address = std::move(resolved);
  }
  // A control character (a NUL, say) would cut or bend the address where it is used.
  const auto hasControl = [](const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  for (const Field& f : fields) {
    if (f.address->empty()) continue;
    std::string resolved;
    if (hasControl(*f.address) || !resolveAddress(manifestURL, *f.address, resolved)) {
      return refusedAnswer(strf("manifest: the %s address %q is not an http or https address", f.name, *f.address));
    }
    *f.address = std::move(resolved);
  }
  return Error();
}

Error httpStatusError(int code, const std::string& url, const std::string& what, long long retryAfter) {
  return Error::httpStatus(strf("%s: HTTP %d from %s", what, code, url), code, url, what, retryAfter);
}

namespace {

struct Fetched {
  std::string bytes;
  Error err;
  std::string from;          // the address the document came from, after redirects
  bool notModified = false;  // bytes is the copy kept in the cache: the host answered 304
};

// GETs a small document of the host the way the manifest is fetched: only a 200 is
// taken, and at most limit bytes of it. With dir, the fetch is conditional on the
// copy kept there (doccache.h), which a 304 gives back.
Fetched fetchSmall(const Context& ctx, const std::string& url, std::size_t limit, const std::string& what,
                   const std::filesystem::path& dir = {}) {
  HttpRequest req{url, {{"Cache-Control", "no-cache"}, {"User-Agent", userAgent()}}, kManifestTimeout};
  DocFetch got = fetchDocument(ctx, req, limit, dir);
  // A body cut at the size limit is read as far as it goes, like any other.
  const bool cutAtLimit = got.tooLong && got.status == 200;
  if (got.res.err && !cutAtLimit) return {"", got.res.err};
  if (got.status != 200) return {"", httpStatusError(got.status, url, what)};
  return {std::move(got.bytes), Error(), got.res.finalUrl.empty() ? url : got.res.finalUrl, got.notModified};
}

// What a signed manifest adds to the record: read by the same rules.
struct SignedFacts {
  std::int64_t sequence = 0;
  std::string expires;
};

Error readSignedFacts(std::string_view bytes, SignedFacts& facts) {
  JsonValue doc;
  std::string why;
  if (!parseJson(bytes, doc, &why)) {
    return Error::wrap("manifest: bad json: " + why, Error::make(why), ErrKind::Signature);
  }
  if (!doc.is_object()) return Error();
  // A signed manifest whose sequence or expiry does not read is refused with the rest.
  if (!readInt64(doc, "sequence", facts.sequence, why) || !readString(doc, "expires", facts.expires, why)) {
    return Error::wrap("manifest: bad json: " + why, Error::make(why), ErrKind::Signature);
  }
  return Error();
}

std::filesystem::path sequencePath(const std::filesystem::path& dir) { return dir / "latest.sequence"; }

// How far past the time in seconds a publish's sequence may lie: ten years of one
// publish a second.
constexpr std::int64_t kSequenceLead = std::int64_t{10} * 366 * 24 * 3600;

// A refusal of the host's manifest: logged here, where the cause is still at hand.
Error refuse(Error err) {
  if (err.cause()) logf("refused: %v (%v)", err, err.cause());
  else logf("refused: %v", err);
  return err;
}

// Sequence and expiry of a manifest whose signature verified.
Error checkFreshness(const SignedFacts& facts, const std::filesystem::path& dir,
                     std::chrono::system_clock::time_point now) {
  if (!facts.expires.empty()) {
    std::chrono::sys_seconds at;
    if (!readRfc3339(facts.expires, at)) {
      return Error::make(strf("manifest: cannot read expires %q", facts.expires), ErrKind::Signature);
    }
    // A clock set ahead expires every manifest; the words say so, and the cause
    // gives the clock's reading for the log.
    if (now >= at) {
      return Error::wrap(strf("manifest: expired at %s by this computer's clock", facts.expires),
                         Error::make("the clock reads " + utcStamp(now), ErrKind::Expired), ErrKind::Signature);
    }
  }
  if (facts.sequence < readManifestSequence(dir)) {
    return Error::make("manifest: older than one already seen", ErrKind::Signature);
  }
  return Error();
}

// The value of dir/latest.sequence, or nullopt when it is missing or does not read.
std::optional<std::int64_t> readSequenceStore(const std::filesystem::path& dir) {
  const FileText f = readFile(sequencePath(dir), 64);
  if (f.err) return std::nullopt;
  std::string_view text = f.bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// A fetched manifest, read and with its addresses made absolute against url.
ManifestResult parseFetched(std::string_view bytes, const std::string& url) {
  ManifestResult r = parseManifest(bytes);
  if (!r.err) r.err = resolveManifestAddresses(r.manifest, url);
  if (r.err) r.manifest = Manifest{};
  return r;
}

}  // namespace

ManifestResult fetchManifestCtx(const Context& ctx, const std::string& url) {
  Fetched f = fetchSmall(ctx, url, kManifestLimit, "manifest");
  if (f.err) return {Manifest{}, f.err};
  // Relative addresses are read against where the manifest was found, as a browser
  // reads a link on a page it was redirected to.
  return parseFetched(f.bytes, f.from);
}

ManifestResult fetchManifest(const std::string& url) { return fetchManifestCtx(Context::background(), url); }

Error checkDetachedSignature(const Context& ctx, const std::string& url, std::string_view bytes,
                             const std::vector<std::string>& keys, const std::string& what,
                             const std::filesystem::path& dir) {
  if (keys.empty()) return Error();
  // The signature lies beside the document: ".sig" ends the path, before any query.
  std::string sigURL = url;
  sigURL.insert(std::min(url.find_first_of("?#"), url.size()), ".sig");
  Fetched sig = fetchSmall(ctx, sigURL, kSignatureLimit, "signature", dir);
  if (!sig.err && sig.notModified && !verifySignature(keys, bytes, sig.bytes)) {
    // The kept signature is of an earlier document: the host's validators did not
    // tell the two apart.
    dropCachedDoc(dir, sigURL);
    sig = fetchSmall(ctx, sigURL, kSignatureLimit, "signature", dir);
  }
  Error why = sig.err;
  if (!why && !verifySignature(keys, bytes, sig.bytes)) why = errorf("no trusted key signed %s", url);
  if (!why) return Error();
  return Error::wrap(what + "'s signature does not verify", why, ErrKind::Signature);
}

Error checkIndexSignature(const Context& ctx, const std::string& indexURL, std::string_view indexBytes,
                          const std::vector<std::string>& keys, const std::filesystem::path& dir) {
  return checkDetachedSignature(ctx, indexURL, indexBytes, keys, "the index", dir);
}

std::int64_t readManifestSequence(const std::filesystem::path& dir) {
  // The record keeps the floor when the store is lost, garbled or replaced by
  // something else: a host can then not roll the installed build back.
  const std::optional<Installed> rec = readInstalled(dir);
  return std::max(readSequenceStore(dir).value_or(0), rec ? rec->Sequence : 0);
}

bool manifestChannelFits(std::string_view named, std::string_view inForce, bool signedHost) {
  if (inForce.empty()) inForce = kLive;
  if (named == inForce) return true;
  return named.empty() && (inForce == kLive || !signedHost);
}

bool manifestRefused(const Error& err) { return hasKind(err, ErrKind::Signature) || hasKind(err, ErrKind::BadAnswer); }

ManifestResult fetchTrustedManifest(const Context& ctx, const std::string& url, std::string_view channel,
                                    const std::vector<std::string>& keys, const std::filesystem::path& dir,
                                    std::chrono::system_clock::time_point now) {
  const bool signedHost = !keys.empty();
  const std::string_view inForce = channel.empty() ? kLive : channel;
  Fetched f = fetchSmall(ctx, url, kManifestLimit, "manifest", dir);
  if (f.err) return {Manifest{}, f.err};
  Error sigErr = checkDetachedSignature(ctx, url, f.bytes, keys, "the manifest", dir);
  if (sigErr && f.notModified) {
    // The kept manifest may be older than its signature, the validators alike.
    dropCachedDoc(dir, url);
    f = fetchSmall(ctx, url, kManifestLimit, "manifest", dir);
    if (f.err) return {Manifest{}, f.err};
    sigErr = checkDetachedSignature(ctx, url, f.bytes, keys, "the manifest", dir);
  }
  if (sigErr) return {Manifest{}, refuse(sigErr)};
  ManifestResult r = parseFetched(f.bytes, f.from);
  if (r.err) return {Manifest{}, refuse(r.err)};
  // One key signs both channels, so the signature alone does not tell a test build
  // from a live one: the manifest must say it belongs here.
  if (!manifestChannelFits(r.manifest.Channel, inForce, signedHost)) {
    const std::string named = r.manifest.Channel.empty() ? std::string(kLive) : r.manifest.Channel;
    return {Manifest{}, refuse(Error::make(strf("manifest: for channel %q, not %s", named, inForce), ErrKind::Signature))};
  }
  SignedFacts facts;
  Error err = readSignedFacts(f.bytes, facts);
  // The publish tool numbers a publish by the time in seconds, or one above the last:
  // a sequence years ahead of that, or below zero, is no publish's, and taking it
  // would stop every later update.
  const std::int64_t latest =
      std::chrono::duration_cast<std::chrono::seconds>(std::max(now, std::chrono::system_clock::now()).time_since_epoch())
          .count() +
      kSequenceLead;
  if (!err && (facts.sequence < 0 || facts.sequence > latest)) {
    err = Error::make(strf("manifest: sequence %d is not one a publish gives", facts.sequence), ErrKind::Signature);
  }
  if (!signedHost) {
    // Unsigned, only the sequence counts: a host that flips between two publishes
    // still cannot take the channel back to the older one. One that does not read
    // is refused, as any member of the wrong type is.
    if (err) return {Manifest{}, refuse(err)};
    if (facts.sequence != 0 && facts.sequence < readManifestSequence(dir)) {
      return {Manifest{}, refuse(Error::make("manifest: older than one already seen", ErrKind::Signature))};
    }
  } else {
    if (!err) err = checkFreshness(facts, dir, now);
    if (err) return {Manifest{}, refuse(err)};
  }
  r.manifest.Sequence = facts.sequence;
  if (facts.sequence > readSequenceStore(dir).value_or(0)) {
    (void)writeFileAtomic(sequencePath(dir), std::to_string(facts.sequence), 0644);
  }
  if (!r.manifest.NextIgnored.empty()) logf("manifest: its next build is left out: %s", r.manifest.NextIgnored);
  if (releaseDue(r.manifest, facts.expires, now)) {
    logf("build %s released at %s: its release time has passed", r.manifest.Next.Build, r.manifest.Next.ReleaseAt);
    r.manifest = releasedManifest(r.manifest);
  } else if (releaseDue(r.manifest, "", now)) {
    logf("build %s is not released yet: its release time %s lies past the manifest's expiry %s", r.manifest.Next.Build,
         r.manifest.Next.ReleaseAt, facts.expires);
  }
  return r;
}

std::filesystem::path manifestCachePath(const std::filesystem::path& dir) { return dir / "latest.json"; }

namespace {

Json indexJson(const Manifest::IndexRef& index) {
  Json doc = {{"url", withoutUserInfo(index.URL)}, {"sha256", index.Sha256}, {"size", index.Size}};
  if (!index.Patches.empty()) {
    doc["patches"] = Json::array();
    for (const Manifest::IndexPatchRef& p : index.Patches) {
      doc["patches"].push_back({{"from", p.From}, {"url", withoutUserInfo(p.URL)}, {"size", p.Size}});
    }
  }
  return doc;
}

}  // namespace

// Addresses resolved against a manifest address with a user name and password carry
// them too, and the cache is no place for a secret: they are left out. The cache is
// only read to show the installed build offline, never to download.
void writeManifestCache(const std::filesystem::path& dir, const Manifest& m) {
  Json doc = Json::object();
  doc["build"] = m.Build;
  doc["zip"] = withoutUserInfo(m.Zip);
  doc["size"] = m.Size;
  doc["sha256"] = m.Sha256;
  doc["published"] = m.Published;
  doc["channel"] = m.Channel;
  doc["server"] = Json::object();
  doc["server"]["address"] = m.Server.Address;
  doc["server"]["port"] = m.Server.Port;
  doc["launcher"] = Json::object();
  doc["launcher"]["version"] = m.Launcher.Version;
  doc["launcher"]["url"] = withoutUserInfo(m.Launcher.URL);
  doc["launcher"]["sha256"] = m.Launcher.Sha256;
  if (!m.Index.URL.empty()) doc["index"] = indexJson(m.Index);
  if (!m.Next.Build.empty()) {
    doc["next"] = {{"build", m.Next.Build},
                   {"zip", withoutUserInfo(m.Next.Zip)},
                   {"size", m.Next.Size},
                   {"sha256", m.Next.Sha256},
                   {"releaseAt", m.Next.ReleaseAt}};
    if (!m.Next.Index.URL.empty()) doc["next"]["index"] = indexJson(m.Next.Index);
  }
  (void)writeFileAtomic(manifestCachePath(dir), dumpJson(doc), 0644);
}

std::optional<Manifest> readManifestCache(const std::filesystem::path& dir) {
  const FileText f = readFile(manifestCachePath(dir), kManifestLimit);
  if (f.err) return std::nullopt;
  ManifestResult r = parseManifest(f.bytes);
  if (r.err) return std::nullopt;
  return r.manifest;
}

std::string hostOf(const std::string& url) {
  const std::string host = urlHost(url, true);
  return host.empty() ? url : host;
}

std::string describeNetErr(const Error& err) {
  if (!err) return "";
  // A refused manifest names why, whatever failed below it (a 404 of the .sig).
  if (const Error refused = findKind(err, ErrKind::Signature)) return refused.message();
  // The host or the proxy answered: what was wrong with the answer, in its own words.
  if (const Error answer = findKind(err, ErrKind::BadAnswer)) return answer.message();
  if (const Error proxy = findKind(err, ErrKind::Proxy)) return proxy.message();
  if (const Error dns = findKind(err, ErrKind::Dns)) return "no DNS answer for " + dns.name();
  if (const Error status = findKind(err, ErrKind::HttpStatus)) return strf("HTTP %d", status.httpCode());
  if (hasKind(err, ErrKind::ConnRefused)) return "connection refused";
  if (hasKind(err, ErrKind::Timeout) || hasKind(err, ErrKind::Deadline)) return "timed out";
  if (hasKind(err, ErrKind::ShortStream)) return "the connection dropped";
  // Faults that are not the network's: the words point the player at the real cause.
  if (hasKind(err, ErrKind::DiskFull)) return "the disk is full";
  if (hasKind(err, ErrKind::NoPermission)) return "no permission to write";
  if (hasKind(err, ErrKind::ReadOnly)) return "the disk is read-only";
  if (hasKind(err, ErrKind::Redirects)) return "too many redirects";
  if (hasKind(err, ErrKind::Scheme)) return "only http and https addresses are followed";
  if (hasKind(err, ErrKind::WrongSize)) return "the host sent a file of the wrong size";
  const Error transport = findKind(err, ErrKind::Transport);
  const std::string msg = transport && transport.cause() ? transport.cause().message() : err.message();
  for (const char* phrase : {"connection refused", "no such host", "network is unreachable", "connection reset"}) {
    if (msg.find(phrase) != std::string::npos) return phrase;
  }
  return msg;
}

}  // namespace zorv
