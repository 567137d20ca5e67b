// The next build pre-loaded ahead of its release, end to end: zorvantis-publish
// -preload and -release against nginx, and the console launcher. The release takes
// the staged build without a byte of it crossing the network again; a pre-load cut by
// kills never installs a torn build; a next build that changes or goes is dropped; a
// disk without room refuses it.
#include <signal.h>
#include <sys/mount.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/base/format.h"
#include "launcher/os/exenames.h"
#include "launcher/update.h"
#include "tests/nginx.h"
#include "tests/chunkstore.h"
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
const std::string kDot = "  \u00B7  ";

// Every file under root, by its "/"-separated name, with its SHA-256.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = test::sha256Of(slurp(e.path()));
  }
  return out;
}

// A host served by nginx (limit_rate when given), the makers' game folder and a
// player's install folder.
struct World {
  explicit World(long long limitRate = 0, fs::path installAt = {}) : host(limitRate) {
    if (!installAt.empty()) install = installAt;
    fs::create_directories(game / "data");
    fs::copy_file(test::fakegameExe(), game / kExe);
    setBuild("A", 1 << 20);
  }

  // The game folder as build name: its version file and content of its own.
  void setBuild(const std::string& name, std::size_t bytes) {
    spit(game / "data" / "version.txt", name + "\n");
    const unsigned seed = static_cast<unsigned>(std::hash<std::string>()(name));
    spit(game / "data" / "content.pak", test::randomBytes(bytes, seed));
    for (int i = 0; i < 12; i++) spit(game / "data" / strf("level%02d.bin", i), test::randomBytes(20000, seed + i));
  }

  void publish(const std::string& build, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {PUBLISH_EXE, "-host", host.root().string(), "-base", host.url("/")};
    if (!build.empty()) args.insert(args.end(), {"-build", build});
    args.insert(args.end(), more.begin(), more.end());
    if (!build.empty()) args.push_back(game.string());
    const RunResult r = test::run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void preload(const std::string& build, const std::string& releaseAt, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"-preload", "-release-at", releaseAt});
    publish(build, more);
  }
  void release(const std::string& build) { publish("", {"-release", build}); }

  test::RunOptions options() const {
    test::RunOptions opts;
    opts.env = {{"HOME", (dir / "home").string()}, {"LOCALAPPDATA", (dir / "local").string()}, {"APPDATA", ""}};
    opts.timeout = 60s;
    return opts;
  }
  std::vector<std::string> argv(bool play = false) const {
    std::vector<std::string> args = {test::launcherExe(), "--no-ui", "--no-self-update", "--dir", install.string(),
                                     "--manifest", host.url("/latest.json")};
    if (!play) args.push_back("--no-run");
    return args;
  }
  RunResult launcher(bool play = false) const { return test::run(argv(play), options()); }

  // Requests nginx answered for paths that begin with prefix, and the body bytes it
  // sent for them.
  int served(const std::string& prefix) const { return test::countOf(slurp(host.accessLog()), "GET " + prefix); }
  long long sent(const std::string& prefix) const {
    long long total = 0;
    std::istringstream lines(slurp(host.accessLog()));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("\"GET " + prefix);
      if (at == std::string::npos) continue;
      std::istringstream rest(line.substr(line.find('"', at + 1) + 1));
      int status = 0;
      long long bytes = 0;
      rest >> status >> bytes;
      total += bytes;
    }
    return total;
  }

  std::string log() const { return slurp(install / "launcher.log"); }
  std::string version() const { return slurp(install / "game" / "data" / "version.txt"); }
  std::string staged() const { return slurp(install / "game.next" / "data" / "version.txt"); }

  TempDir dir;
  fs::path game = dir / "game-src";
  fs::path install = dir / "install";
  test::NginxHost host;
};

class PreloadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxHost::available()) GTEST_SKIP() << "no nginx";
  }
};

TEST_F(PreloadE2e, TheReleaseTakesThePreloadedBuildWithNothingDownloadedAndPlaysIt) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed builds: the pre-load fetches chunks" : "archives");
    World w;
    const std::vector<std::string> index = indexed ? std::vector<std::string>{"-index"} : std::vector<std::string>{};
    w.publish("A", index);
    ASSERT_EQ(w.launcher().status, 0) << w.log();
    w.setBuild("B", 1 << 20);
    const std::map<std::string, std::string> b = treeOf(w.game);
    w.preload("B", "2030-01-20T10:00:00Z", index);

    RunResult r = w.launcher();
    ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
    EXPECT_TRUE(test::matches(r.out, "next: B" + kDot + "pre-loaded" + kDot + "releases Jan 20, 2030 \\d\\d:\\d\\d\n"))
        << r.out;
    EXPECT_EQ(w.version(), "A\n") << "the current build plays until the release";
    EXPECT_EQ(treeOf(w.install / "game.next"), b);
    EXPECT_EQ(w.served("/builds/B.zip"), indexed ? 0 : 1) << "indexed builds pre-load by chunks";
    const int chunks = w.served("/chunks/");
    if (indexed) {
      EXPECT_GT(chunks, 0);
    }
    // Staged once: a later start downloads nothing more.
    const long long before = w.sent("/builds/") + w.sent("/chunks/");
    ASSERT_EQ(w.launcher().status, 0);
    EXPECT_EQ(w.sent("/builds/") + w.sent("/chunks/"), before);

    w.release("B");
    const test::RunOptions opts = w.options();
    test::RunOptions play = opts;
    play.env["ZORVANTIS_FAKEGAME_ARGS"] = (w.dir / "game-args.txt").string();
    r = test::run(w.argv(true), play);
    ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
    EXPECT_TRUE(test::contains(w.log(), "build B comes from the pre-load: nothing to download")) << w.log();
    EXPECT_EQ(w.sent("/builds/") + w.sent("/chunks/"), before) << "no archive, index or chunk at the hour";
    EXPECT_EQ(treeOf(w.install / "game"), b);
    EXPECT_FALSE(fs::exists(w.install / "game.next"));
    EXPECT_FALSE(fs::exists(w.install / "preload.json"));
    EXPECT_EQ(readInstalled(w.install)->Build, "B");
    EXPECT_TRUE(test::contains(slurp(w.dir / "game-args.txt"), "cwd: " + (w.install / "game").string()))
        << "build B was played";
    if (indexed) {
      // The recorded index is the staged build's, so the next update is a delta and
      // --verify checks the build.
      EXPECT_FALSE(readInstalled(w.install)->Index.empty());
      std::vector<std::string> verify = w.argv();
      verify.push_back("--verify");
      r = test::run(verify, opts);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }
}

// A staged build that was changed on disk after its pre-load is not what was
// published: the release drops it and downloads the build, archives alone or
// indexed, whatever changed.
TEST_F(PreloadE2e, AStagedBuildChangedOnDiskIsDroppedAndTheReleaseDownloads) {
  struct Case {
    const char* name;
    bool indexed;
    // Changes install/game.next; outside is a file or folder beside install to lead to.
    std::function<void(const fs::path& install, const fs::path& outside)> change;
  };
  const Case cases[] = {
      {"a byte flipped, archives alone", false,
       [](const fs::path& i, const fs::path&) {
         std::string bytes = slurp(i / "game.next" / "data" / "content.pak");
         bytes[bytes.size() / 2] ^= 1;
         spit(i / "game.next" / "data" / "content.pak", bytes);
       }},
      {"a file more, archives alone", false,
       [](const fs::path& i, const fs::path&) { spit(i / "game.next" / "cheat.dll", "x"); }},
      {"a file made a link out, indexed", true,
       [](const fs::path& i, const fs::path& outside) {
         const fs::path f = i / "game.next" / "data" / "level03.bin";
         fs::copy_file(f, outside);
         fs::remove(f);
         fs::create_symlink(outside, f);
       }},
      {"the folder made a link to a whole copy of the build, indexed", true,
       [](const fs::path& i, const fs::path& outside) {
         fs::rename(i / "game.next", outside);
         fs::create_directory_symlink(outside, i / "game.next");
       }},
      {"the installed build staged under the record of another build's index", true,
       [](const fs::path& i, const fs::path&) {
         fs::remove_all(i / "game.next");
         fs::copy(i / "game", i / "game.next", fs::copy_options::recursive);
         std::string rec = slurp(i / "preload.json");
         const std::string mine = readInstalled(i)->Index, staged = readInstalled(i, "preload.json")->Index;
         rec.replace(rec.find(staged), staged.size(), mine);
         spit(i / "preload.json", rec);
       }},
      {"the installed build staged under a record with no index, archives alone", false,
       [](const fs::path& i, const fs::path&) {
         fs::remove_all(i / "game.next");
         fs::copy(i / "game", i / "game.next", fs::copy_options::recursive);
         const Installed staged = *readInstalled(i, "preload.json");
         ASSERT_FALSE(writeInstalled(i, staged.Build, staged.Sha256, staged.When, "preload.json"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::vector<std::string> index = c.indexed ? std::vector<std::string>{"-index"} : std::vector<std::string>{};
    w.publish("A", index);
    ASSERT_EQ(w.launcher().status, 0) << w.log();
    w.setBuild("B", 1 << 20);
    const std::map<std::string, std::string> b = treeOf(w.game);
    w.preload("B", "2030-01-20T10:00:00Z", index);
    ASSERT_EQ(w.launcher().status, 0) << w.log();
    ASSERT_EQ(treeOf(w.install / "game.next"), b);
    const fs::path outsidePath = w.dir / "outside";
    c.change(w.install, outsidePath);
    const auto outside = fs::is_regular_file(outsidePath) ? slurp(outsidePath) : "";

    w.release("B");
    const RunResult r = w.launcher();
    ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
    EXPECT_TRUE(test::contains(w.log(), "the pre-loaded build B does not check out")) << w.log();
    EXPECT_FALSE(test::contains(w.log(), "comes from the pre-load")) << w.log();
    EXPECT_EQ(treeOf(w.install / "game"), b);
    EXPECT_EQ(readInstalled(w.install)->Build, "B");
    EXPECT_FALSE(fs::exists(w.install / "game.next"));
    if (!outside.empty()) {
      EXPECT_EQ(slurp(outsidePath), outside) << "what the link led to is left alone";
    }
    if (fs::is_directory(outsidePath)) {
      EXPECT_EQ(treeOf(outsidePath), b) << "what the link led to is left alone";
      EXPECT_FALSE(fs::is_symlink(w.install / "game"));
    }
  }
}

// The host need not publish at the hour: the release time in the manifest does it. A
// player whose clock is not there yet keeps the current build.
TEST_F(PreloadE2e, TheReleaseTimeReleasesWithoutTheHostAndNotBeforeIt) {
  World w;
  w.publish("A");
  ASSERT_EQ(w.launcher().status, 0);
  w.setBuild("B", 1 << 20);
  const auto releaseAt = std::chrono::system_clock::now() + 6s;
  w.preload("B", utcStamp(releaseAt));
  ASSERT_EQ(w.launcher().status, 0) << w.log();
  EXPECT_EQ(w.version(), "A\n");
  EXPECT_EQ(w.staged(), "B\n");
  EXPECT_FALSE(test::contains(w.log(), "released at")) << "released before its time";
  std::this_thread::sleep_until(releaseAt + 1500ms);
  const RunResult r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_TRUE(test::contains(w.log(), "build B released at ")) << w.log();
  EXPECT_TRUE(test::contains(w.log(), "build B comes from the pre-load: nothing to download")) << w.log();
  EXPECT_EQ(w.version(), "B\n");
  EXPECT_EQ(w.served("/builds/B.zip"), 1) << "downloaded once, before the hour";
}

// Kills at random points of a slow pre-load: the current build stays whole every
// time, the download resumes where it stopped, and what the release installs is
// exactly the published build.
TEST_F(PreloadE2e, APreloadKilledAtRandomPointsResumesAndNeverInstallsATornBuild) {
  World w(4 << 20);  // 4 MB/s
  w.publish("A");
  ASSERT_EQ(w.launcher().status, 0);
  const std::map<std::string, std::string> a = treeOf(w.install / "game");
  w.setBuild("B", 8 << 20);
  const std::map<std::string, std::string> b = treeOf(w.game);
  w.preload("B", "2030-01-20T10:00:00Z");
  const long long archive = static_cast<long long>(fs::file_size(w.host.root() / "builds" / "B.zip"));
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> delay(100, 2600);
  for (int round = 0; round < 6 && !fs::exists(w.install / "preload.json"); round++) {
    const int pid = test::startBackground(w.argv(), w.options(), w.dir / "bg.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    (void)test::waitExit(pid, 10s);
    SCOPED_TRACE(strf("kill %d", round));
    EXPECT_EQ(treeOf(w.install / "game"), a) << "the current build is untouched";
    EXPECT_EQ(readInstalled(w.install)->Build, "A");
    if (fs::exists(w.install / "preload.json")) {
      EXPECT_EQ(treeOf(w.install / "game.next"), b);
    }
  }
  const RunResult r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_EQ(treeOf(w.install / "game.next"), b);
  EXPECT_GE(w.served("/builds/B.zip"), 2) << "the kills cut the download";
  EXPECT_LT(w.sent("/builds/B.zip"), archive * 3 / 2) << "each start resumed rather than starting over";
  w.release("B");
  ASSERT_EQ(w.launcher().status, 0) << w.log();
  EXPECT_EQ(treeOf(w.install / "game"), b);
  EXPECT_FALSE(fs::exists(w.install / "game.new"));
}

// While the game plays, the pre-load keeps to a quarter of the line (the line not
// measured yet: a quarter of 4 MB/s), counted by what reached the partial file; it
// ends with the game, and the next start goes on from where it stopped.
TEST_F(PreloadE2e, WhileTheGamePlaysThePreloadGoesSlowAndTheNextStartGoesOn) {
  World w;
  w.publish("A");
  ASSERT_EQ(w.launcher().status, 0);
  w.setBuild("B", 24 << 20);
  const std::map<std::string, std::string> b = treeOf(w.game);
  w.preload("B", "2030-01-20T10:00:00Z");
  const long long archive = static_cast<long long>(fs::file_size(w.host.root() / "builds" / "B.zip"));
  test::RunOptions play = w.options();
  play.env["ZORVANTIS_FAKEGAME_SECONDS"] = "3";
  const auto begun = std::chrono::steady_clock::now();
  RunResult r = test::run(w.argv(true), play);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_TRUE(test::contains(w.log(), "the game runs: pre-loading at 1048576 bytes a second")) << w.log();
  const long long whilePlaying = w.sent("/builds/B.zip");
  const fs::path part = partPath(w.install / "Zorvantis-windows.next.zip");
  ASSERT_TRUE(fs::exists(part));
  const long long kept = static_cast<long long>(fs::file_size(part));
  // What the launcher took: one second's burst above the pace at most, over the whole
  // run. The host sent more, into the sockets' buffers, but far from the line's speed.
  EXPECT_GT(kept, 0) << "the pre-load ran while the game did";
  EXPECT_LE(kept, static_cast<long long>((took + 1) * (1 << 20))) << "took " << took << " s";
  EXPECT_LT(whilePlaying, archive / 2);
  EXPECT_FALSE(fs::exists(w.install / "game.next"));

  r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_EQ(treeOf(w.install / "game.next"), b);
  // What reached the disk is not asked for again; what was still in the sockets is.
  EXPECT_LT(w.sent("/builds/B.zip"), archive + whilePlaying - kept / 2) << "the second start resumed";
  EXPECT_EQ(w.version(), "A\n");
  // Its 24 MB file is checked at the release in pieces, as any other.
  w.release("B");
  r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_TRUE(test::contains(w.log(), "build B comes from the pre-load: nothing to download")) << w.log();
  EXPECT_EQ(treeOf(w.install / "game"), b);
}

// A next build replaced while it pre-loads is dropped for the new one; one that the
// host stops naming goes too; one that the host releases before its pre-load ended
// is downloaded on from what arrived.
TEST_F(PreloadE2e, ANextBuildThatChangesOrGoesIsDropped) {
  World w(2 << 20);  // 2 MB/s
  w.publish("A");
  ASSERT_EQ(w.launcher().status, 0);
  w.setBuild("B", 6 << 20);
  w.preload("B", "2030-01-20T10:00:00Z");
  const int pid = test::startBackground(w.argv(), w.options(), w.dir / "bg.log");
  const fs::path part = partPath(w.install / "Zorvantis-windows.next.zip");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(part) && fs::file_size(part) > (1 << 20); }, 30s));
  ::kill(pid, SIGKILL);
  (void)test::waitExit(pid, 10s);

  w.setBuild("C", 1 << 20);
  const std::map<std::string, std::string> c = treeOf(w.game);
  w.preload("C", "2030-02-20T10:00:00Z");
  RunResult r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_TRUE(test::contains(r.out, "next: C" + kDot + "pre-loaded" + kDot + "releases Feb 20, 2030")) << r.out;
  EXPECT_EQ(treeOf(w.install / "game.next"), c);
  EXPECT_EQ(w.version(), "A\n");

  // A fix of the current build, published without a next build: the staging goes.
  w.setBuild("A2", 1 << 20);
  w.publish("A2");
  r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_EQ(w.version(), "A2\n");
  EXPECT_TRUE(test::contains(w.log(), "dropping the pre-loaded build C: the host names it no more")) << w.log();
  for (const char* left : {"game.next", "preload.json", "Zorvantis-windows.next.zip", "Zorvantis-windows.next.zip.part"}) {
    EXPECT_FALSE(fs::exists(w.install / left)) << left;
  }

  // Released before its pre-load ended: the update goes on from what arrived.
  w.setBuild("D", 6 << 20);
  const std::map<std::string, std::string> d = treeOf(w.game);
  w.preload("D", "2030-03-20T10:00:00Z");
  const long long before = w.sent("/builds/D.zip");
  const int again = test::startBackground(w.argv(), w.options(), w.dir / "bg.log");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(part) && fs::file_size(part) > (1 << 20); }, 30s));
  ::kill(again, SIGKILL);
  (void)test::waitExit(again, 10s);
  const long long kept = static_cast<long long>(fs::file_size(part));
  w.release("D");
  r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_EQ(treeOf(w.install / "game"), d);
  EXPECT_TRUE(test::contains(w.log(), "build D was released before its pre-load ended")) << w.log();
  const long long archive = static_cast<long long>(fs::file_size(w.host.root() / "builds" / "D.zip"));
  EXPECT_LE(w.sent("/builds/D.zip") - before, archive - kept + (2 << 20)) << "the kept bytes were not asked again";
}

// A disk that cannot hold the next build beside the current one and a margin is
// never filled: one log line, a word for the player, nothing downloaded.
TEST_F(PreloadE2e, ADiskWithoutRoomRefusesThePreloadAndDownloadsNothing) {
  TempDir disk;
  if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=64m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{disk.path()};
  World w(0, disk.path() / "install");
  w.publish("A");
  ASSERT_EQ(w.launcher().status, 0) << w.log();
  w.setBuild("B", 1 << 20);
  w.preload("B", "2030-01-20T10:00:00Z");
  const RunResult r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_TRUE(test::contains(r.out, "next: B" + kDot + "no room to pre-load")) << r.out;
  EXPECT_EQ(test::countOf(w.log(), "not enough free space to pre-load the build: it needs "), 1) << w.log();
  EXPECT_EQ(w.served("/builds/B.zip"), 0);
  EXPECT_FALSE(fs::exists(w.install / "game.next"));
  EXPECT_EQ(w.version(), "A\n");
}

// A build whose name an address cannot carry as written (a space, "#", "+", letters
// beyond ASCII) is named in the manifest by its escaped form, and pre-loads and
// releases as any other.
TEST_F(PreloadE2e, ABuildNameWithSpacesAndMarksPreloadsAndReleases) {
  const std::string name = "B \u00FC 1.0+rc#2";
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "archives");
    World w;
    const std::vector<std::string> index = indexed ? std::vector<std::string>{"-index"} : std::vector<std::string>{};
    w.publish("A", index);
    ASSERT_EQ(w.launcher().status, 0) << w.log();
    w.setBuild(name, 1 << 20);
    const std::map<std::string, std::string> b = treeOf(w.game);
    w.preload(name, "2030-01-20T10:00:00Z", index);
    EXPECT_TRUE(test::contains(slurp(w.host.root() / "latest.json"), "B%20%C3%BC%201.0+rc%232."));
    RunResult r = w.launcher();
    ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
    EXPECT_TRUE(test::contains(r.out, "next: " + name + kDot + "pre-loaded")) << r.out << w.log();
    w.release(name);
    r = w.launcher();
    ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
    EXPECT_TRUE(test::contains(w.log(), "build " + name + " comes from the pre-load")) << w.log();
    EXPECT_EQ(treeOf(w.install / "game"), b);
  }
}

// A next build whose size the host leaves out cannot be known to fit: it is not
// pre-loaded, and says so.
TEST_F(PreloadE2e, ANextBuildOfUnknownSizeIsNotPreloaded) {
  World w;
  w.publish("A");
  ASSERT_EQ(w.launcher().status, 0) << w.log();
  w.setBuild("B", 1 << 20);
  w.preload("B", "2030-01-20T10:00:00Z");
  std::string manifest = slurp(w.host.root() / "latest.json");
  const std::size_t at = manifest.find("\"size\"", manifest.find("\"next\""));
  ASSERT_NE(at, std::string::npos) << manifest;
  manifest.replace(at, manifest.find(',', at) - at, "\"size\": 0");
  spit(w.host.root() / "latest.json", manifest);
  const RunResult r = w.launcher();
  ASSERT_EQ(r.status, 0) << r.out << r.err << w.log();
  EXPECT_TRUE(test::contains(w.log(), "the host gives no size for the build: it is not pre-loaded")) << w.log();
  EXPECT_EQ(w.served("/builds/B.zip"), 0);
  EXPECT_FALSE(fs::exists(w.install / "game.next"));
}

}  // namespace
}  // namespace zorv
