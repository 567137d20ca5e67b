#include "launcher/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "launcher/base/context.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// A generous bound for waits that only synchronise with another thread.
constexpr auto kPatience = 10s;

// Runs ticker->next(tok) on its own thread.
std::future<std::optional<Time>> nextAsync(const std::shared_ptr<Ticker>& ticker, std::stop_token tok = {}) {
  return std::async(std::launch::async, [ticker, tok] { return ticker->next(tok); });
}

// Whether the future is still waiting after a short while (a blocked next()).
template <class T>
bool stillBlocked(std::future<T>& f) {
  return f.wait_for(50ms) == std::future_status::timeout;
}

// ---- Time ----

TEST(Clock, TimeDifferencePrefersTheMonotonicReading) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const auto mono = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  const Time a{wall, mono, true};
  // The wall clock jumped back an hour, the monotonic one moved 5s on.
  const Time b{wall - 1h, mono + 5s, true};
  EXPECT_EQ(b - a, Duration(5s));
  EXPECT_EQ(a - b, Duration(-5s));

  // Without a monotonic reading on either side, the wall readings count.
  EXPECT_EQ(b - Time::fromWall(wall), Duration(-1h));
  EXPECT_EQ(Time::fromWall(wall) - b, Duration(1h));

  const Time later = a.add(90s);
  EXPECT_EQ(later.wall, wall + 90s);
  EXPECT_EQ(later.mono, mono + 90s);
  EXPECT_TRUE(later.hasMono);
  const Time fileTime = Time::fromWall(wall).add(1s);
  EXPECT_FALSE(fileTime.hasMono);
  EXPECT_EQ(fileTime.wall, wall + 1s);

  EXPECT_TRUE(Time{}.isZero());
  EXPECT_FALSE(Time::fromWall(wall).isZero());
  EXPECT_FALSE(realClock().now().isZero());
}

// ---- the real clock ----

TEST(Clock, RealClockReadsBothClocks) {
  const Time a = realClock().now();
  realClock().sleep(2ms);
  const Time b = realClock().now();
  EXPECT_TRUE(a.hasMono);
  EXPECT_GE(b - a, Duration(2ms));
}

TEST(Clock, RealTickerTicksOncePerSpan) {
  const Time start = realClock().now();
  const auto ticker = realClock().tick(20ms);
  const auto first = ticker->next({});
  ASSERT_TRUE(first.has_value());
  const auto second = ticker->next({});
  ASSERT_TRUE(second.has_value());
  // A tick never comes before its span has passed.
  EXPECT_GE(*first - start, Duration(20ms));
  EXPECT_GE(*second - start, Duration(40ms));
  ticker->stop();
}

TEST(Clock, RealTickerStopWakesABlockedNext) {
  const auto ticker = realClock().tick(1h);
  auto next = nextAsync(ticker);
  ASSERT_TRUE(stillBlocked(next));
  ticker->stop();
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(next.get().has_value());
  ticker->stop();  // a second stop is harmless
  EXPECT_FALSE(ticker->next({}).has_value());
}

TEST(Clock, RealTickerNextEndsWhenStopIsRequested) {
  const auto ticker = realClock().tick(1h);
  std::stop_source src;
  auto next = nextAsync(ticker, src.get_token());
  ASSERT_TRUE(stillBlocked(next));
  src.request_stop();
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(next.get().has_value());
  // Already requested: no wait at all.
  EXPECT_FALSE(ticker->next(src.get_token()).has_value());
}

// ---- the simulated clock ----

class ClockSim : public ::testing::Test {
 protected:
  const std::chrono::system_clock::time_point start_ = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
  SimClock sim_{start_};
};

TEST_F(ClockSim, TimeMovesOnlyWhenAdvanced) {
  const Time t0 = sim_.now();
  EXPECT_EQ(t0.wall, start_);
  EXPECT_TRUE(t0.hasMono);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sim_.now() - t0, Duration(0));
  EXPECT_EQ(sim_.now().wall, start_);

  sim_.advance(90s);
  EXPECT_EQ(sim_.now() - t0, Duration(90s));
  EXPECT_EQ(sim_.now().wall, start_ + 90s);

  // Through the Clock record: sleep moves the time and returns at once.
  const Clock clock = sim_.clock();
  clock.sleep(1h);
  EXPECT_EQ(clock.now() - t0, Duration(1h + 90s));
  EXPECT_EQ(clock.now().wall, start_ + 1h + 90s);
}

TEST_F(ClockSim, TickerDeliversWhenItsSpanHasPassed) {
  const auto ticker = sim_.clock().tick(180s);
  auto next = nextAsync(ticker);
  sim_.advance(179s);
  EXPECT_TRUE(stillBlocked(next));  // nothing is due yet

  sim_.advance(1s);  // wakes the blocked thread
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  const auto tick = next.get();
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(tick->wall, start_ + 180s);

  // The next tick is one span later.
  auto again = nextAsync(ticker);
  sim_.advance(179s);
  EXPECT_TRUE(stillBlocked(again));
  sim_.advance(1s);
  ASSERT_EQ(again.wait_for(kPatience), std::future_status::ready);
  const auto second = again.get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->wall, start_ + 360s);
  ticker->stop();
}

TEST_F(ClockSim, MissedTicksCollapseIntoOne) {
  const auto ticker = sim_.clock().tick(180s);
  sim_.advance(10 * 180s);
  const auto first = ticker->next({});  // pending: no wait
  ASSERT_TRUE(first.has_value());

  // Nothing else is pending: the next tick comes only after the next due point.
  auto next = nextAsync(ticker);
  EXPECT_TRUE(stillBlocked(next));
  sim_.advance(180s);
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  const auto second = next.get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->wall, start_ + 11 * 180s);
  ticker->stop();
}

TEST_F(ClockSim, StopWakesABlockedNextAndEndsTheTicker) {
  const auto ticker = sim_.clock().tick(1s);
  auto next = nextAsync(ticker);
  ASSERT_TRUE(stillBlocked(next));
  ticker->stop();
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(next.get().has_value());

  // A stopped ticker gives nothing, even with time passing.
  sim_.advance(5s);
  EXPECT_FALSE(ticker->next({}).has_value());
  ticker->stop();
}

TEST_F(ClockSim, NextEndsWhenStopIsRequested) {
  const auto ticker = sim_.clock().tick(1s);
  std::stop_source src;
  auto next = nextAsync(ticker, src.get_token());
  ASSERT_TRUE(stillBlocked(next));
  src.request_stop();
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(next.get().has_value());

  // A requested stop wins over a tick that is waiting to be taken.
  sim_.advance(1s);
  EXPECT_FALSE(ticker->next(src.get_token()).has_value());
  ticker->stop();
}

TEST_F(ClockSim, LiveTickersCountsTickersNotStopped) {
  EXPECT_EQ(sim_.liveTickers(), 0);
  EXPECT_FALSE(sim_.waitForTickers(1, 10ms));

  const auto a = sim_.clock().tick(1s);
  auto b = sim_.clock().tick(2s);
  EXPECT_EQ(sim_.liveTickers(), 2);
  EXPECT_TRUE(sim_.waitForTickers(2, 10ms));

  a->stop();
  EXPECT_EQ(sim_.liveTickers(), 1);
  b.reset();  // dropped without a stop: gone as well
  EXPECT_EQ(sim_.liveTickers(), 0);
}

TEST_F(ClockSim, WaitForTickersSeesATickerMadeOnAnotherThread) {
  std::shared_ptr<Ticker> made;
  std::thread maker([&] {
    std::this_thread::sleep_for(20ms);
    made = sim_.clock().tick(1min);
  });
  EXPECT_TRUE(sim_.waitForTickers(1, kPatience));
  maker.join();
  EXPECT_EQ(sim_.liveTickers(), 1);
  made->stop();
}

// ---- Context ----

TEST(Context, CancelIsSeenByEveryCopyOnEveryThread) {
  const Context ctx = Context::cancellable();
  const Context copy = ctx;
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_FALSE(ctx.err());

  std::thread canceller([copy] {
    copy.cancel();
    copy.cancel();  // twice is harmless
  });
  canceller.join();

  for (const Context* c : {&ctx, &copy}) {
    EXPECT_TRUE(c->cancelled());
    const Error err = c->err();
    EXPECT_EQ(err.kind(), ErrKind::Cancelled);
    EXPECT_EQ(err.message(), "context canceled");
    EXPECT_TRUE(isCancelled(err));
  }
  EXPECT_TRUE(isCancelled(cancelledError()));
}

TEST(Context, SeparateContextsDoNotShareTheSignal) {
  const Context a = Context::cancellable();
  const Context b = Context::cancellable();
  a.cancel();
  EXPECT_FALSE(b.cancelled());
  EXPECT_FALSE(b.err());
}

TEST(Context, BackgroundIsNeverCancelled) {
  const Context bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.cancelled());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.token().stop_possible());
  EXPECT_FALSE(bg.sleep(1ms));
}

TEST(Context, SleepReturnsEarlyWhenCancelled) {
  const Context ctx = Context::cancellable();
  EXPECT_FALSE(ctx.sleep(1ms));  // a live context sleeps the span out

  auto slept = std::async(std::launch::async, [ctx] { return ctx.sleep(1h); });
  ASSERT_EQ(slept.wait_for(50ms), std::future_status::timeout);
  ctx.cancel();
  ASSERT_EQ(slept.wait_for(kPatience), std::future_status::ready);
  const Error err = slept.get();
  EXPECT_EQ(err.kind(), ErrKind::Cancelled);
  EXPECT_EQ(err.message(), "context canceled");

  // Already cancelled: returns at once with the error.
  EXPECT_TRUE(isCancelled(ctx.sleep(1h)));
}

TEST(Context, StopCallbackRunsOnCancel) {
  const Context ctx = Context::cancellable();
  std::atomic<int> runs{0};
  std::stop_callback cb(ctx.token(), [&] { runs++; });
  EXPECT_EQ(runs, 0);
  std::thread([ctx] { ctx.cancel(); }).join();
  EXPECT_EQ(runs, 1);
  ctx.cancel();
  EXPECT_EQ(runs, 1);

  // Registered after the cancel: runs at once.
  std::stop_callback late(ctx.token(), [&] { runs++; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace zorv
