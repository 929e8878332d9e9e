#include "domain/tokens.hpp"

#include "util/ids.hpp"

namespace velmora::backend::domain {

namespace {

constexpr const char* kInsertToken =
    "INSERT INTO tokens (user_id, token_hash, remember, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)";

// The user and tenant must still be active: disabling either ends every sign-in at once.
constexpr const char* kSelectTokenOwner =
    "SELECT t.id, t.expires_at, t.remember, u.id, u.tenant_id, u.role, u.username "
    "FROM tokens t JOIN users u ON u.id = t.user_id "
    "LEFT JOIN tenants n ON n.tenant_id = u.tenant_id "
    "WHERE t.token_hash = ?1 AND t.revoked_at IS NULL AND u.status = 'active' "
    "AND (u.tenant_id IS NULL OR n.status = 'active')";

// Marks the token renewed unless something else did first; the caller issues the new token
// only when this changed a row, so one token is renewed once.
constexpr const char* kClaimRenewal =
    "UPDATE tokens SET renewed_at = ?2 WHERE id = ?1 AND renewed_at IS NULL AND revoked_at IS NULL";

constexpr const char* kRevokeToken = "UPDATE tokens SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL";
constexpr const char* kRevokeUserTokens =
    "UPDATE tokens SET revoked_at = ?2 WHERE user_id = ?1 AND revoked_at IS NULL";
constexpr const char* kDeleteStaleTokens = "DELETE FROM tokens WHERE user_id = ?1 AND expires_at < ?2";

}  // namespace

IssuedToken TokenService::issue(db::Database& db, std::int64_t userId, bool remember) {
  auto now = clock_.now();
  IssuedToken out{randomToken(32), now + lifeOf(remember)};
  db.prepare(kDeleteStaleTokens).bindAll(userId, formatTime(now)).run();
  db.prepare(kInsertToken)
      .bindAll(userId, sha256Hex(out.token), remember ? 1 : 0, formatTime(now), formatTime(out.expiresAt))
      .run();
  return out;
}

std::optional<http::AuthUser> TokenService::authenticate(db::Database& db, const std::string& token) {
  if (token.size() > 256) return std::nullopt;
  auto s = db.prepare(kSelectTokenOwner);
  s.bindAll(sha256Hex(token));
  if (!s.step()) return std::nullopt;
  auto expires = parseTime(s.getText(1));
  if (!expires || *expires <= clock_.now()) return std::nullopt;
  http::AuthUser user;
  user.tokenId = s.getInt(0);
  user.tokenExpiresAt = *expires;
  user.tokenRemember = s.getInt(2) != 0;
  user.userId = s.getInt(3);
  user.tenantId = s.getOptionalText(4);
  user.role = s.getText(5);
  user.username = s.getText(6);
  return user;
}

std::optional<std::string> TokenService::renew(db::Database& db, const http::AuthUser& user) {
  auto now = clock_.now();
  auto remaining = user.tokenExpiresAt - now;
  if (remaining >= lifeOf(user.tokenRemember) / rules_.renewDivisor) return std::nullopt;
  db::Transaction tx(db);
  db.prepare(kClaimRenewal).bindAll(user.tokenId, formatTime(now)).run();
  if (db.changes() != 1) return std::nullopt;
  // The old token stays valid until its own expiry: requests already under way, and the
  // channel, still carry it.
  auto fresh = issue(db, user.userId, user.tokenRemember);
  tx.commit();
  return fresh.token;
}

void TokenService::revoke(db::Database& db, std::int64_t tokenId) {
  db.prepare(kRevokeToken).bindAll(tokenId, formatTime(clock_.now())).run();
}

void TokenService::revokeAllOfUser(db::Database& db, std::int64_t userId) {
  db.prepare(kRevokeUserTokens).bindAll(userId, formatTime(clock_.now())).run();
}

}  // namespace velmora::backend::domain
