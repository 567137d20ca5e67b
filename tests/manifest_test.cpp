#include "launcher/manifest.h"


#include <cerrno>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/notes.h"
#include "launcher/update.h"
#include "launcher/os/files.h"
#include "launcher/version.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

const std::string kFull = R"({
  "build": "1042",
  "zip": "https://h.example/Zorvantis-windows.zip",
  "size": 52428800,
  "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "published": "2024-05-31T14:03:09Z",
  "channel": "ptr",
  "server": {"address": "play.h.example", "port": 7777},
  "launcher": {"version": "1.3.0", "url": "https://h.example/ZorvantisLauncher", "sha256": "abc"},
  "index": {"url": "https://h.example/builds/1042.index.json", "sha256": "def", "size": 1234,
            "patches": [{"from": "f1", "url": "https://h.example/builds/p1.json", "size": 12},
                        {"from": "f2"}, 7, {"from": "f3", "url": "https://h.example/builds/p3.json"}]}
})";

// A valid archive hash, and a document with it in place of every "s" or "S" value
// (the tables below write the hash that way to stay readable).
const std::string kHash = std::string(64, 'a');
std::string withHash(std::string doc) {
  for (const char* s : {"\"s\"", "\"S\""}) {
    const std::string with = "\"" + (s[1] == 's' ? kHash : std::string(64, 'A')) + "\"";
    for (std::size_t at = doc.find(s); at != std::string::npos; at = doc.find(s, at + with.size())) {
      doc.replace(at, 3, with);
    }
  }
  for (const std::string& part : {std::string(" s\""), std::string(":s\"")}) {
    const std::size_t at = doc.find(part);
    if (at != std::string::npos) doc.replace(at + 1, 1, kHash);
  }
  return doc;
}

TEST(Manifest, ParsesEveryField) {
  const ManifestResult r = parseManifest(kFull);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  const Manifest& m = r.manifest;
  EXPECT_EQ(m.Build, "1042");
  EXPECT_EQ(m.Zip, "https://h.example/Zorvantis-windows.zip");
  EXPECT_EQ(m.Size, 52428800);
  EXPECT_EQ(m.Published, "2024-05-31T14:03:09Z");
  EXPECT_EQ(m.Channel, "ptr");
  EXPECT_EQ(m.Server.Address, "play.h.example");
  EXPECT_EQ(m.Server.Port, 7777);
  EXPECT_EQ(m.Launcher.Version, "1.3.0");
  EXPECT_EQ(m.Launcher.URL, "https://h.example/ZorvantisLauncher");
  EXPECT_EQ(m.Launcher.Sha256, "abc");
  EXPECT_EQ(m.Index.URL, "https://h.example/builds/1042.index.json");
  EXPECT_EQ(m.Index.Size, 1234);
  // Patches that cannot be read are left out; they only spare a download.
  EXPECT_EQ(m.Index.Patches, (std::vector<Manifest::IndexPatchRef>{{"f1", "https://h.example/builds/p1.json", 12},
                                                                   {"f3", "https://h.example/builds/p3.json", 0}}));
}

TEST(Manifest, ReadingRules) {
  const std::string required = "manifest: build, zip and sha256 are required";
  struct Case {
    std::string doc;
    std::string err;  // "" accepted; "bad" for the bad-json error
  };
  const Case cases[] = {
      {R"({"build":"1","zip":"z","sha256":"s"})", ""},
      {R"({"BUILD":"1","Zip":"z","SHA256":"s","extra":[1,{"x":null}]})", ""},
      {R"({"build":"1","zip":"z","sha256":"s","size":-5,"server":null,"launcher":{}})", ""},
      {R"({"build":"","zip":"z","sha256":"s"})", required},
      {R"({"build":null,"zip":"z","sha256":"s"})", required},
      {R"({"zip":"z","sha256":"s"})", required},
      {"null", required},
      {R"({"build":"1","zip":"z","sha256":"s","size":"5"})", "bad"},
      {R"({"build":"1","zip":"z","sha256":"s","size":1.5})", "bad"},
      {R"({"build":"1","zip":"z","sha256":"s","size":18446744073709551615})", "bad"},
      {R"({"build":1,"zip":"z","sha256":"s"})", "bad"},
      {R"({"build":"1","zip":"z","sha256":"s","server":"x"})", "bad"},
      {R"({"build":"1","zip":"z","sha256":"s","server":{"port":"80"}})", "bad"},
      {R"({"build":"1","zip":"z","sha256":"s","launcher":{"version":1.3}})", "bad"},
      {R"(["build"])", "bad"},
      {R"({"build":"1","zip":"z","sha256":"s"} x)", "bad"},
      {"", "bad"},
      // The archive's hash is checked only after the whole download: one that can
      // never match is refused up front.
      {R"({"build":"1","zip":"z","sha256":"S"})", ""},
      {R"({"build":"1","zip":"z","sha256":"7BC719FDC293DEE2aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", ""},
      {R"({"build":"1","zip":"z","sha256":" s"})", R"(manifest: sha256 " )" + kHash + R"(" is not 64 hex digits)"},
      {R"({"build":"1","zip":"z","sha256":"sha256:s"})",
       R"(manifest: sha256 "sha256:)" + kHash + R"(" is not 64 hex digits)"},
      {R"({"build":"1","zip":"z","sha256":"7bc719fdc293dee2"})",
       R"(manifest: sha256 "7bc719fdc293dee2" is not 64 hex digits)"},
      {R"({"build":"1","zip":"z","sha256":"7bc719fdc293dee2 7bc719fdc293dee27bc719fdc293dee27bc719fdc293dee"})",
       R"(manifest: sha256 "7bc719fdc293dee2 7bc719fdc293dee27bc719fdc293dee27bc719fdc293dee" is not 64 hex digits)"},
      {R"({"build":"1","zip":"z","sha256":"g)" + kHash.substr(1) + R"("})",
       R"(manifest: sha256 "g)" + kHash.substr(1) + R"(" is not 64 hex digits)"},
      // A port the game cannot use is refused; 0 is none, as the cache writes it.
      {R"({"build":"1","zip":"z","sha256":"s","server":{"address":"a","port":65535}})", ""},
      {R"({"build":"1","zip":"z","sha256":"s","server":{"address":"a","port":0}})", ""},
      {R"({"build":"1","zip":"z","sha256":"s","server":{"address":"a","port":70000}})",
       "manifest: server port 70000 is outside 1-65535"},
      {R"({"build":"1","zip":"z","sha256":"s","server":{"address":"a","port":-1}})",
       "manifest: server port -1 is outside 1-65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const ManifestResult r = parseManifest(withHash(c.doc));
    // Every refusal holds what was wrong with the answer for the player's words.
    if (!c.err.empty()) {
      EXPECT_TRUE(hasKind(r.err, ErrKind::BadAnswer)) << r.err.message();
    }
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
    } else if (c.err == "bad") {
      EXPECT_EQ(r.err.message().rfind("manifest: bad json: ", 0), 0u) << r.err.message();
      EXPECT_TRUE(r.err.cause()) << "the decoder's error stays inspectable";
    } else {
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
  const Manifest bare = parseManifest(withHash(R"({"build":"1","zip":"z","sha256":"s"})")).manifest;
  EXPECT_EQ(bare.Size, 0);
  EXPECT_EQ(bare.Server.Address, "");
  EXPECT_EQ(bare.Launcher.Version, "");
}

TEST(Manifest, EveryTruncationIsRejectedWithoutACrash) {
  for (std::size_t n = 0; n < kFull.size(); n++) {
    const ManifestResult r = parseManifest(std::string_view(kFull).substr(0, n));
    // Only the closing brace completes the document.
    EXPECT_FALSE(r.err.ok()) << n;
  }
  EXPECT_TRUE(parseManifest(kFull).err.ok());
}

TEST(Manifest, CacheRoundTripsWithEveryKeyInOrder) {
  TempDir dir;
  const Manifest m = parseManifest(kFull).manifest;
  writeManifestCache(dir.path(), m);
  EXPECT_EQ(readManifestCache(dir.path()), m);

  Manifest bare;
  bare.Build = "7";
  bare.Zip = "z";
  bare.Sha256 = "s";
  writeManifestCache(dir.path(), bare);
  EXPECT_EQ(slurp(manifestCachePath(dir.path())),
            "{\n  \"build\": \"7\",\n  \"zip\": \"z\",\n  \"size\": 0,\n  \"sha256\": \"s\",\n  \"published\": \"\",\n"
            "  \"channel\": \"\",\n  \"server\": {\n    \"address\": \"\",\n    \"port\": 0\n  },\n"
            "  \"launcher\": {\n    \"version\": \"\",\n    \"url\": \"\",\n    \"sha256\": \"\"\n  }\n}");

  // Addresses resolved against a manifest address with a user name and password keep
  // them out of the cache.
  Manifest secret = m;
  secret.Zip = "https://alice:S3cret@host.example:8443/builds/7.zip?t=1";
  secret.Launcher.URL = "http://bob@host.example/l";
  secret.Index.URL = "http://host.example/i@x";
  writeManifestCache(dir.path(), secret);
  EXPECT_FALSE(test::contains(slurp(manifestCachePath(dir.path())), "alice")) << slurp(manifestCachePath(dir.path()));
  const std::optional<Manifest> cached = readManifestCache(dir.path());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->Zip, "https://host.example:8443/builds/7.zip?t=1");
  EXPECT_EQ(cached->Launcher.URL, "http://host.example/l");
  EXPECT_EQ(cached->Index.URL, "http://host.example/i@x") << "an @ after the host is not user-info";

  spit(manifestCachePath(dir.path()), R"({"build":"7","sha256":"s"})");  // "zip" removed by hand
  EXPECT_FALSE(readManifestCache(dir.path()).has_value());
  std::filesystem::remove(manifestCachePath(dir.path()));
  EXPECT_FALSE(readManifestCache(dir.path()).has_value());
  writeManifestCache(dir / "missing", m);  // silently nothing
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The next build is taken whole or not at all, and never stops the manifest: older
// launchers ignore the member, and a bad one must not cost this one its updates.
TEST(Manifest, NextBuildIsReadWholeOrNotAtAll) {
  const std::string sha(64, 'b');
  const std::string head = R"({"build":"1","zip":"a.zip","sha256":")" + std::string(64, 'a') + R"(","next":)";
  const std::string good = R"({"build":"2","zip":"b.zip","size":7,"sha256":")" + sha +
                           R"(","releaseAt":"2027-01-20T10:00:00Z","index":{"url":"b.index.json","sha256":")" + sha +
                           R"(","size":9}})";
  ManifestResult r = parseManifest(head + good + "}");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.manifest.Next.Build, "2");
  EXPECT_EQ(r.manifest.Next.Size, 7);
  EXPECT_EQ(r.manifest.Next.Index.Size, 9);
  ASSERT_FALSE(resolveManifestAddresses(r.manifest, "https://cdn.example/live/latest.json"));
  EXPECT_EQ(r.manifest.Next.Zip, "https://cdn.example/live/b.zip");
  EXPECT_EQ(r.manifest.Next.Index.URL, "https://cdn.example/live/b.index.json");
  const Manifest released = releasedManifest(r.manifest);
  EXPECT_EQ(released.Build, "2");
  EXPECT_EQ(released.Sha256, sha);
  EXPECT_EQ(released.Index.URL, "https://cdn.example/live/b.index.json");
  EXPECT_TRUE(released.Next.Build.empty());
  // Round trip through the cache.
  TempDir dir;
  writeManifestCache(dir.path(), r.manifest);
  EXPECT_EQ(readManifestCache(dir.path()), r.manifest);

  // Left out, each with the reason the launcher logs; the rest of the manifest stands.
  const struct {
    std::string next, why;
  } bad[] = {
      {R"("soon")", "cannot read string \"next\" as an object"},
      {R"({"build":"2","zip":"b.zip","sha256":"xyz","releaseAt":"2027-01-20T10:00:00Z"})",
       "its sha256 is not 64 hex digits"},
      {R"({"build":"2","zip":"b.zip","sha256":")" + sha + R"(","releaseAt":"Jan 20"})",
       "its releaseAt \"Jan 20\" is not an RFC 3339 time"},
      {R"({"build":"2","sha256":")" + sha + R"(","releaseAt":"2027-01-20T10:00:00Z"})",
       "it names no build or no archive"},
      {R"({"build":2,"zip":"b.zip","sha256":")" + sha + R"(","releaseAt":"2027-01-20T10:00:00Z"})", "build"},
      {R"({"build":"2","zip":"b.zip","size":-5,"sha256":")" + sha + R"(","releaseAt":"2027-01-20T10:00:00Z"})",
       "its size is below zero"},
      {R"({"build":"1","zip":"b.zip","sha256":")" + sha + R"(","releaseAt":"2027-01-20T10:00:00Z"})",
       "it names the current build"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.next);
    r = parseManifest(head + c.next + "}");
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.manifest.Build, "1");
    EXPECT_TRUE(r.manifest.Next.Build.empty());
    EXPECT_TRUE(test::contains(r.manifest.NextIgnored, c.why)) << r.manifest.NextIgnored;
  }
  r = parseManifest(head + R"({"build":"2","zip":"ftp://x/b.zip","sha256":")" + sha +
                    R"(","releaseAt":"2027-01-20T10:00:00Z"})" + "}");
  ASSERT_FALSE(resolveManifestAddresses(r.manifest, "https://cdn.example/live/latest.json"));
  EXPECT_TRUE(r.manifest.Next.Build.empty()) << "a next build the launcher could not fetch is none";
  EXPECT_TRUE(test::contains(r.manifest.NextIgnored, "ftp://x/b.zip")) << r.manifest.NextIgnored;
}

TEST(Manifest, ReleaseIsDueByTheLaterOfClockAndPublishedWithinTheExpiry) {
  const auto at = [](const char* text) {
    std::chrono::sys_seconds t;
    EXPECT_TRUE(readRfc3339(text, t)) << text;
    return std::chrono::system_clock::time_point(t);
  };
  struct Case {
    const char* what;
    const char* releaseAt;
    const char* published;
    const char* expires;
    const char* clock;
    bool due;
  };
  const Case cases[] = {
      {"before the hour", "2027-01-20T10:00:00Z", "", "", "2027-01-20T09:59:59Z", false},
      {"at the hour", "2027-01-20T10:00:00Z", "", "", "2027-01-20T10:00:00Z", true},
      {"after the hour", "2027-01-20T10:00:00Z", "", "", "2027-01-21T00:00:00Z", true},
      {"a clock set early, the host published past the hour", "2027-01-20T10:00:00Z", "2027-01-20T10:05:00Z", "",
       "2027-01-19T00:00:00Z", true},
      {"a clock set early, published before the hour", "2027-01-20T10:00:00Z", "2027-01-19T10:00:00Z", "",
       "2027-01-19T11:00:00Z", false},
      {"a clock days ahead, the manifest expires before the hour", "2027-01-20T10:00:00Z", "2027-01-17T10:00:00Z",
       "2027-01-18T10:00:00Z", "2027-01-23T00:00:00Z", false},
      {"the hour within the expiry", "2027-01-20T10:00:00Z", "2027-01-19T10:00:00Z", "2027-01-21T10:00:00Z",
       "2027-01-20T10:30:00Z", true},
      {"an expiry that does not read", "2027-01-20T10:00:00Z", "", "someday", "2027-01-21T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m;
    m.Build = "1";
    m.Published = c.published;
    m.Next.Build = "2";
    m.Next.ReleaseAt = c.releaseAt;
    EXPECT_EQ(releaseDue(m, c.expires, at(c.clock)), c.due);
  }
  EXPECT_FALSE(releaseDue(Manifest{}, "", std::chrono::system_clock::now())) << "no next build";
}

TEST(Manifest, HostOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.example/latest.json", "h.example"},
      {"https://h.example:8443/latest.json", "h.example:8443"},
      {"http://127.0.0.1:8080/x", "127.0.0.1:8080"},
      {"http://[::1]:9/x", "[::1]:9"},
      {"latest.json", "latest.json"},
      {"", ""},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(hostOf(url), host) << url;
}

TEST(Manifest, DescribeNetErrRulesInOrder) {
  const Error dns = Error::dns("lookup h.invalid: no such host", "h.invalid");
  const Error status = httpStatusError(502, "https://h.example/latest.json", "manifest");
  EXPECT_EQ(status.message(), "manifest: HTTP 502 from https://h.example/latest.json");
  const Error transportReset = Error::wrap("Get \"u\": read: connection reset by peer",
                                           Error::make("read: connection reset by peer"), ErrKind::Transport);
  const std::pair<Error, std::string> cases[] = {
      {Error(), ""},
      {errorf("manifest: %w", dns), "no DNS answer for h.invalid"},
      {errorf("x: %w", status), "HTTP 502"},
      {Error::make("connect: connection refused", ErrKind::ConnRefused), "connection refused"},
      {Error::make("client time-out", ErrKind::Deadline), "timed out"},
      {Error::make("unexpected EOF", ErrKind::ShortStream), "the connection dropped"},
      {errorf("download: x: %w", osError("write", "/g/x.part", ENOSPC)), "the disk is full"},
      {errorf("download: x: %w", osError("open", "/g/x.part", EACCES)), "no permission to write"},
      {errorf("download: x: %w", osError("open", "/g/x.part", EROFS)), "the disk is read-only"},
      {errorf("x: %w", Error::make("stopped after 10 redirects", ErrKind::Redirects)), "too many redirects"},
      {errorf("x: %w", Error::make("only http and https addresses are followed: file", ErrKind::Scheme)),
       "only http and https addresses are followed"},
      {Error::wrap("manifest: expired at T by this computer's clock", Error::make("the clock reads U", ErrKind::Expired),
                   ErrKind::Signature),
       "manifest: expired at T by this computer's clock"},
      {errorf("download: %w", transportReset), "connection reset"},
      {Error::make("dial: network is unreachable now"), "network is unreachable"},
      {Error::make("Connection Refused"), "Connection Refused"},
      {Error::make("something else"), "something else"},
  };
  for (const auto& [err, phrase] : cases) EXPECT_EQ(describeNetErr(err), phrase) << err.message();
}

using test::closedPort;

TEST(Manifest, RealFailuresAreWordedForThePlayer) {
  const ManifestResult dns = fetchManifest("http://zorvantis-test.invalid/latest.json");
  EXPECT_EQ(describeNetErr(dns.err), "no DNS answer for zorvantis-test.invalid") << dns.err.message();

  const ManifestResult refused = fetchManifest(strf("http://127.0.0.1:%d/latest.json", closedPort()));
  EXPECT_EQ(describeNetErr(refused.err), "connection refused") << refused.err.message();

  const ManifestResult scheme = fetchManifest("file:///etc/hostname");
  EXPECT_FALSE(scheme.err.ok());
  EXPECT_NE(scheme.err.message().find("only http and https"), std::string::npos) << scheme.err.message();

  const ManifestResult cancelled = fetchManifestCtx(
      [] {
        Context c = Context::cancellable();
        c.cancel();
        return c;
      }(),
      "http://127.0.0.1:1/latest.json");
  EXPECT_TRUE(isCancelled(cancelled.err));
}

}  // namespace
}  // namespace zorv

#include <thread>

#include "launcher/base/http.h"
#include "tests/host.h"

namespace zorv {
namespace {

using test::Script;
using test::TestHost;

TEST(ManifestFetch, SendsItsHeadersAndAcceptsOnly200) {
  TestHost host;
  host.serve("/latest.json", kFull);
  const ManifestResult ok = fetchManifest(host.url("/latest.json"));
  ASSERT_TRUE(ok.err.ok()) << ok.err.message();
  EXPECT_EQ(ok.manifest.Build, "1042");
  const auto seen = host.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("cache-control"), "no-cache");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "ZorvantisLauncher/" + std::string(launcherVersion));

  for (const int status : {204, 404, 503}) {
    Script s;
    s.status = status;
    host.script("/latest.json", s);
    const ManifestResult r = fetchManifest(host.url("/latest.json"));
    const Error e = findKind(r.err, ErrKind::HttpStatus);
    ASSERT_TRUE(e) << r.err.message();
    EXPECT_EQ(e.httpCode(), status);
    EXPECT_EQ(e.what(), "manifest");
    EXPECT_EQ(r.err.message(), strf("manifest: HTTP %d from %s", status, host.url("/latest.json")));
    EXPECT_EQ(describeNetErr(r.err), strf("HTTP %d", status));
  }
}

TEST(ManifestFetch, ReadsAtMostOneMebibyte) {
  TestHost host;
  std::string big = R"({"build":"1","zip":"z","sha256":"s","pad":")" + std::string(2 << 20, 'x') + "\"}";
  host.serve("/big.json", big);
  EXPECT_EQ(fetchManifest(host.url("/big.json")).err.message().rfind("manifest: bad json: ", 0), 0u);
  // JSON that ends within the first mebibyte decodes, whatever follows it.
  std::string padded = kFull + std::string((1 << 20) - kFull.size(), ' ') + "trailing garbage";
  host.serve("/padded.json", padded);
  const ManifestResult r = fetchManifest(host.url("/padded.json"));
  EXPECT_TRUE(r.err.ok()) << r.err.message();
}

TEST(ManifestFetch, DroppedConnectionIsWorded) {
  TestHost host;
  host.serve("/latest.json", kFull);
  Script cut;
  cut.cutAfter = 20;
  host.script("/latest.json", cut);
  const ManifestResult r = fetchManifest(host.url("/latest.json"));
  EXPECT_EQ(describeNetErr(r.err), "the connection dropped") << r.err.message();
}

TEST(ManifestFetch, SilentServerTimesOutAfterFifteenSeconds) {
  TestHost host;
  Script silent;
  silent.neverAnswer = true;
  host.script("/latest.json", silent);
  const auto start = std::chrono::steady_clock::now();
  const ManifestResult r = fetchManifest(host.url("/latest.json"));
  // curl rounds its own clock to milliseconds, so its 15 s can end a hair early on ours.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(14990));
  EXPECT_EQ(describeNetErr(r.err), "timed out") << r.err.message();
  EXPECT_TRUE(isDeadline(r.err));
}

TEST(ManifestFetch, CancellationEndsAWaitForASilentServer) {
  TestHost host;
  Script silent;
  silent.neverAnswer = true;
  host.script("/latest.json", silent);
  const Context ctx = Context::cancellable();
  std::jthread canceller([&] {
    while (host.hits("/latest.json") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  const ManifestResult r = fetchManifestCtx(ctx, host.url("/latest.json"));
  EXPECT_TRUE(isCancelled(r.err)) << r.err.message();
  EXPECT_EQ(r.err.message(), "Get \"" + host.url("/latest.json") + "\": context canceled");
}

// A manifest document for the fetch tables: the given members after build and a
// valid hash.
std::string manifestWith(const std::string& members) {
  return R"({"build":"1043","sha256":")" + kHash + R"(",)" + members + "}";
}

TEST(ManifestFetch, AddressesResolveAgainstTheManifestsOwn) {
  TestHost host;
  const std::string base = host.url("/live/latest.json?token=a/b");
  struct Case {
    std::string zip;
    std::string want;  // the address the archive is fetched from; "" when the manifest is refused
  };
  const std::string authority = host.url("").substr(host.url("").find("//"));  // "//127.0.0.1:PORT"
  const Case cases[] = {
      {"../builds/1043.zip", host.url("/builds/1043.zip")},
      {"/builds/1043.zip", host.url("/builds/1043.zip")},
      {authority + "/other/1043.zip", host.url("/other/1043.zip")},
      {"1043.zip", host.url("/live/1043.zip")},
      {"./a/1043.zip?sig=x", host.url("/live/a/1043.zip?sig=x")},
      {"https://cdn.example/1043.zip", "https://cdn.example/1043.zip"},
      {"HTTP://cdn.example/1043.zip", "http://cdn.example/1043.zip"},
      {"ftp://cdn.example/1043.zip", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"http://[::1/1043.zip", ""},
      {std::string("1043.zip\0@evil.example/x", 24), ""},
      {"1043.zip\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip);
    host.serve("/live/latest.json", manifestWith(R"("zip":)" + Json(c.zip).dump()));
    host.clearRequests();
    const ManifestResult r = fetchManifest(base);
    EXPECT_EQ(host.requests().size(), 1u) << "one request, never a retry";
    if (!c.want.empty()) {
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(r.manifest.Zip, c.want);
      continue;
    }
    const std::string why = "manifest: the zip address " + strf("%q", c.zip) + " is not an http or https address";
    EXPECT_EQ(r.err.message(), why);
    EXPECT_EQ(describeNetErr(r.err), why);
    EXPECT_TRUE(manifestRefused(r.err)) << "the host answered: it was reached";
    EXPECT_FALSE(retriable(r.err));
  }

  // A manifest reached through a redirect is read against where it was found.
  host.serve("/moved/latest.json", manifestWith(R"("zip":"1043.zip")"));
  host.script("/live/latest.json", {.status = 302, .redirectTo = "/moved/latest.json?token=a/b"});
  const ManifestResult moved = fetchManifest(base);
  ASSERT_TRUE(moved.err.ok()) << moved.err.message();
  EXPECT_EQ(moved.manifest.Zip, host.url("/moved/1043.zip"));

  // The index, its patches and the launcher resolve the same way; what is absent stays so.
  host.serve("/live/latest.json",
             manifestWith(R"("zip":"z.zip","launcher":{"version":"9","url":"../bin/L","sha256":"x"},)"
                          R"("index":{"url":"i.json","patches":[{"from":"f","url":"/p/f.json"}]})"));
  const ManifestResult r = fetchManifest(base);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.manifest.Launcher.URL, host.url("/bin/L"));
  EXPECT_EQ(r.manifest.Index.URL, host.url("/live/i.json"));
  ASSERT_EQ(r.manifest.Index.Patches.size(), 1u);
  EXPECT_EQ(r.manifest.Index.Patches[0].URL, host.url("/p/f.json"));
  host.serve("/live/latest.json", manifestWith(R"("zip":"z.zip","launcher":{"url":"gopher://h/L"})"));
  EXPECT_EQ(fetchManifest(base).err.message(),
            "manifest: the launcher address \"gopher://h/L\" is not an http or https address");
}

TEST(ManifestFetch, AnswersThatDoNotReadSayWhatWasWrong) {
  TestHost host;
  struct Case {
    const char* what;
    std::string body;
    Script script;
    std::string phrase;  // describeNetErr of the failure
  };
  const std::string good = manifestWith(R"("zip":"z.zip")");
  const Case cases[] = {
      {"not JSON", "<html>captive portal</html>", {}, "manifest: not valid JSON"},
      {"a size with a fraction", manifestWith(R"("zip":"z.zip","size":8765591.0)"), {},
       R"(manifest: cannot read number "size" as an integer)"},
      {"a body in gzip", good, {.headers = "Content-Encoding: gzip\r\n"},
       "the host sent the body gzip-coded, which was not asked for"},
      {"an HTTP/0.9 reply", good, {.raw = good}, "the host answered without an HTTP status line (HTTP/0.9)"},
      {"a reply that is not HTTP", good, {.raw = "HTTP/1.1 OK\r\n\r\n"}, "the host's answer is not HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.serve("/latest.json", c.body);
    host.script("/latest.json", c.script);
    host.clearRequests();
    const ManifestResult r = fetchManifest(host.url("/latest.json"));
    EXPECT_EQ(describeNetErr(r.err), c.phrase) << r.err.message();
    EXPECT_TRUE(manifestRefused(r.err)) << "the host was reached";
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].headers["accept-encoding"], "identity");
  }
}

// Sets a variable for the life of the guard, putting back what was there.
class EnvGuard {
 public:
  EnvGuard(const std::string& name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name.c_str())) old_ = v;
    test::setEnv(name, value);
  }
  ~EnvGuard() {
    if (old_) test::setEnv(name_, *old_);
    else test::unsetEnv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ManifestFetch, ProxyFaultsNameTheProxy) {
  TestHost host, proxy;
  host.serve("/latest.json", manifestWith(R"("zip":"z.zip")"));
  const std::string proxyName = strf("127.0.0.1:%d", proxy.port());
  const int dead = closedPort();
  struct Case {
    const char* what;
    std::string proxyVar;  // http_proxy
    int status;            // the proxy's answer; 0: it relays the manifest
    std::string phrase;
  };
  const Case cases[] = {
      {"a proxy that wants a password", "http://" + proxyName, 407,
       "the proxy " + proxyName + " asks for a user name and password (HTTP 407)"},
      {"its user-info stays out of the words", "http://drevo:hunter2@" + proxyName, 407,
       "the proxy " + proxyName + " asks for a user name and password (HTTP 407)"},
      {"a proxy that is not there", strf("http://127.0.0.1:%d", dead), 0,
       strf("the proxy 127.0.0.1:%d refused the connection", dead)},
      {"a proxy written without a scheme", strf("127.0.0.1:%d", dead), 0,
       strf("the proxy 127.0.0.1:%d refused the connection", dead)},
  };
  const std::string target = host.url("/latest.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EnvGuard env("http_proxy", c.proxyVar);
    if (c.status) proxy.script(target, Script{.status = c.status});
    const ManifestResult r = fetchManifest(target);
    EXPECT_TRUE(hasKind(r.err, ErrKind::Proxy)) << r.err.message();
    EXPECT_EQ(describeNetErr(r.err), c.phrase);
    EXPECT_FALSE(retriable(r.err));
  }
  // no_proxy naming the host goes around the proxy, and so do its words.
  const EnvGuard env("http_proxy", strf("http://127.0.0.1:%d", dead));
  const EnvGuard skip("no_proxy", "example.org, 127.0.0.1");
  const ManifestResult r = fetchManifest(target);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
}

TEST(ManifestFetch, UnsignedSequenceNeverGoesBack) {
  TestHost host;
  TempDir dir;
  struct Step {
    std::string sequence;  // the "sequence" member as written; "" for none
    std::string refused;   // why it is refused; "" when taken
  };
  const std::string older = "manifest: older than one already seen";
  const std::string noPublish = " is not one a publish gives";
  const Step steps[] = {
      {"", ""},
      {"5", ""},
      {"7", ""},
      {"6", older},
      {"", ""},
      {"7", ""},
      {"8", ""},
      // A sequence that does not read is refused as any member of the wrong type, and
      // one that no publish gives (below zero, or years ahead) would stop every later
      // update: refused too.
      {"\"3\"", "manifest: bad json: cannot read string \"sequence\" as an integer"},
      {"1.7e9", "manifest: bad json: cannot read number \"sequence\" as an integer"},
      {"true", "manifest: bad json: cannot read boolean \"sequence\" as an integer"},
      {"-5", "manifest: sequence -5" + noPublish},
      {"9223372036854775807", "manifest: sequence 9223372036854775807" + noPublish},
      {"9", ""},
  };
  std::int64_t floor = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sequence);
    const std::string extra = s.sequence.empty() ? "" : R"(,"sequence":)" + s.sequence;
    host.serve("/latest.json", manifestWith(R"("zip":"z.zip")" + extra));
    const ManifestResult r = fetchTrustedManifest(Context::background(), host.url("/latest.json"), "live", {},
                                                  dir.path(), std::chrono::system_clock::now());
    if (!s.refused.empty()) {
      EXPECT_EQ(r.err.message(), s.refused);
      EXPECT_TRUE(manifestRefused(r.err));
      continue;
    }
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    std::int64_t n = 0;
    if (!s.sequence.empty()) n = std::stoll(s.sequence);
    EXPECT_EQ(r.manifest.Sequence, n);
    floor = std::max(floor, n);
    EXPECT_EQ(readManifestSequence(dir.path()), floor);
  }
}

}  // namespace
}  // namespace zorv
