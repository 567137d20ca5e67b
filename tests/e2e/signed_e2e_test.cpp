// The launcher built to trust one key, end to end against nginx: a host laid out by
// zorvantis-publish -sign with the test key (tests/keys/test-signing.pem, a key for
// tests alone), on which the manifest is then changed after signing, as a host that
// was broken into would change it.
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

  // Publishes build, signed with the test key: the stand-in game and a version file.
  void publish(const std::string& build) {
    const fs::path game = dir / ("game-" + build);
    fs::create_directories(game / "data");
    fs::copy_file(test::fakegameExe(), game / kExe, fs::copy_options::overwrite_existing);
    spit(game / "data" / "version.txt", build + "\n");
    const RunResult r = test::run({PUBLISH_EXE, "-host", host->root().string(), "-base", host->url("/"), "-build",
                                   build, "-sign", TEST_SIGNING_KEY, "-expires", "1h", game.string()});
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

  TempDir dir;
  fs::path install = dir / "install";
  std::optional<test::NginxHost> host;
};

TEST_F(SignedE2e, ManifestChangedAfterSigningLeavesTheInstalledBuildPlaying) {
  publish("b1");
  RunResult r = play();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(contains(slurp(install / "build.json"), "\"b1\"")) << r.out << slurp(install / "launcher.log");
  EXPECT_EQ(slurp(install / "latest.sequence"), "1");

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
  EXPECT_TRUE(contains(log, "phase 0 -> 5 offline: cannot reach 127.0.0.1:" + std::to_string(host->port()) +
                                " (the manifest's signature does not verify) - build b1 plays as installed"))
      << log;
  EXPECT_TRUE(contains(slurp(install / "build.json"), "\"b1\""));
  EXPECT_TRUE(fs::exists(dir / "game-args.txt")) << "the installed build was started";
  EXPECT_TRUE(contains(slurp(install / "latest.json"), "\"b1\"")) << "the cache keeps the last good manifest";
  EXPECT_FALSE(contains(slurp(host->accessLog()), "b2.zip")) << "nothing of the changed manifest is fetched";
}

}  // namespace
}  // namespace zorv
