#include "launcher/base/jitter.h"

#include <mutex>
#include <random>

namespace zorv {

namespace {

struct Source {
  std::mutex mu;
  std::optional<std::mt19937_64> rng;  // guarded by mu; none while the spread is off
};

Source& source() {
  static Source* s = new Source();  // outlives every thread that may still wait
  return *s;
}

// The next draw in [0, 1), or nullopt while the spread is off.
std::optional<double> draw() {
  Source& s = source();
  std::lock_guard lock(s.mu);
  if (!s.rng) return std::nullopt;
  return std::uniform_real_distribution<double>(0.0, 1.0)(*s.rng);
}

}  // namespace

Duration spreadBy(Duration d, double unit) {
  const double factor = 1.0 - kJitter + 2 * kJitter * unit;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(d.count() * factor));
}

void enableJitter(std::optional<std::uint64_t> seed) {
  Source& s = source();
  std::lock_guard lock(s.mu);
  s.rng.emplace(seed ? *seed : (std::uint64_t{std::random_device()()} << 32) ^ std::random_device()());
}

void disableJitter() {
  Source& s = source();
  std::lock_guard lock(s.mu);
  s.rng.reset();
}

Duration spreadWait(Duration d) {
  const std::optional<double> unit = draw();
  return unit ? spreadBy(d, *unit) : d;
}

Duration randomDelay(Duration max) {
  const std::optional<double> unit = draw();
  if (!unit) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(max.count() * *unit));
}

}  // namespace zorv
