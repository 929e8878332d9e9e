// Demo data for a first look and for manual testing: a platform administrator and one tenant
// with its administrator and three agents. Seeded once per data folder.
#pragma once

#include "db/database.hpp"
#include "util/clock.hpp"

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
// True when it seeded, false when the folder already had the demo tenant.
bool seedDemo(db::Database& db, const Clock& clock, const std::string& password);

}  // namespace velmora::backend::domain
