/*
 * Forwards both calls to core's bcrypt functions unchecked, so the limits in password.h must hold
 * there.
 */
#include "auth/password.h"

#include "core/bcrypt.h"

namespace velnor::auth {

Result<std::string> HashPassword(std::string_view password, int cost) { return core::BcryptHash(password, cost); }

bool CheckPassword(std::string_view hash, std::string_view password) { return core::BcryptCheck(hash, password); }

}  // namespace velnor::auth
