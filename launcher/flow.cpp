#include "launcher/flow.h"

#include "launcher/log.h"

namespace zorv {

void State::set(const std::function<void(Fields&)>& change) {
  zorv::Phase before, after;
  std::string note;
  Error err;
  {
    std::lock_guard lock(mu_);
    before = f_.Phase;
    change(f_);
    after = f_.Phase;
    if (after != before) {
      note = f_.Note;
      err = f_.Err;
    }
  }
  if (after != before) logf("phase %d -> %d %s %v", static_cast<int>(before), static_cast<int>(after), note, err);
  if (notifyFunc) notifyFunc();
}

Snapshot State::snapshot() const {
  std::lock_guard lock(mu_);
  return static_cast<const Snapshot&>(f_);
}

Options State::options() const {
  std::lock_guard lock(mu_);
  return f_.opts;
}

State::Work State::beginWork() {
  Context ctx = Context::cancellable();
  {
    std::lock_guard lock(mu_);
    f_.cancel = [ctx] { ctx.cancel(); };
  }
  return Work{ctx, [this, ctx] {
                ctx.cancel();
                std::lock_guard lock(mu_);
                f_.cancel = nullptr;
              }};
}

void State::cancelWork() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = f_.cancel;
  }
  if (cancel) cancel();
}

}  // namespace zorv
