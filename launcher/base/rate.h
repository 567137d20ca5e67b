// Transfer speed, in both directions of the player's control: a meter that tells
// how fast a download goes (for the speed and the time left), and the one token
// bucket that every capped transfer of the launcher draws from, so that a cap set
// by the player holds for the sum of them.
//
// RateMeter is a plain value for one thread (the flow's progress callback; the
// caller locks). The bucket is shared: any thread may take from it or set its rate.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "launcher/base/clock.h"
#include "launcher/base/context.h"

namespace zorv {

// The span the speed is averaged over, and how long a transfer must have run before
// its speed means anything.
inline constexpr Duration kRateWindow = std::chrono::seconds(5);
inline constexpr Duration kRateKnownAfter = std::chrono::seconds(1);
// A transfer that brought nothing for this long is stalled.
inline constexpr Duration kStallAfter = std::chrono::seconds(3);

class RateMeter {
 public:
  // A report: done bytes at t. The first report after a reset is where this run of
  // the transfer starts (a resumed file's bytes are not counted as speed); a done
  // below the last one (a transfer that started over) starts the meter again, and
  // so do bytes that end a stall (kStallAfter without any).
  void add(const Time& t, std::int64_t done);
  void reset();
  // Bytes a second over the last kRateWindow up to now, the time since the last
  // report counting as time without bytes (so a stall decays it); -1 while the
  // transfer has run less than kRateKnownAfter.
  std::int64_t rate(const Time& now) const;
  // Whether kStallAfter has passed since bytes last arrived (known speeds only).
  bool stalled(const Time& now) const;

 private:
  struct Sample {
    Time t;
    std::int64_t done;
  };
  std::deque<Sample> samples_;  // oldest first; one at or before the window's start is kept
  Time first_;                  // the first report's time
  Time lastGain_;               // when done last grew (or the first report)
  bool started_ = false;
};

// A token bucket of bytes. Rate 0 means no cap. Tokens accrue at the rate up to a
// burst of a quarter of a second's worth (at least 64 KiB); a take beyond what is
// there runs into debt, which the taker waits out, so a large piece passes whole and
// the average still holds.
class TokenBucket {
 public:
  // Bytes a second; 0 (or less) lifts the cap. Any thread, at any time.
  void setRate(std::int64_t bytesPerSecond);
  std::int64_t rate() const;
  // Takes n bytes, waiting as long as the cap asks; gives the cancellation error
  // when ctx is cancelled meanwhile (the bytes stay taken).
  Error take(const Context& ctx, std::int64_t n);
  // The wait that n bytes would cost now, taking them: for tests and take itself.
  Duration reserve(std::int64_t n, std::chrono::steady_clock::time_point now);

 private:
  mutable std::mutex mu_;
  std::int64_t rate_ = 0;   // guarded by mu_
  double tokens_ = 0;       // guarded by mu_; below 0 is debt
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_: when tokens_ was brought up to date
};

// The lowest cap the launcher keeps to: below it a transfer would look dead to the
// checks that end a host that has stopped sending.
inline constexpr std::int64_t kMinRateCap = 16 * 1024;

// The bucket of the launcher's downloads: archives, chunks and the launcher's own
// update. Small documents (manifest, news, signatures, indexes) are never capped.
TokenBucket& downloadBucket();

// Reads a rate as the player writes it: a whole or decimal number of bytes a second,
// with an optional K, M or G (binary: 1,024, 1,048,576, 1,073,741,824; letter case
// aside; a trailing "B" or "/s" allowed): "5M", "512k", "1.5G", "800000". False for
// anything else, a negative rate or one past 1 TiB a second.
bool parseRate(std::string_view text, std::int64_t& bytesPerSecond);

}  // namespace zorv
