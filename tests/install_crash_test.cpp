// An install killed at each point where it can be cut short, or cut by a power
// failure there, leaves a game folder holding exactly the old build or exactly the
// new one, a record that names the build in it, and the next install completes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/base/sha256.h"
#include "launcher/update.h"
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

}  // namespace
}  // namespace zorv
