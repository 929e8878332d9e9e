// Roles and tenants as the router enforces them for every route that declares them: a call
// refused for its role never reaches the operation.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace velmora::test {
namespace {

using backend::http::Access;

// Each test gets a server whose four probe routes, one per kind of access rule, share a single
// counting handler, so the count shows whether the router let a call through to the operation at
// all.
class RouteAccess : public ::testing::Test {
 protected:
  // The handler increments it and the test thread reads it, so it is atomic to keep reads and
  // writes from tearing.
  std::atomic<int> runs{0};
  // The first member is the socket authentication time-out, as the channel tests use it; the
  // callback gets the App before serving and adds routes to its router.
  TestServer server{ServerSetup{std::chrono::seconds(10), [this](backend::App& app) {
                                  auto count = [this](backend::http::RequestContext&) {
                                    ++runs;
                                    return backend::http::ok();
                                  };
                                  auto& r = app.router();
                                  r.add("POST", "/probe/platform", Access::platform(), count);
                                  r.add("POST", "/probe/tenant-admin", Access::tenantUser({"tenant_admin"}), count);
                                  r.add("POST", "/probe/tenant", Access::tenantUser(), count);
                                  r.add("POST", "/probe/user", Access::anyUser(), count);
                                }}};
};

TEST_F(RouteAccess, EachRouteAdmitsOnlyTheRolesItDeclares) {
  std::string tenant = server.createTenant("甲公司");
  // No tenant makes this a platform-level account, the only one the /probe/platform route admits.
  server.createUser(std::nullopt, "root", "13800000000", "super_admin");
  server.createUser(tenant, "boss", "13800000001", "tenant_admin");
  server.createUser(tenant, "alice", "13800000002", "agent");
  // The empty token for "anonymous" makes a call with no sign-in, which every route here answers
  // with 401.
  std::map<std::string, std::string> tokens = {
      {"super_admin", server.login("root")}, {"tenant_admin", server.login("boss")}, {"agent", server.login("alice")},
      {"anonymous", ""}};

  struct Case {
    const char* route;
    const char* caller;
    int code;  // 0: admitted
  };
  const Case cases[] = {
      {"/probe/platform", "super_admin", 0},      {"/probe/platform", "tenant_admin", 403},
      {"/probe/platform", "agent", 403},          {"/probe/platform", "anonymous", 401},
      {"/probe/tenant-admin", "tenant_admin", 0}, {"/probe/tenant-admin", "agent", 403},
      {"/probe/tenant-admin", "super_admin", 403}, {"/probe/tenant", "agent", 0},
      {"/probe/tenant", "tenant_admin", 0},       {"/probe/tenant", "super_admin", 403},  // no tenant
      {"/probe/user", "super_admin", 0},          {"/probe/user", "agent", 0},
      {"/probe/user", "anonymous", 401},
  };
  int admitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " as " + c.caller);
    int before = runs;
    auto r = server.api().post(c.route, json::object(), tokens[c.caller]);
    EXPECT_EQ(r.code(), c.code) << r.body;
    // Only a missing sign-in changes the HTTP status: a 403 refusal still arrives as HTTP 200,
    // with 403 as the code in the body.
    EXPECT_EQ(r.status, c.code == 401 ? 401 : 200);
    // An admitted call runs the operation exactly once, and a refused one never does.
    EXPECT_EQ(runs - before, c.code == 0 ? 1 : 0);
    if (c.code == 0) ++admitted;
    if (c.code == 403) EXPECT_FALSE(r.message().empty());
  }
  // Six cases expect 0, so runs must end at 6: no refused call reached the handler between the
  // per-case checks.
  EXPECT_EQ(runs, admitted);
}

TEST_F(RouteAccess, AccountReadsStayWithinTheCaller) {
  std::string a = server.createTenant("甲公司");
  std::string b = server.createTenant("乙公司");
  server.createUser(a, "alice", "13800000002", "agent");
  std::int64_t bobId = server.createUser(b, "bob", "13800000003", "tenant_admin");
  std::string alice = server.login("alice");
  std::string bob = server.login("bob");
  auto api = server.api();

  // Query members naming another user are not a way in.
  auto me = api.get("/current-user?user_id=" + std::to_string(bobId), alice).data();
  EXPECT_EQ(me["username"], "alice");
  auto logs = api.get("/user/login-logs?user_id=" + std::to_string(bobId) + "&tenant_id=" + b, alice).data();
  // Alice has signed in once, so there is one entry, even though the query names bob's id and
  // bob's tenant.
  EXPECT_EQ(logs["total"], 1);
  EXPECT_EQ(logs["list"][0]["username"], "alice");
  // A profile update names no user: it changes the caller only.
  ASSERT_EQ(api.put("/user/profile", {{"real_name", "改名"}, {"user_id", bobId}}, alice).code(), 0);
  // Bob's real name is still the one he was created with, so the user_id in the body changed
  // nobody but alice.
  EXPECT_EQ(api.get("/current-user", bob).data()["real_name"], "bob 姓名");
}

}  // namespace
}  // namespace velmora::test
