/*
 * Builds the service in member order: data folder and pool first, then tokens, services and
 * router. The constructor migrates the schema and registers routes, and the server exists only
 * from start() on.
 */
#include "app.hpp"

#include "db/migrations.hpp"
#include "domain/routes.hpp"

#include <sodium.h>

#include <stdexcept>

namespace velmora::backend {

namespace {

// An empty path would otherwise put uploads/ and the database file in the working directory.
std::filesystem::path prepareDataDir(const std::filesystem::path& dir) {
  if (dir.empty()) throw std::invalid_argument("no data folder given");
  std::filesystem::create_directories(dir / "uploads");
  return dir / "velmora.db";
}

}  // namespace

App::App(AppOptions options)
    : options_(std::move(options)),
      pool_(prepareDataDir(options_.dataDir).string()),
      tokens_(clock_, options_.rules),
      services_{clock_, hub_, tokens_, options_.rules, options_.dataDir / "uploads"},
      router_(pool_, tokens_) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  {
    auto db = pool_.acquire();
    db::migrate(*db, db::schemaMigrations());
  }
  domain::registerAllRoutes(router_, services_);
}

App::~App() { stop(); }

void App::start() {
  server_ = std::make_unique<http::Server>(options_.server, router_, hub_);
  server_->start();
}

void App::stop() {
  if (server_) server_->stop();
}

}  // namespace velmora::backend
