// Opaque bearer tokens: 32 random bytes handed to the client once, stored only as their
// SHA-256, with an expiry; renewed once near their end; revoked on sign-out.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

#include <optional>
#include <string>

namespace velmora::backend::domain {

struct IssuedToken {
  std::string token;
  TimePoint expiresAt;
};

class TokenService : public http::Authenticator {
 public:
  TokenService(Clock& clock, const Rules& rules) : clock_(clock), rules_(rules) {}

  IssuedToken issue(db::Database& db, std::int64_t userId, bool remember);
  std::optional<http::AuthUser> authenticate(db::Database& db, const std::string& token) override;
  std::optional<std::string> renew(db::Database& db, const http::AuthUser& user) override;
  void revoke(db::Database& db, std::int64_t tokenId);
  void revokeAllOfUser(db::Database& db, std::int64_t userId);

 private:
  std::chrono::seconds lifeOf(bool remember) const {
    return remember ? rules_.rememberTokenLife : rules_.tokenLife;
  }

  Clock& clock_;
  const Rules& rules_;
};

}  // namespace velmora::backend::domain
