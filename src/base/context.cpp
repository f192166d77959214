/*
 * Links cancellation scopes through hooks on the parent's signal, so that a cancel runs down the
 * tree and carries its reason along.
 */
#include "base/context.h"

namespace fenwox::base {

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  State* raw = s.get();
  std::shared_ptr<State> parent = state_;
  // The hook lives inside the child's state, so it cannot outlive the child.
  s->parentLink = parent->done.onFire([raw, parent] {
    // The handle does not own the child's state; an owning one, stored in that same state, would
    // form a cycle and never be freed.
    Context(std::shared_ptr<State>(std::shared_ptr<State>(), raw)).cancel(Context(parent).err());
  });
  return Context(std::move(s));
}

void Context::cancel(Error reason) const {
  {
    std::lock_guard g(state_->mutex);
    if (state_->done.fired()) return;
    if (!state_->reason) state_->reason = reason ? std::move(reason) : ErrCanceled;
  }
  // Fired after the reason is stored and the mutex released: child hooks run from here and call
  // err(), which locks the same mutex.
  state_->done.fire();
}

Error Context::err() const {
  if (!state_->done.fired()) return Error();
  std::lock_guard g(state_->mutex);
  return state_->reason;
}

}  // namespace fenwox::base
