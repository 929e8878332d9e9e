/*
 * Matches each API request against the registered routes, checks the caller's access, runs the
 * handler on a pooled database connection and turns every failure into an envelope. handle finds
 * the route, leases a connection and builds a RequestContext for dispatch, which runs admit before
 * the handler and may then attach a renewed token. Streaming uploads take their own path:
 * openStream admits the caller and opens a sink from the request head, and finishStream later
 * completes that sink on a freshly leased connection.
 */
#include "http/router.hpp"

#include "util/log.hpp"

#include <algorithm>

namespace velmora::backend::http {

namespace {

// Empty segments are dropped, so "/sessions//12/" gives ["sessions", "12"], and doubled or
// trailing slashes match the same route.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// Only a braced segment of three or more characters is a placeholder, so "{}" must match
// literally; params are written only on a full match.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
             std::map<std::string, std::string>& params) {
  if (pattern.size() != path.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& p = pattern[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}')
      found[p.substr(1, p.size() - 2)] = path[i];
    else if (p != path[i])
      return false;
  }
  params = std::move(found);
  return true;
}

}  // namespace

// Parsing waits for the first call, so a handler that never reads the body accepts any body, and a
// bad one fails only when read, inside handle's try.
const JsonBody& RequestContext::body() {
  if (!body_) body_ = JsonBody::parse(request.body);
  return *body_;
}

const QueryParams& RequestContext::query() {
  if (!query_) query_ = QueryParams::parse(request.query);
  return *query_;
}

// The scheme is compared case-insensitively over seven characters, space included: "Bearer abc"
// gives "abc", while a bare "Bearer" is too short and gives empty.
std::string bearerToken(const std::string& authorization) {
  std::string_view v = authorization;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.size() < 7) return {};
  std::string scheme(v.substr(0, 7));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme != "bearer ") return {};
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

void Router::add(std::string method, std::string pattern, Access access, Handler handler, Pace pace) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(access), std::move(handler), pace});
}

const Router::Route* Router::findRoute(const std::string& method, std::string_view path,
                                       std::map<std::string, std::string>& params, bool& pathKnown) const {
  pathKnown = false;
  // The path must be exactly /api/v1 or go on with '/', so "/api/v1x/login" is unknown rather than
  // read as "x/login".
  if (path.substr(0, kBase.size()) != kBase || (path.size() > kBase.size() && path[kBase.size()] != '/'))
    return nullptr;
  auto segments = splitPath(path.substr(kBase.size()));
  // Routes are tried in the order they were added, and the first that matches both segments and
  // method wins; a path match with another method only sets pathKnown, which handle turns into a
  // 405.
  for (const auto& route : routes_) {
    std::map<std::string, std::string> p;
    if (!matches(route.segments, segments, p)) continue;
    pathKnown = true;
    if (route.method == method) {
      params = std::move(p);
      return &route;
    }
  }
  return nullptr;
}

bool Router::isSlow(const std::string& method, const std::string& path) const {
  std::map<std::string, std::string> params;
  bool pathKnown = false;
  const Route* route = findRoute(method, path, params, pathKnown);
  return route && route->pace == Pace::kSlow;
}

ApiResponse Router::handle(const ApiRequest& request) const {
  bool pathKnown = false;
  std::map<std::string, std::string> params;
  const Route* found = findRoute(request.method, request.path, params, pathKnown);
  if (!found)
    return pathKnown ? failure(ApiError(kMethodNotAllowed, "不支持的请求方法", 405))
                     : failure(ApiError(kNotFound, "接口不存在", 404));

  // ApiError is caught before std::exception because it derives from it, so refusals keep their
  // own code and status while anything else is logged and becomes a 500.
  try {
    auto lease = pool_.acquire();
    RequestContext ctx(request, *lease);
    ctx.params = std::move(params);
    return dispatch(*found, ctx);
  } catch (const ApiError& e) {
    return failure(e);
  } catch (const std::exception& e) {
    logLine(std::string("[api] ") + request.method + " " + request.path + " failed: " + e.what());
    return failure(ApiError(kInternal, "服务器内部错误", 500));
  }
}

std::optional<ApiResponse> Router::admit(const Access& access, RequestContext& ctx) const {
  // Open routes skip authentication even when a token is sent, so ctx.user stays empty and
  // dispatch attaches no renewal.
  if (!access.signedIn) return std::nullopt;
  std::string token = bearerToken(ctx.request.header("authorization"));
  if (token.empty()) return failure(ApiError(kUnauthorized, "未登录或登录已过期", 401));
  ctx.user = auth_.authenticate(ctx.db, token);
  if (!ctx.user) return failure(ApiError(kUnauthorized, "登录已过期，请重新登录", 401));
  // The role is checked before the tenant, so a caller with the wrong role gets the plain
  // forbidden message even when no tenant is linked.
  if (!access.roles.empty() &&
      std::find(access.roles.begin(), access.roles.end(), ctx.user->role) == access.roles.end())
    return failure(forbidden());
  if (access.tenantScoped && !ctx.user->tenantId) return failure(forbidden("当前账号未关联企业"));
  return std::nullopt;
}

void Router::addStreaming(std::string method, std::string pattern, Access access, std::size_t bodyLimit,
                          SinkOpener open) {
  streaming_.push_back(
      StreamingRoute{std::move(method), splitPath(pattern), std::move(access), bodyLimit, std::move(open)});
}

const Router::StreamingRoute* Router::findStreaming(const std::string& method, const std::string& path,
                                                    std::map<std::string, std::string>* params) const {
  std::string_view p = path;
  if (p.substr(0, kBase.size()) != kBase) return nullptr;
  auto segments = splitPath(p.substr(kBase.size()));
  // Unlike findRoute, the method and the segments must match together, so a wrong method reads as
  // an unknown path and openStream answers 404.
  for (const auto& route : streaming_) {
    std::map<std::string, std::string> found;
    if (route.method == method && matches(route.segments, segments, found)) {
      if (params) *params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

std::optional<std::size_t> Router::streamingLimit(const std::string& method, const std::string& path) const {
  const auto* route = findStreaming(method, path, nullptr);
  if (!route) return std::nullopt;
  return route->bodyLimit;
}

Router::OpenedStream Router::openStream(const ApiRequest& head) const {
  OpenedStream out;
  std::map<std::string, std::string> params;
  const auto* route = findStreaming(head.method, head.path, &params);
  if (!route) {
    out.refusal = failure(ApiError(kNotFound, "接口不存在", 404));
    return out;
  }
  try {
    // This lease covers only admission and opening the sink; finish later receives its own
    // connection through finishStream.
    auto lease = pool_.acquire();
    RequestContext ctx(head, *lease);
    ctx.params = std::move(params);
    if (auto refused = admit(route->access, ctx)) {
      out.refusal = std::move(*refused);
      return out;
    }
    out.sink = route->open(ctx);
  } catch (const ApiError& e) {
    out.refusal = failure(e);
  } catch (const std::exception& e) {
    logLine(std::string("[api] ") + head.method + " " + head.path + " failed: " + e.what());
    out.refusal = failure(ApiError(kInternal, "服务器内部错误", 500));
  }
  return out;
}

ApiResponse Router::finishStream(BodySink& sink, bool complete) const {
  try {
    auto lease = pool_.acquire();
    return sink.finish(*lease, complete);
  } catch (const ApiError& e) {
    return failure(e);
  } catch (const std::exception& e) {
    logLine(std::string("[api] upload failed: ") + e.what());
    return failure(ApiError(kInternal, "服务器内部错误", 500));
  }
}

std::optional<StoredFile> Router::findFile(const std::string& name) const {
  // Lookup failures are logged and returned as nullopt, the same as a missing file.
  if (!files_) return std::nullopt;
  try {
    auto lease = pool_.acquire();
    return files_(*lease, name);
  } catch (const std::exception& e) {
    logLine(std::string("[files] lookup failed: ") + e.what());
    return std::nullopt;
  }
}

ApiResponse Router::dispatch(const Route& route, RequestContext& ctx) const {
  if (auto refused = admit(route.access, ctx)) return std::move(*refused);

  ApiResponse response = route.handler(ctx);

  // Renewal rides on successful answers to REST calls only: the channel ignores new_token
  // and keeps its own token, so handing the one renewal out there would lose it.
  if (ctx.user && !ctx.request.overChannel && response.body.value("code", -1) == kOk) {
    json& data = response.body["data"];
    // Only null or object data can carry new_token: an array or scalar answer goes out without
    // renewal, and null is turned into {} to hold the token.
    if (data.is_null() || data.is_object()) {
      if (auto fresh = auth_.renew(ctx.db, *ctx.user)) {
        if (data.is_null()) data = json::object();
        data["new_token"] = *fresh;
      }
    }
  }
  return response;
}

}  // namespace velmora::backend::http
