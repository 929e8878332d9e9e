// The router on its own, without sockets: matching, path parameters, and where renewal rides.
#include "fixtures.hpp"
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

using namespace backend::http;

// Accepts only the tokens "agent" and "aging", and both become user 7 of tenant T1 with role
// agent. Any other token yields no user, which the renewal test expects to end in 401.
class FakeAuth : public Authenticator {
 public:
  std::optional<AuthUser> authenticate(backend::db::Database&, const std::string& token) override {
    if (token != "agent" && token != "aging") return std::nullopt;
    AuthUser u;
    u.userId = 7;
    u.tenantId = "T1";
    u.role = "agent";
    u.tokenRemember = token == "aging";  // marks the token the fake renews
    return u;
  }
  // Renewal depends only on tokenRemember, so "aging" always gets "fresh-token" and "agent" never
  // gets one. This lets one test see both kinds of answer.
  std::optional<std::string> renew(backend::db::Database&, const AuthUser& u) override {
    if (u.tokenRemember) return "fresh-token";
    return std::nullopt;
  }
};

// Each test gets its own temporary database file. Declaration order matters here: router is built
// from pool and auth, so both must be initialised before it.
class RouterDispatch : public ::testing::Test {
 protected:
  TempDir dir;
  backend::db::Pool pool{(dir.path() / "r.db").string()};
  FakeAuth auth;
  Router router{pool, auth};

  void SetUp() override {
    // echo(name) builds a handler that answers with its route name and every captured path
    // parameter. A test can then tell which pattern matched and what it captured.
    auto echo = [](std::string name) {
      return [name](RequestContext& ctx) {
        json params = json::object();
        for (const auto& [k, v] : ctx.params) params[k] = v;
        return ok({{"route", name}, {"params", params}});
      };
    };
    // Routes are registered without the /api/v1 prefix, yet the cases below show that requests
    // must carry it: "/items" on its own is a 404.
    router.add("GET", "/items", Access::open(), echo("list"));
    router.add("GET", "/items/{id}", Access::open(), echo("one"));
    router.add("PUT", "/items/{id}/tags/{tag}", Access::open(), echo("tag"));
    router.add("GET", "/mine", Access::tenantUser(), [](RequestContext&) { return ok(); });
    router.add("GET", "/list", Access::anyUser(), [](RequestContext&) { return ok(json::array({1, 2})); });
  }

  // Builds the request in memory and calls handle directly, so no socket is involved. overChannel
  // marks the request as not being a plain REST call.
  ApiResponse call(const std::string& method, const std::string& path, const std::string& token = {},
                   bool overChannel = false) {
    ApiRequest req;
    req.method = method;
    req.path = path;
    if (!token.empty()) req.headers["authorization"] = "Bearer " + token;
    req.overChannel = overChannel;
    return router.handle(req);
  }
};

TEST_F(RouterDispatch, MatchesWholeSegmentsAndCapturesParameters) {
  struct Case {
    std::string method, path;
    int status;
    const char* route;
    json params;
  };
  // A trailing slash still matches. A known path with the wrong method gives 405 rather than 404.
  // An extra segment, or a prefix that only begins like /api/v1, gives 404.
  const Case cases[] = {
      {"GET", "/api/v1/items", 200, "list", json::object()},
      {"GET", "/api/v1/items/", 200, "list", json::object()},
      {"GET", "/api/v1/items/42", 200, "one", {{"id", "42"}}},
      {"GET", "/api/v1/items/a b", 200, "one", {{"id", "a b"}}},
      {"PUT", "/api/v1/items/9/tags/red", 200, "tag", {{"id", "9"}, {"tag", "red"}}},
      {"GET", "/api/v1/items/9/tags/red", 405, nullptr, nullptr},
      {"GET", "/api/v1/items/9/extra", 404, nullptr, nullptr},
      {"GET", "/api/v1x/items", 404, nullptr, nullptr},
      {"GET", "/items", 404, nullptr, nullptr},
      {"GET", "/api/v1", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.httpStatus, c.status);
    if (c.route) {
      EXPECT_EQ(r.body["data"]["route"], c.route);
      EXPECT_EQ(r.body["data"]["params"], c.params);
    } else {
      // Refused requests repeat the HTTP status as the code in the body.
      EXPECT_EQ(r.body["code"], c.status);
    }
  }
}

// With "aging", new_token is added to object data only on REST calls. Over the channel, or when
// the data is an array as with /list, the data is returned unchanged.
TEST_F(RouterDispatch, RenewalRidesOnObjectAnswersToRestCallsOnly) {
  auto plain = call("GET", "/api/v1/mine", "agent");
  EXPECT_FALSE(plain.body["data"].is_object());  // null stays null when nothing is renewed
  auto renewed = call("GET", "/api/v1/mine", "aging");
  EXPECT_EQ(renewed.body["data"]["new_token"], "fresh-token");
  EXPECT_FALSE(call("GET", "/api/v1/mine", "aging", true).body["data"].is_object());
  EXPECT_EQ(call("GET", "/api/v1/list", "aging").body["data"], json::array({1, 2}));
  EXPECT_EQ(call("GET", "/api/v1/mine", "nobody").httpStatus, 401);
}

}  // namespace
}  // namespace velmora::test
