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
#include <memory>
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

// How long an operation keeps its thread. Slow ones (password hashing: about 0.1 s of CPU and
// 64 MiB each) are run by the server on a few worker threads, so that they never hold up the
// io threads and with them every other connection.
enum class Pace { kQuick, kSlow };

// A request body taken as it arrives (uploads), instead of being read whole first.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body; false stops reading (finish() then says why).
  virtual bool write(std::string_view bytes) = 0;
  // `complete`: the whole body was read. Runs on a database connection of its own.
  virtual ApiResponse finish(db::Database& db, bool complete) = 0;
};
// Called once the headers are in and the caller is admitted; throws ApiError to refuse.
using SinkOpener = std::function<std::unique_ptr<BodySink>(RequestContext&)>;

// A stored file as the server sends it back.
struct StoredFile {
  std::string path;         // on disk
  std::string contentType;
  bool attachment = false;  // Content-Disposition: attachment (not shown inline)
  std::string downloadName;
};
using FileLookup = std::function<std::optional<StoredFile>(db::Database&, const std::string& name)>;

class Router {
 public:
  static constexpr std::string_view kBase = "/api/v1";

  Router(db::Pool& pool, Authenticator& auth) : pool_(pool), auth_(auth) {}

  // `pattern` is relative to /api/v1; a segment "{name}" matches any one segment.
  void add(std::string method, std::string pattern, Access access, Handler handler, Pace pace = Pace::kQuick);
  // True when the route for this method and decoded path is a slow one.
  bool isSlow(const std::string& method, const std::string& path) const;

  // Pure dispatch: no sockets involved.
  ApiResponse handle(const ApiRequest& request) const;

  // Streaming routes: the body (up to `bodyLimit` bytes) goes to the sink `open` returns.
  void addStreaming(std::string method, std::string pattern, Access access, std::size_t bodyLimit, SinkOpener open);
  // The body limit of the streaming route for this method and decoded path, if it is one.
  std::optional<std::size_t> streamingLimit(const std::string& method, const std::string& path) const;
  struct OpenedStream {
    std::unique_ptr<BodySink> sink;  // null when refused
    ApiResponse refusal;
  };
  // `head` carries everything but the body.
  OpenedStream openStream(const ApiRequest& head) const;
  ApiResponse finishStream(BodySink& sink, bool complete) const;

  // Files under /uploads/: `name` is the rest of the path.
  void setFileLookup(FileLookup lookup) { files_ = std::move(lookup); }
  std::optional<StoredFile> findFile(const std::string& name) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Access access;
    Handler handler;
    Pace pace;
  };
  struct StreamingRoute {
    std::string method;
    std::vector<std::string> segments;
    Access access;
    std::size_t bodyLimit;
    SinkOpener open;
  };
  // The route for the method and path; `pathKnown` tells a wrong method from an unknown path.
  const Route* findRoute(const std::string& method, std::string_view path, std::map<std::string, std::string>& params,
                         bool& pathKnown) const;
  ApiResponse dispatch(const Route& route, RequestContext& ctx) const;
  // The access check of a route: a refusal, or nothing when the caller is admitted.
  std::optional<ApiResponse> admit(const Access& access, RequestContext& ctx) const;
  const StreamingRoute* findStreaming(const std::string& method, const std::string& path,
                                      std::map<std::string, std::string>* params) const;

  db::Pool& pool_;
  Authenticator& auth_;
  std::vector<Route> routes_;
  std::vector<StreamingRoute> streaming_;
  FileLookup files_;
};

// The bearer token of an Authorization value, empty when there is none.
std::string bearerToken(const std::string& authorization);

}  // namespace velmora::backend::http
