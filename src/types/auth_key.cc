/*
 * Tags auth-key errors by wrapping one shared marker per kind, and recovers the kind by walking
 * the cause chain until such a marker turns up.
 */
#include "types/auth_key.h"

#include <array>

namespace velnor::types {
namespace {

// One marker per kind; an auth-key error wraps its kind's marker.
const std::array<Error, 6>& Markers() {
  // The order must follow AuthKeyErrorKind, since the index is the kind's value: kInvalid, 2,
  // picks the third entry.
  static const std::array<Error, 6> markers = {Error("auth key: unknown"),  Error("auth key: missing"),
                                               Error("auth key: invalid"),  Error("auth key: consumed"),
                                               Error("auth key: expired"),  Error("auth key: internal")};
  return markers;
}

}  // namespace

Error AuthKeyError(AuthKeyErrorKind kind, std::string message) {
  return WrapWith(Markers()[static_cast<size_t>(kind)], std::move(message));
}

std::optional<AuthKeyErrorInfo> AsAuthKeyError(const Error& err) {
  const auto& markers = Markers();
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* c = e->cause();
    if (c == nullptr) break;
    for (size_t i = 0; i < markers.size(); ++i) {
      // e sits directly above the marker, so its message excludes outer wrappers.
      if (c->SameAs(markers[i])) return AuthKeyErrorInfo{static_cast<AuthKeyErrorKind>(i), e->message()};
    }
  }
  return std::nullopt;
}

}  // namespace velnor::types
