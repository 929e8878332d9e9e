// The one dispatch of the REST API, used by HTTP and by the WebSocket channel alike: route
// matching, bearer-token authentication, the role and tenant declared per route, the envelope
// for every failure, and token renewal through data.new_token.
#pragma once

#include "db/pool.hpp"
#include "http/api.hpp"
#include "http/json_input.hpp"
#include "util/clock.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace velmora::backend::http {

inline constexpr const char* kRoleSuperAdmin = "super_admin";
inline constexpr const char* kRoleTenantAdmin = "tenant_admin";
inline constexpr const char* kRoleAgent = "agent";

// Who may call a route.
struct Access {
  bool signedIn = false;
  std::vector<std::string> roles;  // empty: every role
  bool tenantScoped = false;       // the caller must belong to a tenant

  static Access open() { return {}; }
  static Access anyUser() { return {true, {}, false}; }
  static Access tenantUser(std::initializer_list<const char*> roles = {}) {
    return {true, {roles.begin(), roles.end()}, true};
  }
  static Access platform() { return {true, {kRoleSuperAdmin}, false}; }
};

// The signed-in caller, as resolved from the bearer token.
struct AuthUser {
  std::int64_t userId = 0;
  std::optional<std::string> tenantId;
  std::string role;
  std::string username;
  std::int64_t tokenId = 0;
  TimePoint tokenExpiresAt{};
  bool tokenRemember = false;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::optional<AuthUser> authenticate(db::Database& db, const std::string& token) = 0;
  // A replacement token when the caller's token is near its end, once per token.
  virtual std::optional<std::string> renew(db::Database& db, const AuthUser& user) = 0;
};

class RequestContext {
 public:
  RequestContext(const ApiRequest& req, db::Database& db) : request(req), db(db) {}

  const ApiRequest& request;
  db::Database& db;
  std::map<std::string, std::string> params;  // from {name} segments of the route
  std::optional<AuthUser> user;

  const AuthUser& me() const { return *user; }
  // Parsed once on first use.
  const JsonBody& body();
  const QueryParams& query();
  const std::string& param(const std::string& name) const { return params.at(name); }

 private:
  std::optional<JsonBody> body_;
  std::optional<QueryParams> query_;
};

using Handler = std::function<ApiResponse(RequestContext&)>;

class Router {
 public:
  static constexpr std::string_view kBase = "/api/v1";

  Router(db::Pool& pool, Authenticator& auth) : pool_(pool), auth_(auth) {}

  // `pattern` is relative to /api/v1; a segment "{name}" matches any one segment.
  void add(std::string method, std::string pattern, Access access, Handler handler);

  // Pure dispatch: no sockets involved.
  ApiResponse handle(const ApiRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Access access;
    Handler handler;
  };
  ApiResponse dispatch(const Route& route, RequestContext& ctx) const;

  db::Pool& pool_;
  Authenticator& auth_;
  std::vector<Route> routes_;
};

// The bearer token of an Authorization value, empty when there is none.
std::string bearerToken(const std::string& authorization);

}  // namespace velmora::backend::http
