// Conditional fetches of the host's documents against the test host (ETag and
// Last-Modified answered 304, a 304 with nothing kept, a kept copy that went bad),
// what the manifest's checks make of a kept copy, the Retry-After reader and the
// jitter's bounds.
#include "launcher/doccache.h"

#include <gtest/gtest.h>

#include <chrono>

#include "launcher/base/jitter.h"
#include "launcher/manifest.h"
#include "launcher/base/signature.h"
#include "launcher/os/files.h"
#include "launcher/update.h"
#include "tests/host.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Script;
using test::TempDir;
using test::TestHost;

std::string asked(const TestHost& host, std::size_t n, const std::string& header) {
  const auto seen = host.requests();
  if (n >= seen.size()) return "<no request>";
  const auto it = seen[n].headers.find(header);
  return it == seen[n].headers.end() ? "" : it->second;
}

DocFetch get(const TestHost& host, const fs::path& dir) {
  return fetchDocument(Context::background(), HttpRequest{host.url("/doc.json")}, 1 << 20, dir);
}

TEST(DocCache, AValidatorTheHostGaveBringsA304AndTheKeptBytes) {
  const struct {
    const char* name;
    std::string header;     // what the 200 carries
    std::string condition;  // the request header it comes back as
  } cases[] = {
      {"ETag", "ETag: \"v1\"", "if-none-match"},
      {"Last-Modified", "Last-Modified: Wed, 16 Dec 2026 10:00:00 GMT", "if-modified-since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestHost host;
    host.serve("/doc.json", "{\"build\":\"1\"}");
    host.script("/doc.json", Script{.headers = c.header + "\r\n"});
    DocFetch first = get(host, dir.path());
    ASSERT_EQ(first.status, 200);
    EXPECT_FALSE(first.notModified);
    EXPECT_EQ(asked(host, 0, c.condition), "") << "nothing was kept to ask with";

    host.script("/doc.json", Script{.status = 304});
    const DocFetch again = get(host, dir.path());
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.notModified);
    EXPECT_EQ(again.bytes, "{\"build\":\"1\"}");
    EXPECT_EQ(asked(host, 1, c.condition), c.header.substr(c.header.find(": ") + 2));
    EXPECT_EQ(host.hits("/doc.json"), 2);

    // A 200 without validators is taken, and the copy goes: the next fetch is plain.
    host.serve("/doc.json", "{\"build\":\"2\"}");
    EXPECT_EQ(get(host, dir.path()).bytes, "{\"build\":\"2\"}");
    EXPECT_EQ(get(host, dir.path()).bytes, "{\"build\":\"2\"}");
    EXPECT_EQ(asked(host, 3, c.condition), "");
  }
}

TEST(DocCache, A304WithNothingKeptIsAskedAgainPlainlyAndABadCopyIsNotUsed) {
  TempDir dir;
  TestHost host;
  host.serve("/doc.json", "fresh");
  // Never fetched: the 304 stands for nothing, and the document is asked for again.
  host.script("/doc.json", Script{.status = 304});
  DocFetch r = get(host, dir.path());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.bytes, "fresh");
  EXPECT_FALSE(r.notModified);
  EXPECT_EQ(host.hits("/doc.json"), 2);
  // A host that answers 304 to everything is an error of its own.
  host.clearRequests();
  host.script("/doc.json", Script{.status = 304, .times = 2});
  EXPECT_EQ(get(host, dir.path()).status, 304);
  EXPECT_EQ(host.hits("/doc.json"), 2);

  // A kept copy whose bytes changed on disk is not sent as a condition nor given back.
  host.clearRequests();
  host.script("/doc.json", Script{.headers = "ETag: \"e\"\r\n"});
  ASSERT_EQ(get(host, dir.path()).bytes, "fresh");
  ASSERT_TRUE(readCachedDoc(dir.path(), host.url("/doc.json")));
  for (const auto& e : fs::directory_iterator(dir.path() / "http-cache")) {
    if (e.path().extension() == ".body") test::spit(e.path(), "FRESH");
  }
  EXPECT_FALSE(readCachedDoc(dir.path(), host.url("/doc.json")));
  host.script("/doc.json", Script{.status = 304});
  r = get(host, dir.path());
  EXPECT_EQ(asked(host, 1, "if-none-match"), "");
  EXPECT_EQ(r.bytes, "fresh") << "the 304 is asked again plainly";

  // A host that refuses the conditions (400 to a validator it finds bad) is asked
  // again without them, and the copy goes; a validator with a control character, or
  // one too long, is not kept at all.
  host.clearRequests();
  host.script("/doc.json", Script{.headers = "ETag: \"e2\"\r\n"});
  ASSERT_EQ(get(host, dir.path()).bytes, "fresh");
  host.script("/doc.json", Script{.status = 400});
  r = get(host, dir.path());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.bytes, "fresh");
  EXPECT_EQ(asked(host, 1, "if-none-match"), "\"e2\"");
  EXPECT_EQ(asked(host, 2, "if-none-match"), "");
  for (const std::string& bad : std::vector<std::string>{"ETag: \"a\x01" "b\"", "ETag: \"" + std::string(2000, 'x') + "\"",
                                                         "Last-Modified: " + std::string(1100, 'x')}) {
    host.script("/doc.json", Script{.headers = bad + "\r\n"});
    ASSERT_EQ(get(host, dir.path()).bytes, "fresh");
    EXPECT_FALSE(readCachedDoc(dir.path(), host.url("/doc.json"))) << bad.substr(0, 20);
  }

  // The address, which may carry a token, is not written down.
  for (const auto& e : fs::directory_iterator(dir.path() / "http-cache")) {
    EXPECT_FALSE(test::contains(test::slurp(e.path()), "127.0.0.1")) << e.path();
  }
}

// A 304 gives back the bytes checked before, and they are checked again as any: the
// sequence rule refuses a kept manifest older than one seen since, and a kept
// signature that no longer fits its document is fetched afresh.
TEST(DocCache, AKeptManifestIsCheckedByEveryRuleAFreshOneIs) {
  const SigningKey key = newSigningKey();
  ASSERT_TRUE(key.err.ok());
  const std::vector<std::string> keys = parsePublicKeys(key.publicKey).keys;
  const auto manifest = [](int sequence) {
    return "{\"build\":\"b" + std::to_string(sequence) + "\",\"zip\":\"b.zip\",\"sha256\":\"" + std::string(64, 'a') +
           "\",\"channel\":\"live\",\"sequence\":" + std::to_string(sequence) + "}";
  };
  const auto sign = [&](const std::string& bytes) { return signBytes(key.privatePem, bytes).signature + "\n"; };
  TempDir dir;
  TestHost host;
  const std::string url = host.url("/latest.json");
  const auto now = std::chrono::system_clock::now();
  const auto fetch = [&] { return fetchTrustedManifest(Context::background(), url, "live", keys, dir.path(), now); };

  const std::string m5 = manifest(5);
  host.serve("/latest.json", m5);
  host.serve("/latest.json.sig", sign(m5));
  host.script("/latest.json", Script{.headers = "ETag: \"m5\"\r\n"});
  host.script("/latest.json.sig", Script{.headers = "ETag: \"s5\"\r\n"});
  ASSERT_TRUE(fetch().err.ok());
  host.script("/latest.json", Script{.status = 304});
  host.script("/latest.json.sig", Script{.status = 304});
  ManifestResult r = fetch();
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.manifest.Build, "b5") << "a 304 counts as a fetch that succeeded";

  // A later manifest was seen meanwhile (another copy of the launcher, say).
  ASSERT_TRUE(writeFileAtomic(dir.path() / "latest.sequence", "9").ok());
  host.script("/latest.json", Script{.status = 304});
  host.script("/latest.json.sig", Script{.status = 304});
  r = fetch();
  EXPECT_TRUE(test::contains(r.err.message(), "older than one already seen")) << r.err.message();

  // The manifest changed, but its signature's validators did not: the kept
  // signature fails the fresh manifest and is asked for again without a condition.
  const std::string m10 = manifest(10);
  host.serve("/latest.json", m10);
  host.serve("/latest.json.sig", sign(m10));
  host.clearRequests();
  host.script("/latest.json.sig", Script{.status = 304});
  r = fetch();
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.manifest.Build, "b10");
  EXPECT_EQ(host.hits("/latest.json.sig"), 2);
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  const auto now = std::chrono::system_clock::from_time_t(1797076800);  // Dec 12 2026, 12:00:00 UTC
  const struct {
    std::string value;
    long long seconds;
  } cases[] = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"Sat, 12 Dec 2026 12:01:30 GMT", 90},
      {"Saturday, 12-Dec-26 12:01:30 GMT", 90},  // the obsolete forms HTTP still allows
      {"Sat Dec 12 12:01:30 2026", 90},
      {"Fri, 11 Dec 2026 12:00:00 GMT", 0},  // already past
      {"99999999999999999999", 999'999'999'999},
      {"", -1},
      {"soon", -1},
      {"-5", -1},
      {"1.5", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryAfterSeconds(c.value, now), c.seconds) << c.value;
  }
}

TEST(Jitter, SpreadsWithinAFifthEitherWayAndIsOffUntilTurnedOn) {
  EXPECT_EQ(spreadWait(10s), Duration(10s)) << "off: exactly what was asked";
  EXPECT_EQ(randomDelay(30s), Duration::zero());
  EXPECT_EQ(spreadBy(10s, 0.0), Duration(8s));
  EXPECT_EQ(spreadBy(10s, 0.5), Duration(10s));

  enableJitter(42);
  Duration low = 1h, high{0}, delayHigh{0};
  std::vector<Duration> first;
  for (int i = 0; i < 10'000; i++) {
    const Duration d = spreadWait(10s);
    if (i < 5) first.push_back(d);
    low = std::min(low, d);
    high = std::max(high, d);
    const Duration delay = randomDelay(30s);
    ASSERT_GE(delay, Duration::zero());
    ASSERT_LE(delay, Duration(30s));
    delayHigh = std::max(delayHigh, delay);
  }
  EXPECT_GE(low, Duration(8s));
  EXPECT_LE(high, Duration(12s));
  EXPECT_LT(low, Duration(8100ms)) << "the draws reach both ends";
  EXPECT_GT(high, Duration(11900ms));
  EXPECT_GT(delayHigh, Duration(29s));
  // A Retry-After is the least wait, spread upwards only, and the cap holds: an ask
  // past it waits the cap, spread downwards.
  const auto busy = [](long long after) { return Error::httpStatus("busy", 503, "u", "download", after); };
  for (int i = 0; i < 2'000; i++) {
    const Duration ten = retryWait(1, busy(10)), long_ = retryWait(1, busy(99'999)), near = retryWait(1, busy(590));
    ASSERT_GE(ten, Duration(10s));
    ASSERT_LE(ten, Duration(12s));
    ASSERT_GE(long_, Duration(8min));
    ASSERT_LE(long_, Duration(10min));
    ASSERT_GE(near, Duration(590s));
    ASSERT_LE(near, Duration(10min));
    const Duration plain = retryWait(1, Error::make("cut"));
    ASSERT_GE(plain, Duration(2400ms));
    ASSERT_LE(plain, Duration(3600ms));
  }
  // The same seed draws the same waits.
  enableJitter(42);
  for (const Duration d : first) {
    EXPECT_EQ(spreadWait(10s), d);
    (void)randomDelay(30s);
  }
  disableJitter();
  EXPECT_EQ(spreadWait(10s), Duration(10s));
}

}  // namespace
}  // namespace zorv
