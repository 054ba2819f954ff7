// Context: cancellation, deadline and request-scoped values, as Go's
// context.Context. A Context is a cheap, copyable, thread-safe handle; the
// zero value is the background context, which is never done.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace velnor {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// A typed key for context values. Keys compare by address: declare each one
// once, as a namespace-scope constant.
template <typename T>
class ContextKey {
 public:
  constexpr explicit ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  Context() = default;
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  // The wall-clock deadline, if any.
  std::optional<Time> Deadline() const;
  // Time left before the deadline (Duration::Max() without one; may be <= 0).
  Duration Remaining() const;

  void Wait() const;
  bool WaitFor(Duration timeout) const;  // true when done
  // Runs fn once when the context is done (at once when it already is; never
  // for the background context). fn runs on the cancelling thread and must
  // not block.
  Registration OnDone(std::function<void()> fn) const;

  // The value stored under key by this context or a parent; nullptr if none.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const void* v = FindValue(&key);
    return static_cast<const T*>(v);
  }
  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithRawValue(&key, std::make_shared<const T>(std::move(value)));
  }

  struct Node;
  struct CancelState;

 private:
  friend struct CancelableContext;
  friend struct CancelableContext WithCancel(const Context& parent);
  friend struct CancelableContext WithDeadlineMono(const Context& parent, int64_t mono, Time wall);

  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  Context WithRawValue(const void* key, std::shared_ptr<const void> value) const;
  CancelState* cancel_state() const;

  std::shared_ptr<const Node> node_;
};

// A derived context and the function that cancels it. Calling cancel more
// than once is harmless; always call it to release the parent's hook.
struct CancelableContext {
  Context ctx;
  std::function<void()> cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithTimeout(const Context& parent, Duration timeout);
CancelableContext WithDeadline(const Context& parent, Time deadline);

}  // namespace velnor
