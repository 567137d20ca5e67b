/*
 * Checks the launcher's shared state and the text that describes an available build. Changes enter
 * State as callbacks passed to set(), come back out as Snapshot copies, and are announced through
 * notifyFunc. Work is handed out as tokens, either by beginWork() or by supersede() followed by
 * beginFlow() with the number it returned. A token's context ends through cancelWork(), a newer
 * supersede() or its own done(), and done() is called before the next token is granted. The State
 * tests each build their own object, so no state carries over between them.
 */
#include "launcher/flow.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/log.h"
#include "launcher/manifest.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

using test::slurp;
using test::TempDir;

// Counts matches rather than lines, so the part must occur once per line. The search resumes one
// character after each hit, so overlapping matches count too.
int countLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(State, NewStateIsPhaseZeroWithEverythingEmpty) {
  State st;
  const Snapshot s = st.snapshot();
  EXPECT_EQ(s.Phase, PhaseChecking);
  EXPECT_TRUE(s.Build.empty() && s.Note.empty() && s.Err.ok() && !s.Manifest && !s.Game && s.Checked.isZero());
  EXPECT_EQ(st.options().ManifestURL, "");
  // Compares addresses, so the default must be the realClock() object itself and not an equal
  // copy.
  EXPECT_EQ(&st.clock(), &realClock());
}

TEST(State, SetLogsPhaseChangesAndAlwaysNotifies) {
  TempDir dir;
  openLog(dir.path(), {});
  State st;
  int notified = 0;
  st.notifyFunc = [&] { notified++; };
  st.set([](State::Fields& f) {
    f.Phase = PhaseReady;
    f.Note = "build 1042 is current";
  });
  st.set([](State::Fields& f) { f.Done = 5; });  // phase unchanged: no line
  st.set([](State::Fields& f) {
    f.Phase = PhaseProblem;
    f.Note = "";
    f.Err = Error::make("cannot make the folder");
  });
  // The log is closed before it is read back, so the file is complete when slurp() opens it.
  closeLog();
  EXPECT_EQ(notified, 3);
  const std::string log = slurp(dir / "launcher.log");
  EXPECT_NE(log.find(" phase 0 -> 4 build 1042 is current <nil>\n"), std::string::npos) << log;
  // The two spaces after 6 surround the empty note; the error text takes the place of <nil>.
  EXPECT_NE(log.find(" phase 4 -> 6  cannot make the folder\n"), std::string::npos) << log;
  EXPECT_EQ(countLines(log, " phase "), 2) << log;
}

TEST(State, NotifyRunsOutsideTheLock) {
  State st;
  Snapshot seen;
  // A notice that reads the state would deadlock if set() held the lock.
  st.notifyFunc = [&] { seen = st.snapshot(); };
  st.set([](State::Fields& f) { f.Build = "1042"; });
  EXPECT_EQ(seen.Build, "1042");
}

TEST(State, SnapshotCopiesPublicFieldsOnly) {
  State st;
  st.set([](State::Fields& f) {
    f.Build = "B2";
    f.Installed = true;
    f.Total = -1;
    f.Channel = "ptr";
    f.Retry = 2;
    f.Tries = 3;
    f.opts.ManifestURL = "https://h.example/ptr/latest.json";
    f.launcherSkip = "abc";
  });
  const Snapshot s = st.snapshot();
  EXPECT_EQ(s.Build, "B2");
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Total, -1);
  EXPECT_EQ(s.Channel, "ptr");
  EXPECT_EQ(s.Retry, 2);
  EXPECT_EQ(s.Tries, 3);
  // The options are read through options(), separately from the snapshot.
  EXPECT_EQ(st.options().ManifestURL, "https://h.example/ptr/latest.json");
}

TEST(State, ConcurrentSetAndSnapshotSeeWholeChanges) {
  State st;
  // Atomic because notifyFunc runs outside the lock, so several setters can be in it at once.
  std::atomic<int> notices{0};
  st.notifyFunc = [&] { notices++; };
  std::atomic<bool> torn{false};
  {
    // The jthreads join when this block ends, so the checks below see the final values: 4 threads
    // x 2000 changes = 8000.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&st, t] {
        for (int i = 0; i < 2000; i++) {
          st.set([&](State::Fields& f) {
            f.Done = f.Done + 1;
            f.Total = f.Done;  // every change keeps Done == Total
            f.Build = std::to_string(f.Done);
            f.Phase = static_cast<Phase>((t + i) % 10);
          });
        }
      });
    }
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4000; i++) {
          const Snapshot s = st.snapshot();
          // Build is compared only once Done is above 0, because a fresh state has an empty Build,
          // not "0".
          if (s.Done != s.Total || (s.Done > 0 && s.Build != std::to_string(s.Done))) torn = true;
          (void)st.options();
        }
      });
    }
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(st.snapshot().Done, 8000);
  EXPECT_EQ(notices, 8000);
}

TEST(State, CancelWorkCancelsOnlyTheWorkInProgress) {
  State st;
  st.cancelWork();  // nothing in progress: nothing happens

  State::Work w = *st.beginWork();
  EXPECT_FALSE(w.ctx.cancelled());
  st.cancelWork();
  st.cancelWork();  // twice: the same context, no harm
  EXPECT_TRUE(w.ctx.cancelled());
  EXPECT_TRUE(isCancelled(w.ctx.err()));
  w.done();

  State::Work next = *st.beginWork();
  EXPECT_FALSE(next.ctx.cancelled()) << "a new context is live";
  next.done();
  EXPECT_TRUE(next.ctx.cancelled()) << "done releases the context";
  State::Work after = *st.beginWork();
  after.done();
  st.cancelWork();  // after done: nothing to cancel
}

// Choices are numbered as they are made: a new one cancels the running flow, only the
// last one may begin, and re-checks yield while a choice waits for the flow lock.
TEST(State, OnlyTheLastNumberedFlowBegins) {
  State st;
  std::optional<State::Work> running = st.beginFlow(st.supersede());
  ASSERT_TRUE(running);
  // The declarators run left to right, so toPtr gets the older number and toLive the last one.
  const std::uint64_t toPtr = st.supersede(), toLive = st.supersede();
  EXPECT_TRUE(running->ctx.cancelled()) << "a new choice cancels the running flow";
  EXPECT_FALSE(st.beginWork()) << "a re-check yields to a choice that waits";
  running->done();
  EXPECT_FALSE(st.beginFlow(toPtr)) << "an older choice never runs";
  std::optional<State::Work> last = st.beginFlow(toLive);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->ctx.cancelled());
  last->done();
  std::optional<State::Work> recheck = st.beginWork();
  ASSERT_TRUE(recheck) << "nothing waits any more";
  recheck->done();
}

TEST(State, CancelWorkFromOtherThreadsWakesTheWorker) {
  State st;
  for (int round = 0; round < 50; round++) {
    State::Work w = *st.beginWork();
    // The cancel may land before or during the sleep, and both must end it with a cancelled error;
    // the repeated rounds vary the timing.
    std::jthread worker([ctx = w.ctx] { EXPECT_TRUE(isCancelled(ctx.sleep(std::chrono::seconds(30)))); });
    std::jthread canceller([&st] { st.cancelWork(); });
    canceller.join();
    worker.join();
    // Called only after the worker has joined: done() cancels the context too, and would hide a
    // cancelWork() that failed to wake the sleeper.
    w.done();
  }
}

TEST(State, ClockFollowsTheSimulatedClock) {
  SimClock sim(std::chrono::system_clock::from_time_t(1700000000));
  // State keeps only a pointer to this clock, so c is declared before st and outlives it.
  const Clock c = sim.clock();
  State st;
  st.clk = &c;
  const Time t0 = st.clock().now();
  st.clock().sleep(std::chrono::seconds(41));
  EXPECT_EQ(st.clock().now() - t0, std::chrono::seconds(41));
}

// Sizes of zero or less leave out the brackets. Others round up to whole units of 1048576 bytes,
// so one byte over gives 2. For INT64_MAX, 2^63 - 1, the result is 2^43 = 8796093022208; adding
// 1048575 before dividing would overflow.
TEST(DescribeAvailable, RoundsSizesUpWithoutOverflow) {
  const struct {
    std::int64_t size;
    std::string want;
  } cases[] = {
      {0, "build B2"},
      {-5, "build B2"},
      {1, "build B2 (1 MB)"},
      {1048576, "build B2 (1 MB)"},
      {1048577, "build B2 (2 MB)"},
      {INT64_MAX, "build B2 (8796093022208 MB)"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.Build = "B2";
    m.Size = c.size;
    EXPECT_EQ(describeAvailable(m, "B1"), c.want) << c.size;
  }
}

}  // namespace
}  // namespace zorv
