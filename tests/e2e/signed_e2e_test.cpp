// The launcher built to trust one key, end to end against nginx: a host laid out by
// zorvantis-publish -sign with the test key (tests/keys/test-signing.pem, a key for
// tests alone), on which the manifest is then changed after signing, or swapped for
// the other channel's or an older one with their signatures, as a host that was
// broken into would change it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/nginx.h"
#include "tests/testutil.h"
#include "tests/zipmaker.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RunResult;
using test::slurp;
using test::spit;
using test::TempDir;

const std::string kExe = "Zorvantis.x86_64";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SignedE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxHost::available()) GTEST_SKIP() << "no nginx";
    host.emplace();
  }

  // Publishes build on channel, signed with the test key: the stand-in game and a
  // version file.
  void publish(const std::string& build, const std::string& channel = "live") {
    const fs::path game = dir / ("game-" + build);
    fs::create_directories(game / "data");
    fs::copy_file(test::fakegameExe(), game / kExe, fs::copy_options::overwrite_existing);
    spit(game / "data" / "version.txt", build + "\n");
    const RunResult r = test::run({PUBLISH_EXE, "-host", host->root().string(), "-base", host->url("/"), "-build",
                                   build, "-channel", channel, "-sign", TEST_SIGNING_KEY, "-expires", "1h",
                                   game.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  RunResult play() const {
    test::RunOptions opts;
    opts.env = {{"HOME", (dir / "home").string()},
                {"LOCALAPPDATA", (dir / "local").string()},
                {"APPDATA", ""},
                {"ZORVANTIS_FAKEGAME_ARGS", (dir / "game-args.txt").string()},
                {"ZORVANTIS_FAKEGAME_SECONDS", "0"}};
    opts.timeout = 30s;
    return test::run({SIGNED_LAUNCHER_EXE, "--no-ui", "--dir", install.string(), "--manifest",
                      host->url("/latest.json")},
                     opts);
  }

  std::string log() const { return slurp(install / "launcher.log"); }
  std::string sequenceOf(const fs::path& manifest) const {
    const std::string text = slurp(manifest);
    const auto at = text.find("\"sequence\": ");
    if (at == std::string::npos) return "";
    return text.substr(at + 12, text.find_first_of(",\n}", at) - at - 12);
  }
  // Puts the document at from, with its signature, in place of the one at to.
  static void serveInstead(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::copy_file(from.string() + ".sig", to.string() + ".sig", fs::copy_options::overwrite_existing);
  }

  TempDir dir;
  fs::path install = dir / "install";
  std::optional<test::NginxHost> host;
};

TEST_F(SignedE2e, ManifestChangedAfterSigningLeavesTheInstalledBuildPlaying) {
  publish("b1");
  RunResult r = play();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(contains(slurp(install / "build.json"), "\"b1\"")) << r.out << slurp(install / "launcher.log");
  EXPECT_EQ(slurp(install / "latest.sequence"), sequenceOf(host->root() / "latest.json"));

  // b2 is published and signed; then the host's manifest is changed by one byte
  // of its build name, so that it no longer matches its signature.
  publish("b2");
  const fs::path manifest = host->root() / "latest.json";
  std::string text = slurp(manifest);
  const auto at = text.find("\"b2\"");
  ASSERT_NE(at, std::string::npos) << text;
  text[at + 2] = '3';
  spit(manifest, text);
  fs::remove(dir / "game-args.txt");

  r = play();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = slurp(install / "launcher.log");
  EXPECT_TRUE(contains(r.out, "the manifest's signature does not verify")) << r.out;
  EXPECT_TRUE(contains(log, "the manifest's signature does not verify (no trusted key signed " +
                                host->url("/latest.json") + ")"))
      << log;
  EXPECT_TRUE(contains(log, "phase 0 -> 5 offline: the manifest from 127.0.0.1:" + std::to_string(host->port()) +
                                " was refused (the manifest's signature does not verify) - build b1 plays as installed"))
      << log;
  EXPECT_TRUE(contains(slurp(install / "build.json"), "\"b1\""));
  EXPECT_TRUE(fs::exists(dir / "game-args.txt")) << "the installed build was started";
  EXPECT_TRUE(contains(slurp(install / "latest.json"), "\"b1\"")) << "the cache keeps the last good manifest";
  EXPECT_FALSE(contains(slurp(host->accessLog()), "b2.zip")) << "nothing of the changed manifest is fetched";
}

// The test channel's manifest, validly signed with the same key, served in place of
// live's: the live launcher refuses it and plays its build; once the host is clean
// the next genuine manifest is taken. Then the stored sequence is deleted and live's
// older manifest replayed: the installed build's record still refuses it.
TEST_F(SignedE2e, TheOtherChannelsManifestAndAnOlderOneAreRefused) {
  publish("b1");
  const fs::path root = host->root();
  fs::copy_file(root / "latest.json", dir / "b1.json");
  fs::copy_file(root / "latest.json.sig", dir / "b1.json.sig");
  RunResult r = play();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(contains(slurp(install / "build.json"), "\"b1\"")) << log();
  const std::string liveSequence = slurp(install / "latest.sequence");
  publish("p1", "ptr");
  publish("p2", "ptr");  // the test channel runs ahead

  serveInstead(root / "ptr" / "latest.json", root / "latest.json");
  fs::remove(dir / "game-args.txt");
  r = play();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(log(), "refused: manifest: for channel \"ptr\", not live")) << log();
  EXPECT_TRUE(contains(r.out, "the manifest from 127.0.0.1:" + std::to_string(host->port()) +
                                  " was refused (manifest: for channel \"ptr\", not live)"))
      << r.out;
  EXPECT_TRUE(contains(slurp(install / "build.json"), "\"b1\""));
  EXPECT_FALSE(contains(slurp(dir / "game-args.txt"), "--channel=ptr")) << "the live build starts on live";
  EXPECT_EQ(slurp(install / "latest.sequence"), liveSequence) << "the test channel's sequence is not stored";
  EXPECT_FALSE(contains(slurp(host->accessLog()), "p2.zip"));

  serveInstead(dir / "b1.json", root / "latest.json");  // the host is clean again
  publish("b2");
  r = play();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(slurp(install / "build.json"), "\"b2\"")) << log();
  EXPECT_TRUE(contains(slurp(install / "build.json"), "\"sequence\": " + sequenceOf(root / "latest.json")));

  // The store is lost; b1's signed manifest, not yet expired, is replayed.
  fs::remove(install / "latest.sequence");
  serveInstead(dir / "b1.json", root / "latest.json");
  r = play();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(log(), "refused: manifest: older than one already seen")) << log();
  EXPECT_TRUE(contains(slurp(install / "build.json"), "\"b2\"")) << "no rollback";
}

}  // namespace
}  // namespace zorv
