// The service under test, started in-process on a free loopback port over a temporary data
// folder, with small helpers that write fixture records straight into its database.
#pragma once

#include "app.hpp"
#include "clients.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

inline constexpr const char* kPassword = "Secret#2026";

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ServerSetup {
  std::chrono::milliseconds wsAuthTimeout = std::chrono::seconds(10);
  // Runs after the routes are registered and before the server starts.
  std::function<void(backend::App&)> beforeStart;
  backend::domain::Rules rules{};
  int threads = 2;        // io threads
  int workerThreads = 2;  // for slow routes
};

class TestServer {
 public:
  explicit TestServer(ServerSetup setup = {});
  ~TestServer();

  backend::App& app() { return *app_; }
  unsigned short port() const { return app_->port(); }
  Api api() const { return Api(port()); }

  std::string createTenant(const std::string& name, const std::string& status = "active");
  // Password kPassword unless given; phone may be empty.
  std::int64_t createUser(const std::optional<std::string>& tenantId, const std::string& username,
                          const std::string& phone, const std::string& role, const std::string& status = "active",
                          int presence = 0);
  // POST /login; the token, or a failed test when refused.
  std::string login(const std::string& account, const std::string& password = kPassword, bool remember = false);
  // A value of one column, for checks that nothing changed.
  std::string scalar(const std::string& sql, const std::string& arg);
  // Runs a statement with text arguments bound to ?1, ?2, ... (fixture set-up).
  void exec(const std::string& sql, const std::vector<std::string>& args = {});

 private:
  TempDir dir_;
  std::unique_ptr<backend::App> app_;
};

// The built velmora-backend binary as a child process (for restarts and kill -9).
class BackendProcess {
 public:
  BackendProcess(const std::filesystem::path& dataDir, std::vector<std::string> extraArgs = {});
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  unsigned short port() const { return port_; }
  // Sends `signal` and waits for the exit; the exit status (or 128 + signal when killed).
  int stop(int signal);

 private:
  int pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace velmora::test
