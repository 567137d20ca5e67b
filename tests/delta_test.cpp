/*
 * Drives the launcher's update and verify calls against builds published on a local test host, and
 * checks both the resulting tree and how it was reached. A typical test installs build A, edits
 * its files in memory, publishes them as B, installs again into the same folder and compares the
 * game folder with the edited map. Request counts and log lines matter as much as the bytes,
 * because a fallback to the archive also yields the right tree and would hide a failed delta.
 * Later tests damage the installed tree or the disk space first, and some need links, pipes or
 * mounts and are left out on Windows.
 */
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

#include <gtest/gtest.h>

#include <tuple>

#include "launcher/base/format.h"
#include "launcher/base/signature.h"
#include "launcher/delta.h"
#include "launcher/index.h"
#include "launcher/log.h"
#include "launcher/os/exenames.h"
#include "launcher/os/files.h"
#include "launcher/update.h"
#include "tests/chunkstore.h"
#include "tests/host.h"
#include "tests/testutil.h"
#include "tests/zipmaker.h"

namespace zorv {
namespace {

using test::slurp;
using test::TempDir;
using test::TestHost;

const std::string kExe = defaultGameExe();
constexpr std::size_t kChunk = test::kTestChunk;

using Files = test::BuildFiles;

using test::zstdFrame;

std::string hashOf(std::string_view bytes) { return test::sha256Of(bytes); }
std::string noise(std::size_t n, unsigned seed) { return test::randomBytes(n, seed); }

Manifest publish(TestHost& host, const std::string& build, const Files& files, const std::string& keyPem = "") {
  return test::publishIndexed(host, build, files, kExe, keyPem);
}

Files tree(const std::filesystem::path& root) { return test::filesUnder(root); }

int chunkHits(const TestHost& host) { return test::chunkRequests(host); }

// The launcher's log, in a folder of its own while the object lives.
class LogLines {
 public:
  LogLines() { (void)openLog(dir_.path(), {}); }
  // The log is closed in the destructor's body, which runs before dir_ is destroyed, so the folder
  // goes only after the launcher has let go of the file. Tests create this object after installing
  // build A, so that text() holds only the lines of the step under test.
  ~LogLines() { closeLog(); }
  std::string text() const { return slurp(dir_.path() / "launcher.log"); }

 private:
  TempDir dir_;
};

// Runs one update with a context that is never cancelled. When planned is given, it receives the
// byte count the launcher announces and stays untouched if that hook never runs. Without keys,
// extras.keys is empty and an unsigned index is accepted.
Error install(const std::filesystem::path& dir, const Manifest& m, std::int64_t* planned = nullptr,
              std::vector<std::string> keys = {}) {
  UpdateExtras extras;
  extras.keys = std::move(keys);
  extras.planned = [planned](std::int64_t n) {
    if (planned) *planned = n;
  };
  return updateGameHooks(Context::background(), dir, m, kExe, nullptr, nullptr, [](Duration) {}, extras);
}

// The sizes set the chunk counts used below, at 16384 bytes a chunk: the executable has 3,
// Zorvantis.pck 25 (400000 / 16384 = 24.4), data/levels.bin 8, readme.txt 1 and empty.dat none.
// Changing a size here changes the expected request counts in many tests.
Files buildA() {
  return {{kExe, "#!/bin/sh\necho game A\n" + noise(40000, 1)},
          {"Zorvantis.pck", noise(400000, 2)},
          {"data/levels.bin", noise(120000, 3)},
          {"data/readme.txt", "hold the sky\n"},
          {"data/empty.dat", ""}};
}

// Each round uses a new host and folder, so the request counts belong to one edit alone. The tree
// is compared with the edited map, which catches files that should have gone as well as files that
// should have come.
TEST(DeltaUpdate, BuildsTheNewBuildFromLocalChunksAndFetchesOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(Files&)> edit;
    int maxChunks;  // chunks the update may fetch
  };
  // The limits follow from the fixed cuts. Byte 200000 lies in chunk 12 alone (196608 to 212991),
  // appending touches only the short last chunk, and 20000 new bytes make two chunks.
  const std::vector<Case> cases = {
      {"one byte changed", [](Files& f) { f["Zorvantis.pck"][200000] ^= 1; }, 1},
      {"bytes appended", [](Files& f) { f["data/levels.bin"] += "more"; }, 1},
      {"a file renamed", [](Files& f) {
         // The new path has the hashes the old one had, so its bytes can be found in the installed
         // tree and nothing needs to be fetched.
         f["data/levels2.bin"] = f["data/levels.bin"];
         f.erase("data/levels.bin");
       }, 0},
      {"a file deleted", [](Files& f) { f.erase("data/readme.txt"); }, 0},
      {"a file added", [](Files& f) { f["data/new/extra.bin"] = noise(20000, 9); }, 2},
      {"the executable changed", [](Files& f) { f[kExe] += "echo B\n"; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    TempDir dir;
    ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
    ASSERT_TRUE(readInstalledIndex(dir.path()).err.ok()) << "the archive install keeps the index";
    const int firstChunks = chunkHits(host);
    EXPECT_EQ(firstChunks, 0) << "a first install takes the archive";

    Files b = buildA();
    c.edit(b);
    const Manifest mb = publish(host, "B", b);
    LogLines log;
    // Starts at -1, which no real plan gives; the test then needs the planned value to stay below
    // 40000, while the largest edit here brings 20000 new bytes.
    std::int64_t planned = -1;
    ASSERT_TRUE(install(dir.path(), mb, &planned).ok());
    EXPECT_EQ(host.hits("/builds/B.zip"), 0) << log.text();
    EXPECT_LE(chunkHits(host), c.maxChunks);
    EXPECT_LT(planned, 40000) << "the plan counts only the chunks to fetch";
    EXPECT_EQ(tree(dir.path() / "game"), b);
    EXPECT_EQ(readInstalled(dir.path())->Build, "B");
    const LoadedIndex kept = readInstalledIndex(dir.path());
    ASSERT_TRUE(kept.err.ok()) << kept.err.message();
    EXPECT_EQ(kept.index.Build, "B");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "chunks"));
    // Index files are counted by prefix because the rest of the name varies; a count of one shows
    // that the new index is there and that A's did not stay beside it.
    int indexes = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      indexes += e.path().filename().string().starts_with("build-index-");
    }
    EXPECT_EQ(indexes, 1) << "the old build's index is gone";
#ifndef _WIN32  // mode bits
    EXPECT_NE(std::filesystem::status(dir.path() / "game" / kExe).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
#endif
  }
}

// Every case harms something the delta depends on after B is published and before it is installed.
// The install must still succeed, fetch the archive exactly once and leave B's exact tree, and the
// log must name the cause.
TEST(DeltaUpdate, AnyFailureFallsBackToTheArchiveWithOneLineSayingWhy) {
  struct Case {
    const char* name;
    std::function<void(TestHost&, const Manifest&, const std::filesystem::path&)> harm;
    const char* logged;
  };
  // The hash of the one chunk that B has and A lacks: byte 200000 / 16384 gives index 12. Harming
  // any other chunk would have no effect, since the rest are found locally and never requested.
  const std::string changedChunk = [] {
    Files b = buildA();
    b["Zorvantis.pck"][200000] ^= 1;
    return hashOf(b["Zorvantis.pck"].substr(12 * kChunk, kChunk));
  }();
  const std::vector<Case> cases = {
      {"a chunk missing on the host",
       [&](TestHost& h, const Manifest&, const std::filesystem::path&) {
         h.script("/chunks/" + chunkName(changedChunk), {.status = 404, .times = -1});
       },
       "delta update failed (chunk: HTTP 404 from"},
      {"a corrupted chunk",
       [&](TestHost& h, const Manifest&, const std::filesystem::path&) {
         // This is a valid frame that unpacks to the right length but to other bytes, so only the
         // hash check can tell it from the real chunk.
         h.serve("/chunks/" + chunkName(changedChunk), zstdFrame(noise(kChunk, 77)));
       },
       "delta update failed (chunk " },
      {"the index does not match the manifest",
       [](TestHost& h, const Manifest&, const std::filesystem::path&) { h.serve("/builds/B.index.json", "{}"); },
       "the build index is not usable (index: sha256 mismatch)"},
      {"a chunk that drips",
       [&](TestHost& h, const Manifest&, const std::filesystem::path&) {
         // One byte every 100 ms is about 10 bytes a second, far under the limit of 1024. The
         // window is shortened so that the slow transfer is noticed after half a second.
         chunkSpeedWindow = std::chrono::milliseconds(500);
         h.script("/chunks/" + chunkName(changedChunk), {.times = -1, .trickleMs = 100, .trickleBytes = 1});
       },
       "the host sent less than 1024 bytes a second"},
      {"no index for the installed build",
       [](TestHost&, const Manifest&, const std::filesystem::path& dir) {
         // Removes the index from the install folder, not from the host: B's own index is fine,
         // but there is no description of which chunks the installed files hold.
         for (const auto& e : std::filesystem::directory_iterator(dir)) {
           if (e.path().filename().string().starts_with("build-index-")) std::filesystem::remove(e.path());
         }
       },
       "delta update not possible (no index for the installed build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    TempDir dir;
    ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
    Files b = buildA();
    b["Zorvantis.pck"][200000] ^= 1;
    const Manifest mb = publish(host, "B", b);
    c.harm(host, mb, dir.path());
    LogLines log;
    ASSERT_TRUE(install(dir.path(), mb).ok());
    EXPECT_EQ(host.hits("/builds/B.zip"), 1);
    EXPECT_EQ(tree(dir.path() / "game"), b);
    EXPECT_TRUE(test::contains(log.text(), c.logged)) << log.text();
    EXPECT_EQ(test::countOf(log.text(), "downloading the whole build"), 1) << log.text();
    // The window is a variable shared by the whole program, so it is set back for the cases and
    // tests that follow.
    chunkSpeedWindow = std::chrono::seconds(30);
  }
}

// Offers in next's manifest a patch from the index installed in dir, at
// /builds/B.index-patch.json, and forgets the requests so far.
std::string offerPatch(TestHost& host, Manifest& next, const std::filesystem::path& dir) {
  const LoadedIndex from = readInstalledIndex(dir);
  // Fetches B's index without keys, so a patch can be made for an unsigned build too; whether the
  // launcher then accepts the result is for the calling test to find out.
  const LoadedIndex to = fetchIndex(Context::background(), next, {});
  EXPECT_TRUE(from.err.ok() && to.err.ok());
  const std::string patch = dumpIndexPatch(diffIndexes(from.index, from.sha256, to.index));
  host.serve("/builds/B.index-patch.json", patch);
  // From is the hash of the index that is installed, and this is how the launcher tells whether a
  // patch applies to it. The caller's manifest is changed in place and must be the one passed to
  // install afterwards.
  next.Index.Patches.push_back(
      {from.sha256, host.url("/builds/B.index-patch.json"), static_cast<std::int64_t>(patch.size())});
  // Fetching the index above counted as a request; clearing it lets the tests expect exact
  // numbers, including zero, from the install alone.
  host.clearRequests();
  return patch;
}

// A patch is only a cheaper way to the same index, so a bad one must cost one extra request and
// never the delta itself: the archive stays unfetched in every case.
TEST(DeltaUpdate, APatchFromTheInstalledIndexStandsInForTheWholeIndexUnlessItFails) {
  struct Case {
    const char* name;
    std::function<void(TestHost&, Manifest&, const std::string& patch)> harm;
    const char* logged;  // nullptr: the patch is used, or never asked for
    int patchHits, indexHits;
  };
  // Replaces the first occurrence only, and fails the test when the text is not found; otherwise a
  // change in the patch's format would quietly turn a harmed patch into a good one.
  const auto edited = [](std::string patch, const std::string& from, const std::string& to) {
    const auto at = patch.find(from);
    EXPECT_NE(at, std::string::npos) << patch;
    return patch.replace(at, from.size(), to);
  };
  const std::vector<Case> cases = {
      {"a good patch", [](TestHost&, Manifest&, const std::string&) {}, nullptr, 1, 0},
      {"the patch missing on the host",
       [](TestHost& h, Manifest&, const std::string&) { h.script("/builds/B.index-patch.json", {.status = 404}); },
       "the index patch is not usable (index patch: HTTP 404 from", 1, 1},
      {"a patch that makes another index",
       [&](TestHost& h, Manifest&, const std::string& p) {
         // 420 is octal 0644 and 384 is octal 0600. The patch stays well formed and applies, but
         // the index it makes has another hash than the one in the manifest.
         h.serve("/builds/B.index-patch.json", edited(p, "\"mode\": 420", "\"mode\": 384"));
       },
       "the index patch is not usable (index: sha256 mismatch); fetching the whole index", 1, 1},
      {"a patch made for another index",
       [&](TestHost& h, Manifest& m, const std::string& p) {
         // Here the manifest still offers the patch for the installed index while the patch itself
         // names another, so the request is made and the mismatch shows only after the download.
         h.serve("/builds/B.index-patch.json", edited(p, m.Index.Patches[0].From, std::string(64, 'a')));
       },
       "the index patch is not usable (index patch: made for another index)", 1, 1},
      {"a patch that is not JSON",
       [](TestHost& h, Manifest&, const std::string&) { h.serve("/builds/B.index-patch.json", "<html>"); },
       "the index patch is not usable (index: bad json", 1, 1},
      {"patches from other indexes only",
       [](TestHost&, Manifest& m, const std::string&) { m.Index.Patches[0].From = std::string(64, 'b'); }, nullptr, 0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    TempDir dir;
    ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
    Files b = buildA();
    b["Zorvantis.pck"][200000] ^= 1;
    // Together with the flipped byte, this gives the patch a changed file, a removed one and an
    // added one to describe.
    b.erase("data/readme.txt");
    b["data/new.bin"] = noise(3000, 5);
    Manifest mb = publish(host, "B", b);
    const std::string patch = offerPatch(host, mb, dir.path());
    c.harm(host, mb, patch);
    LogLines log;
    ASSERT_TRUE(install(dir.path(), mb).ok());
    EXPECT_EQ(host.hits("/builds/B.index-patch.json"), c.patchHits);
    EXPECT_EQ(host.hits("/builds/B.index.json"), c.indexHits);
    EXPECT_EQ(host.hits("/builds/B.zip"), 0) << log.text();
    EXPECT_EQ(tree(dir.path() / "game"), b);
    // The hash covers the index's bytes, so an index put together from a patch has to match the
    // published text exactly and not just mean the same.
    EXPECT_EQ(readInstalledIndex(dir.path()).sha256, mb.Index.Sha256) << "the index kept is the published one";
    if (c.logged) {
      EXPECT_EQ(test::countOf(log.text(), c.logged), 1) << log.text();
    } else {
      // The word must be missing from the whole log, so that a patch that works, or one that does
      // not apply, is not reported as trouble.
      EXPECT_FALSE(test::contains(log.text(), "patch")) << log.text();
    }
  }
}

TEST(DeltaUpdate, VerifiedChunksAreKeptForTheNextTry) {
  TestHost host;
  TempDir dir;
  ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
  Files b = buildA();
  // Five chunks that compress well: each is one piece of noise over and over.
  for (unsigned k = 0; k < 5; k++) {
    for (std::size_t at = 0; at < kChunk; at += 1024) b["data/new.bin"] += noise(1024, 11 + k);
  }
  // A first try whose index lacks the executable fails after every chunk came,
  // and its archive cannot be had either.
  Files broken = b;
  // An index without the executable cannot make a usable build, yet its chunks are all good. That
  // separates a failure of the build from a failure of the downloads, which is what lets the
  // chunks be used again.
  broken.erase(kExe);
  host.script("/builds/B.zip", {.status = 404});
  EXPECT_FALSE(install(dir.path(), publish(host, "B", broken)).ok());
  EXPECT_EQ(readInstalled(dir.path())->Build, "A");
  EXPECT_EQ(tree(dir.path() / "game"), buildA());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "game.new"));
  const int before = chunkHits(host);
  EXPECT_EQ(before, 5);
  // Kept as the store's frames: staging weighs what the download weighs.
  std::uintmax_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "chunks")) kept += e.file_size();
  // The five chunks hold 5 * 16384 = 81920 bytes unpacked, so the limit is 20480. Unpacked chunks
  // on disk would be four times over it, while frames of repeated 1 KiB noise stay well below.
  EXPECT_LT(kept, 5 * kChunk / 4);
  ASSERT_TRUE(install(dir.path(), publish(host, "B", b)).ok());
  // The count did not grow, so the second try took all five chunks from the folder the failed one
  // had left.
  EXPECT_EQ(chunkHits(host), before) << "every chunk was kept";
  EXPECT_EQ(tree(dir.path() / "game"), b);
}

TEST(DeltaUpdate, WithTrustedKeysOnlyASignedIndexIsUsed) {
  const SigningKey key = newSigningKey();
  ASSERT_TRUE(key.err.ok());
  const std::vector<std::string> keys = parsePublicKeys(key.publicKey).keys;
  for (const bool signedIndex : {true, false}) {
    SCOPED_TRACE(signedIndex ? "signed" : "unsigned");
    TestHost host;
    TempDir dir;
    // Build A is signed in both rounds, so that its index is kept and an update by delta is
    // possible; only B's signature differs between them.
    ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA(), key.privatePem), nullptr, keys).ok());
    Files b = buildA();
    b["Zorvantis.pck"][1000] ^= 1;
    Manifest mb = publish(host, "B", b, signedIndex ? key.privatePem : "");
    // The patch is offered in both rounds to show that taking the index by way of a patch does not
    // get round the signature check.
    offerPatch(host, mb, dir.path());
    LogLines log;
    ASSERT_TRUE(install(dir.path(), mb, nullptr, keys).ok());
    EXPECT_EQ(host.hits("/builds/B.zip"), signedIndex ? 0 : 1) << log.text();
    // The signature covers the index the patch makes: signed, the whole index is
    // never fetched; unsigned, neither the patch's index nor the whole one is taken.
    EXPECT_EQ(host.hits("/builds/B.index.json"), signedIndex ? 0 : 1) << log.text();
    EXPECT_EQ(tree(dir.path() / "game"), b);
    // Without a signature the update still goes through, but by the archive, and the log has to
    // say why.
    if (!signedIndex) {
      EXPECT_TRUE(test::contains(log.text(), "signature does not verify")) << log.text();
    }
  }
}

TEST(DeltaUpdate, DamagedInstalledFilesAreRebuiltNotCarriedOver) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> harm;  // of the unchanged data/levels.bin
  };
  // The harmed file is the same in both builds, so by the indexes alone it could be taken over as
  // it stands. Only a look at the file on disk shows the damage; the first case keeps the size, so
  // there the content itself has to be read.
  const std::vector<Case> cases = {
      {"bit rot, same size",
       [](const std::filesystem::path& p) {
         std::string bytes = slurp(p);
         bytes[70000] ^= 0x10;
         test::spit(p, bytes);
       }},
      {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 1000); }},
#ifndef _WIN32
      // Opened for reading, a named pipe would wait for a writer for ever.
      {"a named pipe in its place",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    TempDir dir;
    ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
    c.harm(dir.path() / "game" / "data" / "levels.bin");
    Files b = buildA();
    b["Zorvantis.pck"][200000] ^= 1;
    LogLines log;
    ASSERT_TRUE(install(dir.path(), publish(host, "B", b)).ok());
    EXPECT_EQ(host.hits("/builds/B.zip"), 0) << log.text();
    EXPECT_TRUE(tree(dir.path() / "game") == b) << "the published bytes, not the damaged ones";
    EXPECT_TRUE(test::contains(log.text(), "data/levels.bin is damaged; it is rebuilt from chunks")) << log.text();
    // Checks the result with a second, separate reader: verifyGame compares the tree with the kept
    // index and would count any damage that had been carried into B.
    const VerifyReport r = verifyGame(Context::background(), dir.path(), kExe, 2);
    EXPECT_EQ(r.repaired + r.unrepaired, 0) << "nothing left for --verify to find";
  }
}

#ifndef _WIN32
// Pairs of paths under root that are one file (one inode).
std::vector<std::string> sharedFiles(const std::filesystem::path& root) {
  // Keyed by device and inode, which together identify a file on the system; an inode number alone
  // may occur again on another file system.
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  std::vector<std::string> shared;
  for (const auto& [path, bytes] : tree(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat((root / path).c_str(), &st), 0) << path;
    // When the key is already present, emplace leaves the map alone and returns the earlier entry,
    // so a third path to one inode is paired with the first path again.
    const auto [it, added] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), path);
    if (!added) shared.push_back(it->second + " = " + path);
  }
  return shared;
}
#endif

TEST(DeltaUpdate, NoTwoPathsOfTheNewBuildAreOneFile) {
  // Copies, and empty files, which all have the same bytes.
  Files a = buildA();
  a["cfg/defaults.cfg"] = "volume=5\n";
  a["cfg/user.cfg"] = "volume=5\n";
  a["data/a.pck"] = noise(50000, 4);
  a["data/b.dat"] = "";
  // B keeps A's equal files and adds new copies of files that A already has, so both the taking
  // over of unchanged files and the reuse of known content are tried.
  Files b = a;
  b["Zorvantis.pck"][5] ^= 1;
  b["data/a-copy.pck"] = a["data/a.pck"];
  b["data/c.dat"] = "";
  b["data/readme-copy.txt"] = a["data/readme.txt"];
  TestHost host;
  TempDir dir;
  ASSERT_TRUE(install(dir.path(), publish(host, "A", a)).ok());
  ASSERT_TRUE(install(dir.path(), publish(host, "B", b)).ok());
  EXPECT_EQ(host.hits("/builds/B.zip"), 0);
  const std::filesystem::path game = dir.path() / "game";
  EXPECT_TRUE(tree(game) == b);
#ifndef _WIN32
  EXPECT_EQ(sharedFiles(game), std::vector<std::string>{});
#endif
  // A game that writes its own config beside its defaults changes only its own.
  test::spit(game / "cfg" / "user.cfg", "volume=3\n");
  // Writing to one path shows sharing by its effect, also on systems where the inode check above
  // is left out: if two paths were one file, the other would change with it.
  test::spit(game / "data" / "c.dat", "x");
  EXPECT_EQ(slurp(game / "cfg" / "defaults.cfg"), "volume=5\n");
  EXPECT_EQ(slurp(game / "data" / "b.dat"), "");
  EXPECT_EQ(slurp(game / "data" / "empty.dat"), "");
}

#ifndef _WIN32  // a tmpfs mount gives a small disk
// A disk of 4 MiB, mounted while the object lives; path() is empty where no tmpfs
// can be mounted, and why() says why.
class SmallDisk {
 public:
  SmallDisk() {
    std::filesystem::create_directory(dir_.path() / "disk");
    // Mounting takes rights that an ordinary user lacks. A failure is therefore kept as text for
    // the caller to skip the test with, not treated as an error.
    if (::mount("tmpfs", (dir_.path() / "disk").c_str(), "tmpfs", 0, "size=4m") == 0) {
      path_ = dir_.path() / "disk";
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    // Unmounts before dir_ is destroyed and removes its folder. MNT_DETACH takes the mount out of
    // the tree at once, even when something on it is still open.
    if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::string why_;
};

TEST(DeltaUpdate, AnUpdateLargerThanTheFreeSpaceIsRefusedAndLeavesNothingStaged) {
  const SmallDisk small;
  if (small.path().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  const std::filesystem::path& disk = small.path();
  TestHost host;
  ASSERT_TRUE(install(disk, publish(host, "A", buildA())).ok());
  // One chunk of zeros, a few hundred bytes in the store, listed 512 times: the
  // download is tiny, what lands on disk is not.
  Files b = buildA();
  // Adds 8 MiB, which is 512 times the same chunk. With the other files B comes to about 8.9
  // million bytes, more than the whole 4 MiB disk, although only one distinct chunk would have to
  // be fetched.
  b["data/zeros.bin"] = std::string(8 << 20, '\0');
  LogLines log;
  EXPECT_FALSE(install(disk, publish(host, "B", b)).ok());
  EXPECT_TRUE(test::contains(log.text(), "delta update failed (not enough free space to unpack the build: it needs 9 MB"))
      << log.text();
  // The space is checked before the first chunk is requested, so the refusal costs no download and
  // leaves no folder behind.
  EXPECT_EQ(chunkHits(host), 0);
  EXPECT_FALSE(std::filesystem::exists(disk / "chunks"));
  EXPECT_FALSE(std::filesystem::exists(disk / "game.new"));
  EXPECT_TRUE(tree(disk / "game") == buildA());
  EXPECT_EQ(readInstalled(disk)->Build, "A");
}

TEST(DeltaUpdate, AFallbackThatFillsTheDiskGivesItBackAsItWas) {
  const SmallDisk small;
  if (small.path().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  const std::filesystem::path& disk = small.path();
  TestHost host;
  ASSERT_TRUE(install(disk, publish(host, "A", buildA())).ok());
  // Taken after A is installed, so it is the level that the failed update has to return to, with
  // chunks and partial archive both removed.
  const std::uintmax_t freeBefore = std::filesystem::space(disk).available;
  // The delta fetches its chunks, then fails (its index lacks the executable); the
  // archive's size is not in the manifest, and it is larger than the disk.
  Files b = buildA();
  b["data/new.bin"] = noise(3 * kChunk, 12);
  Files broken = b;
  broken.erase(kExe);
  // Published first only to obtain a consistent index and its hash. Publishing B again below puts
  // other files at the same addresses, after which this index is served once more.
  const Manifest lying = publish(host, "B", broken);
  const std::string lyingIndex = fetchIndex(Context::background(), lying, {}).bytes;
  b["data/huge.bin"] = noise(6 << 20, 13);
  Manifest mb = publish(host, "B", b);
  host.serve("/builds/B.index.json", lyingIndex);
  // The manifest must carry the hash and size of the index now being served; otherwise the delta
  // would end at the hash check and never fetch a chunk.
  mb.Index = lying.Index;
  const std::int64_t zipSize = mb.Size;
  // A size of 0 leaves the launcher nothing to compare with the free space beforehand, so the
  // download starts and runs into the full disk.
  mb.Size = 0;
  LogLines log;
  const Error err = install(disk, mb);
  EXPECT_TRUE(hasKind(err, ErrKind::DiskFull)) << err.message();
  // The three chunks of data/new.bin were really fetched, which shows that there was something
  // staged to clean up when the fallback failed.
  EXPECT_EQ(chunkHits(host), 3);
  EXPECT_FALSE(std::filesystem::exists(disk / "chunks"));
  EXPECT_FALSE(std::filesystem::exists(partPath(disk / "Zorvantis-windows.zip")));
  // The kernel frees the pages of a removed file a moment later.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::space(disk).available >= freeBefore; }));
  EXPECT_TRUE(tree(disk / "game") == buildA());
  EXPECT_EQ(readInstalled(disk)->Build, "A");

  // With the size given, a download that cannot fit is not begun.
  mb.Size = zipSize;
  // The same manifest with its true size: about 6.9 million bytes of mostly incompressible files,
  // refused on the number alone, with no partial file created.
  const Error refused = install(disk, mb);
  EXPECT_TRUE(test::contains(refused.message(), "not enough free space to download the build: it needs 7 MB"))
      << refused.message();
  EXPECT_FALSE(std::filesystem::exists(partPath(disk / "Zorvantis-windows.zip")));
}
#endif

// A number from the environment, for longer runs by hand; fallback otherwise.
unsigned envNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset. Text that does not start with a number gives 0, as strtoul
  // does.
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// One random edit of a build: bytes inserted or overwritten, a file deleted, renamed
// (also in letter case only), copied, made executable or plain, or a new file,
// sometimes empty. execs names the files published with execute bits.
void randomEdit(Files& files, std::set<std::string>& execs, std::mt19937& rng) {
  // Chooses any file but the executable, which every build needs under its own name. An empty
  // string means there is none left to choose, and most edits then do nothing.
  const auto pick = [&]() -> std::string {
    std::vector<std::string> paths;
    for (const auto& [p, bytes] : files) {
      if (p != kExe) paths.push_back(p);
    }
    return paths.empty() ? "" : paths[rng() % paths.size()];
  };
  const std::string folders[] = {"data", "data/sub", "cfg", "Maps"};
  const auto freshName = [&] { return folders[rng() % 4] + "/f" + std::to_string(rng() % 1000) + ".bin"; };
  // Two paths that differ only in letter case cannot both exist on some file systems, so such a
  // build must not be published here.
  const auto clashes = [&](const Files& f) {
    std::vector<std::string_view> paths;
    for (const auto& [p, bytes] : f) paths.push_back(p);
    return static_cast<bool>(findCaseClash(paths));
  };
  // Edits go to a copy, which replaces files only at the end and only if it has no clash; a
  // rejected edit leaves the file map as it was.
  Files next = files;
  const std::string p = pick();
  switch (rng() % 8) {
    case 0:  // insert
      if (!p.empty()) next[p].insert(rng() % (next[p].size() + 1), noise(1 + rng() % 5000, rng()));
      break;
    case 1:  // overwrite
      if (!p.empty() && !next[p].empty()) {
        const std::size_t at = rng() % next[p].size();
        const std::string bytes = noise(1 + rng() % 3000, rng());
        // Both lengths are cut to what is left of the file, so its size never changes. With 10
        // bytes, at = 8 and 5 new bytes, two are replaced by two.
        next[p].replace(at, std::min(bytes.size(), next[p].size() - at), bytes.substr(0, next[p].size() - at));
      }
      break;
    case 2:  // delete
      if (!p.empty()) next.erase(p);
      break;
    case 3:  // rename
      if (!p.empty()) {
        // The right side is evaluated first, and inserting into a std::map does not move its other
        // elements, so the reference to next[p] stays valid while the new entry is made.
        next[freshName()] = next[p];
        next.erase(p);
      }
      break;
    case 4:  // rename in letter case only
      if (!p.empty()) {
        std::string q = p;
        // For a path without a slash, rfind gives npos, and adding 1 wraps round to 0, the first
        // letter of the name. For data/f7.bin it gives 5, the f.
        const std::size_t at = q.rfind('/') + 1;
        q[at] = static_cast<char>(std::isupper(static_cast<unsigned char>(q[at])) ? std::tolower(q[at]) : std::toupper(q[at]));
        const std::string bytes = next[p];
        next.erase(p);
        next[q] = bytes;
      }
      break;
    case 5:  // copy
      if (!p.empty()) next[freshName()] = next[p];
      break;
    case 6:  // the same bytes, executable or plain
      // erase returns 1 when the name was in the set, which makes the file plain; when it returns
      // 0 the name is added. The bytes stay the same, so only the mode in the index tells the two
      // builds apart.
      if (!p.empty() && !execs.erase(p)) execs.insert(p);
      break;
    default:  // a new file, one in three empty
      next[freshName()] = rng() % 3 == 0 ? "" : noise(1 + rng() % 60000, rng());
      break;
  }
  if (!clashes(next)) files = std::move(next);
}

// Two folders receive the same chain of builds, one by delta and one by archive, and must agree
// after every step. Each delta starts from the result of the one before, so an error that survives
// one update can show in a later one.
TEST(DeltaUpdate, RandomEditsByDeltaGiveWhatTheArchiveGives) {
  // ZORV_DIFF_SEED and ZORV_DIFF_BUILDS make longer runs by hand.
  const unsigned seed = envNumber("ZORV_DIFF_SEED", 22), builds = envNumber("ZORV_DIFF_BUILDS", 25);
  std::mt19937 rng(seed);
  TestHost host;
  TempDir byDelta, byArchive;
  Files files = buildA();
  std::set<std::string> execs;
  for (unsigned b = 0; b < builds; b++) {
    SCOPED_TRACE(strf("seed %d, build %d", seed, b));
    if (b > 0) {
      // Eight edits go into one build, so that deletions, renames, copies and mode changes meet in
      // a single update.
      for (int e = 0; e < 8; e++) randomEdit(files, execs, rng);
    }
    const std::string name = strf("B%d", b);
    const Manifest m = test::publishIndexed(host, name, files, kExe, "", execs);
    Manifest archiveOnly = m;
    // An empty index entry leaves the launcher only the archive, which makes this folder the
    // reference for the other one.
    archiveOnly.Index = {};
    LogLines log;
    ASSERT_TRUE(install(byDelta.path(), m).ok()) << log.text();
    ASSERT_TRUE(install(byArchive.path(), archiveOnly).ok());
    if (b > 0) {
      // The first build has nothing to start from and comes as an archive; from the second on, a
      // fallback would give the right tree too and hide that the delta had failed.
      EXPECT_FALSE(test::contains(log.text(), "downloading the whole build")) << log.text();
    }
    const Files got = tree(byDelta.path() / "game");
    EXPECT_TRUE(got == tree(byArchive.path() / "game"));
    EXPECT_TRUE(got == files);
#ifndef _WIN32
    EXPECT_EQ(sharedFiles(byDelta.path() / "game"), std::vector<std::string>{});
    std::set<std::string> wantExecs{kExe};
    for (const std::string& p : execs) {
      // execs is not cleared when a file is deleted or renamed, so it may name paths that this
      // build lacks; those are passed over.
      if (files.count(p)) wantExecs.insert(p);
    }
    EXPECT_EQ(test::executablesUnder(byDelta.path() / "game"), wantExecs);
    EXPECT_EQ(test::executablesUnder(byArchive.path() / "game"), wantExecs);
#endif
    EXPECT_EQ(readInstalled(byDelta.path())->Build, name);
    EXPECT_EQ(readInstalledIndex(byDelta.path()).index.Build, name);
    cleanupGame(byDelta.path(), kExe);
    cleanupGame(byArchive.path(), kExe);
    // Stops at the first build that fails, since the later ones start from its tree and would only
    // repeat the failure.
    if (HasFailure()) return;
  }
}

TEST(DeltaUpdate, AnArchiveInstallKeepsAnIndexOnlyWhenTheTreeIsItsBuild) {
  struct Case {
    const char* name;
    std::function<void(Files&)> edit;  // of the files the index describes
  };
  // Neither index can describe the real tree: the first leaves out the executable, and the second
  // makes data/readme.txt both a file and a folder.
  const std::vector<Case> cases = {
      {"the index lacks the executable", [](Files& f) { f.erase(kExe); }},
      {"the index lists a file under another file", [](Files& f) { f["data/readme.txt/x"] = "y"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    TempDir dir;
    ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
    Files b = buildA();
    b["data/new.bin"] = noise(3000, 5);
    Files described = b;
    c.edit(described);
    const Manifest lying = publish(host, "B", described);
    const std::string lyingIndex = fetchIndex(Context::background(), lying, {}).bytes;
    // Publishing the real B under the same name replaces the archive and the index; the false
    // index then goes back in its place, with its own hash in the manifest, so that its content is
    // wrong and its hash is right.
    Manifest mb = publish(host, "B", b);
    host.serve("/builds/B.index.json", lyingIndex);
    mb.Index = lying.Index;
    LogLines log;
    ASSERT_TRUE(install(dir.path(), mb).ok()) << log.text();
    EXPECT_EQ(host.hits("/builds/B.zip"), 1);
    EXPECT_TRUE(tree(dir.path() / "game") == b);
    EXPECT_EQ(readInstalled(dir.path())->Build, "B");
    // An empty Index in the install record means that none was kept. A wrong one would lead the
    // next delta and every repair astray, while none merely costs a full download.
    EXPECT_EQ(readInstalled(dir.path())->Index, "") << "no index rather than one of another build";
    EXPECT_TRUE(test::contains(log.text(), "the build index does not describe the archive")) << log.text();
    EXPECT_FALSE(verifyGame(Context::background(), dir.path(), kExe, 2).checked);

    // The next update has no index to start from: the archive, and then its index.
    Files next = b;
    next["data/next.bin"] = "n";
    ASSERT_TRUE(install(dir.path(), publish(host, "C", next)).ok());
    EXPECT_EQ(readInstalledIndex(dir.path()).index.Build, "C");
  }
}

TEST(Verify, RepairsAFlippedByteAndADeletedFileAndReportsAnExtraOne) {
  TestHost host;
  TempDir dir;
  ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
  const std::filesystem::path game = dir.path() / "game";

  VerifyReport clean = verifyGame(Context::background(), dir.path(), kExe, 2);
  EXPECT_TRUE(clean.checked);
  EXPECT_EQ(clean.files, 5);
  EXPECT_EQ(clean.repaired + clean.unrepaired, 0);
  EXPECT_EQ(chunkHits(host), 0);

  std::string pck = slurp(game / "Zorvantis.pck");
  // Byte 300000 lies in chunk 18, so the other 24 chunks of the file can be reused for the repair.
  pck[300000] ^= 0x40;
  test::spit(game / "Zorvantis.pck", pck);
  std::filesystem::remove(game / "data" / "levels.bin");
  test::spit(game / "data" / "mod.txt", "a player's own file");
  test::spit(game / "data" / "old.bin.repair", "left by a repair cut short");
  // The repairs are told as they go: files repaired of those to repair, bytes fetched.
  std::vector<std::tuple<int, int, std::int64_t>> told;
  const VerifyReport r = verifyGame(Context::background(), dir.path(), kExe, 2, "", {},
                                    [&](int files, int of, std::int64_t fetched) { told.emplace_back(files, of, fetched); });
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  ASSERT_FALSE(told.empty());
  // The first report comes before any repair is done and already carries the total, so a display
  // can show 0 of 2 from the start; the last agrees with the final report.
  EXPECT_EQ(told.front(), std::make_tuple(0, 2, std::int64_t{0}));
  EXPECT_EQ(told.back(), std::make_tuple(2, 2, r.downloaded));
  EXPECT_EQ(r.repaired, 2);
  EXPECT_EQ(r.unrepaired, 0);
  EXPECT_EQ(r.broken, (std::vector<std::string>{"Zorvantis.pck", "data/levels.bin"}));
  EXPECT_EQ(r.extra, (std::vector<std::string>{"data/mod.txt"}));
  EXPECT_FALSE(std::filesystem::exists(game / "data" / "old.bin.repair")) << "the launcher's own leftover goes";
  // levels.bin was deleted, so all eight of its chunks have to come from the host, whereas the
  // damaged file still supplies its good ones.
  EXPECT_EQ(chunkHits(host), 1 + 8) << "the flipped chunk, and the deleted file's chunks";
  EXPECT_GT(r.downloaded, 0);
  Files want = buildA();
  want["data/mod.txt"] = "a player's own file";
  EXPECT_EQ(tree(game), want) << "repaired, and the extra file left alone";

#ifndef _WIN32
  // Execute bits the index gives, and what is not a regular file at all.
  struct Harm {
    const char* name;
    std::function<void(const std::filesystem::path& game)> harm;
    std::string path;
    int chunks;  // fetched for the repair
    bool inTheWay = false;  // a folder stands at path: reported as removed, not as left alone
  };
  // Making the executable plain harms no bytes, hence 0 chunks. The other two leave nothing of
  // levels.bin to read, hence all eight.
  const Harm harms[] = {
      {"the executable made plain",
       [](const std::filesystem::path& g) { std::filesystem::permissions(g / kExe, std::filesystem::perms(0644)); },
       kExe, 0},
      {"a named pipe for a file",
       [](const std::filesystem::path& g) {
         std::filesystem::remove(g / "data" / "levels.bin");
         ASSERT_EQ(::mkfifo((g / "data" / "levels.bin").c_str(), 0644), 0);
       },
       "data/levels.bin", 8},
      {"a folder for a file",
       [](const std::filesystem::path& g) {
         std::filesystem::remove(g / "data" / "levels.bin");
         std::filesystem::create_directories(g / "data" / "levels.bin" / "deeper");
         test::spit(g / "data" / "levels.bin" / "deeper" / "inside.txt", "x");
       },
       "data/levels.bin", 8, true},
  };
  // The harms run one after another in the same folder. Each round has to bring the tree back in
  // full, since the next one starts from it.
  for (const Harm& h : harms) {
    SCOPED_TRACE(h.name);
    host.clearRequests();
    h.harm(game);
    const VerifyReport hr = verifyGame(Context::background(), dir.path(), kExe, 2);
    EXPECT_TRUE(hr.err.ok()) << hr.err.message();
    EXPECT_EQ(hr.repaired, 1);
    EXPECT_EQ(hr.broken, std::vector<std::string>{h.path});
    EXPECT_EQ(hr.inTheWay, h.inTheWay ? std::vector<std::string>{h.path} : std::vector<std::string>{});
    EXPECT_EQ(hr.extra, std::vector<std::string>{"data/mod.txt"}) << "what the folder held is not said to stay";
    EXPECT_EQ(chunkHits(host), h.chunks);
    EXPECT_TRUE(tree(game) == want);
    EXPECT_EQ(test::modeOf(game / kExe) & 0111, 0111u);
    // A second pass that repairs nothing shows that the first one settled the matter and did not
    // just report it.
    EXPECT_EQ(verifyGame(Context::background(), dir.path(), kExe, 2).repaired, 0);
  }
#endif

  // Without an index there is nothing to check against.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("build-index-")) std::filesystem::remove(e.path());
  }
  const VerifyReport none = verifyGame(Context::background(), dir.path(), kExe, 2);
  EXPECT_FALSE(none.checked);
  EXPECT_TRUE(test::contains(none.err.message(), "no index for the installed build")) << none.err.message();
}

// A user name and password in the host's address stay out of build.json; --verify
// lends them back from the manifest address for the chunks it fetches.
TEST(Verify, TheIndexAddressIsKeptWithoutItsPasswordWhichTheManifestAddressLendsBack) {
  TestHost host;
  TempDir dir;
  Manifest m = publish(host, "A", buildA());
  // Cuts the scheme off the host's own address and puts it back with the user name and password in
  // front, so the address still leads to the same test server.
  const std::string withSecret = "http://alice:S3cret@" + host.url("").substr(std::string_view("http://").size());
  m.Index.URL = withSecret + "/builds/A.index.json";
  ASSERT_TRUE(install(dir.path(), m).ok());
  EXPECT_FALSE(test::contains(slurp(dir / "build.json"), "S3cret")) << slurp(dir / "build.json");
  std::string pck = slurp(dir / "game" / "Zorvantis.pck");
  pck[10] ^= 1;
  test::spit(dir / "game" / "Zorvantis.pck", pck);
  host.clearRequests();
  // The verify call gets the address with the user name and password in it, because the record on
  // disk no longer has them.
  const VerifyReport r = verifyGame(Context::background(), dir.path(), kExe, 2, withSecret + "/latest.json");
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.repaired, 1);
  ASSERT_EQ(chunkHits(host), 1);
  // The last request is the one for the repaired chunk; its header shows that the borrowed name
  // and password were really sent.
  EXPECT_EQ(host.requests().back().headers.at("authorization"), "Basic YWxpY2U6UzNjcmV0");  // alice:S3cret
  EXPECT_TRUE(tree(dir / "game") == buildA());
}

#ifndef _WIN32  // links to folders
TEST(Verify, NeverFollowsALinkOutOfTheGame) {
  TestHost host;
  TempDir dir;
  ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
  const std::filesystem::path game = dir.path() / "game", outside = dir.path() / "outside";
  std::filesystem::copy(game / "data", outside, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(game / "data");
  std::filesystem::create_directory_symlink(outside, game / "data");
  // The file behind the folder link is damaged on purpose, so a repair that wrote through the link
  // would change it and be noticed at the end.
  std::string levels = slurp(outside / "levels.bin");
  levels[100] ^= 1;
  test::spit(outside / "levels.bin", levels);
  // A file link to good bytes is not read either.
  std::filesystem::rename(game / "Zorvantis.pck", dir.path() / "outside.pck");
  std::filesystem::create_symlink(dir.path() / "outside.pck", game / "Zorvantis.pck");
  const std::string pck = slurp(dir.path() / "outside.pck");

  LogLines log;
  host.clearRequests();
  const VerifyReport r = verifyGame(Context::background(), dir.path(), kExe, 2);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  // These are the three files under data and Zorvantis.pck. Of them empty.dat needs no chunk,
  // levels.bin 8, readme.txt 1 and Zorvantis.pck 25.
  EXPECT_EQ(r.repaired, 4) << "every file the links stood for";
  EXPECT_EQ(chunkHits(host), 8 + 1 + 25) << "fetched, not copied from outside";
  EXPECT_FALSE(std::filesystem::is_symlink(game / "data"));
  EXPECT_FALSE(std::filesystem::is_symlink(game / "Zorvantis.pck"));
  EXPECT_TRUE(tree(game) == buildA());
  EXPECT_EQ(slurp(outside / "levels.bin"), levels) << "nothing written outside the game";
  EXPECT_EQ(slurp(dir.path() / "outside.pck"), pck);
  EXPECT_TRUE(test::contains(log.text(), "data is not a folder; putting a folder in its place")) << log.text();
}

TEST(DeltaUpdate, NeverReadsOrWritesThroughALinkAndSettlingLeavesItsTargetAlone) {
  TestHost host;
  TempDir dir;
  ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
  const std::filesystem::path game = dir.path() / "game", outside = dir.path() / "outside";
  // A folder link, a file link (both to good bytes), and a chunk folder that leads
  // elsewhere, holding a file under a chunk's name.
  std::filesystem::create_directories(outside);
  std::filesystem::copy(game / "data", outside / "data", std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(game / "data");
  std::filesystem::create_directory_symlink(outside / "data", game / "data");
  std::filesystem::rename(game / "Zorvantis.pck", outside / "Zorvantis.pck");
  std::filesystem::create_symlink(outside / "Zorvantis.pck", game / "Zorvantis.pck");
  Files b = buildA();
  b["Zorvantis.pck"][5] ^= 1;
  // The name is the hash of B's changed first chunk, which the update needs and has to fetch.
  // Using this file, overwriting it or clearing it away would each show in the checks below.
  test::spit(outside / "chunks" / hashOf(b["Zorvantis.pck"].substr(0, kChunk)), "a player's file");
  std::filesystem::create_directory_symlink(outside / "chunks", dir.path() / "chunks");
  // Taken once everything outside is in place, so the comparison at the end covers the copied
  // data, the moved file and the player's file together.
  const Files there = tree(outside);
  host.clearRequests();
  ASSERT_TRUE(install(dir.path(), publish(host, "B", b)).ok());
  EXPECT_EQ(host.hits("/builds/B.zip"), 0);
  // Every chunk of the files that lay behind the links, although the bytes there are
  // good: Zorvantis.pck's 25, levels.bin's eight and readme.txt's one.
  EXPECT_EQ(chunkHits(host), 25 + 8 + 1);
  EXPECT_FALSE(std::filesystem::is_symlink(game / "data"));
  EXPECT_TRUE(tree(game) == b);
  // Settling removes the old game folder, which still holds the links; removing it has to take
  // away the links themselves and not what they lead to.
  cleanupGame(dir.path(), kExe);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "game.old"));
  EXPECT_TRUE(tree(outside) == there) << "nothing outside was written or removed";
}

TEST(DeltaUpdate, AGameFolderThatIsALinkIsNeitherReadNorWritten) {
  TestHost host;
  TempDir dir;
  ASSERT_TRUE(install(dir.path(), publish(host, "A", buildA())).ok());
  const std::filesystem::path game = dir.path() / "game", outside = dir.path() / "outside";
  std::filesystem::rename(game, outside);
  std::filesystem::create_directory_symlink(outside, game);
  // With a file missing outside, a repair made through the link would put it back there, and the
  // comparison with this snapshot would fail.
  std::filesystem::remove(outside / "data" / "readme.txt");
  const Files there = tree(outside);

  // --verify puts a folder in the link's place and repairs the whole build into it.
  LogLines log;
  const VerifyReport r = verifyGame(Context::background(), dir.path(), kExe, 2);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  // All five files count as repaired, the empty one too, although four of them lay intact behind
  // the link.
  EXPECT_EQ(r.repaired, 5);
  EXPECT_FALSE(std::filesystem::is_symlink(game));
  EXPECT_TRUE(tree(game) == buildA());
  EXPECT_TRUE(tree(outside) == there);
  EXPECT_TRUE(test::contains(log.text(), "the game folder is not a folder; putting a folder in its place"))
      << log.text();

  // An update does not build from it: the whole archive comes instead.
  std::filesystem::remove_all(game);
  std::filesystem::create_directory_symlink(outside, game);
  Files b = buildA();
  b["Zorvantis.pck"][5] ^= 1;
  ASSERT_TRUE(install(dir.path(), publish(host, "B", b)).ok());
  EXPECT_TRUE(test::contains(log.text(), "delta update failed (the game folder is a link or not a folder)"))
      << log.text();
  EXPECT_EQ(host.hits("/builds/B.zip"), 1);
  EXPECT_TRUE(tree(game) == b);
  // Clearing up after the update may meet the link once more as the old game folder, so the
  // outside tree is compared only after it.
  cleanupGame(dir.path(), kExe);
  EXPECT_TRUE(tree(outside) == there);
}
#endif

}  // namespace
}  // namespace zorv
