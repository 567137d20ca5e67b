/*
 * Exercises the file helpers on real files in a temporary folder: atomic replacement, exclusive
 * creation, bounded reading, folder making, mode bits, free space and removal. The helpers report
 * failure through an Error, so ASSERT_FALSE and EXPECT_FALSE on a bare result expect success. Many
 * tests look at what is left on disk as well as at the result, since a failed call must leave old
 * content in place and no temporary file behind. Some tests change state of the whole process,
 * such as the umask, a size limit or the working folder, and put it back.
 */
#include "launcher/os/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/format.h"
#ifdef _WIN32
#include "launcher/os/winerror.h"
#endif
#include "tests/testutil.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// A fresh folder and the usual umask of 022 for each test.
class Files : public ::testing::Test {
 protected:
#ifndef _WIN32
  // The umask belongs to the whole process, so the old one is kept and restored. The modes
  // expected in these tests hold only under 022.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
#endif

  // The names in the folder, sorted.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }

  test::TempDir dir_;
  mode_t oldMask_ = 0;
};

// ---- writeFileAtomic ----

TEST_F(Files, WriteFileAtomicWritesExactBytesAndReplaces) {
  const fs::path path = dir_ / "settings.json";
  // The length is given because the text holds a zero byte, where a plain C string would end: a,
  // 0, b, CR, LF, 0xff and LF make 7. The line ends would also show up a write in text mode.
  const std::string binary("a\0b\r\n\xff\n", 7);
  ASSERT_FALSE(writeFileAtomic(path, binary));
  EXPECT_EQ(slurp(path), binary);
  EXPECT_MODE(path, 0644u);

  ASSERT_FALSE(writeFileAtomic(path, "new"));
  EXPECT_EQ(slurp(path), "new");
  ASSERT_FALSE(writeFileAtomic(path, ""));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(fs::file_size(path), 0u);

  // Nothing else is left in the folder.
  EXPECT_EQ(names(), std::set<std::string>{"settings.json"});
}

TEST_F(Files, WriteFileAtomicRemovesTemporaryFilesOfWritersThatNoLongerRun) {
  const int live = test::startSleeper();
  // A child that is started and then killed gives the id of a process that did exist and runs no
  // more; the other child stays alive until the end of the test.
  const int dead = test::startSleeper();
  test::killChild(dead);
  // The last three names do not have the full form of a temporary name: x is no process id, the
  // second ends without a counter, and plain.txt has no marker. They must stay even though one of
  // them holds the dead id.
  const std::string kept[] = {
      "build.json.tmp-" + std::to_string(live) + "-0",    // its writer may still rename it
      "build.json.tmp-" + std::to_string(test::selfPid()) + "-9",  // this process's own
      "notes.tmp-x-1", "a.tmp-" + std::to_string(dead) + "-", "plain.txt",
  };
  for (const auto& name : kept) spit(dir_ / name, "k");
  spit(dir_ / ("settings.json.tmp-" + std::to_string(dead) + "-3"), "{");
  // This leftover belongs to another target than the file written next, so the clean-up must cover
  // the folder and not just the temporary names of settings.json.
  spit(dir_ / ("last_run.txt.tmp-" + std::to_string(dead) + "-12"), "");
  ASSERT_FALSE(writeFileAtomic(dir_ / "settings.json", "{}"));
  std::set<std::string> want(std::begin(kept), std::end(kept));
  want.insert("settings.json");
  EXPECT_EQ(names(), want);
  // The folder is looked through once per process, not at every write: a chunk
  // folder of many thousand files would cost the square of their number.
  const std::string late = "late.tmp-" + std::to_string(dead) + "-1";
  spit(dir_ / late, "");
  ASSERT_FALSE(writeFileAtomic(dir_ / "settings.json", "{}"));
  EXPECT_TRUE(fs::exists(dir_ / late));
  test::killChild(live);
}

TEST_F(Files, DurableFilesAndCopiesAreAlwaysNewFiles) {
  // Nothing is written through a name that is there already, nor through a link.
  const fs::path there = dir_ / "there", other = dir_ / "other";
  spit(there, "old");
  spit(other, "other");
  // One OutFile serves for all the opens here, so a refused open must leave it fit for the next
  // one.
  OutFile out;
  EXPECT_FALSE(out.open(there, OutFile::Mode::Durable, 0644).ok());
  EXPECT_FALSE(copyFileFast(other, there, 0644).ok());
  EXPECT_EQ(slurp(there), "old");
#ifndef _WIN32
  // The link points at an existing file, so an open that followed it would overwrite other; its
  // content is checked below.
  fs::create_symlink(other, dir_ / "link");
  EXPECT_FALSE(out.open(dir_ / "link", OutFile::Mode::Durable, 0644).ok());
  EXPECT_FALSE(copyFileFast(there, dir_ / "link", 0644).ok());
  EXPECT_EQ(slurp(other), "other");
#endif
  ASSERT_TRUE(out.open(dir_ / "new", OutFile::Mode::Durable, 0644).ok());
  ASSERT_TRUE(out.write("n").ok());
  ASSERT_TRUE(out.close().ok());
  EXPECT_EQ(slurp(dir_ / "new"), "n");
}

#ifndef _WIN32
TEST_F(Files, OnlyRegularFilesAreOpenedForReading) {
  // A named pipe would hold an open for reading until a writer came.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  fs::create_directory(dir_ / "folder");
  for (const char* name : {"pipe", "folder"}) {
    SCOPED_TRACE(name);
    InFile in;
    EXPECT_FALSE(in.open(dir_ / name).ok());
    EXPECT_FALSE(readFile(dir_ / name, 100).err.ok());
    EXPECT_FALSE(copyFileFast(dir_ / name, dir_ / "copy", 0644).ok());
  }
  spit(dir_ / "plain", "p");
  InFile in;
  EXPECT_TRUE(in.open(dir_ / "plain").ok());
}
#endif

#ifndef _WIN32  // Windows files have no mode bits
TEST_F(Files, WriteFileAtomicAppliesModeLessUmask) {
  const fs::path secret = dir_ / "secret";
  ASSERT_FALSE(writeFileAtomic(secret, "x", 0600));
  EXPECT_MODE(secret, 0600u);
  const fs::path open = dir_ / "open";
  // 0666 less the umask 022 gives 0644. The 0600 above has no bit that the umask could take away.
  ASSERT_FALSE(writeFileAtomic(open, "x", 0666));
  EXPECT_MODE(open, 0644u);
  // A replacement takes the new mode, not the old file's.
  ASSERT_FALSE(writeFileAtomic(secret, "y"));
  EXPECT_MODE(secret, 0644u);
}
#endif

TEST_F(Files, WriteFileAtomicFailsWhenTheFolderIsMissing) {
  const fs::path path = dir_ / "missing" / "settings.json";
  const Error err = writeFileAtomic(path, "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path.string()), std::string::npos) << err.message();
  EXPECT_TRUE(isNotExist(err)) << err.message();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // Here the parent exists but is a regular file, which is another failure than a missing folder.
  // The file must keep its content.
  spit(dir_ / "file", "keep");
  const Error underFile = writeFileAtomic(dir_ / "file" / "settings.json", "x");
  ASSERT_TRUE(underFile);
  EXPECT_NE(underFile.message().find((dir_ / "file" / "settings.json").string()), std::string::npos)
      << underFile.message();
  EXPECT_EQ(slurp(dir_ / "file"), "keep");
  EXPECT_EQ(names(), std::set<std::string>{"file"});
}

#ifndef _WIN32  // a file size limit (RLIMIT_FSIZE) makes the write fail
TEST_F(Files, WriteFileAtomicFailureLeavesTheOldFile) {
  const fs::path path = dir_ / "state.json";
  spit(path, "old state");

  // A file size limit makes the write itself fail part way, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the size limit. With the signal
  // ignored, the write returns an error instead, which is what the test needs.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The 64 KiB
  // written below go well past these 1024 bytes.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error err = writeFileAtomic(path, std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the handler hold for the whole process, so both are put back before the first
  // assertion that could leave the test.
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path.string()), std::string::npos) << err.message();
  EXPECT_EQ(slurp(path), "old state");
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});

  // Renaming over a folder fails too; the folder stays and nothing is left behind.
  const fs::path folder = dir_ / "folder";
  // The folder is given a file inside, so the check can tell a folder left alone from one emptied
  // or made anew.
  fs::create_directory(folder);
  spit(folder / "inside", "x");
  const Error overFolder = writeFileAtomic(folder, "x");
  ASSERT_TRUE(overFolder);
  EXPECT_NE(overFolder.message().find(folder.string()), std::string::npos) << overFolder.message();
  EXPECT_EQ(slurp(folder / "inside"), "x");
  EXPECT_EQ(names(), (std::set<std::string>{"folder", "state.json"}));
}
#endif

TEST_F(Files, ConcurrentWritersEachLeaveAWholeFile) {
  const fs::path path = dir_ / "state.json";
  std::vector<std::string> contents;
  // The lengths are 1000, 2007, 3014 and 4021, each text made of one letter of its own. A file cut
  // short or mixed from two writers therefore equals none of the four.
  for (int i = 0; i < 4; i++) contents.push_back(std::string(1000 * (i + 1) + 7 * i, static_cast<char>('a' + i)));
  // The file must exist before the reader starts, because a read that finds it missing counts as a
  // failure.
  ASSERT_FALSE(writeFileAtomic(path, contents[0]));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Only the reader thread touches this set until it is joined, so it needs no lock. The failure
  // count is shared with the writers and is atomic for that reason.
  std::set<std::string> badReads;
  std::thread reader([&] {
    while (!done) {
      const FileText t = readFile(path, 1 << 20);
      if (t.err) {
        failures++;
      } else if (std::find(contents.begin(), contents.end(), t.bytes) == contents.end()) {
        badReads.insert(t.bytes.substr(0, 40) + strf("... (%d bytes)", t.bytes.size()));
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < 40; n++) {
        if (writeFileAtomic(path, contents[static_cast<std::size_t>(w)])) failures++;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so that the reader keeps reading through all their
  // replacements.
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  // The message after << is evaluated only when the check fails, so begin() is not dereferenced on
  // an empty set.
  EXPECT_TRUE(badReads.empty()) << *badReads.begin();
  EXPECT_NE(std::find(contents.begin(), contents.end(), slurp(path)), contents.end());
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

// ---- readFile ----

TEST_F(Files, ReadFileHonoursTheLimit) {
  const fs::path path = dir_ / "manifest.json";
  spit(path, "0123456789");
  // The limit is inclusive: 10 bytes pass a limit of 10 and fail a limit of 9.
  const FileText whole = readFile(path, 10);
  EXPECT_FALSE(whole.err);
  EXPECT_EQ(whole.bytes, "0123456789");

  const FileText over = readFile(path, 9);
  ASSERT_TRUE(over.err);
  // A file over the limit gives no bytes at all, not its first 9, so a caller cannot take a cut
  // text for the whole.
  EXPECT_EQ(over.bytes, "");
  EXPECT_NE(over.err.message().find(path.string()), std::string::npos) << over.err.message();
  EXPECT_FALSE(isNotExist(over.err));

  // Larger than one read.
  const std::string big(200 * 1024 + 3, 'z');
  spit(path, big);
  EXPECT_EQ(readFile(path, big.size()).bytes, big);
  EXPECT_TRUE(readFile(path, big.size() - 1).err);

  spit(path, "");
  // An empty file fits a limit of 0, so 0 is a real limit and the result is success with no bytes.
  const FileText empty = readFile(path, 0);
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.bytes, "");
}

TEST_F(Files, ReadFileOfMissingFileIsNotExist) {
  const fs::path path = dir_ / "nope.json";
  const FileText t = readFile(path, 100);
  ASSERT_TRUE(t.err);
  EXPECT_TRUE(isNotExist(t.err));
  EXPECT_NE(t.err.message().find(path.string()), std::string::npos) << t.err.message();
  // Still recognised when wrapped.
  EXPECT_TRUE(isNotExist(errorf("settings: %w", t.err)));

  // A folder is there, just not readable as a file.
  const FileText folder = readFile(dir_.path(), 100);
  EXPECT_TRUE(folder.err);
  // A caller may treat a missing file as normal, so a path that exists but cannot be read must not
  // look like one.
  EXPECT_FALSE(isNotExist(folder.err));
}

TEST(FilesErrors, OsErrorNamesOperationPathAndReason) {
  EXPECT_EQ(osError("open", "/x/settings.json", EACCES).message(), "open /x/settings.json: permission denied");
  EXPECT_EQ(osError("mkdir", "/x", ENOTDIR).message(), "mkdir /x: not a directory");
  const Error missing = osError("open", "/x", ENOENT);
  EXPECT_EQ(missing.message(), "open /x: no such file or directory");
  EXPECT_TRUE(isNotExist(missing));
  EXPECT_FALSE(isNotExist(osError("open", "/x", EACCES)));
  // Success is not a missing file either, so the check can be made on a result without testing it
  // for an error first.
  EXPECT_FALSE(isNotExist(Error()));
}

// ---- createExclusive ----

TEST_F(Files, CreateExclusiveNeverTouchesAnExistingFile) {
  const fs::path path = dir_ / "launcher.lock";
  const CreateResult made = createExclusive(path, "1234\n");
  EXPECT_FALSE(made.err);
  EXPECT_FALSE(made.exists);
  EXPECT_EQ(slurp(path), "1234\n");
  EXPECT_MODE(path, 0644u);

  // The three outcomes are kept apart: created sets neither field, a file already there sets
  // exists without an error, and a real failure sets err alone.
  const CreateResult again = createExclusive(path, "5678\n");
  EXPECT_FALSE(again.err);
  EXPECT_TRUE(again.exists);
  EXPECT_EQ(slurp(path), "1234\n");

  // The parent folder is not made on the way; its absence comes back as a not-exist error.
  const CreateResult missing = createExclusive(dir_ / "no" / "such.lock", "x");
  EXPECT_TRUE(missing.err);
  EXPECT_FALSE(missing.exists);
  EXPECT_TRUE(isNotExist(missing.err));
}

// ---- makeDirs and removeFile ----

TEST_F(Files, MakeDirsCreatesNestedFolders) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_FALSE(makeDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // The folders made on the way get the same mode as the last one.
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_MODE(p, 0755u);

  EXPECT_FALSE(makeDirs(deep));  // already there
  EXPECT_FALSE(makeDirs(dir_ / "a"));
  EXPECT_FALSE(makeDirs(dir_ / "a" / "b" / "d/"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "d"));
}

TEST_F(Files, MakeDirsFailsOverARegularFile) {
  spit(dir_ / "file", "x");
  const Error under = makeDirs(dir_ / "file" / "sub" / "deeper");
  ASSERT_TRUE(under);
  EXPECT_NE(under.message().find((dir_ / "file").string()), std::string::npos) << under.message();
  // A name that is taken counts as done only when it is a folder; a regular file there is an
  // error.
  EXPECT_TRUE(makeDirs(dir_ / "file"));
  EXPECT_EQ(slurp(dir_ / "file"), "x");
}

TEST_F(Files, MakeDirsTakesEveryPathForm) {
  // Doubled and trailing separators, "." and "..", and a deep path: each is made
  // folder by folder, and the walk up stops at the first folder that exists.
  std::string deep = "deep";
  // This gives 1001 folders in a relative path of 2004 characters, enough to show a walk whose
  // cost or depth grows badly with the path.
  for (int i = 0; i < 1000; i++) deep += "/d";
  for (const std::string& rel : std::vector<std::string>{"x//y", "x/./y/../z/", "p///q///", deep}) {
    SCOPED_TRACE(rel.substr(0, 20));
    ASSERT_FALSE(makeDirs(dir_.path().string() + "/" + rel));
    EXPECT_TRUE(fs::is_directory(dir_.path().string() + "/" + rel));
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "z"));
  EXPECT_MODE(dir_ / "deep" / "d" / "d", 0755u);

  // A relative path starts from the working folder, where nothing of it may exist.
  const fs::path was = fs::current_path();
  // The working folder is shared by the whole process. It is put back before the result is
  // checked, so a failure does not disturb later tests.
  fs::current_path(dir_.path());
  const Error rel = makeDirs("r1/r2");
  fs::current_path(was);
  EXPECT_FALSE(rel) << rel.message();
  EXPECT_TRUE(fs::is_directory(dir_ / "r1" / "r2"));
}

#ifndef _WIN32  // Windows files have no mode bits
TEST_F(Files, ExecuteBitsFollowTheReadBits) {
  // Each pair is the mode before and after. Every read bit sets the execute bit of the same class:
  // 0640 has read for owner and group, which adds 0110 and gives 0750. Bits already set stay,
  // including the setuid bit in 04644.
  const std::pair<unsigned, unsigned> cases[] = {
      {0644, 0755}, {0600, 0700}, {0640, 0750}, {0604, 0705}, {0444, 0555}, {0755, 0755}, {04644, 04755},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(strf("%o", before));
    const fs::path f = dir_ / "exe";
    spit(f, "x");
    fs::permissions(f, static_cast<fs::perms>(before));
    EXPECT_TRUE(isRegularFile(f));
    ASSERT_FALSE(addExecuteBits(f));
    EXPECT_MODE(f, after);
  }
  // Neither a link (even to a regular file) nor a folder counts, nor is changed.
  fs::create_symlink(dir_ / "exe", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  for (const fs::path& p : {dir_ / "link", dir_ / "folder", dir_ / "missing"}) {
    EXPECT_FALSE(isRegularFile(p)) << p;
    EXPECT_TRUE(addExecuteBits(p)) << p;
  }
}
#endif

TEST_F(Files, FreeSpaceLooksAtTheNearestExistingFolder) {
  const FreeSpace here = freeSpace(dir_.path());
  ASSERT_FALSE(here.err) << here.err.message();
  EXPECT_GT(here.bytes, 0u);
  // None of these three folders exists, so the answer comes from the test folder above them. This
  // lets space be checked before an install folder is made.
  const FreeSpace below = freeSpace(dir_ / "not" / "yet" / "made");
  ASSERT_FALSE(below.err) << below.err.message();
  EXPECT_GT(below.bytes, 0u);
  spit(dir_ / "file", "x");
  // The walk up must stop at a regular file with an error, not step over it to the folder that
  // holds it.
  EXPECT_TRUE(freeSpace(dir_ / "file" / "below").err) << "a file has nothing below it";
}

TEST_F(Files, RemoveFileTakesAMissingFileInItsStride) {
  const fs::path path = dir_ / "old.log";
  spit(path, "x");
  EXPECT_FALSE(removeFile(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(removeFile(path));
  // A missing parent folder counts the same as a missing file: there is nothing to remove, so it
  // is a success.
  EXPECT_FALSE(removeFile(dir_ / "never" / "there"));

  spit(dir_ / "file", "x");
  const Error err = removeFile(dir_ / "file" / "x");  // a file is no folder
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find((dir_ / "file" / "x").string()), std::string::npos) << err.message();
}

#ifdef _WIN32
TEST(WindowsPaths, FileCallsTakeTheExtendedFormAndMessagesTheOneAPlayerWrites) {
  struct Case {
    std::wstring given, sys, plain;
  };
  // Windows does not tidy paths in the extended form, so slashes, "." and ".." must be resolved
  // before the prefix goes on. A network share takes the UNC form, while a path already extended
  // or a device path stays as it is.
  const Case cases[] = {
      {LR"(C:\Games\Zorvantis)", LR"(\\?\C:\Games\Zorvantis)", LR"(C:\Games\Zorvantis)"},
      {L"C:/Games/./old/../Zorvantis/data/x.bin", LR"(\\?\C:\Games\Zorvantis\data\x.bin)",
       LR"(C:\Games\Zorvantis\data\x.bin)"},
      {LR"(\\nas\games\Zorvantis)", LR"(\\?\UNC\nas\games\Zorvantis)", LR"(\\nas\games\Zorvantis)"},
      {LR"(\\?\D:\already)", LR"(\\?\D:\already)", LR"(D:\already)"},
      {LR"(\\.\pipe\p)", LR"(\\.\pipe\p)", LR"(\\.\pipe\p)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sysPath(c.given), c.sys);
    EXPECT_EQ(plainPath(sysPath(c.given)), c.plain);
  }
  // Only the prefix is compared, because the rest of the result depends on the working folder.
  EXPECT_TRUE(sysPath("relative\\x").starts_with(LR"(\\?\)"));
}

// A virus scanner holds a fresh file for a moment without letting it be moved or
// removed: the launcher waits for it, and says so once in its log.
TEST_F(Files, AFileHeldForAMomentIsMovedAndRemovedOnceLetGo) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove" : "rename");
    const fs::path held = dir_ / "game.old" / "data" / "x.pck";
    ASSERT_FALSE(makeDirs(held.parent_path()));
    spit(held, "x");
    // The handle does not share delete access, and that is what makes Windows refuse to rename or
    // remove the file while it is open.
    const HANDLE h = CreateFileW(sysPath(held).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The handle closes about 300 ms later on another thread, so the call below succeeds only if
    // it tries again after the first refusal.
    std::thread letGo([h] {
      Sleep(300);
      CloseHandle(h);
    });
    const Error err = remove ? removeAll(dir_ / "game.old") : renamePath(held, dir_ / "moved.pck");
    letGo.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(fs::exists(dir_ / "moved.pck"), !remove);
    (void)removeAll(dir_ / "game.old");
    (void)removeAll(dir_ / "moved.pck");
  }
}
#endif

}  // namespace
}  // namespace zorv
