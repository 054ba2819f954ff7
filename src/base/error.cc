/*
 * Creates errors and wraps them into cause chains that can be searched by identity.
 */
#include "base/error.h"

namespace velnor {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares node pointers, so copies of an error match, but two errors created separately with
    // equal text do not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  // The 2 is for the ": " separator.
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return WrapWith(cause, std::move(text));
}

Error WrapWith(const Error& cause, std::string text) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), std::make_shared<const Error>(cause)}));
}

}  // namespace velnor
