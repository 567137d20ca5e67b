/*
 * Checks how an archive becomes an installed game folder: it is unpacked, the new build is swapped
 * in with the previous one set aside, the build is recorded, and what an interruption left is put
 * right. Whole trees are compared as maps of path to bytes, so a refused or failed step must leave
 * the folder exactly as it was. One fixture swaps local archives, one does so on a tiny mounted
 * disk, and one runs the full update against a local host. Some tests watch or steer the steps
 * through the global hooks fileTrace and installCheckpoint, which have to be put back because they
 * outlive the test. Tests that need mounts, another user or a spawned game are left out on
 * Windows.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/base/format.h"
#include "launcher/base/sha256.h"
#include "launcher/os/exenames.h"
#include "launcher/os/files.h"
#include "launcher/os/gamebusy.h"
#include "launcher/update.h"
#include "tests/host.h"
#include "tests/testutil.h"
#include "tests/zipmaker.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace zorv {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;
using Entry = test::ZipEntry;
using Kind = test::ZipEntry::Kind;

// Taken from the launcher instead of spelled out, so the archives, paths and expected messages
// below follow whatever name it uses.
const std::string kExe = defaultGameExe();

// Every file under a folder with its bytes, by relative path.
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  // A missing folder gives an empty map, where the iterator would throw. An absent folder and an
  // empty one therefore compare equal.
  if (!std::filesystem::exists(root)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Forward slashes on every platform, so that expected keys such as "Zorvantis/" plus the
    // executable match.
    const std::string rel = std::filesystem::relative(e.path(), root).generic_string();
    // Folders get a marker in place of bytes, so that an extra or missing empty folder also makes
    // two trees differ.
    files[rel] = e.is_directory() ? "<dir>" : slurp(e.path());
  }
  return files;
}

// symlink_status looks at the name itself and does not follow it, so a link that points to a
// regular file does not pass as one.
bool plainFile(const std::filesystem::path& p) {
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p));
}

TEST(Installed, RecordHasItsKeysInOrderAndReadsBack) {
  TempDir dir;
  // A fixed time lets the record be compared byte for byte: 1717164189 is 19,874 whole days plus
  // 50,589 seconds, and 50,589 seconds are 14 h 3 min 9 s.
  const auto when = utcStamp(std::chrono::system_clock::from_time_t(1717164189));
  EXPECT_EQ(when, "2024-05-31T14:03:09Z");
  ASSERT_TRUE(writeInstalled(dir.path(), "1042", "ABC", when).ok());
  // Comparing the full text fixes the key order and the indentation, and shows that no sequence
  // key is written when none was given.
  EXPECT_EQ(slurp(dir / "build.json"),
            "{\n  \"build\": \"1042\",\n  \"sha256\": \"ABC\",\n  \"when\": \"2024-05-31T14:03:09Z\"\n}");
  const auto rec = readInstalled(dir.path());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Build, "1042");
  EXPECT_EQ(rec->Sha256, "ABC");
  EXPECT_EQ(rec->Sequence, 0) << "a record written without a sequence reads as 0";

  // The sequence of the manifest it came from goes last; a record whose sequence is
  // not a whole number still names its build.
  ASSERT_TRUE(writeInstalled(dir.path(), "1042", "ABC", when, "build.json", "", "", 1717164189).ok());
  EXPECT_EQ(slurp(dir / "build.json"), "{\n  \"build\": \"1042\",\n  \"sha256\": \"ABC\",\n  \"when\": "
                                        "\"2024-05-31T14:03:09Z\",\n  \"sequence\": 1717164189\n}");
  EXPECT_EQ(readInstalled(dir.path())->Sequence, 1717164189);
  spit(dir / "build.json", R"({"build":"1042","sha256":"ABC","sequence":"9"})");
  EXPECT_EQ(readInstalled(dir.path())->Build, "1042");
  EXPECT_EQ(readInstalled(dir.path())->Sequence, 0);

  // Empty text, cut JSON, JSON that is not an object and a build that is not a string all count as
  // no record, not as an error. The next test shows that no record leads to an update.
  for (const std::string bad : {"", "{", "[1]", R"({"build":5})"}) {
    spit(dir / "build.json", bad);
    EXPECT_FALSE(readInstalled(dir.path()).has_value()) << bad;
  }
  // The key is found whatever its letter case, an unknown key is passed over, and a record without
  // a hash still names its build.
  spit(dir / "build.json", R"({"BUILD":"7","other":1})");
  EXPECT_EQ(readInstalled(dir.path())->Build, "7");
  std::filesystem::remove(dir / "build.json");
  EXPECT_FALSE(readInstalled(dir.path()).has_value());
}

TEST(Installed, NeedsUpdateWhenAnythingDiffers) {
  TempDir dir;
  const auto exe = dir / kExe;
  spit(exe, "x");
  Manifest m;
  m.Build = "B2";
  m.Sha256 = "abc";
  const Installed same{"B2", "abc", ""};
  EXPECT_FALSE(needsUpdate(same, m, exe));
  EXPECT_TRUE(needsUpdate(std::nullopt, m, exe));
  EXPECT_TRUE(needsUpdate(Installed{"B1", "abc", ""}, m, exe));
  EXPECT_TRUE(needsUpdate(Installed{"B2", "ABC", ""}, m, exe)) << "hashes compare byte for byte";
  // A matching record is not enough: with the executable gone the build has to be installed again.
  EXPECT_TRUE(needsUpdate(same, m, dir / "missing"));
}

TEST(Extract, LayoutsUnpackWithTheTopFolderDropped) {
  struct Case {
    std::string layout, exeAt;
  };
  // Unpacking neither looks for the executable nor moves it: in the nested layout it stays below
  // export/linux.
  for (const Case& c : {Case{"top", kExe}, Case{"flat", kExe}, Case{"nested", "export/linux/" + kExe}}) {
    SCOPED_TRACE(c.layout);
    TempDir dir;
    test::writeZip(dir / "a.zip", test::gameBuild(c.layout, kExe, "B1"));
    ASSERT_TRUE(extractZip(dir / "a.zip", dir / "out").ok());
    EXPECT_EQ(slurp(dir / "out" / c.exeAt), slurp(test::fakegameExe()));
    EXPECT_MODE(dir / "out" / c.exeAt, 0755u);
  }
  // One file at the root keeps every path as it is.
  TempDir dir;
  // Without readme.txt all entries would share the folder Zorvantis, which would then be dropped
  // from their paths.
  test::writeZip(dir / "a.zip", {{"readme.txt", "r"}, {"Zorvantis/", "", 0755, Kind::Dir}, {"Zorvantis/" + kExe, "e"}});
  ASSERT_TRUE(extractZip(dir / "a.zip", dir / "out").ok());
  EXPECT_EQ(tree(dir / "out"), (std::map<std::string, std::string>{
                                   {"readme.txt", "r"}, {"Zorvantis", "<dir>"}, {"Zorvantis/" + kExe, "e"}}));
}

TEST(Extract, OnlyPlainFilesWithOwnPermissionBitsArrive) {
  TempDir dir;
  spit(dir / "outside.txt", "untouched");
  // The setuid, setgid and sticky bits are lost first and the umask applies to what is left: 02775
  // becomes 0775 and then 0755, and 01777 becomes 0777 and then 0755.
  test::writeZip(dir / "a.zip", {
                                    {"g/run", "x", 04755},
                                    {"g/shared", "y", 02775},
                                    {"g/sticky", "z", 01777},
                                    {"g/readonly", "r", 0400},
                                    {"g/link", "../../outside.txt", 0777, Kind::Symlink},
                                    {"g/fifo", "", 0644, Kind::Fifo},
                                    {"g/dos", "d", 0, Kind::File, false, false, true},
                                });
  ASSERT_TRUE(extractZip(dir / "a.zip", dir / "out").ok());
  const auto out = dir / "out";
  EXPECT_MODE(out / "run", 0755u);
  EXPECT_MODE(out / "shared", 0755u);  // umask 022 drops the group write bit
  EXPECT_MODE(out / "sticky", 0755u);
  // The owner's write bit is added to the entry's own bits: 0400 with 0200 gives 0600.
  EXPECT_MODE(out / "readonly", 0600u);
  // The link's target becomes the text of an ordinary file, so nothing opened under this name
  // leads to outside.txt.
  EXPECT_TRUE(plainFile(out / "link"));
  EXPECT_EQ(slurp(out / "link"), "../../outside.txt");
  EXPECT_TRUE(plainFile(out / "fifo"));
  EXPECT_EQ(slurp(out / "dos"), "d");
  EXPECT_EQ(slurp(dir / "outside.txt"), "untouched");
}

// A name of levels folders "d/" then the file "f".
std::string nested(int levels) {
  std::string name;
  // Counting from 1 lets the file count as a level: nested(3) is "d/d/f", and nested(64) is 63
  // folders and the file.
  for (int i = 1; i < levels; i++) name += "d/";
  return name + "f";
}

TEST(Extract, UnsafeArchivesAreRefusedBeforeAnythingChanges) {
  // The explicit length keeps the NUL byte inside the name; built from the literal alone, the
  // string would end after "g/a".
  const std::string nulName("g/a\0b", 5);
  // deep is one level past the 64 that NamesAtTheLimitsUnpack accepts, huge is 19,999 folders and
  // a file in 39,999 bytes, and wide is 4,097 bytes with nearly all of them in one file name.
  const std::string deep = nested(65), huge = nested(20000), wide = "g/" + std::string(4095, 'w');
  // Long names are shown by their first 120 bytes and an ellipsis.
  const auto cut = [](const std::string& name) { return name.substr(0, 120) + "\xE2\x80\xA6"; };
  struct Case {
    std::vector<Entry> entries;
    std::string error;
  };
  // A path is refused for its spelling. A destination is refused when the name resolves to the
  // output folder itself, as "." does, or to a place an earlier entry has taken, as a second "g/a"
  // does.
  const std::string path = "zip: refusing path ", dest = "zip: refusing destination for ";
  // Names that cause trouble only on Windows are refused on every platform. There NUL or CON
  // reaches a device, trailing dots and blanks are dropped from names, and two paths that differ
  // only in letter case are one file.
  const Case cases[] = {
      {{{"../x", "x"}}, path + "\"../x\""},
      {{{"a/../b", "x"}}, path + "\"a/../b\""},
      {{{"C:x", "x"}}, path + "\"C:x\""},
      {{{"a\\b", "x"}}, path + "\"a\\\\b\""},
      {{{"/abs", "x"}}, path + "\"/abs\""},
      {{{"NUL", "x"}}, path + "\"NUL\""},
      {{{"g/CON", "x"}}, path + "\"g/CON\""},
      {{{"g/com1.txt", "x"}}, path + "\"g/com1.txt\""},
      {{{"g/lpt9", "x"}}, path + "\"g/lpt9\""},
      {{{"g/Aux .log", "x"}}, path + "\"g/Aux .log\""},
      {{{"g/a.pck.", "x"}}, path + "\"g/a.pck.\""},
      {{{"g/data /a", "x"}}, path + "\"g/data /a\""},
      {{{"g/data/a.pck", "1"}, {"g/Data/A.pck", "2"}},
       "zip: refusing paths \"g/data/a.pck\" and \"g/Data/A.pck\": they differ only in letter case"},
      {{{"g/f2.bin", "1"}, {"g/F2.BIN", "2"}},
       "zip: refusing paths \"g/f2.bin\" and \"g/F2.BIN\": they differ only in letter case"},
      {{{nulName, "x"}}, path + "\"g/a\\x00b\""},
      {{{"", "x"}}, path + "\"\""},
      {{{"g/ok", "x"}, {"g/dir/../../up", "x"}}, path + "\"g/dir/../../up\""},
      {{{".", "x"}}, dest + "\".\""},
      {{{"g/", "", 0755, Kind::Dir}, {"g/.", "x"}}, dest + "\"g/.\""},
      {{{"g/a", "1"}, {"g/a", "2"}}, dest + "\"g/a\""},
      {{{"g/a", "1"}, {"g/a/", "", 0755, Kind::Dir}}, dest + "\"g/a/\""},
      {{{deep, "x"}}, path + "\"" + cut(deep) + "\""},
      {{{wide, "x"}}, path + "\"" + cut(wide) + "\""},
      {{{"g/ok", "x"}, {huge, "x"}}, path + "\"" + cut(huge) + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.substr(0, 60));
    TempDir dir;
    test::writeZip(dir / "a.zip", c.entries);
    std::filesystem::create_directories(dir / "out");
    // A file from before the call shows that a refusal neither empties the output folder nor adds
    // to it, even where a good entry such as "g/ok" comes before the bad one.
    spit(dir / "out" / "keep", "old");
    EXPECT_EQ(extractZip(dir / "a.zip", dir / "out").message(), c.error);
    EXPECT_EQ(tree(dir / "out"), (std::map<std::string, std::string>{{"keep", "old"}}));
    // The three are a.zip, out and out/keep.
    EXPECT_EQ(tree(dir.path()).size(), 3u) << "nothing written beside";
  }
}

TEST(Extract, DamagedArchivesFailWithTheReadersError) {
  TempDir dir;
  test::writeZip(dir / "crc.zip", {{"g/a", "good"}, {"g/b", std::string(1000, 'b'), 0644, Kind::File, true}});
  const Error crc = extractZip(dir / "crc.zip", dir / "out");
  EXPECT_NE(crc.message().find("CRC"), std::string::npos) << crc.message();

  const std::string whole = test::makeZip(test::gameBuild("top", kExe, "B1"));
  // A zip's directory and its closing record, at least 22 bytes long, stand at the end of the
  // file. Each of these cuts, even the one of 10 bytes, therefore damages what the reader needs
  // first, and out2 is never made.
  for (const std::size_t keep : {whole.size() / 2, whole.size() - 10, std::size_t{3}}) {
    spit(dir / "cut.zip", whole.substr(0, keep));
    const Error cut = extractZip(dir / "cut.zip", dir / "out2");
    EXPECT_FALSE(cut.ok()) << keep;
    EXPECT_NE(cut.message().find("cut.zip"), std::string::npos) << cut.message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out2"));
}

TEST(Extract, NamesAtTheLimitsUnpack) {
  TempDir dir;
  const std::string deepest = nested(64);
  // top.txt keeps the outermost "d" from counting as a shared top folder and being dropped, so all
  // 64 levels are really written.
  test::writeZip(dir / "a.zip", {{"top.txt", "t"}, {deepest, "deep"}});
  ASSERT_TRUE(extractZip(dir / "a.zip", dir / "out").ok());
  EXPECT_EQ(slurp(dir / "out" / deepest), "deep");
}

TEST(Extract, EntryYieldingMoreThanItsDeclaredSizeFails) {
  // The CRC is the data's own, so the reader would write the whole entry.
  const std::string data(300000, 'z');
  // The limit has to hold both for data copied as it is and for data that grows while it is
  // inflated.
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate" : "stored");
    TempDir dir;
    Entry liar{"g/big", data};
    liar.deflate = deflate;
    liar.declaredSize = 1000;
    test::writeZip(dir / "a.zip", {{"g/a", "fine"}, liar});
    EXPECT_EQ(extractZip(dir / "a.zip", dir / "out").message(), "zip: \"g/big\" holds more than its declared 1000 bytes");
    // file_size throws on a missing file, so this also shows that the part written before the
    // failure stays behind. Removing it is up to the caller, as swapExtract does with game.new.
    EXPECT_LE(std::filesystem::file_size(dir / "out" / "big"), 1000u);
  }
}

// Runs swapExtract on local archives, with no host and no build record. Each install swaps into
// the same game folder, so calling it twice gives the state after an update, with the first build
// in game.old.
class SwapTest : public ::testing::Test {
 protected:
  void install(const std::string& build, const std::string& layout = "top") {
    test::writeZip(dir / "b.zip", test::gameBuild(layout, kExe, build));
    const Error err = swapExtract(dir / "b.zip", dir / "game", kExe);
    // A fatal assertion leaves only this helper: the test that called install goes on, with the
    // failure already noted.
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // The version file holds the build's name, so it tells which build a folder contains.
  std::string buildIn(const std::string& folder) { return slurp(dir / folder / "data" / "version.txt"); }
  TempDir dir;
};

TEST_F(SwapTest, SwapKeepsThePreviousBuildInGameOld) {
  install("A");
  EXPECT_EQ(buildIn("game"), "A");
  // A first install has nothing to set aside.
  EXPECT_FALSE(std::filesystem::exists(dir / "game.old"));
  install("B");
  EXPECT_EQ(buildIn("game"), "B");
  EXPECT_EQ(buildIn("game.old"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "game.new"));
  // swapExtract leaves the previous build in place as the way back; it goes only when cleanupGame
  // is called.
  cleanupGame(dir.path(), kExe);
  EXPECT_FALSE(std::filesystem::exists(dir / "game.old"));
}

TEST_F(SwapTest, FailedUnpackingLeavesTheGameAlone) {
  install("A");
  const auto before = tree(dir / "game");
  test::writeZip(dir / "b.zip", test::gameBuild("noexe", kExe, "B"));
  EXPECT_EQ(swapExtract(dir / "b.zip", dir / "game", kExe).message(), "the zip holds no " + kExe);
  test::writeZip(dir / "b.zip", {{"../evil", "x"}});
  EXPECT_EQ(swapExtract(dir / "b.zip", dir / "game", kExe).message(), "zip: refusing path \"../evil\"");
  EXPECT_EQ(tree(dir / "game"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "game.new"));
}

TEST_F(SwapTest, ExecutableGetsExecuteBitsTheArchiveLeftOut) {
  struct Case {
    std::string what;
    unsigned mode;
    bool fromWindows;
    unsigned want;
  };
  // Execute is granted only to those who may read: 0600 becomes 0700 and 0640 becomes 0750. An
  // archive without Unix modes gives the usual 0755.
  const Case cases[] = {
      {"made on Windows, no Unix modes", 0, true, 0755},
      {"owner only", 0600, false, 0700},
      {"group may read", 0640, false, 0750},
      {"already executable", 0755, false, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto entries = test::gameBuild("top", kExe, "A");
    for (Entry& e : entries) {
      e.fromWindows = c.fromWindows;
      if (e.name == "Zorvantis/" + kExe) e.mode = c.mode;
    }
    test::writeZip(dir / "b.zip", entries);
    ASSERT_TRUE(swapExtract(dir / "b.zip", dir / "game", kExe).ok());
    EXPECT_MODE(dir / "game" / kExe, c.want);
  }
  // The build made on Windows starts.
  test::RunOptions opts;
  // Keeps whatever the started game puts under its home inside the temporary folder.
  opts.env["HOME"] = (dir / "home").string();
  test::writeZip(dir / "b.zip", [] {
    auto entries = test::gameBuild("top", kExe, "A");
    for (Entry& e : entries) e.fromWindows = true;
    return entries;
  }());
  ASSERT_TRUE(swapExtract(dir / "b.zip", dir / "game", kExe).ok());
  const test::RunResult game = test::run({(dir / "game" / kExe).string(), "--", "--nick=Bo"}, opts);
  EXPECT_EQ(game.status, 0) << game.err;
}

TEST_F(SwapTest, BuildWithoutAUsableExecutableLeavesTheGameAlone) {
  install("A");
  const auto before = tree(dir / "game");
  const std::string exe = "Zorvantis/" + kExe;
  const std::vector<Entry> base = test::gameBuild("noexe", kExe, "B");
  struct Case {
    std::string what;
    std::vector<Entry> extra;
  };
  // The executable's name appears in all four archives, but never as a plain file. Unpacking turns
  // a link or a FIFO into a plain file, so finding a file at the right path afterwards does not
  // prove that the build has an executable.
  const Case cases[] = {
      {"a folder entry", {{exe + "/", "", 0755, Kind::Dir}}},
      {"a folder made by a file inside", {{exe + "/inner", "x", 0755}}},
      {"a symbolic link", {{exe, "../elsewhere", 0777, Kind::Symlink}}},
      {"a FIFO", {{exe, "", 0755, Kind::Fifo}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries = base;
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    test::writeZip(dir / "b.zip", entries);
    EXPECT_EQ(swapExtract(dir / "b.zip", dir / "game", kExe).message(), "the zip holds no " + kExe);
    EXPECT_EQ(tree(dir / "game"), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "game.new"));
    // The old build may not be moved aside before the new one is known to be usable.
    EXPECT_FALSE(std::filesystem::exists(dir / "game.old"));
  }
}

TEST_F(SwapTest, RecoverPutsGameOldBackOnlyWhenGameIsBroken) {
  install("A");
  install("B");
  // Stands for an unpacking that was cut short. Recovery removes it even when game itself is in
  // order.
  std::filesystem::create_directories(dir / "game.new" / "half");
  EXPECT_FALSE(recoverGame(dir.path(), kExe)) << "both present: nothing moves";
  EXPECT_FALSE(std::filesystem::exists(dir / "game.new"));
  EXPECT_EQ(buildIn("game"), "B");
  EXPECT_EQ(buildIn("game.old"), "A");

  // The state between the two renames of a swap: game has become game.old and nothing has taken
  // its place. The return value tells that the old build was brought back.
  std::filesystem::remove_all(dir / "game");
  EXPECT_TRUE(recoverGame(dir.path(), kExe));
  EXPECT_EQ(buildIn("game"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "game.old"));

  std::filesystem::remove(dir / "game" / kExe);  // game broken, but nothing to go back to
  EXPECT_FALSE(recoverGame(dir.path(), kExe));
}

#ifndef _WIN32  // a tmpfs mount gives a small disk
// A channel folder on a file system of 4 MiB (a tmpfs mounted for the test), with
// build A installed.
class SmallDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // TearDown runs even when SetUp skipped the test, so the flag keeps it from unmounting where
    // nothing was mounted.
    mounted = true;
    // The archives stay in dir, outside the mounted disk, so they take none of its 4 MiB.
    test::writeZip(dir / "a.zip", test::gameBuild("top", kExe, "A"));
    const Error err = swapExtract(dir / "a.zip", disk / "game", kExe);
    ASSERT_TRUE(err.ok()) << err.message();
    before = tree(disk);
  }
  void TearDown() override {
    // MNT_DETACH lets go of the mount even while something in it is still open. A folder that is
    // still mounted could not be removed along with the temporary folder around it.
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }
  // Build B with an extra file of size zeros, which Deflate packs into a few KB.
  std::vector<Entry> bomb(std::size_t size, long long declared = -1) {
    auto entries = test::gameBuild("top", kExe, "B");
    Entry zeros{"Zorvantis/data/zeros.bin", std::string(size, '\0')};
    zeros.deflate = true;
    // -1 leaves the true size in the archive; another value is written in its place while the data
    // stays the same.
    zeros.declaredSize = declared;
    entries.push_back(zeros);
    return entries;
  }
  TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  const std::filesystem::path disk = dir / "disk";
  bool mounted = false;
  std::map<std::string, std::string> before;
};

TEST_F(SmallDiskTest, BuildLargerThanTheFreeSpaceIsRefusedBeforeAnythingChanges) {
  const auto zipBomb = bomb(64 << 20);
  std::uint64_t bombSize = 0;
  for (const Entry& e : zipBomb) bombSize += e.data.size();
  Entry claim{"Zorvantis/huge.bin", "x"};
  // One byte of data declared as 3 GiB. The space needed is reckoned from declared sizes, which
  // gives 3 × 1,024 = 3,072 MB.
  claim.declaredSize = 3LL << 30;
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string needs;  // as the sentence gives it, in whole MB rounded up
  };
  // Adding 1,048,575 before the division rounds up: exactly 64 MiB would give 64, and the build's
  // other files next to the zeros make it at least 65.
  const Case cases[] = {
      {"64 MiB of zeros packed into a few KB", zipBomb, strf("%d", (bombSize + 1048575) / 1048576)},
      {"a size past a thousand MB, as declared", {claim}, "3,072"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::writeZip(dir / "b.zip", c.entries);
    const std::string msg = swapExtract(dir / "b.zip", disk / "game", kExe).message();
    const std::string head = "not enough free space to unpack the build: it needs " + c.needs + " MB and the disk has ";
    // Only the start and the end of the sentence are compared, because the free space between them
    // depends on the disk.
    EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
    EXPECT_TRUE(msg.ends_with(" MB free")) << msg;
    EXPECT_EQ(tree(disk), before) << "game untouched, no game.new made";
  }
}

TEST_F(SmallDiskTest, EntryThatUnderstatesItsSizeStopsAtTheDeclaredSize) {
  // Declared as 1 KB, it would fill the disk: the unpacking stops at its word.
  test::writeZip(dir / "b.zip", bomb(64 << 20, 1024));
  // The small declared size gets past the check of free space, so the limit on the entry itself
  // has to stop it. The tree below shows that the part already written is gone again along with
  // game.new.
  EXPECT_EQ(swapExtract(dir / "b.zip", disk / "game", kExe).message(),
            "zip: \"Zorvantis/data/zeros.bin\" holds more than its declared 1024 bytes");
  EXPECT_EQ(tree(disk), before);
  // And a build that fits still installs.
  test::writeZip(dir / "b.zip", bomb(1 << 20));
  ASSERT_TRUE(swapExtract(dir / "b.zip", disk / "game", kExe).ok());
  EXPECT_EQ(slurp(disk / "game" / "data" / "version.txt"), "B");
}

#endif

// A channel folder and a host serving builds.
class InstallTest : public ::testing::Test {
 protected:
  Manifest publish(const std::string& build, const std::string& layout = "top") {
    const std::string zip = test::makeZip(test::gameBuild(layout, kExe, build));
    // The manifest's hash is taken over the very bytes the host serves, so the download verifies
    // even for a build that later fails to unpack.
    host.serve("/" + build + ".zip", zip);
    Sha256 h;
    h.update(zip);
    Manifest m;
    m.Build = build;
    m.Zip = host.url("/" + build + ".zip");
    m.Sha256 = h.hex();
    return m;
  }
  Error install(const Manifest& m) {
    // The last hook is handed a Duration and returns at once, so the update spends no real time
    // there.
    return updateGameHooks(Context::background(), dir.path(), m, kExe, nullptr, nullptr, [](Duration) {});
  }
  TempDir dir;
  test::TestHost host;
};

TEST_F(InstallTest, InstallsThenUpdatesAndRecords) {
  const Manifest a = publish("A"), b = publish("B");
  ASSERT_TRUE(install(a).ok());
  EXPECT_EQ(readInstalled(dir.path())->Build, "A");
  ASSERT_TRUE(install(b).ok());
  const auto rec = readInstalled(dir.path());
  EXPECT_EQ(rec->Build, "B");
  EXPECT_EQ(rec->Sha256, b.Sha256);
  // The form YYYY-MM-DDTHH:MM:SSZ is 20 characters long. The time itself changes from run to run,
  // so only its shape is checked.
  EXPECT_EQ(rec->When.size(), 20u);
  EXPECT_EQ(rec->When.back(), 'Z');
  EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "B");
  // The update leaves the previous build for recovery to go back to; only cleanupGame, which is
  // not called here, removes it.
  EXPECT_EQ(slurp(dir / "game.old" / "data" / "version.txt"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "Zorvantis-windows.zip"));
  EXPECT_FALSE(needsUpdate(rec, b, dir / "game" / kExe));

  Manifest noZip = b;
  noZip.Zip = "";
  EXPECT_EQ(install(noZip).message(), "manifest has no zip url");
}

// A rename lasts through a power cut only once its folder is flushed. So the new files and the
// pending record must each be on disk before game moves to game.old and game.new to game. That
// swap is flushed before build.next.json becomes build.json, and this rename before game.old is
// removed. Otherwise a cut could keep a later step and lose an earlier one it relies on.
TEST_F(InstallTest, EachStepIsOnDiskBeforeWhatPublishesIt) {
  const Manifest a = publish("A"), b = publish("B");
  ASSERT_TRUE(install(a).ok());
  struct Op {
    FileOp op;
    std::filesystem::path path, to;
  };
  std::vector<Op> ops;
  fileTrace = [&](FileOp op, const std::filesystem::path& path, const std::filesystem::path& to) {
    ops.push_back({op, path, to});
  };
  ASSERT_TRUE(install(b).ok());
  cleanupGame(dir.path(), kExe);
  // The hook is global and refers to the local ops, so it has to be cleared before ops goes away.
  fileTrace = nullptr;

  // Gives the first step that fits, where an empty path or target fits anything. A missing step is
  // reported as a failure and gives ops.size(), an index past every real step.
  const auto find = [&](FileOp op, const std::filesystem::path& path, const std::filesystem::path& to = {}) {
    for (std::size_t i = 0; i < ops.size(); i++) {
      if (ops[i].op == op && (path.empty() || ops[i].path == path) && (to.empty() || ops[i].to == to)) return i;
    }
    ADD_FAILURE() << "no such step on " << path;
    return ops.size();
  };
  // Whether the folder was flushed between two steps.
  const auto flushedBetween = [&](std::size_t from, std::size_t until) {
    // Both end steps are left out. Only a flush of the channel folder itself counts, since that
    // folder holds the renamed names, or a flush of everything.
    for (std::size_t i = from + 1; i < until && i < ops.size(); i++) {
      if (ops[i].op == FileOp::FlushFolder && ops[i].path == dir.path()) return true;
      if (ops[i].op == FileOp::FlushAll) return true;
    }
    return false;
  };
  const std::size_t placed = find(FileOp::Rename, dir / "game.new", dir / "game");
  const std::size_t aside = find(FileOp::Rename, dir / "game", dir / "game.old");
  // The source is left open, so the test does not depend on the name the record is first written
  // under.
  const std::size_t pending = find(FileOp::Rename, {}, dir / "build.next.json") ;
  const std::size_t recorded = find(FileOp::Rename, dir / "build.next.json", dir / "build.json");
  const std::size_t removed = find(FileOp::Remove, dir / "game.old");
  // Every unpacked file is on disk before the build is swapped in.
  std::size_t lastWrite = 0, flushAll = ops.size();
  // Finds the last write below game.new and the first full flush; if these two are in order, so
  // are all the earlier writes. ops.size() stands for no flush seen and 0 for no write, and the
  // checks below fail on either.
  for (std::size_t i = 0; i < ops.size(); i++) {
    const std::string p = ops[i].path.string();
    if (ops[i].op == FileOp::Write && p.starts_with((dir / "game.new").string())) lastWrite = i;
    if (ops[i].op == FileOp::FlushAll && flushAll == ops.size()) flushAll = i;
  }
  EXPECT_GT(lastWrite, 0u);
  EXPECT_LT(lastWrite, flushAll);
  EXPECT_LT(flushAll, aside);
  EXPECT_TRUE(flushedBetween(pending, aside)) << "the pending record is on disk before the swap";
  EXPECT_LT(aside, placed);
  EXPECT_TRUE(flushedBetween(placed, recorded)) << "the swap is on disk before the record names it";
  EXPECT_TRUE(flushedBetween(recorded, removed)) << "the record is on disk before the old build goes";
}

#ifndef _WIN32  // a bind mount makes the rename fail
TEST_F(InstallTest, AFailedSwapDropsItsRecordBeforeItsBuild) {
  const Manifest a = publish("A"), b = publish("B");
  ASSERT_TRUE(install(a).ok());
  // A folder that is a mount point cannot be renamed.
  const std::string game = (dir / "game").string();
  // Mounted onto itself, the folder still shows the same files, so the update runs as usual until
  // it tries to move game aside.
  if (::mount(game.c_str(), game.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mount here";
  std::vector<std::string> removed;
  fileTrace = [&](FileOp op, const std::filesystem::path& path, const std::filesystem::path&) {
    if (op == FileOp::Remove) removed.push_back(path.filename().string());
  };
  const Error err = install(b);
  fileTrace = nullptr;
  ::umount2(game.c_str(), MNT_DETACH);
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // of the prefix; the system's reason follows it.
  EXPECT_EQ(err.message().rfind("cannot move the old game aside: ", 0), 0u) << err.message();
  // A pending record without game.new would read as a finished swap after a cut.
  const auto at = [&](const std::string& name) {  // the last removal of name
    // Turns a reverse position into a forward index: for x, game.new, y the search stops one step
    // after rbegin, and 3 - 1 - 1 gives 1. A name that was never removed gives -1, which the
    // second check below rules out.
    return removed.rend() - std::find(removed.rbegin(), removed.rend(), name) - 1;
  };
  EXPECT_LT(at("build.next.json"), at("game.new"));
  EXPECT_GE(at("build.next.json"), 0);
  // With the record and game.new both gone, recovery finds nothing to put back, and A keeps its
  // own record.
  EXPECT_FALSE(recoverGame(dir.path(), kExe));
  EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "A");
  EXPECT_EQ(readInstalled(dir.path())->Build, "A");
}
#endif

TEST_F(InstallTest, RecoveryThatBringsTheOldBuildBackMakesTheNextFlowReinstall) {
  const Manifest a = publish("A"), b = publish("B");
  ASSERT_TRUE(install(a).ok());
  ASSERT_TRUE(install(b).ok());  // game.old (A) stays: the flow never settled
  std::filesystem::remove(dir / "game" / kExe);  // quarantined, say
  EXPECT_TRUE(recoverGame(dir.path(), kExe));
  EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "A");
  // Bringing A back also drops the record, which still named B. With no record, needsUpdate asks
  // for an install whatever the manifest says.
  const auto rec = readInstalled(dir.path());
  EXPECT_FALSE(rec.has_value()) << "a record naming B would keep A forever";
  EXPECT_TRUE(needsUpdate(rec, b, dir / "game" / kExe));
  ASSERT_TRUE(install(b).ok());
  EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "B");
}

#ifndef _WIN32  // another user (setfsuid) cannot remove it
TEST_F(InstallTest, AnOldBuildThatCannotBeRemovedDoesNotBlockTheNextUpdate) {
  const Manifest a = publish("A"), b = publish("B"), c = publish("C");
  ASSERT_TRUE(install(a).ok());
  ASSERT_TRUE(install(b).ok());
  // game.old holds a folder whose files this user cannot remove. Root removes
  // anything, so there the update runs as another user.
  namespace fs = std::filesystem;
  // Without write permission on data its files cannot be removed, while game.old around it can
  // still be renamed.
  fs::permissions(dir / "game.old" / "data", fs::perms::owner_read | fs::perms::owner_exec |
                                                 fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  const bool root = ::geteuid() == 0;
  if (root) {
    // The other user has to create and rename entries in the channel folder, which belongs to
    // root.
    fs::permissions(dir.path(), fs::perms::all);
    ::setfsuid(65534);
  }
  const Error err = install(c);
  // Back to root before the assertion, since a failure there leaves the test and the tests after
  // it would run as the other user.
  if (root) ::setfsuid(0);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "C");
  EXPECT_EQ(slurp(dir / "game.old" / "data" / "version.txt"), "B");
  // The folder that could not be removed was renamed instead, which freed the name game.old for B.
  EXPECT_EQ(slurp(dir / "game.old.1" / "data" / "version.txt"), "A");
  // The next start removes the leftover once it can be removed.
  fs::permissions(dir / "game.old.1" / "data", fs::perms::owner_all);
  recoverGame(dir.path(), kExe);
  EXPECT_FALSE(fs::exists(dir / "game.old.1"));
}
#endif

TEST_F(InstallTest, ArchiveIsRemovedAlsoWhenUnpackingFails) {
  const Manifest a = publish("A"), broken = publish("X", "noexe");
  ASSERT_TRUE(install(a).ok());
  // This archive downloads and verifies, but unpacking the same bytes again would fail the same
  // way, so it is not kept. An update stopped by a running game or a cancel does keep its archive.
  EXPECT_EQ(install(broken).message(), "the zip holds no " + kExe);
  EXPECT_FALSE(std::filesystem::exists(dir / "Zorvantis-windows.zip"));
  EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "A");
  EXPECT_EQ(readInstalled(dir.path())->Build, "A");
}

#ifndef _WIN32  // the game is found busy by its working folder
// The stand-in game, started as the launcher starts it: game/E in game/ (or another
// build folder); gives its pid once it runs its own image (the exec has happened).
pid_t startGameIn(const std::filesystem::path& dir, const char* folder = "game") {
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The folder changes in the child before the game's image starts, so the game never runs from
  // the test's own folder.
  posix_spawn_file_actions_addchdir_np(&fa, (dir / folder).c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants pointers to writable characters, so each argument and variable lives in a
  // named string until the call returns.
  std::string exe = (dir / folder / kExe).string(), sep = "--";
  std::string home = "HOME=" + dir.string(), secs = "ZORVANTIS_FAKEGAME_SECONDS=30";
  char* args[] = {exe.data(), sep.data(), nullptr};
  char* env[] = {home.data(), secs.data(), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, args, env), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Waits at most 200 × 10 ms, about two seconds, and then gives the pid even if the game was not
  // seen as busy.
  for (int i = 0; i < 200 && !gameBusy(dir / folder / kExe); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

// The wait matters as much as the kill: it returns only when the process has ended, and reaps it,
// so a test may ask about the game or clean up right after.
void endGame(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

TEST_F(InstallTest, RunningGameStopsTheInstallBeforeAnyDownload) {
  ASSERT_TRUE(install(publish("A")).ok());
  const Manifest b = publish("B");
  // Forgets the requests of the first install, so the count below covers only the refused one.
  host.clearRequests();
  const pid_t pid = startGameIn(dir.path());
  EXPECT_EQ(install(b).message(), "ZORVANTIS is still running. Close the game, then start the launcher again");
  EXPECT_EQ(host.hits("/B.zip"), 0);
  endGame(pid);
  EXPECT_FALSE(gameBusy(dir / "game" / kExe));
  EXPECT_TRUE(install(b).ok());
}

// A game started while the update downloads stops the update before the swap, and a
// start cut during the unpack leaves the same: the verified archive stays, and the
// next try unpacks it without asking the host again.
TEST_F(InstallTest, AVerifiedArchiveOutlivesAGameStartedMeanwhileAndACutUnpack) {
  for (const bool game : {true, false}) {
    SCOPED_TRACE(game ? "the game started during the download" : "cancelled while unpacking");
    // Each pass starts from an empty folder, so that the first pass leaves no archive or build for
    // the second.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    ASSERT_TRUE(install(publish("A")).ok());
    const Manifest b = publish("B");
    host.clearRequests();
    pid_t pid = 0;
    const Context ctx = Context::cancellable();
    // The hook is global and the lambda refers to locals of this pass, so the former value goes
    // back before they end.
    const auto saved = installCheckpoint;
    installCheckpoint = [&](std::string_view at) {
      // By this checkpoint the download is over and verified, so the cancel meets an archive that
      // is worth keeping.
      if (!game && at == "unpacking") ctx.cancel();
    };
    const Error err = updateGameHooks(ctx, dir.path(), b, kExe, [&](std::int64_t done, std::int64_t) {
      // Bytes have arrived, so the check made before the download has already passed and only a
      // later one can notice the game. Progress is reported repeatedly; the test of pid starts
      // just one game.
      if (game && done > 0 && pid == 0) pid = startGameIn(dir.path());
    }, nullptr, [](Duration) {});
    installCheckpoint = saved;
    if (game) {
      EXPECT_EQ(err.message(), "ZORVANTIS is still running. Close the game, then start the launcher again");
      endGame(pid);
    } else {
      EXPECT_TRUE(isCancelled(err)) << err.message();
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "Zorvantis-windows.zip"));
    EXPECT_FALSE(std::filesystem::exists(dir / "game.new"));
    EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "A");
    EXPECT_EQ(readInstalled(dir.path())->Build, "A");

    ASSERT_TRUE(install(b).ok());
    // The count covers both tries, as the requests were cleared before the first: one download,
    // then none.
    EXPECT_EQ(host.hits("/B.zip"), 1) << "the archive was used again";
    EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "B");
    EXPECT_FALSE(std::filesystem::exists(dir / "Zorvantis-windows.zip"));
    // The tag with the hash goes together with the archive it describes.
    EXPECT_FALSE(std::filesystem::exists(dir / "Zorvantis-windows.zip.sha256"));
  }
}

TEST_F(InstallTest, AGameStartedJustBeforeTheSwapKeepsTheOldBuildUntilItEnds) {
  ASSERT_TRUE(install(publish("A")).ok());
  const Manifest b = publish("B");
  pid_t pid = 0;
  const auto saved = installCheckpoint;
  // Started from game/ just after the last check, it runs on from game.old once the
  // old build is set aside.
  installCheckpoint = [&](std::string_view at) {
    if (at == "swapping" && pid == 0) pid = startGameIn(dir.path(), "game.old");
  };
  const Error err = install(b);
  installCheckpoint = saved;
  ASSERT_TRUE(err.ok()) << err.message();
  // Makes sure the checkpoint was reached and a game started; without one, the checks below would
  // say nothing about a game in use.
  ASSERT_GT(pid, 0);
  // cleanupGame leaves a build alone while its game runs, and the same call after the end removes
  // it. An old build in use is thus only kept for later.
  cleanupGame(dir.path(), kExe);
  EXPECT_EQ(slurp(dir / "game.old" / "data" / "version.txt"), "A") << "the running game's files stay";
  endGame(pid);
  cleanupGame(dir.path(), kExe);
  EXPECT_FALSE(std::filesystem::exists(dir / "game.old"));
  EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "B");
}

// An archive left behind whose bytes are not what its tag says is fetched again.
TEST_F(InstallTest, ALeftArchiveThatDoesNotVerifyIsFetchedAgain) {
  ASSERT_TRUE(install(publish("A")).ok());
  const Manifest b = publish("B");
  spit(dir / "Zorvantis-windows.zip", "not the archive");
  // The tag holds exactly B's hash, so only hashing the archive's own bytes can tell that it is
  // not B.
  spit(dir / "Zorvantis-windows.zip.sha256", b.Sha256 + "\n");
  host.clearRequests();
  ASSERT_TRUE(install(b).ok());
  EXPECT_EQ(host.hits("/B.zip"), 1);
  EXPECT_EQ(slurp(dir / "game" / "data" / "version.txt"), "B");
}
#endif

}  // namespace
}  // namespace zorv
