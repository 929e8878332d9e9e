// Demo data for a first look and for manual testing: a platform administrator and one tenant
// with its administrator and three agents, then that tenant's robot with its FAQ, quick replies,
// visitors and conversations in every serve status with messages of every stored kind (their
// files written into the uploads folder). Each part is seeded once per data folder.
#pragma once

#include "db/database.hpp"
#include "util/clock.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::backend::domain {

struct DemoAccount {
  std::string phone;
  std::string username;
  std::string realName;
  std::string role;
};

const std::vector<DemoAccount>& demoAccounts();
// True when it seeded anything, false when the folder already had all of it.
bool seedDemo(db::Database& db, const Clock& clock, const std::string& password,
              const std::filesystem::path& uploadsDir);

}  // namespace velmora::backend::domain
