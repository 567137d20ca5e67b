#include "launcher/manifest.h"


#include <cerrno>

#include <gtest/gtest.h>

#include "launcher/base/format.h"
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const ManifestResult r = parseManifest(c.doc);
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
    } else if (c.err == "bad") {
      EXPECT_EQ(r.err.message().rfind("manifest: bad json: ", 0), 0u) << r.err.message();
      EXPECT_TRUE(r.err.cause()) << "the decoder's error stays inspectable";
    } else {
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
  const Manifest bare = parseManifest(R"({"build":"1","zip":"z","sha256":"s"})").manifest;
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

  spit(manifestCachePath(dir.path()), R"({"build":"7","sha256":"s"})");  // "zip" removed by hand
  EXPECT_FALSE(readManifestCache(dir.path()).has_value());
  std::filesystem::remove(manifestCachePath(dir.path()));
  EXPECT_FALSE(readManifestCache(dir.path()).has_value());
  writeManifestCache(dir / "missing", m);  // silently nothing
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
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

  for (const int status : {304, 204, 404, 503}) {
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

}  // namespace
}  // namespace zorv
