// Error values and Result<T>.
//
// An Error is an immutable message with an optional cause. Errors compare by
// identity through their cause chain: a named error declared once (for
// example ErrServerClosed) is found with Is() however often it was wrapped.
// Copying an Error is cheap (one shared pointer).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velnor {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // The whole text, causes included ("load mesh ca: open: no such file").
  const std::string& message() const { return node_->text; }
  // The wrapped error, or nullptr when this error has no cause.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when target is this error or one of its causes (by identity).
  bool Is(const Error& target) const;

  // Identity comparison of this level only.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapWith(const Error& cause, std::string text);

  std::shared_ptr<const Node> node_;
};

// "context: <cause message>", keeping cause for Is().
Error Wrap(const Error& cause, std::string_view context);
// An error with the given full text that keeps cause for Is(); for messages
// where the cause's text is not at the end.
Error WrapWith(const Error& cause, std::string text);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Error with a fmt-formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T> is std::expected<T, Error> that must not be dropped: ignoring a
// returned Result or Status does not compile (-Werror=unused-result). Where
// ignoring an error is right, say so and why:
//   pool->Close().IgnoreError("best effort: already shutting down");
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}

  // Drops the result on purpose; why is for the reader and for grep.
  void IgnoreError(std::string_view why) const noexcept { static_cast<void>(why); }
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace velnor

// Evaluates expr (a Status or Result); returns its error from the enclosing
// function when it failed.
#define VELNOR_RETURN_IF_ERROR(expr)                                   \
  do {                                                                 \
    auto velnor_status_ = (expr);                                      \
    if (!velnor_status_) return ::std::unexpected(velnor_status_.error()); \
  } while (0)

#define VELNOR_CONCAT_INNER_(a, b) a##b
#define VELNOR_CONCAT_(a, b) VELNOR_CONCAT_INNER_(a, b)

// VELNOR_ASSIGN_OR_RETURN(auto x, Compute()); declares x from a Result or
// returns its error.
#define VELNOR_ASSIGN_OR_RETURN(lhs, expr) \
  VELNOR_ASSIGN_OR_RETURN_IMPL_(VELNOR_CONCAT_(velnor_result_, __LINE__), lhs, expr)
#define VELNOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)       \
  auto tmp = (expr);                                        \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
