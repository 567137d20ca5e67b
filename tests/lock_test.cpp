/*
 * Runs the pid lock against real processes: zombies, ended children, sleepers and lock_racer
 * programs. A racer tries the lock only once it gets a byte, reports the holder it saw and lives
 * until its input closes, so a test decides when it tries and when it ends. A result with no error
 * and holder 0 means the caller now has the lock; any other holder is the process that keeps it.
 * What counts is the OS lock on the file, while the id inside only says who took it last.
 */
#include "launcher/lock.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "launcher/os/pid.h"
#include "launcher/os/proc.h"
#include "tests/testutil.h"

#ifndef _WIN32
// POSIX leaves this declaration to the program; makeZombie passes it on so that the child gets
// this process's environment.
extern char** environ;
#endif

namespace zorv {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// The exact content of a lock file this process has taken: its id in decimal and a line feed.
std::string ownLine() { return std::to_string(ownPid()) + "\n"; }

#ifndef _WIN32
// A child that has ended but was not reaped yet: a zombie.
int makeZombie() {
  pid_t pid;
  char t[] = "/bin/true";
  char* args[] = {t, nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ), 0);
  // waitid blocks until the child has ended, so the id is never returned while it still runs.
  // WNOWAIT keeps the child waitable, and the caller has to reap it with waitpid.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, left unreaped
  return pid;
}

// Reaping frees the id, so the system may later give it to a new process; use it soon after the
// call.
int deadPid() {
  const int pid = makeZombie();
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}
#else
// Windows has no zombies: an ended process is gone once its last handle closes.
int deadPid() {
  const int pid = test::startSleeper();
  test::killChild(pid);
  return pid;
}
#endif

TEST(PidAlive, TellsRunningFromEndedProcesses) {
  EXPECT_TRUE(pidAlive(ownPid()));
#ifndef _WIN32  // under Wine the test's parent is a loader that has ended
  EXPECT_TRUE(pidAlive(parentPid()));
#endif
  // To POSIX kill, 0 means the caller's process group and -1 every process it may signal, so a
  // bare kill(pid, 0) probe would call both alive.
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(-1));
  EXPECT_FALSE(pidAlive(deadPid()));
#ifndef _WIN32
  // kill(pid, 0) succeeds for a zombie too, so that probe alone cannot pass this check.
  const int zombie = makeZombie();
  EXPECT_FALSE(pidAlive(zombie)) << "a zombie has ended";
  int status;
  ::waitpid(zombie, &status, 0);
#endif
  const int sleeper = test::startSleeper();
  EXPECT_TRUE(pidAlive(sleeper));
  test::killChild(sleeper);
}

TEST(PidLock, NoFileIsTakenAtOnce) {
  TempDir dir;
  const LockResult r = takePidLock(dir / "launcher.lock");
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.holder, 0);
  EXPECT_EQ(slurp(dir / "launcher.lock"), ownLine());
  EXPECT_EQ(lockHolder(dir / "launcher.lock"), ownPid());
}

TEST(PidLock, StaleLocksAreTakenOver) {
#ifndef _WIN32
  const int zombie = makeZombie();
#endif
  // No process has an OS lock on these files, so each is taken over whatever it says, even with
  // the id of a live process such as the parent. 3000000000 is above 2147483647, the largest
  // 32-bit int. The binary case states its length of 3 because its first byte is a NUL, which
  // would end a C string.
  const std::vector<std::pair<std::string, std::string>> stale = {
      {"dead pid", std::to_string(deadPid()) + "\n"},
#ifndef _WIN32
      {"zombie", std::to_string(zombie) + "\n"},
#endif
      {"letters", "abc\n"},
      {"empty", ""},
      {"own pid", ownLine()},
      {"parent pid", std::to_string(parentPid()) + "\n"},
      {"too large for a pid", "99999999999999999999\n"},
      {"above int", "3000000000"},
      {"negative", "-5\n"},
      {"zero", "0"},
      {"number then text", "42abc"},
      {"binary", std::string("\0\xff\x01", 3)},
  };
  for (const auto& [what, content] : stale) {
    SCOPED_TRACE(what);
    TempDir dir;
    spit(dir / "launcher.lock", content);
    const LockResult r = acquireInstanceLock(dir.path());
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.holder, 0);
    EXPECT_EQ(slurp(dir / "launcher.lock"), ownLine());
  }
#ifndef _WIN32
  int status;
  ::waitpid(zombie, &status, 0);
#endif
}

#ifndef _WIN32  // symbolic links
// Writing through the link would put the pid into victim.txt, so the link itself has to go before
// the lock is written.
TEST(PidLock, ALinkInTheLockFilesPlaceIsReplacedAndWhatItLedToLeftAlone) {
  TempDir dir;
  spit(dir / "victim.txt", "a player's file\n");
  std::filesystem::create_symlink(dir / "victim.txt", dir / "launcher.lock");
  const LockResult r = acquireInstanceLock(dir.path());
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(slurp(dir / "victim.txt"), "a player's file\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "launcher.lock"));
  EXPECT_EQ(slurp(dir / "launcher.lock"), ownLine());
}
#endif

TEST(PidLock, AnIdWithoutItsOsLockIsStaleEvenWhenThatProcessLives) {
  // After a crash the id in the file may belong to any live process by now.
  const int sleeper = test::startSleeper();
  for (const char* name : {"launcher.lock", "game.lock"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    spit(dir / name, std::to_string(sleeper) + "\n");
    const LockResult r = takePidLock(dir / name);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.holder, 0);
    EXPECT_EQ(slurp(dir / name), ownLine());
    releasePidLock(dir / name);
  }
  test::killChild(sleeper);
}

TEST(PidLock, ReleaseRemovesOnlyTheOwnLock) {
  TempDir dir;
  ASSERT_EQ(acquireInstanceLock(dir.path()).holder, 0);
  releaseInstanceLock(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "launcher.lock"));
  releaseInstanceLock(dir.path());  // nothing there: nothing happens

  spit(dir / "launcher.lock", "4242\n");  // taken over by another launcher
  releaseInstanceLock(dir.path());
  EXPECT_EQ(slurp(dir / "launcher.lock"), "4242\n");
}

TEST(PidLock, FailuresAreErrors) {
  TempDir dir;
  // The missing folder is not created. Holder is 0 here as well, so a caller must look at err
  // before it reads 0 as success.
  const LockResult missing = takePidLock(dir / "no-such-folder" / "launcher.lock");
  EXPECT_FALSE(missing.err.ok());
  EXPECT_EQ(missing.holder, 0);
  EXPECT_NE(missing.err.message().find("no-such-folder"), std::string::npos) << missing.err.message();

  // A folder in the lock's place cannot be removed as a stale file.
  std::filesystem::create_directories(dir / "launcher.lock" / "inside");
  const LockResult folder = takePidLock(dir / "launcher.lock");
  EXPECT_FALSE(folder.err.ok());
  EXPECT_EQ(folder.holder, 0);
}

// One lock_racer process: started, told to go, read, then let go.
class Racer {
 public:
  explicit Racer(const std::filesystem::path& lock) {
    const test::LockRacer r = test::startLockRacer(lock);
    pid_ = r.pid;
    toChild_ = r.toChild;
    fromChild_ = r.fromChild;
  }
  void go() { EXPECT_EQ(::write(toChild_, "g", 1), 1); }
  // Blocks until the racer has answered and uses up its line, so call it once. stoi stops at the
  // space after the number; -1 means the racer ended without printing.
  int holder() {
    std::string line;
    char c;
    while (::read(fromChild_, &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? -1 : std::stoi(line);
  }
  // Closing the racer's input ends its read loop, so this must come before the wait, which would
  // otherwise run into its time limit.
  ~Racer() {
    ::close(toChild_);
    ::close(fromChild_);
    test::waitExit(pid_, std::chrono::seconds(20));
  }
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
  int toChild_ = -1, fromChild_ = -1;
};

TEST(PidLock, LiveHolderKeepsTheLockUntilItEnds) {
  TempDir dir;
  for (const char* name : {"launcher.lock", "game.lock"}) {
    SCOPED_TRACE(name);
    // Built in place: a temporary Racer would close the pipes in its destructor.
    std::optional<Racer> holder(std::in_place, dir / name);
    holder->go();
    // Waiting for this answer makes sure the racer has the lock before this process tries.
    ASSERT_EQ(holder->holder(), 0);
    const int pid = holder->pid();
    const LockResult r = takePidLock(dir / name);
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.holder, pid);
    EXPECT_EQ(slurp(dir / name), std::to_string(pid) + "\n") << "left alone";
    if (std::string(name) == "game.lock") {
      EXPECT_EQ(acquireGameLock(dir.path()).message(),
                "ZORVANTIS is already running (launcher pid " + std::to_string(pid) +
                    "). Close it first, or wait for it to end.");
    }
    // The destructor waits for the exit, so the OS lock is gone before the next attempt.
    holder.reset();  // the holder ends without releasing: its id stays in the file
    EXPECT_EQ(lockHolder(dir / name), pid);
    const LockResult after = takePidLock(dir / name);
    EXPECT_TRUE(after.err.ok());
    EXPECT_EQ(after.holder, 0) << "its holder ended";
    EXPECT_EQ(slurp(dir / name), ownLine());
    releasePidLock(dir / name);
    EXPECT_FALSE(std::filesystem::exists(dir / name));
  }
}

TEST(PidLock, AChildTakesOverItsParentsLockAtOnce) {
  TempDir dir;
  ASSERT_EQ(acquireInstanceLock(dir.path()).holder, 0);
  {
    Racer child(dir / "launcher.lock");  // started by this process: its parent holds the lock
    child.go();
    EXPECT_EQ(child.holder(), 0);
    EXPECT_EQ(lockHolder(dir / "launcher.lock"), child.pid());
    // The former owner gets no special treatment: it is told the child's id like any other
    // process.
    EXPECT_EQ(takePidLock(dir / "launcher.lock").holder, child.pid()) << "the child holds it now";
    releaseInstanceLock(dir.path());  // the parent ends: the child's file stays
    EXPECT_EQ(lockHolder(dir / "launcher.lock"), child.pid());
  }
}

TEST(PidLock, TwoProcessesRacingExactlyOneWins) {
  TempDir dir;
  const auto lock = dir / "launcher.lock";
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    if (round % 2) spit(lock, std::to_string(deadPid()) + "\n");  // a stale lock to take over
    else std::filesystem::remove(lock);
    // Both are children of this process and neither is the other's parent, so the takeover from a
    // parent cannot let both win.
    Racer a(lock), b(lock);
    a.go();
    b.go();
    const int ha = a.holder(), hb = b.holder();
    // The loser must name the winner, not just fail. With ids 500 and 501, the answers 0 and 500
    // or 501 and 0 pass; 0 and 0 would mean two winners.
    ASSERT_TRUE((ha == 0 && hb == a.pid()) || (hb == 0 && ha == b.pid())) << ha << " " << hb;
    ASSERT_EQ(lockHolder(lock), ha == 0 ? a.pid() : b.pid());
  }
}

}  // namespace
}  // namespace zorv
