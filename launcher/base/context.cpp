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
  const auto until = std::chrono::steady_clock::now() + span;
  const std::stop_token tok = token();
  cv.wait_until(lock, tok, until, [] { return false; });
  return err();
}

}  // namespace zorv
