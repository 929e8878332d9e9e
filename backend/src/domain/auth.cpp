/*
 * Signs users in and out. Login checks the account, the password, then the user's and the tenant's
 * status, and issues a token and records the login event inside one transaction. Logout revokes
 * the caller's token, records the event and stores the offline presence, then announces the change
 * once that transaction has closed.
 */
#include "domain/auth.hpp"

#include "domain/login_log.hpp"
#include "domain/passwords.hpp"
#include "domain/presence.hpp"
#include "domain/tokens.hpp"
#include "domain/users.hpp"
#include "util/text.hpp"

namespace velmora::backend::domain {

namespace {

http::ApiResponse login(http::RequestContext& ctx, Services& services) {
  const auto& body = ctx.body();
  std::string account = trim(body.requireString("account"));
  std::string password = body.requireString("password");
  bool remember = body.optionalBool("remember", false);
  // Both fields are required. Only the account is trimmed, so spaces in a password count.
  if (account.empty()) throw http::badRequest("请输入手机号");
  if (password.empty()) throw http::badRequest("请输入密码");

  auto user = findUserByAccount(ctx.db, account);
  // An unknown account and a wrong password end in the same code and message, so the reply does
  // not say which one failed.
  if (!user) {
    burnVerification(password);
    throw http::ApiError(http::kInvalidCredentials, "账号或密码错误");
  }
  if (!verifyPassword(user->passwordHash, password))
    throw http::ApiError(http::kInvalidCredentials, "账号或密码错误");
  // The status checks come after the password check, so only a caller who knows the password
  // learns that the account or its tenant is disabled. Users without a tenant skip the tenant
  // check.
  if (user->status != "active") throw http::ApiError(http::kAccountDisabled, "账号已被禁用，请联系管理员");
  if (user->tenantId && user->tenantStatus != "active")
    throw http::ApiError(http::kAccountDisabled, "所属企业已停用，请联系管理员");

  auto now = services.clock.now();
  db::Transaction tx(ctx.db);
  auto issued = services.tokens.issue(ctx.db, user->id, remember);
  recordLoginEvent(ctx.db, *user, "login", ctx.request, now);
  tx.commit();

  return http::ok({{"token", issued.token},
                   {"expires_at", formatTime(issued.expiresAt)},
                   {"user_info", userInfoJson(*user)}});
}

http::ApiResponse logout(http::RequestContext& ctx, Services& services) {
  const auto& me = ctx.me();
  auto user = findUserById(ctx.db, me.userId);
  if (!user) throw http::ApiError(http::kUnauthorized, "登录已过期，请重新登录", 401);
  bool presenceChanged = false;
  {
    db::Transaction tx(ctx.db);
    services.tokens.revoke(ctx.db, me.tokenId);
    recordLoginEvent(ctx.db, *user, "logout", ctx.request, services.clock.now());
    // Signing out takes the agent out of service.
    presenceChanged = storePresence(ctx.db, services, user->id, kPresenceOffline);
    tx.commit();
  }
  // The transaction block has already closed here. The offline announcement therefore goes out
  // only after the revocation and presence change are committed, and only when storePresence
  // reported a change.
  if (presenceChanged) announcePresence(services, user->id, kPresenceOffline);
  return http::ok();
}

}  // namespace

void registerAuthRoutes(http::Router& router, Services& services) {
  // Verifying an Argon2id hash is slow on purpose.
  router.add(
      "POST", "/login", http::Access::open(), [&services](http::RequestContext& ctx) { return login(ctx, services); },
      http::Pace::kSlow);
  router.add("POST", "/logout", http::Access::anyUser(),
             [&services](http::RequestContext& ctx) { return logout(ctx, services); });
}

}  // namespace velmora::backend::domain
