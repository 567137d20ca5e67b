// The headers a channel is served with (docs/hosting.md): nginx with the shipped
// example site (docs/nginx-channel.conf), and the tests' own nginx, which includes the
// same cache rules, each serving a host folder that zorvantis-publish laid out.
// Fetched with curl, as a CDN fetches from its origin.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "tests/nginx.h"
#include "tests/testutil.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;

const std::string kShort = "no-cache";
const std::string kImmutable = "public, max-age=31536000, immutable";

// nginx.conf's text with each of the given replacements made exactly once; a
// replacement that does not fit once fails the test, so the example cannot drift
// away from what is tested.
std::string templated(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
      ADD_FAILURE() << "docs/nginx-channel.conf does not hold \"" << from << "\" once";
      continue;
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

NginxHost::Site exampleSite() {
  return [](int port, const fs::path& root) {
    return templated(slurp(fs::path(DOCS_DIR) / "nginx-channel.conf"),
                     {{"include /etc/nginx/zorvantis-cache-headers.conf;",
                       "include \"" + (fs::path(DOCS_DIR) / "nginx-cache-headers.conf").string() + "\";"},
                      {"listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";"},
                      {"root /srv/zorvantis;", "root \"" + root.string() + "\";"}});
  };
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case

  std::string operator[](const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A GET of url with the extra arguments (headers, --compressed); the body is dropped.
Answer get(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-q", "-sS", "--noproxy", "*", "-D", "-", "-o", "/dev/null"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, 0) << url << ": " << r.err;
  Answer a;
  std::size_t at = 0;
  for (std::size_t end; (end = r.out.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = r.out.substr(at, end - at);
    if (line.starts_with("HTTP/")) {
      a.status = std::atoi(line.c_str() + line.find(' ') + 1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

class Hosting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxHost::available()) GTEST_SKIP() << "no /usr/sbin/nginx";
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/curl";
    fs::create_directories(game / "data");
    spit(game / "Zorvantis.x86_64", "#!/bin/sh\n");
    spit(game / "data" / "main.pck", std::string(200000, 'a'));
  }

  // Lays out host as a maker's channel would be: two signed builds with indexes
  // (the second with a patch from the first's index) and a test channel.
  void publishInto(const fs::path& host) {
    for (const char* build : {"b1", "b2"}) {
      spit(game / "data" / "version.txt", build);
      const RunResult r = run({PUBLISH_EXE, "-host", host.string(), "-base", "http://127.0.0.1/", "-build", build,
                               "-index", "-sign", TEST_SIGNING_KEY, game.string()});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const RunResult r = run({PUBLISH_EXE, "-host", host.string(), "-base", "http://127.0.0.1/", "-build", "p1",
                             "-channel", "ptr", "-sign", TEST_SIGNING_KEY, game.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    spit(host / "notes.txt", "not the publish tool's");
  }

  TempDir dir;
  fs::path game = dir / "game";
};

// Every file the publish tool wrote gets the header its name calls for: what a
// publish rewrites is revalidated, and answered 304 while unchanged; what is named
// by its build or its bytes is immutable.
TEST_F(Hosting, EachPublishedFileIsServedWithTheCacheHeaderItsNameCallsFor) {
  for (const bool example : {true, false}) {
    SCOPED_TRACE(example ? "the example site" : "the tests' nginx");
    const std::unique_ptr<NginxHost> nginx =
        example ? std::make_unique<NginxHost>(exampleSite()) : std::make_unique<NginxHost>();
    publishInto(nginx->root());
    if (HasFatalFailure()) return;

    std::map<std::string, int> kinds;  // how many files of each kind were checked
    for (const auto& e : fs::recursive_directory_iterator(nginx->root())) {
      if (!e.is_regular_file()) continue;
      const std::string rel = e.path().lexically_relative(nginx->root()).generic_string();
      const std::string name = e.path().filename().string();
      SCOPED_TRACE(rel);
      const std::string url = nginx->url("/" + rel);
      const Answer a = get(url);
      EXPECT_EQ(a.status, 200);
      if (rel == "notes.txt") {
        EXPECT_EQ(a["cache-control"], "");
        continue;
      }
      const bool rewritten = name == "latest.json" || name == "news.json" || name.ends_with(".sig");
      EXPECT_EQ(a["cache-control"], rewritten ? kShort : kImmutable);
      kinds[rewritten ? "rewritten" : rel.starts_with("chunks/") ? "chunk" : e.path().extension().string()]++;
      // The tests' own nginx answers without validators (tests/nginx.cpp says why).
      if (!rewritten || !example) continue;
      ASSERT_NE(a["etag"], "");
      ASSERT_NE(a["last-modified"], "");
      for (const std::string& condition :
           {"If-None-Match: " + a["etag"], "If-Modified-Since: " + a["last-modified"]}) {
        SCOPED_TRACE(condition);
        const Answer again = get(url, {"-H", condition});
        EXPECT_EQ(again.status, 304);
        EXPECT_EQ(again["cache-control"], kShort) << "a revalidated copy stays short-lived";
      }
    }
    EXPECT_GE(kinds["rewritten"], 8) << "latest.json, news.json and their .sig in each channel, and the indexes' .sig";
    EXPECT_GE(kinds["chunk"], 1);
    EXPECT_EQ(kinds[".zip"], 3);
    EXPECT_EQ(kinds[".json"], 3) << "two indexes and a patch";

    // A CDN asks compressed: the ETag of the gzip answer is a weak one, and still
    // revalidates. A range of an archive, which resumes a download, is immutable too.
    const Answer gz = get(nginx->url("/latest.json"), {"--compressed"});
    EXPECT_EQ(gz["content-encoding"], "gzip");
    EXPECT_EQ(gz["cache-control"], kShort);
    if (example) {
      EXPECT_EQ(get(nginx->url("/latest.json"), {"--compressed", "-H", "If-None-Match: " + gz["etag"]}).status, 304);
    }
    const Answer part = get(nginx->url("/builds/b2.zip"), {"-r", "10-99"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part["cache-control"], kImmutable);
  }
}

}  // namespace
}  // namespace zorv::test
