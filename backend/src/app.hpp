// The service assembled: data folder, database, hub, tokens, routes and the network server.
// main() runs one; the tests start one in-process on a free port.
#pragma once

#include "domain/services.hpp"
#include "domain/tokens.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "ws/hub.hpp"

#include <filesystem>
#include <memory>

namespace velmora::backend {

struct AppOptions {
  std::filesystem::path dataDir;
  http::ServerOptions server;
  domain::Rules rules;
};

class App {
 public:
  // Creates the data folder and uploads/, opens the database and brings its schema up to date.
  explicit App(AppOptions options);
  ~App();

  // Routes may be added before start().
  http::Router& router() { return router_; }
  ws::Hub& hub() { return hub_; }
  Clock& clock() { return clock_; }
  db::Pool& pool() { return pool_; }
  const std::filesystem::path& dataDir() const { return options_.dataDir; }

  void start();
  unsigned short port() const { return server_->port(); }
  void stop();

 private:
  AppOptions options_;
  Clock clock_;
  db::Pool pool_;
  ws::Hub hub_;
  domain::TokenService tokens_;
  domain::Services services_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace velmora::backend
