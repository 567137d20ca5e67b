#include "launcher/gamerun.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#include <zip.h>

#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "launcher/channel.h"
#include "launcher/flow.h"
#include "launcher/manifest.h"
#include "launcher/log.h"
#include "launcher/name.h"
#include "launcher/os/files.h"
#include "launcher/os/process.h"
#include "launcher/os/regular.h"
#include "launcher/os/shortcut.h"
#include "launcher/shortcut.h"
#include "launcher/version.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;
using std::chrono::seconds;

TEST(GameRun, HumanDurations) {
  const std::pair<long long, std::string> cases[] = {
      {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {3599, "59 min"}, {3600, "1 h 0 min"}, {7500, "2 h 5 min"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(humanDuration(seconds(secs)), text) << secs;
}

TEST(GameRun, VerdictsForEveryKindOfEnd) {
  struct Case {
    std::int64_t code;
    std::string signal;
    long long secs;
    bool bad;
    std::string sentence;
  };
  const Case cases[] = {
      {0, "", 1500, false, "ZORVANTIS closed normally after 25 min (build B)."},
      {0, "", 20, false, "ZORVANTIS closed normally after 20 s (build B)."},
      {0, "", 5, true,
       "ZORVANTIS closed after only 5 s (code 0, build B). That is too soon to have been a quit. The log was saved. "
       "Tell Drevo."},
      {1, "", 7500, true, "ZORVANTIS closed unexpectedly after 2 h 5 min (code 1, build B). The log was saved. Tell Drevo."},
      {255, "", 30, true, "ZORVANTIS closed unexpectedly after 30 s (code 255, build B). The log was saved. Tell Drevo."},
      {256, "", 30, true,
       "ZORVANTIS closed unexpectedly after 30 s (code 0x00000100, build B). The log was saved. Tell Drevo."},
      {3221225477, "", 30, true,
       "ZORVANTIS closed unexpectedly after 30 s (code 0xC0000005, build B). The log was saved. Tell Drevo."},
      {-1, "", 30, true,
       "ZORVANTIS closed unexpectedly after 30 s (code 0xFFFFFFFF, build B). The log was saved. Tell Drevo."},
      {-1, "SIGSEGV", 30, true,
       "ZORVANTIS closed unexpectedly after 30 s (signal SIGSEGV, build B). The log was saved. Tell Drevo."},
  };
  for (const Case& c : cases) {
    const Verdict v = judgeRun(c.code, c.signal, seconds(c.secs), "B");
    EXPECT_EQ(v.bad, c.bad) << c.code;
    EXPECT_EQ(v.sentence, c.sentence);
  }
}

#ifndef _WIN32
TEST(GameRun, ExitDetailNamesSignals) {
  int status = 0;
  EXPECT_EQ(exitDetail(status, false).code, -1);
  status = 3 << 8;  // exited with 3
  EXPECT_EQ(exitDetail(status, true).code, 3);
  status = SIGSEGV;  // killed by SIGSEGV
  const ExitDetail d = exitDetail(status, true);
  EXPECT_EQ(d.code, -1);
  EXPECT_EQ(d.signal, "SIGSEGV");
}
#else
TEST(GameRun, ExitDetailNamesCrashStatuses) {
  EXPECT_EQ(exitDetail(0, false).code, -1);
  EXPECT_EQ(exitDetail(3, true).code, 3);
  EXPECT_EQ(exitDetail(3, true).signal, "");
  const ExitDetail d = exitDetail(static_cast<int>(0xC0000005u), true);
  EXPECT_EQ(d.signal, "access violation (0xC0000005)");
  EXPECT_EQ(exitDetail(static_cast<int>(0xC00000FDu), true).signal, "stack overflow (0xC00000FD)");
  EXPECT_EQ(exitDetail(static_cast<int>(0xE0000001u), true).signal, "") << "an unknown status is a plain code";
}
#endif

TEST(GameRun, LastRunGivesOnlyABadRunsSentence) {
  TempDir dir;
  EXPECT_EQ(readLastRun(dir.path()), "");
  spit(dir / "last_run.txt", "2024-05-31 14:03:09  ZORVANTIS closed normally after 25 min (build B).\n");
  EXPECT_EQ(readLastRun(dir.path()), "");
  spit(dir / "last_run.txt", "2024-05-31 14:03:09  ZORVANTIS closed unexpectedly after 3 s (code 1, build B). "
                             "The log was saved. Tell Drevo.\n");
  EXPECT_EQ(readLastRun(dir.path()),
            "ZORVANTIS closed unexpectedly after 3 s (code 1, build B). The log was saved. Tell Drevo.");
  spit(dir / "last_run.txt", "Tell Drevo.");
  EXPECT_EQ(readLastRun(dir.path()), "Tell Drevo.");
}

TEST(GameArgs, NameChannelAndServerInOrder) {
  Manifest m;
  m.Server.Address = "A";
  m.Server.Port = 7777;
  Manifest ptr = m;
  ptr.Channel = "ptr";
  Manifest noPort = m;
  noPort.Server.Port = 0;
  using L = std::vector<std::string>;
  EXPECT_EQ(connectArgs(&m, nickArgs("Ace", {})), (L{"--nick=Ace", "--connect=A", "--port=7777"}));
  EXPECT_EQ(connectArgs(&ptr, nickArgs("Ace", {"x", "y"})),
            (L{"x", "y", "--nick=Ace", "--channel=ptr", "--connect=A", "--port=7777"}));
  EXPECT_EQ(nickArgs("A", {}), L{});
  EXPECT_EQ(nickArgs("Jos\xC3\xA9", {}), L{});
  EXPECT_EQ(nickArgs("  Ace  ", {}), L{"--nick=Ace"});
  EXPECT_EQ(nickArgs("Ace", {"--nickname=Bob"}), L{"--nickname=Bob"});
  EXPECT_EQ(connectArgs(&m, {"--connect=B"}), L{"--connect=B"});
  EXPECT_EQ(connectArgs(&noPort, {}), L{"--connect=A"});
  EXPECT_EQ(connectArgs(nullptr, {"x"}), L{"x"});
  EXPECT_EQ(connectArgs(&ptr, {"--channel=live"}), (L{"--channel=live", "--connect=A", "--port=7777"}));
}

// The process start is replaced, so the list handed to the game can be read.
class StartGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = startGameProcess;
    startGameProcess = [this](const std::filesystem::path& exe, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd) {
      startedExe = exe;
      startedArgs = args;
      startedIn = cwd;
      return StartResult{424242, fail};
    };
    std::filesystem::create_directories(dir / "game");
    spit(dir / "game" / "Zorvantis.x86_64", "x");
    st.set([&](State::Fields& f) {
      f.GameExe = dir / "game" / "Zorvantis.x86_64";
      f.Root = dir.path();
      f.Build = "B2";
      f.Phase = PhaseReady;
    });
  }
  void TearDown() override { startGameProcess = saved; }

  TempDir dir;
  State st;
  decltype(startGameProcess) saved;
  std::filesystem::path startedExe, startedIn;
  std::vector<std::string> startedArgs{"<not started>"};
  Error fail;
};

TEST_F(StartGameTest, StartsUnderTheGameLockWithTheSeparator) {
  auto m = std::make_shared<Manifest>();
  m->Server.Address = "A";
  m->Server.Port = 7777;
  st.set([&](State::Fields& f) { f.Manifest = m; });
  ASSERT_TRUE(startGame(st, {"--nick=Ace"}).ok());
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"--", "--nick=Ace", "--connect=A", "--port=7777"}));
  EXPECT_EQ(startedIn, dir / "game");
  const Snapshot s = st.snapshot();
  EXPECT_EQ(s.Phase, PhaseInGame);
  ASSERT_TRUE(s.Game);
  EXPECT_EQ(s.Game->Pid, 424242);
  EXPECT_EQ(s.Game->Build, "B2");
  EXPECT_EQ(slurp(dir / "game.lock"), std::to_string(test::selfPid()) + "\n");
}

TEST_F(StartGameTest, EmptyListAndExistingSeparatorGetNoSecondOne) {
  ASSERT_TRUE(startGame(st, {}).ok());
  EXPECT_EQ(startedArgs, std::vector<std::string>{});
  std::filesystem::remove(dir / "game.lock");
  ASSERT_TRUE(startGame(st, {"--", "x"}).ok());
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"--", "x"}));
}

TEST_F(StartGameTest, FailuresLeaveTheLockAlone) {
  fail = Error::make("start: no such file");
  EXPECT_EQ(startGame(st, {}).message(), "start: no such file");
  EXPECT_FALSE(std::filesystem::exists(dir / "game.lock")) << "released after a failed start";
  std::filesystem::remove(dir / "game" / "Zorvantis.x86_64");
  startedArgs = {"<not started>"};
  EXPECT_EQ(startGame(st, {}).message(), "the game is not installed at " + (dir / "game" / "Zorvantis.x86_64").string());
  EXPECT_EQ(startedArgs, std::vector<std::string>{"<not started>"});
  EXPECT_FALSE(std::filesystem::exists(dir / "game.lock"));
  EXPECT_EQ(st.snapshot().Phase, PhaseReady);
}

TEST(GameRun, OutputLogGoesBesideTheGameOrIntoIt) {
  TempDir dir;
  std::filesystem::create_directories(dir / "game");
  EXPECT_EQ(gameStdoutPath(dir / "game"), dir / "logs" / "game-stdout.log");
  TempDir other;
  std::filesystem::create_directories(other / "game");
  spit(other / "logs", "a file where the folder should be");
  EXPECT_EQ(gameStdoutPath(other / "game"), other / "game" / "game-stdout.log");
}

#ifndef _WIN32
// The game's output never goes through a link (whose target it would empty), and
// once past its cap keeps only its newest part.
TEST(GameRun, OutputNeitherFollowsALinkNorGrowsPastItsCap) {
  namespace fs = std::filesystem;
  TempDir dir, outside;
  spit(outside / "precious", "keep me");
  fs::create_directories(dir / "logs");
  const struct {
    const char* what;
    std::function<void()> plant;
  } planted[] = {
      {"a symbolic link", [&] { fs::create_symlink(outside / "precious", dir / "logs" / "game-stdout.log"); }},
      {"a hard link", [&] { fs::create_hard_link(outside / "precious", dir / "logs" / "game-stdout.log"); }},
      {"a linked folder",
       [&] {
         fs::remove(dir / "logs");
         fs::create_directories(outside / "logs");
         spit(outside / "logs" / "game-stdout.log", "keep me");
         fs::create_symlink(outside / "logs", dir / "logs");
       }},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.what);
    fs::remove_all(dir / "logs");
    fs::create_directories(dir / "logs");
    p.plant();
    const StartResult r = startProcess("/bin/echo", {"game output"}, dir.path(), dir / "logs" / "game-stdout.log");
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    int status = 0;
    ASSERT_TRUE(waitProcess(r.pid, status));
    EXPECT_EQ(slurp(outside / "precious"), "keep me");
    if (fs::exists(outside / "logs" / "game-stdout.log")) {
      EXPECT_EQ(slurp(outside / "logs" / "game-stdout.log"), "keep me");
    }
    fs::remove_all(outside / "logs");
  }

  // A plain file is emptied and written; past the limit only the newest lines stay.
  fs::remove_all(dir / "logs");
  fs::create_directories(dir / "logs");
  const fs::path out = dir / "logs" / "game-stdout.log";
  spit(out, "from the last run\n");
  const StartResult r = startProcess("/bin/echo", {"game output"}, dir.path(), out);
  int status = 0;
  ASSERT_TRUE(r.err.ok() && waitProcess(r.pid, status));
  EXPECT_EQ(slurp(out), "game output\n");
  std::string big;
  for (int i = 0; big.size() < 10000; i++) big += "line " + std::to_string(i) + "\n";
  spit(out, big);
  EXPECT_EQ(keepNewest(out, 20000, 1000), -1) << "below the limit";
  const std::int64_t kept = keepNewest(out, 5000, 1000);
  const std::string after = slurp(out);
  EXPECT_EQ(kept, static_cast<std::int64_t>(after.size()));
  EXPECT_LE(after.size(), 1000u);
  EXPECT_GT(after.size(), 950u);
  EXPECT_TRUE(big.ends_with(after));
  EXPECT_TRUE(after.starts_with("line ")) << "from a line's start";
  EXPECT_EQ(big[big.size() - after.size() - 1], '\n');
  fs::remove(out);
  fs::create_symlink(outside / "precious", out);
  spit(outside / "precious", big);
  EXPECT_EQ(keepNewest(out, 5000, 1000), -1) << "never through a link";
  EXPECT_EQ(slurp(outside / "precious"), big);
}
#endif

class CollectTest : public ::testing::Test {
 protected:
  struct Entry {
    std::string name, data;
    int method = -1;
  };
  // The archive's entries in their order, read with libzip.
  static std::vector<Entry> entries(const std::filesystem::path& zip) {
    std::vector<Entry> out;
    int err = 0;
    zip_t* z = zip_open(zip.string().c_str(), ZIP_RDONLY, &err);
    if (!z) return out;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(zip_get_num_entries(z, 0)); i++) {
      zip_stat_t st;
      zip_stat_index(z, i, 0, &st);
      Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
      if (zip_file_t* f = zip_fopen_index(z, i, 0)) {
        e.data.resize(static_cast<std::size_t>(std::max<zip_int64_t>(0, zip_fread(f, e.data.data(), st.size))));
        zip_fclose(f);
      }
      out.push_back(std::move(e));
    }
    zip_discard(z);
    return out;
  }
  static std::vector<std::string> names(const std::filesystem::path& zip) {
    std::vector<std::string> out;
    for (const Entry& e : entries(zip)) out.push_back(e.name);
    return out;
  }
  TempDir root, game;
};

TEST_F(CollectTest, PacksTheFiveNewestLogsThenStateThenTheLaunchersRecord) {
  std::filesystem::create_directories(game / "logs");
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 8; i++) {
    const std::string name = i % 2 ? "g" + std::to_string(i) + ".LOG" : "g" + std::to_string(i) + ".log";
    spit(game / "logs" / name, "log " + std::to_string(i));
    std::filesystem::last_write_time(game / "logs" / name, now - std::chrono::minutes(10 - i));
  }
  spit(game / "logs" / "crash.txt", "no");
  spit(game / "last_session.json", "{}");
  spit(game / "settings.cfg", "x");
  spit(root / "launcher.log", "l");
  spit(root / "build.json", "{}");
  std::filesystem::create_directories(root / "ptr");
  spit(root / "ptr" / "build.json", "{}");
  const Collected c = collectLogs(root.path(), game.path());
  ASSERT_TRUE(c.err.ok()) << c.err.message();
  EXPECT_EQ(c.archive, root / "logs" / "send-to-drevo.zip");
  EXPECT_EQ(c.files, 10);
  EXPECT_EQ(names(c.archive),
            (std::vector<std::string>{"godot/g7.LOG", "godot/g6.log", "godot/g5.LOG", "godot/g4.log", "godot/g3.LOG",
                                      "godot/last_session.json", "godot/settings.cfg", "launcher.log", "build.json",
                                      "ptr/build.json", "README.txt"}));
  const std::vector<Entry> all = entries(c.archive);
  const std::string readme = all.back().data;
  EXPECT_NE(readme.find(" by launcher " + std::string(launcherVersion) + " (build " + buildStamp + ").\n"),
            std::string::npos) << readme;
  EXPECT_NE(readme.find("\ngodot/: the game's last 5 logs, last_session.json and breadcrumbs.log. launcher.log, "
                        "last_run.txt: the launcher's record.\nSend this file to Drevo.\n"),
            std::string::npos) << readme;
  for (const Entry& e : all) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  EXPECT_FALSE(std::filesystem::exists(root / "logs" / "send-to-drevo.zip.part"));
}

TEST_F(CollectTest, NothingToPackMakesNothing) {
  const Collected c = collectLogs(root.path(), game / "missing");
  EXPECT_EQ(c.err.message(), "no logs found in " + (game / "missing" / "logs").string() + " or " + root.path().string());
  EXPECT_FALSE(std::filesystem::exists(root / "logs"));
}

TEST_F(CollectTest, ASecondCollectionReplacesTheFirstAndAStalePartFile) {
  spit(root / "launcher.log", "l");
  ASSERT_TRUE(collectLogs(root.path(), game.path()).err.ok());
  spit(root / "logs" / "send-to-drevo.zip.part", "stale");
  spit(root / "last_run.txt", "r");
  const Collected c = collectLogs(root.path(), game.path());
  ASSERT_TRUE(c.err.ok()) << c.err.message();
  EXPECT_EQ(c.files, 2);
  EXPECT_EQ(names(c.archive), (std::vector<std::string>{"launcher.log", "last_run.txt", "README.txt"}));
}

#ifndef _WIN32
// What the bundle packs when the folders hold links, pipes, huge or oddly named files:
// only regular files reached without a link, each cut to its newest part, all within
// a cap, every file packed or left out named in the README.
TEST_F(CollectTest, BundleTakesOnlyRegularFilesWithinItsCapsAndSaysWhat) {
  namespace fs = std::filesystem;
  const auto sparse = [](const fs::path& p, std::int64_t size, const std::string& tail) {
    test::spit(p, "");
    fs::resize_file(p, static_cast<std::uintmax_t>(size) - tail.size());
    std::ofstream(p, std::ios::app | std::ios::binary) << tail;
  };
  const auto spit = [](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    test::spit(p, bytes);
  };
  const auto has = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& game, const fs::path& outside)> setup;
    // The archive's entries by name (README.txt among them) and the README.
    std::function<void(const fs::path& root, const std::map<std::string, std::string>& packed,
                       const std::string& readme)>
        check;
  };
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const Case cases[] = {
      {"a link to a file outside",
       [&](const fs::path& root, const fs::path& game, const fs::path& outside) {
         spit(outside / "id_ed25519", key);
         fs::create_directories(game / "logs");
         fs::create_symlink(outside / "id_ed25519", game / "logs" / "zz.log");
         fs::create_symlink(outside / "id_ed25519", game / "settings.cfg");
         fs::create_symlink(outside / "id_ed25519", root / "settings.json");
         spit(game / "logs" / "a.log", "game log");
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         for (const auto& [name, data] : packed) EXPECT_FALSE(has(data, key)) << name;
         EXPECT_EQ(packed.at("godot/a.log"), "game log");
         EXPECT_TRUE(has(readme, "\n  godot/zz.log: a symbolic link\n")) << readme;
         EXPECT_TRUE(has(readme, "\n  godot/settings.cfg: a symbolic link\n")) << readme;
         EXPECT_TRUE(has(readme, "\n  settings.json: a symbolic link\n")) << readme;
       }},
      {"a link to a folder outside",
       [&](const fs::path& root, const fs::path& game, const fs::path& outside) {
         spit(outside / "logs" / "cookies.log", key);
         spit(outside / "build.json", key);
         fs::create_symlink(outside / "logs", game / "logs");
         fs::create_symlink(outside, root / "ptr");
         spit(root / "launcher.log", "l");
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         EXPECT_EQ(packed.size(), 2u) << "launcher.log and README.txt";
         for (const auto& [name, data] : packed) EXPECT_FALSE(has(data, key)) << name;
         EXPECT_TRUE(has(readme, "the folder logs on its way is a link or not a folder\n")) << readme;
         EXPECT_TRUE(has(readme, "\n  ptr/build.json: the folder ptr on its way is a link or not a folder\n"))
             << readme;
       }},
      {"a FIFO",
       [&](const fs::path& root, const fs::path& game, const fs::path&) {
         fs::create_directories(game / "logs");
         ASSERT_EQ(::mkfifo((game / "logs" / "pipe.log").c_str(), 0644), 0);
         ASSERT_EQ(::mkfifo((root / "last_run.txt").c_str(), 0644), 0);
         spit(root / "launcher.log", "l");
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         EXPECT_EQ(packed.size(), 2u);
         EXPECT_TRUE(has(readme, "\n  godot/pipe.log: a named pipe\n")) << readme;
         EXPECT_TRUE(has(readme, "\n  last_run.txt: a named pipe\n")) << readme;
       }},
      {"/dev/urandom through a link",
       [&](const fs::path& root, const fs::path& game, const fs::path&) {
         fs::create_directories(game / "logs");
         fs::create_symlink("/dev/urandom", game / "logs" / "r.log");
         fs::create_symlink("/dev/zero", root / "launcher.log");
         spit(root / "build.json", "{}");
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         EXPECT_EQ(packed.size(), 2u);
         EXPECT_TRUE(has(readme, "\n  godot/r.log: a symbolic link\n")) << readme;
         EXPECT_TRUE(has(readme, "\n  launcher.log: a symbolic link\n")) << readme;
       }},
      {"100 MB logs",
       [&](const fs::path& root, const fs::path& game, const fs::path&) {
         const auto now = fs::file_time_type::clock::now();
         for (int i = 0; i < 5; i++) {
           const fs::path p = game / "logs" / ("big" + std::to_string(i) + ".log");
           fs::create_directories(p.parent_path());
           sparse(p, 100 << 20, "end of big" + std::to_string(i) + "\n");
           fs::last_write_time(p, now - std::chrono::minutes(i));  // big0 is the newest
         }
         spit(root / "launcher.log", "the launcher's record\n");
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         EXPECT_EQ(packed.at("launcher.log"), "the launcher's record\n") << "the records come first";
         const std::string& newest = packed.at("godot/big0.log");
         EXPECT_EQ(static_cast<std::int64_t>(newest.size()), kPackedPerFile);
         EXPECT_TRUE(newest.ends_with("end of big0\n"));
         EXPECT_TRUE(has(readme, strf("\n  godot/big0.log (cut: its newest %d of %d bytes)\n", kPackedPerFile,
                                      100 << 20)))
             << readme;
         std::int64_t total = 0;
         for (const auto& [name, data] : packed) total += static_cast<std::int64_t>(data.size());
         EXPECT_LE(total, kPackedTotal + 4096);
         EXPECT_FALSE(packed.contains("godot/big4.log"));
         EXPECT_TRUE(has(readme, "\n  godot/big4.log: no room left in the archive\n")) << readme;
       }},
      {"names that are not UTF-8, or hold a backslash or a line end",
       [&](const fs::path&, const fs::path& game, const fs::path&) {
         spit(game / "logs" / "caf\xe9 100%.log", "bonjour");
         spit(game / "logs" / "ok.log", "ok");
         spit(game / "logs" / "..\\..\\evil.log", "up");
         spit(game / "logs" / "two\nlines.log", "nl");
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         EXPECT_EQ(packed.at("godot/caf%E9 100%25.log"), "bonjour");
         EXPECT_EQ(packed.at("godot/ok.log"), "ok");
         EXPECT_EQ(packed.at("godot/..%5C..%5Cevil.log"), "up");
         EXPECT_EQ(packed.at("godot/two%0Alines.log"), "nl");
         EXPECT_TRUE(has(readme, "\n  godot/caf%E9 100%25.log (7 bytes): its name is not UTF-8")) << readme;
       }},
      {"a stale .part",
       [&](const fs::path& root, const fs::path&, const fs::path&) {
         spit(root / "launcher.log", "l");
         const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
         for (const char* name : {"send-to-drevo.zip.part", "send-to-drevo.zip.part.Ab12Cd"}) {
           spit(root / "logs" / name, std::string(1000, 'j'));
           fs::last_write_time(root / "logs" / name, old);
         }
         spit(root / "logs" / "send-to-drevo.zip.part.Xy34Zw", "another launcher's, being written");
       },
       [&](const fs::path& root, const auto& packed, const std::string&) {
         EXPECT_EQ(packed.size(), 2u);
         EXPECT_FALSE(fs::exists(root / "logs" / "send-to-drevo.zip.part"));
         EXPECT_FALSE(fs::exists(root / "logs" / "send-to-drevo.zip.part.Ab12Cd"));
         EXPECT_TRUE(fs::exists(root / "logs" / "send-to-drevo.zip.part.Xy34Zw")) << "written a moment ago";
       }},
      {"a long launcher log ending in a crash record",
       [&](const fs::path& root, const fs::path&, const fs::path&) {
         sparse(root / "launcher.log", 20 << 20, "2024-05-31 14:03:09 game exit: code -1 signal \"SIGSEGV\"\n");
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         EXPECT_TRUE(packed.at("launcher.log").ends_with("signal \"SIGSEGV\"\n"));
         EXPECT_TRUE(has(readme, strf("\n  launcher.log (cut: its newest %d of %d bytes)\n", kPackedPerFile, 20 << 20)))
             << readme;
       }},
      {"game-stdout.log",
       [&](const fs::path& root, const fs::path&, const fs::path&) {
         spit(root / "logs" / "game-stdout.log", "handle_crash: Program crashed with signal 11\n");
         spit(root / "ptr" / "logs" / "game-stdout.log", "ptr output\n");
         spit(root / "settings.json", "{\"name\": \"Bo\"}");
         spit(root / "build.json", "{}");
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         EXPECT_EQ(packed.at("game-stdout.log"), "handle_crash: Program crashed with signal 11\n");
         EXPECT_EQ(packed.at("ptr/game-stdout.log"), "ptr output\n");
         EXPECT_TRUE(has(readme, "\nPacked:\n  build.json (2 bytes): the installed build\n"
                                 "  settings.json (14 bytes): the channel and the player's name\n"
                                 "  game-stdout.log (45 bytes): the game's standard output and error\n"
                                 "  ptr/game-stdout.log (11 bytes): the PTR game's standard output and error\n"))
             << readme;
       }},
      {"an address with user-info and a token",
       [&](const fs::path& root, const fs::path&, const fs::path&) {
         ASSERT_FALSE(openLog(root, {"--manifest", "https://bo:hunter2@h.example/latest.json?token=s3cret"}));
         logf("channel live, manifest %s, game dir %s", "https://bo:hunter2@h.example/latest.json?token=s3cret",
              root);
         closeLog();
       },
       [&](const fs::path&, const auto& packed, const std::string& readme) {
         const std::string& log = packed.at("launcher.log");
         EXPECT_FALSE(has(log, "hunter2")) << log;
         EXPECT_FALSE(has(log, "s3cret")) << log;
         EXPECT_TRUE(has(log, "starting: [--manifest https://***@h.example/latest.json?token=***]\n")) << log;
         EXPECT_TRUE(has(log, "manifest https://***@h.example/latest.json?token=***, game dir")) << log;
         EXPECT_TRUE(has(readme, "\n  launcher.log (")) << readme;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir r, g, outside;
    c.setup(r.path(), g.path(), outside.path());
    if (testing::Test::HasFatalFailure()) return;
    const Collected got = collectLogs(r.path(), g.path());
    ASSERT_TRUE(got.err.ok()) << got.err.message();
    std::map<std::string, std::string> packed;
    for (Entry& e : entries(got.archive)) packed[e.name] = std::move(e.data);
    ASSERT_TRUE(packed.contains("README.txt"));
    EXPECT_EQ(got.files, static_cast<int>(packed.size()) - 1);
    const std::string readme = packed.at("README.txt");
    for (const auto& [name, data] : packed) {
      if (name != "README.txt") {
        EXPECT_TRUE(has(readme, "\n  " + name + " (")) << name << " is listed";
      }
    }
    EXPECT_LT(std::filesystem::file_size(got.archive), std::uintmax_t{64} << 20);
    c.check(r.path(), packed, readme);
  }
}
#endif

// PowerShell ends a single-quoted literal at ' and at each of U+2018 to U+201B; each
// must be doubled, or a folder name can end the literal and run code.
TEST(Shortcut, PsLiteralDoublesEveryQuotePowerShellKnows) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"C:\\Users\\bo", "'C:\\Users\\bo'"},
      {"O'Brien", "'O''Brien'"},
      {"O\u2019Brien-Zo\u00eb", "'O\u2019\u2019Brien-Zo\u00eb'"},
      {"\u2018a\u2019 \u201ab\u201b", "'\u2018\u2018a\u2019\u2019 \u201a\u201ab\u201b\u201b'"},
      {"x\u2019; calc; \u2019", "'x\u2019\u2019; calc; \u2019\u2019'"},
      {"\u201c\u201d\u201e\"$(x)`", "'\u201c\u201d\u201e\"$(x)`'"},  // literal inside single quotes
      {"\xe2\x80'\xe9", "'\xe2\x80''\xe9'"},  // bytes that are not UTF-8 pass; the quote is still doubled
  };
  for (const auto& c : cases) EXPECT_EQ(psLiteral(c.in), c.out) << c.in;
}

TEST(Shortcut, ScriptKeepsEveryPathOneLiteral) {
  EXPECT_EQ(shortcutScript("C:\\Users\\O'Brien\\Desktop\\ZORVANTIS.lnk", "C:\\Users\\O'Brien\\My Games\\Zorvantis\\ZorvantisLauncher.exe"),
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\O''Brien\\Desktop\\ZORVANTIS.lnk'); "
            "$s.TargetPath='C:\\Users\\O''Brien\\My Games\\Zorvantis\\ZorvantisLauncher.exe'; "
            "$s.WorkingDirectory='C:\\Users\\O''Brien\\My Games\\Zorvantis'; $s.Description='ZORVANTIS'; $s.Save()");
  EXPECT_EQ(shortcutScript(utf8Path("C:\\Users\\O\u2019Brien-Zo\u00eb\\Desktop\\ZORVANTIS.lnk"),
                           utf8Path("C:\\Users\\O\u2019Brien-Zo\u00eb\\Z\\ZorvantisLauncher.exe")),
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\O\u2019\u2019Brien-Zo\u00eb\\Desktop\\"
            "ZORVANTIS.lnk'); $s.TargetPath='C:\\Users\\O\u2019\u2019Brien-Zo\u00eb\\Z\\ZorvantisLauncher.exe'; "
            "$s.WorkingDirectory='C:\\Users\\O\u2019\u2019Brien-Zo\u00eb\\Z'; $s.Description='ZORVANTIS'; $s.Save()");
}

TEST(Shortcut, DesktopExecQuoting) {
  EXPECT_EQ(desktopExecValue("/home/bo/.local/share/zorvantis/ZorvantisLauncher"),
            "/home/bo/.local/share/zorvantis/ZorvantisLauncher");
  EXPECT_EQ(desktopExecValue("/home/o'brien/My Games/Z"), "\"/home/o'brien/My Games/Z\"");
  EXPECT_EQ(desktopExecValue("/a $b/100%/c\"d"), "\"/a \\\\$b/100%%/c\\\\\"d\"");
  // A line feed is quoted and escaped, so it cannot start a line of its own.
  EXPECT_EQ(desktopExecValue("/x\nExec=/bin/evil %u/Z"), "\"/x\\nExec=/bin/evil %%u/Z\"");
  EXPECT_EQ(desktopExecValue("/x/100%done/Z"), "/x/100%%done/Z");
  EXPECT_EQ(desktopString(" a\tb\\c\r\n"), "\\sa\\tb\\\\c\\r\\n");
  EXPECT_TRUE(desktopSafe("/home/zo\u00eb/a\nb\tc"));
  EXPECT_FALSE(desktopSafe("/home/caf\xe9/Z"));
  EXPECT_FALSE(desktopSafe("/home/a\x1b[2J/Z"));
}

#ifndef _WIN32
// The entry a real placement writes: one Exec line and one Path line whatever the
// install path holds; a path that cannot be written safely gets no entry at all.
TEST(Shortcut, DesktopEntryKeepsEveryPathOnItsOwnLine) {
  TempDir home;
  const char* was = std::getenv("HOME");
  const std::string saved = was ? was : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const std::filesystem::path entry = home / "Desktop" / "ZORVANTIS.desktop";
  const std::filesystem::path target = home / "in\nExec=/bin/evil" / "100% zorv" / "ZorvantisLauncher";
  const Error made = desktopShortcut(target);
  const std::string text = slurp(entry);
  std::filesystem::remove(entry);
  const Error refused = desktopShortcut(home / "caf\xe9" / "ZorvantisLauncher");
  const bool none = !std::filesystem::exists(entry);
  ::setenv("HOME", saved.c_str(), 1);

  ASSERT_TRUE(made.ok()) << made.message();
  const std::string folder = (home / "in").string() + "\\nExec=/bin/evil/100% zorv";
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=ZORVANTIS\nComment=ZORVANTIS launcher\nExec=\"" +
                      (home / "in").string() + "\\nExec=/bin/evil/100%% zorv/ZorvantisLauncher\"\nPath=" + folder +
                      "\nTerminal=false\n");
  EXPECT_EQ(refused.message(), "shortcut: the install path \"" + (home / "caf").string() +
                                   "\\xe9/ZorvantisLauncher\" cannot be written into a desktop entry");
  EXPECT_TRUE(none);
}
#endif

}  // namespace
}  // namespace zorv

#include "launcher/main.h"

namespace zorv {
namespace {

TEST(Console, BarsInWholeMebibytesWithALineFeedAtTheEnd) {
  const std::int64_t mib = 1 << 20;
  auto bar = progressBar("game    ");
  testing::internal::CaptureStdout();
  bar(3 * mib, 12 * mib);
  bar(12 * mib * 999 / 1000, 12 * mib);
  bar(12 * mib, 12 * mib);
  bar(5, 0);  // no total: nothing drawn
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\r  game     [######...................]  25%  3 / 12 MB"
            "\r  game     [########################.]  99%  11 / 12 MB"
            "\r  game     [#########################] 100%  12 / 12 MB\n");
}

// Speed and time left follow the counter; a drawing narrower than the one before
// covers what that one left on the line, and a finished bar drops them.
TEST(Console, BarsCarryTheFiguresAndCoverTheLongerDrawingBefore) {
  const std::int64_t mib = 1 << 20;
  auto bar = progressBar("game    ");
  testing::internal::CaptureStdout();
  bar(3 * mib, 12 * mib, " \u00B7 2.0 MB/s \u00B7 about 5 s left");
  bar(4 * mib, 12 * mib, " \u00B7 2.0 MB/s");
  bar(12 * mib, 12 * mib);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\r  game     [######...................]  25%  3 / 12 MB \u00B7 2.0 MB/s \u00B7 about 5 s left"
            "\r  game     [########.................]  33%  4 / 12 MB \u00B7 2.0 MB/s" + std::string(17, ' ') +
            "\r  game     [#########################] 100%  12 / 12 MB" + std::string(10, ' ') + "\n");
}

// A download that stops part-way leaves its bar without a line feed; the next line
// of the console ends the bar's line first, and only once.
TEST(Console, ALineAfterAnUnfinishedBarStartsOnALineOfItsOwn) {
  const std::int64_t mib = 1 << 20;
  testing::internal::CaptureStdout();
  progressBar("launcher")(3 * mib, 12 * mib);
  say("updating to build %s (%d MB)", "b2", 12);
  say("next");
  progressBar("game    ")(12 * mib, 12 * mib);
  say("done");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\r  launcher [######...................]  25%  3 / 12 MB\n"
            "  updating to build b2 (12 MB)\n"
            "  next\n"
            "\r  game     [#########################] 100%  12 / 12 MB\n"
            "  done\n");
}

}  // namespace
}  // namespace zorv
