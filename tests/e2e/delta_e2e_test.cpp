// The launcher binary updating through build indexes published by zorvantis-publish
// -index and served by nginx: only what changed is fetched, the game ends up exactly
// as published, and --verify repairs what a player's disk lost.
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "launcher/base/format.h"
#include "launcher/os/exenames.h"
#include "tests/chunkstore.h"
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

const std::string kExe = defaultGameExe();

std::string noise(std::size_t n, unsigned seed) { return test::randomBytes(n, seed); }

// A download host served by nginx, a game folder the makers publish from with
// -index, and a player's install folder.
struct World {
  // Makes 23 files: the executable, the 3 MiB pck, 20 levels of 40000 to 59000 bytes and
  // version.txt. The verify test expects that count in the launcher's output, so a file added here
  // changes it there too.
  World() {
    fs::create_directories(game / "data");
    fs::copy_file(test::fakegameExe(), game / kExe);
    spit(game / "Zorvantis.pck", noise(3 << 20, 1));
    for (int i = 0; i < 20; i++) spit(game / "data" / strf("level%02d.bin", i), noise(40000 + 1000 * i, 10 + i));
    spit(game / "data" / "version.txt", "A\n");
  }

  // A failed ASSERT_EQ returns from this helper only: the failure is recorded, but the calling
  // test runs on with whatever was published.
  void publish(const std::string& build) {
    const RunResult r = test::run({PUBLISH_EXE, "-host", host.root().string(), "-base", host.url("/"), "-build", build,
                                   "-index", game.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  RunResult launcher(std::vector<std::string> more = {}) const {
    test::RunOptions opts;
    // Home and local data folders point into the temporary folder, so a run does not read or leave
    // state in the real user's.
    opts.env = {{"HOME", (dir / "home").string()}, {"LOCALAPPDATA", (dir / "local").string()}, {"APPDATA", ""}};
    opts.timeout = 60s;
    std::vector<std::string> args = {test::launcherExe(), "--no-ui", "--no-run", "--no-self-update", "--dir",
                                     install.string(), "--manifest", host.url("/latest.json")};
    args.insert(args.end(), more.begin(), more.end());
    return test::run(args, opts);
  }

  // The body bytes nginx sent for the last request of path (its combined log).
  long long sentFor(const std::string& path) const {
    // Stays -1 when the path was never requested. Compared with the unsigned fs::file_size below,
    // -1 converts to a huge number, so the EXPECT_LT checks fail instead of passing on a request
    // that never came.
    long long bytes = -1;
    std::istringstream lines(slurp(host.accessLog()));
    for (std::string line; std::getline(lines, line);) {
      // The space after path makes the match exact, so a longer path with the same beginning is
      // not taken for it.
      const auto at = line.find("\"GET " + path + " ");
      if (at == std::string::npos) continue;
      // Reading starts after the quote that closes the request: from "GET /p HTTP/1.1" 200 512 it
      // takes status 200 and bytes 512. A later match overwrites an earlier one.
      std::istringstream rest(line.substr(line.find('"', at + 1) + 1));
      int status = 0;
      rest >> status >> bytes;
    }
    return bytes;
  }

  // Requests nginx answered for paths that begin with prefix.
  int served(const std::string& prefix) const { return test::countOf(slurp(host.accessLog()), "GET " + prefix); }

  std::string log() const { return slurp(install / "launcher.log"); }

  // Declared before game and install, whose initialisers use it; members are initialised in this
  // order.
  TempDir dir;
  fs::path game = dir / "game-src";
  fs::path install = dir / "install";
  test::NginxHost host;
};

class DeltaE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxHost::available()) GTEST_SKIP() << "no nginx";
  }
};

TEST_F(DeltaE2e, EachKindOfChangeFetchesOnlyItsChunksAndLeavesTheGameAsPublished) {
  struct Case {
    const char* name;
    // Applied to the makers' folder after A is installed and before B is published.
    std::function<void(const fs::path&)> edit;
    // The limit leaves out version.txt, whose one chunk is added in the check.
    int maxChunks;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, 0},
      {"1 % changed, bytes inserted in the middle", [](const fs::path& g) {
         std::string pck = slurp(g / "Zorvantis.pck");
         // The 20 bytes go in at offset 1572864 and shift all that follows. A limit of 3 chunks
         // holds only if the unchanged second half is still recognised at its new offsets.
         pck.insert(pck.size() / 2, "a patch of new bytes");
         spit(g / "Zorvantis.pck", pck);
       }, 3},
      {"a file renamed", [](const fs::path& g) { fs::rename(g / "data/level03.bin", g / "data/level03-renamed.bin"); },
       0},
      {"a file deleted", [](const fs::path& g) { fs::remove(g / "data/level04.bin"); }, 0},
      {"a file added", [](const fs::path& g) { spit(g / "data/new/extra.bin", noise(300000, 99)); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and install for each case, so no request count or installed file carries over.
    World w;
    w.publish("A");
    RunResult r = w.launcher();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path builds = w.host.root() / "builds";
    EXPECT_LT(w.sentFor("/builds/A.index.json"), fs::file_size(builds / "A.index.json") * 2 / 3)
        << "the index comes compressed";
    // The patch is named by the build it leads to and the first 16 hex digits of the SHA-256 of
    // the index it starts from, here A's exact file.
    const std::string patch = "B.index-patch-" + test::sha256Of(slurp(builds / "A.index.json")).substr(0, 16) + ".json";
    // Changed in every case, so B differs from A even where the edit does nothing.
    spit(w.game / "data" / "version.txt", "B\n");
    c.edit(w.game);
    w.publish("B");
    const int before = w.served("/chunks/");
    r = w.launcher();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(test::contains(w.log(), "delta update to B")) << w.log();
    EXPECT_EQ(w.served("/builds/B.zip"), 0) << w.log();
    EXPECT_LE(w.served("/chunks/") - before, c.maxChunks + 1) << "the changed chunks and the version file's";
    // Compares the whole trees, so a deleted file or an old name left behind fails as much as
    // wrong bytes do.
    EXPECT_EQ(test::filesUnder(w.install / "game"), test::filesUnder(w.game));
    // The index is made from A's and the patch between them, which comes compressed.
    EXPECT_EQ(w.served("/builds/B.index.json"), 0) << w.log();
    EXPECT_LT(w.sentFor("/builds/" + patch), fs::file_size(builds / "B.index.json") / 4);
  }
}

TEST_F(DeltaE2e, AChunkMissingOnTheHostFallsBackToTheArchive) {
  World w;
  w.publish("A");
  ASSERT_EQ(w.launcher().status, 0);
  spit(w.game / "data" / "level07.bin", noise(50000, 1234));
  w.publish("B");
  // The store loses the new chunks (a host that was copied only in part).
  const std::string old = slurp(w.host.root() / "builds" / "A.index.json");
  std::vector<fs::path> lost;
  for (const auto& e : fs::recursive_directory_iterator(w.host.root() / "chunks")) {
    // Taking the stem twice strips two extensions from the file name, and what remains is looked
    // up in the text of A's index. A chunk not named there came with B.
    if (e.is_regular_file() && !test::contains(old, e.path().stem().stem().string())) lost.push_back(e.path());
  }
  // Without a lost chunk the delta would simply succeed and the fallback would go untested.
  ASSERT_FALSE(lost.empty());
  // Removed only after the walk, since deleting entries under a running directory iterator leaves
  // it unspecified what it still visits.
  for (const auto& p : lost) fs::remove(p);
  const RunResult r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(test::countOf(w.log(), "downloading the whole build"), 1) << w.log();
  EXPECT_EQ(w.served("/builds/B.zip"), 1);
  EXPECT_EQ(test::filesUnder(w.install / "game"), test::filesUnder(w.game));
}

TEST_F(DeltaE2e, VerifyRepairsAFlippedByteAndADeletedFileAndReportsAnExtraOne) {
  World w;
  w.publish("A");
  ASSERT_EQ(w.launcher().status, 0);
  RunResult r = w.launcher({"--verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(test::matches(r.out, R"(checked 23 files \(\d+ MB\): all intact)")) << r.out;

  const fs::path g = w.install / "game";
  std::string pck = slurp(g / "Zorvantis.pck");
  // Flips one bit and keeps the file's size, so only a check of the content can find the damage.
  pck[1000000] ^= 1;
  spit(g / "Zorvantis.pck", pck);
  fs::remove(g / "data" / "level05.bin");
  spit(g / "data" / "my-notes.txt", "mine");
  r = w.launcher({"--verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(test::contains(r.out, "not part of the build, left alone: data/my-notes.txt")) << r.out;
  EXPECT_TRUE(test::contains(r.out, "missing or damaged: Zorvantis.pck")) << r.out;
  EXPECT_TRUE(test::contains(r.out, "missing or damaged: data/level05.bin")) << r.out;
  // Still 23: the deleted file counts as checked, the player's extra one does not.
  EXPECT_TRUE(test::matches(r.out, R"(checked 23 files \(\d+ MB\): 2 repaired, 1 MB downloaded)")) << r.out;
  EXPECT_TRUE(test::contains(r.out, "repairing 1 of 2 files (0 MB downloaded so far)\n")) << r.out;
  EXPECT_TRUE(test::contains(r.out, "repairing 2 of 2 files")) << r.out;
  // The expected tree is the published one plus the player's note, which a repair must not remove.
  auto want = test::filesUnder(w.game);
  want["data/my-notes.txt"] = "mine";
  EXPECT_EQ(test::filesUnder(g), want);

  // Never while the game runs.
  test::RunOptions gameEnv;
  gameEnv.env = {{"HOME", (w.dir / "home").string()}, {"ZORVANTIS_FAKEGAME_SECONDS", "30"}};
  const int game = test::startBackground({(g / kExe).string()}, gameEnv, w.dir / "game.out");
  // The game needs a moment to be seen as running, so verify is retried until it refuses with
  // status 1. The run after this one captures the message, as the lambda drops its result.
  ASSERT_TRUE(test::eventually([&] { return w.launcher({"--verify"}).status == 1; }));
  r = w.launcher({"--verify"});
  EXPECT_TRUE(test::contains(r.out + r.err, "ZORVANTIS is still running. Close the game, then start the launcher again"))
      << r.out << r.err;
  // Ended before the last check, which expects a different refusal from the one for a running
  // game.
  test::killChild(game);

  // Without the installed build's index there is nothing to check against.
  for (const auto& e : fs::directory_iterator(w.install)) {
    if (e.path().filename().string().starts_with("build-index-")) fs::remove(e.path());
  }
  r = w.launcher({"--verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(test::contains(r.out, "cannot verify the game: no index for the installed build")) << r.out;
}

}  // namespace
}  // namespace zorv
