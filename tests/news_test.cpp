/*
 * Tests how the news feed is located, parsed, fetched and cached. Each test that calls fetchNews
 * gives it a fresh TempDir, whose news.json is the cache. A non-null result may come from the
 * server or from that cache, so the tests that run a TestHost also compare the file's bytes.
 */
#include "launcher/news.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace zorv {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// The second item varies the key case, adds an unknown key and omits the tag, which must read as
// empty. The text ends at its closing brace, with no newline after it, so that each shorter prefix
// is incomplete JSON.
const std::string kFeed = R"({"items":[
  {"date":"2024-05-31","title":"Patch 0.9.3","body":"FIXES\n- crash on join","build":"1042","tag":"hotfix"},
  {"Date":"2024-05-20","TITLE":"New maps","body":"Two maps.","extra":1}
]})";

TEST(News, UrlLiesBesideTheManifest) {
  EXPECT_EQ(newsURL("https://h.example/latest.json"), "https://h.example/news.json");
  EXPECT_EQ(newsURL("https://h.example/ptr/latest.json"), "https://h.example/ptr/news.json");
  EXPECT_EQ(newsURL("https://h.example/dir/"), "https://h.example/dir/news.json");
  EXPECT_EQ(newsURL("latest.json"), "");
  // The last slash of the whole string lies in the query here, so the file name must be replaced
  // within the path alone and the query carried over.
  EXPECT_EQ(newsURL("https://h.example/live/latest.json?token=a/b"), "https://h.example/live/news.json?token=a/b");
  EXPECT_EQ(newsURL("https://h.example/latest.json#a/b"), "https://h.example/news.json#a/b");
}

TEST(News, ParsesItemsByTheReadingRules) {
  const NewsResult r = parseNews(kFeed);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  ASSERT_EQ(r.news.Items.size(), 2u);
  EXPECT_EQ(r.news.Items[0].Title, "Patch 0.9.3");
  EXPECT_EQ(r.news.Items[0].Body, "FIXES\n- crash on join");
  EXPECT_EQ(r.news.Items[0].Build, "1042");
  EXPECT_EQ(r.news.Items[0].Tag, "hotfix");
  EXPECT_EQ(r.news.Items[1].Date, "2024-05-20");
  EXPECT_EQ(r.news.Items[1].Title, "New maps");
  EXPECT_EQ(r.news.Items[1].Tag, "");

  // A null reads like a missing value at each level tried here, while a value of the wrong type,
  // such as a number for a title, fails the whole feed.
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {R"({"items":null})", true},
      {R"({"items":[]})", true},
      {R"({"items":[null,{"title":null}]})", true},
      {"null", true},
      {R"({"items":{}})", false},
      {R"({"items":[{"title":5}]})", false},
      {R"({"items":["x"]})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& [doc, ok] : cases) EXPECT_EQ(parseNews(doc).err.ok(), ok) << doc;
}

TEST(News, EveryTruncationIsRejected) {
  for (std::size_t n = 0; n < kFeed.size(); n++) {
    EXPECT_FALSE(parseNews(std::string_view(kFeed).substr(0, n)).err.ok()) << n;
  }
}

TEST(News, WithoutAnAnswerTheCacheIsShown) {
  TempDir dir;
  EXPECT_EQ(fetchNews("", dir.path()), nullptr);
  EXPECT_EQ(fetchNews("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/news.json", dir.path()), nullptr);
  spit(dir / "news.json", kFeed);
  const auto cached = fetchNews("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/news.json", dir.path());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->Items.size(), 2u);
  ASSERT_NE(fetchNews("", dir.path()), nullptr);
  // A cache that does not parse counts as no cache.
  spit(dir / "news.json", "{broken");
  EXPECT_EQ(fetchNews("", dir.path()), nullptr);
}

}  // namespace
}  // namespace zorv

#include "launcher/base/signature.h"
#include "tests/host.h"

namespace zorv {
namespace {

TEST(NewsFetch, WithKeysOnlyASignedFeedIsShownAndAFailedOneLeavesTheBuiltInNote) {
  test::TestHost host;
  TempDir dir;
  const SigningKey key = newSigningKey();
  std::string raw;
  ASSERT_TRUE(decodeBase64(key.publicKey, raw));
  // fetchNews is given raw key bytes, while the signing key holds its public half in Base64.
  const std::vector<std::string> keys{raw};
  const std::string url = host.url("/news.json");
  host.serve("/news.json", kFeed);
  host.serve("/news.json.sig", signBytes(key.privatePem, kFeed).signature);
  const auto fresh = fetchNews(url, dir.path(), Context::background(), keys);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Items.size(), 2u);
  EXPECT_EQ(slurp(dir / "news.json"), kFeed);

  std::string tampered = kFeed;
  // Five bytes replace five and the JSON stays valid, so neither size nor syntax gives the change
  // away, only the signature.
  tampered.replace(tampered.find("crash on join"), 5, "smash");
  host.serve("/news.json", tampered);
  // The good feed is still cached from the first fetch, yet the result is null: a failed signature
  // does not fall back to the cache.
  EXPECT_EQ(fetchNews(url, dir.path(), Context::background(), keys), nullptr) << "a changed feed";
  host.serve("/news.json", kFeed);
  host.script("/news.json.sig", test::Script{.status = 404});
  EXPECT_EQ(fetchNews(url, dir.path(), Context::background(), keys), nullptr) << "a feed without its .sig";
  EXPECT_EQ(slurp(dir / "news.json"), kFeed) << "the cache keeps the signed feed";
  EXPECT_NE(fetchNews(url, dir.path(), Context::background(), {}), nullptr) << "without keys the feed is taken";
}

TEST(NewsFetch, A200IsCachedByteForByteAndOtherAnswersFallBack) {
  TempDir dir;
  test::TestHost host;
  // The odd spacing and the final newline would be lost if the cache were written from the parsed
  // items instead of the received bytes.
  const std::string feed = "{ \"items\" : [ {\"title\":\"Caf\xC3\xA9\"} ] }\n";
  host.serve("/news.json", feed);
  const auto fresh = fetchNews(host.url("/news.json"), dir.path());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Items.at(0).Title, "Caf\xC3\xA9");
  EXPECT_EQ(slurp(dir / "news.json"), feed);
  EXPECT_TRUE(host.requests().at(0).headers.count("user-agent") == 0) << "a plain GET";

  // Too big (cut at 256 KiB), refused, or not a feed: the cache is shown and kept.
  host.serve("/big.json", R"({"items":[{"body":")" + std::string(300 * 1024, 'x') + "\"}]}");
  host.serve("/bad.json", "<html>");
  // The three answers share one cache, so each must leave it as the first fetch wrote it for the
  // next to pass.
  for (const std::string path : {"/big.json", "/missing.json", "/bad.json"}) {
    const auto shown = fetchNews(host.url(path), dir.path());
    ASSERT_NE(shown, nullptr) << path;
    EXPECT_EQ(shown->Items.at(0).Title, "Caf\xC3\xA9");
    EXPECT_EQ(slurp(dir / "news.json"), feed);
  }
}

}  // namespace
}  // namespace zorv
