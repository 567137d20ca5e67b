#include "launcher/base/rate.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace zorv {

void RateMeter::reset() {
  samples_.clear();
  started_ = false;
}

void RateMeter::add(const Time& t, std::int64_t done) {
  if (started_ && done < samples_.back().done) reset();
  if (started_ && done > samples_.back().done && t - lastGain_ >= kStallAfter) {
    // A stall has ended: its silence would hold the speed down, and make the time
    // left huge, for a whole window. The speed is measured afresh from here, as at
    // the start, the bytes before this report being where it starts from.
    const std::int64_t before = samples_.back().done;
    reset();
    started_ = true;
    first_ = lastGain_ = t;
    samples_.push_back({t, before});
  }
  if (!started_) {
    started_ = true;
    first_ = lastGain_ = t;
  } else if (done > samples_.back().done) {
    lastGain_ = t;
  }
  samples_.push_back({t, done});
  // One sample at or before the window's start stays as its anchor.
  while (samples_.size() > 1 && t - samples_[1].t >= kRateWindow) samples_.pop_front();
}

std::int64_t RateMeter::rate(const Time& now) const {
  if (!started_ || now - first_ < kRateKnownAfter) return -1;
  // The bytes done at the window's start: those of the last report at or before it.
  const Sample* anchor = &samples_.front();
  for (const Sample& s : samples_) {
    if (now - s.t < kRateWindow) break;
    anchor = &s;
  }
  // The bytes since the anchor came in the time since it: counting from the window's
  // start instead would read high by up to a report's spacing.
  const Duration span = now - anchor->t;
  const double seconds = std::chrono::duration<double>(span).count();
  const double bytes = static_cast<double>(samples_.back().done - anchor->done);
  return seconds > 0 ? static_cast<std::int64_t>(bytes / seconds) : -1;
}

bool RateMeter::stalled(const Time& now) const { return rate(now) >= 0 && now - lastGain_ >= kStallAfter; }

namespace {

constexpr double kBurstSeconds = 0.25;
constexpr double kMinBurst = 64 * 1024;

}  // namespace

void TokenBucket::setRate(std::int64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  rate_ = std::max<std::int64_t>(bytesPerSecond, 0);
  tokens_ = 0;
  last_ = std::chrono::steady_clock::now();
}

std::int64_t TokenBucket::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

Duration TokenBucket::reserve(std::int64_t n, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (rate_ <= 0) return Duration::zero();
  const double perSecond = static_cast<double>(rate_);
  const double burst = std::max(perSecond * kBurstSeconds, kMinBurst);
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed > 0) {
    tokens_ = std::min(burst, tokens_ + elapsed * perSecond);
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / perSecond));
}

Error TokenBucket::take(const Context& ctx, std::int64_t n) {
  const Duration wait = reserve(n, std::chrono::steady_clock::now());
  if (wait <= Duration::zero()) return Error();
  return ctx.sleep(wait);
}

TokenBucket& downloadBucket() {
  static TokenBucket bucket;
  return bucket;
}

bool parseRate(std::string_view text, std::int64_t& bytesPerSecond) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.size() >= 2 && text.substr(text.size() - 2) == "/s") text.remove_suffix(2);
  if (!text.empty() && lower(text.back()) == 'b') text.remove_suffix(1);
  double unit = 1;
  if (!text.empty()) {
    switch (lower(text.back())) {
      case 'k': unit = 1024.0; break;
      case 'm': unit = 1048576.0; break;
      case 'g': unit = 1073741824.0; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  // Digits, at most one point among them, and at least one digit.
  double value = 0, scale = 0;
  bool digits = false;
  for (char c : text) {
    if (c == '.' && scale == 0) {
      scale = 1;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (scale == 0) {
        value = value * 10 + (c - '0');
      } else {
        scale /= 10;
        value += (c - '0') * scale;
      }
    } else {
      return false;
    }
    if (value > 1e15) return false;
  }
  const double bytes = std::floor(value * unit);
  // A rate that is not 0 but rounds down to no byte at all was not meant as "no cap".
  if (!digits || bytes > 1099511627776.0 || (bytes == 0 && value > 0)) return false;
  bytesPerSecond = static_cast<std::int64_t>(bytes);
  return true;
}

}  // namespace zorv
