// An install killed at each point where it can be cut short, or cut by a power
// failure there, leaves a game folder holding exactly the old build or exactly the
// new one, a record that names the build in it, and the next install completes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/base/format.h"
#include "launcher/base/sha256.h"
#include "launcher/delta.h"
#include "launcher/update.h"
#include "tests/chunkstore.h"
#include "tests/host.h"
#include "tests/testutil.h"
#include "tests/zipmaker.h"

extern char** environ;

namespace zorv {
namespace {

using test::slurp;
using test::TempDir;

const std::string kExe = "Zorvantis.x86_64";

std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    files[std::filesystem::relative(e.path(), root).generic_string()] = e.is_directory() ? "<dir>" : slurp(e.path());
  }
  return files;
}

struct Published {
  Manifest m;
  std::map<std::string, std::string> files;  // the build as unpacked
};

Published publish(test::TestHost& host, const TempDir& scratch, const std::string& build) {
  const std::string zip = test::makeZip(test::gameBuild("top", kExe, build));
  host.serve("/" + build + ".zip", zip);
  Sha256 h;
  h.update(zip);
  Published p;
  p.m.Build = build;
  p.m.Zip = host.url("/" + build + ".zip");
  p.m.Sha256 = h.hex();
  test::spit(scratch / (build + ".zip"), zip);
  EXPECT_TRUE(extractZip(scratch / (build + ".zip"), scratch / build).ok());
  p.files = tree(scratch / build);
  return p;
}

// Starts install_crasher and kills it once it reports the point; gives what it
// printed. With images, the crasher also leaves there what a power cut could leave.
std::string runAndKill(const std::filesystem::path& dir, const Manifest& m, const std::string& point,
                       const std::filesystem::path& images = {}) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {INSTALL_CRASHER_EXE, dir.string(), kExe, m.Build, m.Zip, m.Sha256, point};
  if (!images.empty()) args.push_back(images.string());
  if (!m.Index.URL.empty()) args.push_back(strf("index=%s,%s,%d", m.Index.URL, m.Index.Sha256, m.Index.Size));
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(::posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string said;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') said += c;
  ::kill(pid, SIGKILL);  // a real, unannounced death wherever it stands
  int status;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return said;
}

// Builds A and B served by a host; B's archive comes slowly, so that the download
// is caught while it runs.
class InstallCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    test::Script slow;
    slow.trickleMs = 5;
    slow.trickleBytes = 16384;
    slow.times = -1;
    host.script("/B.zip", slow);
  }
  static Error install(const std::filesystem::path& dir, const Manifest& m) {
    return updateGameHooks(Context::background(), dir, m, kExe, nullptr, nullptr, [](Duration) {});
  }
  test::TestHost host;
  TempDir scratch;
  const Published a = publish(host, scratch, "A"), b = publish(host, scratch, "B");
};

TEST_F(InstallCrash, EveryCutLeavesOneWholeBuildAndTheNextInstallCompletes) {
  struct Point {
    std::string name;
    bool newBuildStands;  // after recovery, game holds B and build.json names it
  };
  const Point points[] = {
      {"download", false}, {"unpacking", false}, {"swapping", false}, {"swapped", true}, {"recorded", true},
  };
  int kills = 0;
  for (int round = 0; round < 4; round++) {
    for (const Point& p : points) {
      SCOPED_TRACE(p.name + " round " + std::to_string(round));
      TempDir dir;
      ASSERT_TRUE(install(dir.path(), a.m).ok());
      ASSERT_EQ(runAndKill(dir.path(), b.m, p.name), "at " + p.name);
      kills++;

      recoverGame(dir.path(), kExe);
      const auto game = tree(dir / "game");
      EXPECT_EQ(game, p.newBuildStands ? b.files : a.files) << "one whole build, never a mix or nothing";
      const auto rec = readInstalled(dir.path());
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->Build, p.newBuildStands ? "B" : "A") << "the record names the build in game";
      EXPECT_FALSE(std::filesystem::exists(dir / "build.next.json"));
      const bool again = needsUpdate(rec, b.m, dir / "game" / kExe);
      EXPECT_EQ(again, !p.newBuildStands);
      if (again) {
        ASSERT_TRUE(install(dir.path(), b.m).ok());
      }
      EXPECT_EQ(tree(dir / "game"), b.files);
      EXPECT_EQ(readInstalled(dir.path())->Build, "B");
      EXPECT_FALSE(std::filesystem::exists(dir / "game.new"));
    }
  }
  EXPECT_EQ(kills, 20);
}

void copyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

TEST_F(InstallCrash, APowerCutAtEveryPointLeavesOneWholeBuildThatItsRecordNames) {
  for (const std::string point : {"download", "unpacking", "swapping", "swapped", "recorded"}) {
    TempDir live, images;
    ASSERT_TRUE(install(live.path(), a.m).ok());
    ASSERT_EQ(runAndKill(live.path(), b.m, point, images.path()), "at " + point);
    // What survives the cut: only what was flushed, or the names as they stood with
    // only the flushed bytes.
    for (const char* image : {"flushed", "committed"}) {
      SCOPED_TRACE(point + " " + image);
      TempDir dir;
      copyTree(images / image, dir.path());
      recoverGame(dir.path(), kExe);
      const auto game = tree(dir / "game");
      const bool isNew = game == b.files;
      EXPECT_TRUE(isNew || game == a.files) << "one whole build, never a mix, empty files or nothing";
      const auto rec = readInstalled(dir.path());
      if (rec) {
        EXPECT_EQ(rec->Build, isNew ? "B" : "A") << "the record names the build in game";
      }
      if (needsUpdate(rec, b.m, dir / "game" / kExe)) {
        ASSERT_TRUE(install(dir.path(), b.m).ok());
      }
      EXPECT_EQ(tree(dir / "game"), b.files);
      EXPECT_EQ(readInstalled(dir.path())->Build, "B");
    }
  }
}

// A delta update (builds with indexes) killed at each of its points, and at the
// points it shares with the archive's path.
// Build A, and build B with one chunk changed in two files and a new file of a dozen chunks.
const test::BuildFiles deltaA = {{kExe, "#!/bin/sh\necho A\n" + std::string(30000, 'a')},
                                 {"Zorvantis.pck", std::string(200000, 'p') + "A"},
                                 {"data/version.txt", "A\n"}};
std::string freshBytes() {
  std::string fresh;
  for (int i = 0; fresh.size() < 12 * test::kTestChunk; i++) fresh += strf("%d fresh chunk bytes for build B\n", i);
  return fresh;
}
test::BuildFiles deltaB() {
  test::BuildFiles b = deltaA;
  b["Zorvantis.pck"] = std::string(200000, 'p') + "B";
  b["data/version.txt"] = "B\n";
  b["data/new.bin"] = freshBytes();
  return b;
}

TEST(DeltaCrash, EveryCutLeavesOneWholeBuildAndTheNextUpdateResumesWithoutFetchingKeptChunks) {
  const test::BuildFiles a = deltaA, b = deltaB();
  const std::string fresh = b.at("data/new.bin");
  // The chunks B has and A has not: the new file's, and the last one of the pack and the version file.
  const int wanted = static_cast<int>((fresh.size() + test::kTestChunk - 1) / test::kTestChunk) + 2;
  struct Point {
    std::string name;
    bool newBuildStands;
    int maxRefetched;  // chunks the next update may fetch again
  };
  const Point points[] = {{"download", false, 1000}, {"fetched", false, 0}, {"building", false, 0},
                          {"swapping", false, 0},  {"swapped", true, 0},  {"recorded", true, 0}};
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    test::TestHost host;
    TempDir dir;
    const Manifest ma = test::publishIndexed(host, "A", a, kExe);
    const Manifest mb = test::publishIndexed(host, "B", b, kExe);
    ASSERT_TRUE(updateGameHooks(Context::background(), dir.path(), ma, kExe, nullptr, nullptr, [](Duration) {}).ok());
    ASSERT_EQ(runAndKill(dir.path(), mb, p.name), "at " + p.name);
    const int fetched = test::chunkRequests(host);
    EXPECT_GT(fetched, 0);

    recoverGame(dir.path(), kExe);
    EXPECT_EQ(test::filesUnder(dir / "game"), p.newBuildStands ? b : a) << "one whole build, never a mix";
    const auto rec = readInstalled(dir.path());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Build, p.newBuildStands ? "B" : "A");
    if (needsUpdate(rec, mb, dir / "game" / kExe)) {
      ASSERT_TRUE(updateGameHooks(Context::background(), dir.path(), mb, kExe, nullptr, nullptr, [](Duration) {}).ok());
    }
    EXPECT_LE(test::chunkRequests(host) - fetched, p.maxRefetched) << "verified chunks are not fetched again";
    if (p.name == "download") {
      EXPECT_LT(test::chunkRequests(host) - fetched, wanted) << "some chunks were kept";
    }
    EXPECT_EQ(host.hits("/builds/B.zip"), 0) << "never the archive";
    EXPECT_EQ(test::filesUnder(dir / "game"), b);
    EXPECT_EQ(readInstalled(dir.path())->Build, "B");
    cleanupGame(dir.path(), kExe);  // as the flow does once the build is settled
    EXPECT_FALSE(std::filesystem::exists(dir / "chunks"));
    EXPECT_TRUE(readInstalledIndex(dir.path()).err.ok()) << "the installed build's index stays";
  }
}

TEST(DeltaCrash, APowerCutAtEveryPointLeavesOneWholeBuildThatItsRecordNames) {
  const test::BuildFiles a = deltaA, b = deltaB();
  for (const std::string point : {"fetched", "building", "swapping", "swapped", "recorded"}) {
    test::TestHost host;
    TempDir live, images;
    const Manifest ma = test::publishIndexed(host, "A", a, kExe);
    const Manifest mb = test::publishIndexed(host, "B", b, kExe);
    ASSERT_TRUE(updateGameHooks(Context::background(), live.path(), ma, kExe, nullptr, nullptr, [](Duration) {}).ok());
    ASSERT_EQ(runAndKill(live.path(), mb, point, images.path()), "at " + point);
    for (const char* image : {"flushed", "committed"}) {
      SCOPED_TRACE(point + " " + image);
      TempDir dir;
      copyTree(images / image, dir.path());
      recoverGame(dir.path(), kExe);
      const auto game = test::filesUnder(dir / "game");
      const bool isNew = game == b;
      EXPECT_TRUE(isNew || game == a) << "one whole build, never a mix, empty files or nothing";
      const auto rec = readInstalled(dir.path());
      if (rec) {
        EXPECT_EQ(rec->Build, isNew ? "B" : "A") << "the record names the build in game";
      }
      if (needsUpdate(rec, mb, dir / "game" / kExe)) {
        ASSERT_TRUE(updateGameHooks(Context::background(), dir.path(), mb, kExe, nullptr, nullptr, [](Duration) {}).ok());
      }
      EXPECT_EQ(test::filesUnder(dir / "game"), b);
      const VerifyReport v = verifyGame(Context::background(), dir.path(), kExe, 1);
      EXPECT_TRUE(v.checked);
      EXPECT_EQ(v.repaired + v.unrepaired, 0) << "the record's index matches the game";
    }
  }
}

}  // namespace
}  // namespace zorv
