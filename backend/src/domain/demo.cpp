#include "domain/demo.hpp"

#include "domain/passwords.hpp"
#include "util/ids.hpp"

namespace velmora::backend::domain {

namespace {

constexpr const char* kDemoTenantCode = "demo";
constexpr const char* kFindDemoTenant = "SELECT tenant_id FROM tenants WHERE code = ?1";
constexpr const char* kInsertDemoTenant =
    "INSERT INTO tenants (tenant_id, name, code, status, contact_name, contact_phone, welcome_message, "
    "description, created_at, updated_at) VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?6, ?7, ?8, ?8)";
constexpr const char* kInsertDemoUser =
    "INSERT INTO users (tenant_id, username, phone, email, real_name, role, status, password_hash, "
    "online_status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'active', ?7, ?8, ?9, ?9)";

}  // namespace

const std::vector<DemoAccount>& demoAccounts() {
  static const std::vector<DemoAccount> accounts = {
      {"13800000000", "platform", "平台管理员", "super_admin"},
      {"13800000001", "demo_admin", "周经理", "tenant_admin"},
      {"13800000002", "agent_li", "李娜", "agent"},
      {"13800000003", "agent_wang", "王强", "agent"},
      {"13800000004", "agent_chen", "陈静", "agent"},
  };
  return accounts;
}

bool seedDemo(db::Database& db, const Clock& clock, const std::string& password) {
  {
    auto s = db.prepare(kFindDemoTenant);
    s.bindAll(std::string(kDemoTenantCode));
    if (s.step()) return false;
  }
  std::string hash = hashPassword(password);
  std::string now = formatTime(clock.now());
  std::string tenantId = newUuid();
  db::Transaction tx(db);
  db.prepare(kInsertDemoTenant)
      .bindAll(tenantId, std::string("Velmora演示企业"), std::string(kDemoTenantCode), std::string("周经理"),
               std::string("13800000001"), std::string("您好，欢迎咨询 Velmora 演示企业！"),
               std::string("用于体验的演示企业"), now)
      .run();
  bool firstAgent = true;
  for (const auto& a : demoAccounts()) {
    std::optional<std::string> tenant;
    if (a.role != "super_admin") tenant = tenantId;
    // One agent starts online, so that waiting conversations have someone to go to.
    int presence = 0;
    if (a.role == "agent" && firstAgent) {
      presence = 1;
      firstAgent = false;
    }
    db.prepare(kInsertDemoUser)
        .bindAll(tenant, a.username, a.phone, a.username + "@demo.velmora.com", a.realName, a.role, hash,
                 presence, now)
        .run();
  }
  tx.commit();
  return true;
}

}  // namespace velmora::backend::domain
