// Time for the launcher: a point in time with a wall reading (shown to the player,
// in the local zone) and a monotonic reading (differences immune to clock changes),
// and the Clock record through which the flow and the watch read time, pause and
// tick, so tests can run them on a simulated clock.
//
// realClock() is the process-wide default. SimClock is for tests: its time moves
// only when the test calls advance(). All functions here are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace zorv {

using Duration = std::chrono::nanoseconds;

struct Time {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  bool hasMono = false;  // false for times read from files or made from a date

  // The zero time means "never".
  bool isZero() const { return !hasMono && wall == std::chrono::system_clock::time_point{}; }
  // The same point moved by d (both readings).
  Time add(Duration d) const;
  static Time fromWall(std::chrono::system_clock::time_point w) { return Time{w, {}, false}; }
};

// a - b: by the monotonic readings when both have one, else by the wall readings.
Duration operator-(const Time& a, const Time& b);

// A ticker delivers the time once per span until stopped. At most one tick waits
// to be taken: ticks that come while one is pending are dropped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick and gives its time; nullopt once the ticker is stopped or
  // when stop is requested on tok.
  virtual std::optional<Time> next(std::stop_token tok) = 0;
  // Stops the ticker; a waiting next() returns nullopt. Safe to call more than once.
  virtual void stop() = 0;
};

struct Clock {
  std::function<Time()> now;
  // Pauses the calling thread for the span; not interrupted by a cancellation.
  std::function<void(Duration)> sleep;
  std::function<std::shared_ptr<Ticker>(Duration)> tick;
};

// The wall clock with a monotonic reading, a plain sleep and a real ticker.
const Clock& realClock();

// A simulated clock for tests. now() stands still until advance() moves it; sleep(d)
// moves it by d and returns at once; tickers deliver when the time passes their
// next due point. The SimClock must outlive every Clock copy and ticker it made.
class SimClock {
 public:
  // Starts at start (a wall time; the monotonic reading is made up but consistent).
  explicit SimClock(std::chrono::system_clock::time_point start);
  SimClock(const SimClock&) = delete;
  SimClock& operator=(const SimClock&) = delete;

  Clock clock();
  Time now() const;
  // Moves the time forward and delivers the ticks that came due.
  void advance(Duration d);
  // How many tickers were made and not stopped.
  int liveTickers() const;
  // Waits (really) until at least n tickers are live, or the real timeout passes.
  bool waitForTickers(int n, std::chrono::milliseconds timeout) const;

 private:
  class SimTicker;
  friend class SimTicker;
  std::shared_ptr<Ticker> makeTicker(Duration span);

  // Guarded by mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Time start_;
  Duration offset_{0};
  std::vector<std::weak_ptr<SimTicker>> tickers_;
};

}  // namespace zorv
