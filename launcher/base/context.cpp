#include "launcher/base/context.h"

namespace zorv {

void Context::cancel() const {
  // request_stop is const-correct on a copy: all copies share one stop state.
  std::stop_source s = src_;
  s.request_stop();
}

Error cancelledError() { return Error::make("context canceled", ErrKind::Cancelled); }

Error Context::err() const { return cancelled() ? cancelledError() : Error(); }

Error Context::sleep(std::chrono::nanoseconds span) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto now = std::chrono::steady_clock::now();
  // A span too long to add (Duration::max()) waits for the cancellation alone.
  const auto until = span >= std::chrono::steady_clock::time_point::max() - now
                         ? std::chrono::steady_clock::time_point::max()
                         : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
  const std::stop_token tok = token();
  cv.wait_until(lock, tok, until, [] { return false; });
  return err();
}

}  // namespace zorv
