/*
 * Looks up user rows by id, phone or username and turns the first match into a UserRecord, which
 * userInfoJson renders as the client's user-info record. All three lookups share one SELECT that
 * joins the tenant, so each record also carries its tenant's status. findUserByAccount tries a
 * phone match first and falls back to a username match.
 */
#include "domain/users.hpp"

namespace velmora::backend::domain {

namespace {

// The column order here fixes the indexes readOne reads, 0 for id through 11 for created_at, so
// adding or moving a column means changing both. The LEFT JOIN keeps users that have no tenant
// row, and COALESCE turns their tenant status into ''.
#define VELMORA_USER_COLUMNS                                                                    \
  "SELECT u.id, u.tenant_id, COALESCE(n.status, ''), u.username, u.phone, u.email, u.real_name, " \
  "u.role, u.status, u.password_hash, u.online_status, u.created_at "                          \
  "FROM users u LEFT JOIN tenants n ON n.tenant_id = u.tenant_id "

constexpr const char* kUserById = VELMORA_USER_COLUMNS "WHERE u.id = ?1";
constexpr const char* kUserByPhone = VELMORA_USER_COLUMNS "WHERE u.phone = ?1";
constexpr const char* kUserByUsername = VELMORA_USER_COLUMNS "WHERE u.username = ?1";
constexpr const char* kUsernameTaken = "SELECT 1 FROM users WHERE username = ?1 AND id <> ?2";

#undef VELMORA_USER_COLUMNS

// Reads only the first row; any further matching rows are ignored. Returns nullopt when no row
// matches.
std::optional<UserRecord> readOne(db::Statement s) {
  if (!s.step()) return std::nullopt;
  UserRecord u;
  u.id = s.getInt(0);
  u.tenantId = s.getOptionalText(1);
  u.tenantStatus = s.getText(2);
  u.username = s.getText(3);
  u.phone = s.getOptionalText(4);
  u.email = s.getText(5);
  u.realName = s.getText(6);
  u.role = s.getText(7);
  u.status = s.getText(8);
  u.passwordHash = s.getText(9);
  u.onlineStatus = static_cast<int>(s.getInt(10));
  u.createdAt = s.getText(11);
  return u;
}

}  // namespace

std::optional<UserRecord> findUserById(db::Database& db, std::int64_t id) {
  auto s = db.prepare(kUserById);
  s.bindAll(id);
  return readOne(std::move(s));
}

std::optional<UserRecord> findUserByPhone(db::Database& db, const std::string& phone) {
  auto s = db.prepare(kUserByPhone);
  s.bindAll(phone);
  return readOne(std::move(s));
}

std::optional<UserRecord> findUserByAccount(db::Database& db, const std::string& account) {
  // An account string that matches one user's phone wins, even if it is also another user's
  // username.
  if (auto u = findUserByPhone(db, account)) return u;
  auto s = db.prepare(kUserByUsername);
  s.bindAll(account);
  return readOne(std::move(s));
}

// Any returned row means the name is taken. Passing the id of the user being edited lets that user
// keep their current name.
bool usernameTaken(db::Database& db, const std::string& username, std::int64_t exceptUserId) {
  auto s = db.prepare(kUsernameTaken);
  s.bindAll(username, exceptUserId);
  return s.step();
}

// A missing tenant or phone becomes an empty string, so the client always gets strings for these
// keys. The password hash and tenant status are left out.
http::json userInfoJson(const UserRecord& u) {
  return http::json{{"user_id", u.id},
                    {"tenant_id", u.tenantId.value_or("")},
                    {"username", u.username},
                    {"real_name", u.realName},
                    {"role", u.role},
                    {"status", u.status},
                    {"email", u.email},
                    {"phone", u.phone.value_or("")},
                    {"created_at", u.createdAt},
                    {"online_status", u.onlineStatus}};
}

}  // namespace velmora::backend::domain
