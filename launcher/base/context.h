// The work context: the one cancellation signal handed to network and file work.
// A context is cancelled once, by its owner, and never expires by itself (time
// limits are the callee's business). Copies share the same signal. Any thread may
// cancel it, test it or wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "launcher/base/error.h"

namespace zorv {

class Context {
 public:
  // A new, live context that its holders can cancel.
  static Context cancellable() { return Context(std::stop_source()); }
  // A context that is never cancelled (the --check report, tests).
  static Context background() { return Context(std::stop_source(std::nostopstate)); }

  // Cancels the context; later calls do nothing.
  void cancel() const;
  bool cancelled() const { return src_.stop_requested(); }
  // ErrKind::Cancelled ("context canceled") once cancelled, else the empty error.
  Error err() const;
  // For std::stop_callback, which runs a function when the context is cancelled.
  std::stop_token token() const { return src_.get_token(); }

  // Waits for the span or until the context is cancelled, whichever comes first.
  // Gives the cancellation error, or none when the span passed.
  Error sleep(std::chrono::nanoseconds span) const;

 private:
  explicit Context(std::stop_source src) : src_(std::move(src)) {}
  std::stop_source src_;
};

// The error of a cancelled context.
Error cancelledError();

}  // namespace zorv
