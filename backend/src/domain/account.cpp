/*
 * Serves the account endpoints: self-registration with a new tenant, password reset by SMS code,
 * profile and password changes, and the user's presence state. Handlers that write validate the
 * body first. They then open a BEGIN IMMEDIATE transaction on the request's connection, make their
 * uniqueness checks and writes inside it, and commit. Password hashing and verification run before
 * that transaction, and presence is announced only after its commit.
 */
#include "domain/account.hpp"

#include "domain/passwords.hpp"
#include "domain/presence.hpp"
#include "domain/tokens.hpp"
#include "domain/users.hpp"
#include "domain/verification.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace velmora::backend::domain {

namespace {

// The name is bound to ?2 and both timestamps come from ?3, so created_at equals updated_at.
constexpr const char* kInsertTenant =
    "INSERT INTO tenants (tenant_id, name, status, created_at, updated_at) VALUES (?1, ?2, 'active', ?3, ?3)";
constexpr const char* kInsertUser =
    "INSERT INTO users (tenant_id, username, phone, real_name, role, status, password_hash, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?7, ?7)";
constexpr const char* kUpdatePassword = "UPDATE users SET password_hash = ?2, updated_at = ?3 WHERE id = ?1";
constexpr const char* kUpdateProfile =
    "UPDATE users SET username = ?2, real_name = ?3, email = ?4, phone = ?5, updated_at = ?6 WHERE id = ?1";

constexpr std::size_t kMinPassword = 6;
constexpr std::size_t kMaxPassword = 32;

void requirePasswordRule(const std::string& password) {
  // npos, which utf8Length returns for input it cannot count, is refused along with any length
  // outside 6 to 32.
  auto n = utf8Length(password);
  if (n == std::string::npos || n < kMinPassword || n > kMaxPassword) throw http::badRequest("密码长度6-32位");
}

std::string requireMobile(const http::JsonBody& body, const char* field) {
  std::string phone = trim(body.requireString(field));
  if (!isMobileNumber(phone)) throw http::badRequest("请输入正确的手机号");
  return phone;
}

// A self-registered user opens a tenant of their own and administers it; the username starts
// as the phone number (or a free variant of it) and can be changed in the profile.
http::ApiResponse registerUser(http::RequestContext& ctx, Services& services) {
  const auto& body = ctx.body();
  std::string phone = requireMobile(body, "phone");
  std::string code = body.requireString("sms_code");
  std::string password = body.requireString("password");
  requirePasswordRule(password);
  // Hashed before the transaction so the slow hash does not hold the database write lock.
  std::string hash = hashPassword(password);

  auto now = formatTime(services.clock.now());
  db::Transaction tx(ctx.db);
  // Checked inside the write transaction so two registrations of one phone cannot both pass;
  // users.phone is also UNIQUE.
  if (findUserByPhone(ctx.db, phone)) throw http::ApiError(http::kConflict, "该手机号已注册，请直接登录");
  if (auto check = checkSmsCode(ctx.db, services, phone, code); check != SmsCheck::kOk) {
    tx.commit();  // keeps the counted attempt
    throw smsCodeError(check);
  }
  std::string username = phone;
  // Tries the phone itself, then "u" + phone, then "u" + phone + "_" + a random number below 10000
  // until a free name turns up, e.g. 13800001111 → u13800001111 → u13800001111_4821.
  for (int i = 0; usernameTaken(ctx.db, username, 0); ++i)
    username = "u" + phone + (i == 0 ? "" : "_" + std::to_string(randomBelow(10000)));
  std::string tenantId = newUuid();
  // The tenant name takes the phone from index 7 on, e.g. 13800001111 gives 企业1111.
  ctx.db.prepare(kInsertTenant).bindAll(tenantId, "企业" + phone.substr(7), now).run();
  ctx.db.prepare(kInsertUser)
      .bindAll(tenantId, username, phone, std::string(), std::string("tenant_admin"), hash, now)
      .run();
  // Read on the same connection before commit, so it is the id of the users row, the last insert
  // made on it.
  std::int64_t userId = ctx.db.lastInsertId();
  tx.commit();
  return http::ok({{"user_id", userId}, {"tenant_id", tenantId}, {"username", username}});
}

// Only confirms that the phone is registered; resetPassword checks the code later.
http::ApiResponse forgotPassword(http::RequestContext& ctx, Services&) {
  std::string phone = requireMobile(ctx.body(), "phone");
  if (!findUserByPhone(ctx.db, phone)) throw http::ApiError(http::kNotFound, "该手机号未注册");
  return http::ok();
}

http::ApiResponse resetPassword(http::RequestContext& ctx, Services& services) {
  const auto& body = ctx.body();
  std::string phone = requireMobile(body, "phone");
  std::string code = body.requireString("sms_code");
  std::string password = body.requireString("new_password");
  requirePasswordRule(password);
  std::string hash = hashPassword(password);

  db::Transaction tx(ctx.db);
  // Looked up inside the transaction so the user found is the one the password update then writes.
  auto user = findUserByPhone(ctx.db, phone);
  if (!user) throw http::ApiError(http::kNotFound, "该手机号未注册");
  if (auto check = checkSmsCode(ctx.db, services, phone, code); check != SmsCheck::kOk) {
    tx.commit();
    throw smsCodeError(check);
  }
  ctx.db.prepare(kUpdatePassword).bindAll(user->id, hash, formatTime(services.clock.now())).run();
  // Whoever held the old password loses every sign-in made with it.
  services.tokens.revokeAllOfUser(ctx.db, user->id);
  tx.commit();
  return http::ok();
}

UserRecord loadMe(http::RequestContext& ctx) {
  auto user = findUserById(ctx.db, ctx.me().userId);
  // A valid token whose user row is gone reads as an expired sign-in, with HTTP 401.
  if (!user) throw http::ApiError(http::kUnauthorized, "登录已过期，请重新登录", 401);
  return *user;
}

http::ApiResponse currentUser(http::RequestContext& ctx, Services&) { return http::ok(userInfoJson(loadMe(ctx))); }

void requireUsernameRule(const std::string& username) {
  if (username.empty()) throw http::badRequest("请输入用户名");
  // Length is counted in bytes here, unlike the password rule.
  if (username.size() < 3 || username.size() > 20) throw http::badRequest("用户名长度3-20位");
  if (!isValidUsername(username)) throw http::badRequest("只能包含字母、数字和下划线");
}

// The editor reads a taken name from the HTTP error reply's message, so this refusal alone
// carries status 409.
http::ApiResponse checkUsername(http::RequestContext& ctx, Services&) {
  // A missing parameter becomes "" and fails the first rule.
  std::string username = trim(ctx.query().get("username").value_or(""));
  requireUsernameRule(username);
  // Passing the caller's id keeps their own current name from counting as taken.
  if (usernameTaken(ctx.db, username, ctx.me().userId))
    throw http::ApiError(http::kConflict, "该用户名已占用", 409);
  return http::ok({{"available", true}});
}

http::ApiResponse updateProfile(http::RequestContext& ctx, Services& services) {
  const auto& body = ctx.body();
  UserRecord me = loadMe(ctx);
  // Fields left out keep their stored values; a phone sent as "" removes the number.
  std::string username = trim(body.optionalString("username").value_or(me.username));
  std::string realName = trim(body.optionalString("real_name").value_or(me.realName));
  std::string email = trim(body.optionalString("email").value_or(me.email));
  std::string phone = trim(body.optionalString("phone").value_or(me.phone.value_or("")));

  requireUsernameRule(username);
  auto realNameLength = utf8Length(realName);
  if (realNameLength == std::string::npos || realNameLength > 50) throw http::badRequest("真实姓名最多50个字符");
  if (!email.empty() && (email.size() > 100 || !isValidEmail(email))) throw http::badRequest("请输入正确的邮箱地址");
  if (!phone.empty() && !isMobileNumber(phone)) throw http::badRequest("请输入正确的手机号");

  db::Transaction tx(ctx.db);
  if (usernameTaken(ctx.db, username, me.id)) throw http::ApiError(http::kConflict, "该用户名已占用");
  if (!phone.empty()) {
    auto holder = findUserByPhone(ctx.db, phone);
    if (holder && holder->id != me.id) throw http::ApiError(http::kConflict, "该手机号已被其他账号使用");
  }
  std::optional<std::string> storedPhone;
  // An empty phone is stored as NULL because users.phone is UNIQUE, which admits many NULLs but
  // only one empty string.
  if (!phone.empty()) storedPhone = phone;
  ctx.db.prepare(kUpdateProfile)
      .bindAll(me.id, username, realName, email, storedPhone, formatTime(services.clock.now()))
      .run();
  tx.commit();
  // Reloaded after commit so the reply shows the stored row.
  return http::ok(userInfoJson(loadMe(ctx)));
}

http::ApiResponse changePassword(http::RequestContext& ctx, Services& services) {
  const auto& body = ctx.body();
  std::string oldPassword = body.requireString("old_password");
  std::string newPassword = body.requireString("new_password");
  requirePasswordRule(newPassword);
  UserRecord me = loadMe(ctx);
  // Verified before the transaction so the slow check does not hold the write lock; a wrong
  // password writes nothing.
  if (!verifyPassword(me.passwordHash, oldPassword))
    throw http::ApiError(http::kInvalidCredentials, "当前密码错误");
  std::string hash = hashPassword(newPassword);
  db::Transaction tx(ctx.db);
  ctx.db.prepare(kUpdatePassword).bindAll(me.id, hash, formatTime(services.clock.now())).run();
  // Every sign-in ends, this one included: the client signs in again with the new password.
  services.tokens.revokeAllOfUser(ctx.db, me.id);
  tx.commit();
  return http::ok();
}

http::ApiResponse getOnlineStatus(http::RequestContext& ctx, Services&) {
  UserRecord me = loadMe(ctx);
  return http::ok({{"status", me.onlineStatus}, {"all_status", presenceTable()}});
}

http::ApiResponse setOnlineStatus(http::RequestContext& ctx, Services& services) {
  std::int64_t code = ctx.body().requireInt("status");
  if (!isPresenceCode(code)) throw http::badRequest("无效的在线状态");
  bool changed = false;
  {
    db::Transaction tx(ctx.db);
    changed = storePresence(ctx.db, services, ctx.me().userId, static_cast<int>(code));
    tx.commit();
  }
  // Announced only after the commit and only on an actual change, so nobody is told of a state
  // that could still roll back.
  if (changed) announcePresence(services, ctx.me().userId, static_cast<int>(code));
  return http::ok({{"status", code}});
}

}  // namespace

void registerAccountRoutes(http::Router& router, Services& services) {
  using http::Access;
  // Wraps each handler as a request callback that holds services by reference. In App, services_
  // is declared before router_ and so outlives it.
  auto bind = [&services](http::ApiResponse (*fn)(http::RequestContext&, Services&)) {
    return [&services, fn](http::RequestContext& ctx) { return fn(ctx, services); };
  };
  // The password operations hash or verify with Argon2id.
  using http::Pace;
  router.add("POST", "/register", Access::open(), bind(registerUser), Pace::kSlow);
  router.add("POST", "/forgot-password", Access::open(), bind(forgotPassword));
  router.add("POST", "/reset-password", Access::open(), bind(resetPassword), Pace::kSlow);
  router.add("GET", "/current-user", Access::anyUser(), bind(currentUser));
  router.add("PUT", "/user/profile", Access::anyUser(), bind(updateProfile));
  router.add("GET", "/user/check-username", Access::anyUser(), bind(checkUsername));
  router.add("POST", "/user/change-password", Access::anyUser(), bind(changePassword), Pace::kSlow);
  router.add("GET", "/user/online-status", Access::anyUser(), bind(getOnlineStatus));
  router.add("POST", "/user/online-status", Access::anyUser(), bind(setOnlineStatus));
}

}  // namespace velmora::backend::domain
