// An install killed at each point where it can be cut short leaves a game folder
// holding exactly the old build or exactly the new one, and the next install completes.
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

// Starts install_crasher and kills it once it reports the point; gives what it printed.
std::string runAndKill(const std::filesystem::path& dir, const Manifest& m, const std::string& point) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {INSTALL_CRASHER_EXE, dir.string(), kExe, m.Build, m.Zip, m.Sha256, point};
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

TEST(InstallCrash, EveryCutLeavesOneWholeBuildAndTheNextInstallCompletes) {
  test::TestHost host;
  TempDir scratch;
  const Published a = publish(host, scratch, "A"), b = publish(host, scratch, "B");
  // A slow archive, so that the download is caught while it runs.
  test::Script slow;
  slow.trickleMs = 5;
  slow.trickleBytes = 16384;
  slow.times = -1;
  host.script("/B.zip", slow);

  struct Point {
    std::string name;
    bool newBuildStands;  // after recovery, game holds B
    bool recorded;        // build.json names B
  };
  const Point points[] = {
      {"download", false, false}, {"unpacking", false, false}, {"swapping", false, false},
      {"swapped", true, false},   {"recorded", true, true},
  };
  int kills = 0;
  for (int round = 0; round < 4; round++) {
    for (const Point& p : points) {
      SCOPED_TRACE(p.name + " round " + std::to_string(round));
      TempDir dir;
      const auto install = [&](const Manifest& m) {
        return updateGameHooks(Context::background(), dir.path(), m, kExe, nullptr, nullptr, [](Duration) {});
      };
      ASSERT_TRUE(install(a.m).ok());
      ASSERT_EQ(runAndKill(dir.path(), b.m, p.name), "at " + p.name);
      kills++;

      recoverGame(dir.path(), kExe);
      const auto game = tree(dir / "game");
      EXPECT_EQ(game, p.newBuildStands ? b.files : a.files) << "one whole build, never a mix or nothing";
      const auto rec = readInstalled(dir.path());
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->Build, p.recorded ? "B" : "A");
      const bool again = needsUpdate(rec, b.m, dir / "game" / kExe);
      EXPECT_EQ(again, !p.recorded);
      if (again) {
        ASSERT_TRUE(install(b.m).ok());
      }
      EXPECT_EQ(tree(dir / "game"), b.files);
      EXPECT_EQ(readInstalled(dir.path())->Build, "B");
      EXPECT_FALSE(std::filesystem::exists(dir / "game.new"));
    }
  }
  EXPECT_EQ(kills, 20);
}

}  // namespace
}  // namespace zorv
