// User records as the account operations read them, and the user-info record the client keeps.
#pragma once

#include "db/database.hpp"
#include "http/api.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::backend::domain {

struct UserRecord {
  std::int64_t id = 0;
  std::optional<std::string> tenantId;
  std::string tenantStatus;  // empty for platform users
  std::string username;
  std::optional<std::string> phone;
  std::string email;
  std::string realName;
  std::string role;
  std::string status;
  std::string passwordHash;
  int onlineStatus = 0;
  std::string createdAt;
};

std::optional<UserRecord> findUserById(db::Database& db, std::int64_t id);
std::optional<UserRecord> findUserByPhone(db::Database& db, const std::string& phone);
// Sign-in account: a phone number first, else a username (accounts created by an administrator
// may have no phone).
std::optional<UserRecord> findUserByAccount(db::Database& db, const std::string& account);
// True when another user than `exceptUserId` holds the name (names compare without case).
bool usernameTaken(db::Database& db, const std::string& username, std::int64_t exceptUserId);

// The user-info record; `online_status` rides along for the channel's bookkeeping.
http::json userInfoJson(const UserRecord& u);

}  // namespace velmora::backend::domain
