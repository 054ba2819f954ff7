/*
 * Builds contexts as chains of constant nodes, each pointing at its parent and at the nearest
 * cancellation state. Adding a value shares the parent's state; adding a cancel or deadline makes
 * a new state hooked to the parent's. Cancellation flows downwards: the parent's signal fires, the
 * hook cancels the child's state, and that fires its own signal.
 */
#include "base/context.h"

#include "base/mutex.h"
#include "base/timer.h"

namespace velnor {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::CancelState {
  StopSignal signal;
  Mutex mu;
  std::optional<Error> err GUARDED_BY(mu);
  // Set before the state is shared, constant afterwards.
  std::optional<Time> deadline;
  // INT64_MAX means no deadline; any other value comes with deadline set.
  int64_t deadline_mono = INT64_MAX;
  Registration parent_hook GUARDED_BY(mu);
  Registration timer GUARDED_BY(mu);

  // The first error stays: a cancel call after the deadline has passed still leaves
  // ErrDeadlineExceeded.
  void Cancel(const Error& e) {
    Registration hook, timer_reg;
    {
      MutexLock lock(mu);
      if (err) return;
      err = e;
      hook = std::move(parent_hook);
      timer_reg = std::move(timer);
    }
    // Must follow the release of mu: a child's hook runs in here and calls Err() on this state,
    // which locks mu again. err is already set, so whoever the signal wakes finds it.
    signal.Fire();
    // hook and timer_reg unregister here, outside the lock.
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // The nearest cancellation state (own or inherited); null for background.
  std::shared_ptr<CancelState> cancel;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

Context::CancelState* Context::cancel_state() const { return node_ ? node_->cancel.get() : nullptr; }

bool Context::Done() const {
  auto* c = cancel_state();
  return c != nullptr && c->signal.Fired();
}

std::optional<Error> Context::Err() const {
  auto* c = cancel_state();
  if (c == nullptr) return std::nullopt;
  MutexLock lock(c->mu);
  return c->err;
}

std::optional<Time> Context::Deadline() const {
  auto* c = cancel_state();
  if (c == nullptr) return std::nullopt;
  return c->deadline;
}

Duration Context::Remaining() const {
  auto* c = cancel_state();
  if (c == nullptr) return Duration::Max();
  const int64_t at = c->deadline_mono;
  if (at == INT64_MAX) return Duration::Max();
  return Duration::Nanoseconds(at - MonotonicNanos());
}

void Context::Wait() const {
  auto* c = cancel_state();
  if (c == nullptr) {
    // Nothing can fire this local signal, so the wait does not return.
    StopSignal never;
    never.Wait();
  }
  c->signal.Wait();
}

bool Context::WaitFor(Duration timeout) const {
  auto* c = cancel_state();
  if (c == nullptr) {
    StopSignal never;
    never.WaitFor(timeout);
    return false;
  }
  return c->signal.WaitFor(timeout);
}

Registration Context::OnDone(std::function<void()> fn) const {
  auto* c = cancel_state();
  if (c == nullptr) return Registration();
  return c->signal.OnFire(std::move(fn));
}

const void* Context::FindValue(const void* key) const {
  // The nearest node wins, which lets a child shadow a value. Nodes made for cancellation have a
  // null key, which Value() never looks up.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::WithRawValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_ ? node_->cancel : nullptr;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

CancelableContext WithDeadlineMono(const Context& parent, int64_t mono, Time wall) {
  auto state = std::make_shared<Context::CancelState>();
  Context::CancelState* parent_state = parent.cancel_state();
  if (parent_state != nullptr) {
    // The earlier deadline wins and both clock values move together: under a parent with one
    // second left, a child asking for an hour gets the parent's pair. A smaller deadline_mono is
    // not INT64_MAX, so the parent's deadline is set.
    if (parent_state->deadline_mono < mono) {
      mono = parent_state->deadline_mono;
      wall = *parent_state->deadline;
    }
  }
  if (mono != INT64_MAX) {
    state->deadline_mono = mono;
    state->deadline = wall;
  }
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  Context ctx(node);

  std::weak_ptr<Context::CancelState> weak = state;
  if (parent_state != nullptr) {
    // Hand the parent's error down; the hook holds only a weak reference so
    // an abandoned child does not stay alive through its parent.
    Context p = parent;
    Registration hook = parent.OnDone([weak, p] {
      if (auto s = weak.lock()) s->Cancel(p.Err().value_or(ErrCanceled));
    });
    MutexLock lock(state->mu);
    // If the parent was already done, Cancel() has run and emptied parent_hook, so the hook is not
    // stored. Being declared before lock, it then unregisters after mu is released.
    if (!state->err) state->parent_hook = std::move(hook);
  }
  if (mono != INT64_MAX) {
    // A timeout of -1 s ends here: the context is done before it is returned, and no timer starts.
    if (mono <= MonotonicNanos()) {
      state->Cancel(ErrDeadlineExceeded);
    } else {
      Registration t = RunAtMonotonic(mono, [weak] {
        if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      });
      MutexLock lock(state->mu);
      if (!state->err) state->timer = std::move(t);
    }
  }
  return CancelableContext{std::move(ctx), [state] { state->Cancel(ErrCanceled); }};
}

CancelableContext WithCancel(const Context& parent) { return WithDeadlineMono(parent, INT64_MAX, Time()); }

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadlineMono(parent, MonotonicNanos() + timeout.count(), SystemClock().Now().Add(timeout));
}

CancelableContext WithDeadline(const Context& parent, Time deadline) {
  Duration left = deadline.Sub(SystemClock().Now());
  // Converted to monotonic time once; the timer follows that value, while Deadline() reports the
  // wall time given.
  return WithDeadlineMono(parent, MonotonicNanos() + left.count(), deadline);
}

}  // namespace velnor
