/*
 * Supplies the time behind the Clock record twice over: from the system's clocks, and from an
 * offset that moves only through advance(). Both tickers keep a next due point and, when it has
 * passed, jump it beyond the present in whole spans, so a late reader gets one tick and the
 * original rhythm holds. The real ticker works this out inside next(), while the simulated one has
 * its ticks placed by advance() and next() only collects them. Simulated tickers share their
 * clock's mutex and condition variable, so each change there wakes every waiter to test its own
 * condition again.
 */
#include "launcher/base/clock.h"

#include <thread>

namespace zorv {

Time Time::add(Duration d) const {
  Time t = *this;
  t.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  if (hasMono) t.mono += d;
  return t;
}

Duration operator-(const Time& a, const Time& b) {
  if (a.hasMono && b.hasMono) return a.mono - b.mono;
  return std::chrono::duration_cast<Duration>(a.wall - b.wall);
}

namespace {

Time realNow() {
  return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now(), true};
}

// Computes tick times from the monotonic clock, so it needs no thread: a tick is due
// when its time has passed, and all ticks missed while one waited collapse into one.
class RealTicker final : public Ticker {
 public:
  // A span of zero or less becomes 1 ns, because next() divides by span_.
  explicit RealTicker(Duration span)
      : span_(span > Duration::zero() ? span : Duration(1)), due_(std::chrono::steady_clock::now() + span_) {}

  std::optional<Time> next(std::stop_token tok) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_ || tok.stop_requested()) return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      if (now >= due_) {
        // With a 10 ms span, due at 100 and now at 135, missed is 3 and due_ becomes 140, the
        // first multiple still ahead.
        const auto missed = (now - due_) / span_;
        due_ += span_ * (missed + 1);
        return realNow();
      }
      // Returns on the due time, a stop or a stop request; the loop then finds out which.
      cv_.wait_until(lock, tok, due_, [this] { return stopped_; });
    }
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const Duration span_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Guarded by mu_.
  std::chrono::steady_clock::time_point due_;
  bool stopped_ = false;
};

}  // namespace

const Clock& realClock() {
  static const Clock clock{
      realNow,
      [](Duration d) { std::this_thread::sleep_for(d); },
      [](Duration span) -> std::shared_ptr<Ticker> { return std::make_shared<RealTicker>(span); },
  };
  return clock;
}

// All state lives under the SimClock's mutex, so advance() and next() agree.
class SimClock::SimTicker final : public Ticker {
 public:
  SimTicker(SimClock& owner, Duration span, Duration due)
      : owner_(owner), span_(span > Duration::zero() ? span : Duration(1)), due_(due + span_) {}

  std::optional<Time> next(std::stop_token tok) override {
    std::unique_lock lock(owner_.mu_);
    owner_.cv_.wait(lock, tok, [this] { return stopped_ || pending_.has_value(); });
    // A stop request wins over a waiting tick, which stays in pending_.
    if (stopped_ || tok.stop_requested() || !pending_) return std::nullopt;
    const Time t = *pending_;
    pending_.reset();
    return t;
  }

  void stop() override {
    {
      std::lock_guard lock(owner_.mu_);
      stopped_ = true;
    }
    owner_.cv_.notify_all();
  }

 private:
  friend class SimClock;
  SimClock& owner_;
  const Duration span_;
  // Guarded by owner_.mu_; due_ is an offset from the clock's start.
  Duration due_;
  std::optional<Time> pending_;
  bool stopped_ = false;
};

SimClock::SimClock(std::chrono::system_clock::time_point start)
    : start_{start, std::chrono::steady_clock::time_point(std::chrono::hours(1)), true} {}

Clock SimClock::clock() {
  return Clock{
      [this] { return now(); },
      [this](Duration d) { advance(d); },
      [this](Duration span) { return makeTicker(span); },
  };
}

Time SimClock::now() const {
  std::lock_guard lock(mu_);
  return start_.add(offset_);
}

std::shared_ptr<Ticker> SimClock::makeTicker(Duration span) {
  std::shared_ptr<SimTicker> t;
  {
    std::lock_guard lock(mu_);
    t = std::make_shared<SimTicker>(*this, span, offset_);
    tickers_.push_back(t);
  }
  // Wakes waitForTickers(), which waits on the same condition variable.
  cv_.notify_all();
  return t;
}

void SimClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    offset_ += d;
    for (auto& weak : tickers_) {
      const auto t = weak.lock();
      if (!t || t->stopped_ || offset_ < t->due_) continue;
      // The tick carries its due time, not the time reached, and an untaken one is kept. With a 10
      // s span, advance(35 s) from the start leaves a tick stamped 10 s and the next due at 40 s.
      if (!t->pending_) t->pending_ = start_.add(t->due_);
      const auto missed = (offset_ - t->due_) / t->span_;
      t->due_ += t->span_ * (missed + 1);
    }
  }
  cv_.notify_all();
}

int SimClock::liveTickers() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& weak : tickers_) {
    const auto t = weak.lock();
    if (t && !t->stopped_) n++;
  }
  return n;
}

bool SimClock::waitForTickers(int n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // Counts here instead of calling liveTickers(), which would lock the already held, non-recursive
  // mu_.
  return cv_.wait_until(lock, until, [&] {
    int live = 0;
    for (const auto& weak : tickers_) {
      const auto t = weak.lock();
      if (t && !t->stopped_) live++;
    }
    return live >= n;
  });
}

}  // namespace zorv
