/*
 * Provides the fixtures the tests build on: a scratch folder that is removed with everything in
 * it, an in-process App bound to an OS-chosen loopback port over that folder, SQL helpers that
 * borrow a connection from the App's pool, and the backend binary run as a forked child.
 * TestServer declares dir_ before app_, so the folder exists when the App is built and is removed
 * only after the App is gone. Set-up runs in a fixed order: options, the beforeStart hook, then
 * start. The helpers that write records or log in need a started server.
 */
#include "fixtures.hpp"

#include "db/database.hpp"
#include "domain/passwords.hpp"
#include "util/ids.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

namespace velmora::test {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern string's own buffer becomes the
  // created folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-backend-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TestServer::TestServer(ServerSetup setup) {
  backend::AppOptions options;
  options.dataDir = dir_.path();
  // Port 0 lets the OS choose a free port; port() reads back the one actually bound.
  options.server.port = 0;
  options.server.threads = setup.threads;
  options.server.workerThreads = setup.workerThreads;
  options.server.wsAuthTimeout = setup.wsAuthTimeout;
  options.rules = setup.rules;
  app_ = std::make_unique<backend::App>(options);
  // The hook runs before start, so whatever it installs is in place before the first request.
  if (setup.beforeStart) setup.beforeStart(*app_);
  app_->start();
}

// The App is stopped here, then destroyed before dir_, because members are destroyed in reverse
// declaration order.
TestServer::~TestServer() { app_->stop(); }

std::string TestServer::createTenant(const std::string& name, const std::string& status) {
  auto db = app_->pool().acquire();
  std::string id = backend::newUuid();
  // Both timestamps are bound to ?4 from the App's clock, so a test that moves that clock sees it
  // in these rows.
  db->prepare("INSERT INTO tenants (tenant_id, name, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)")
      .bindAll(id, name, status, backend::formatTime(app_->clock().now()))
      .run();
  return id;
}

std::int64_t TestServer::createUser(const std::optional<std::string>& tenantId, const std::string& username,
                                    const std::string& phone, const std::string& role, const std::string& status,
                                    int presence) {
  // One Argon2id hash of kPassword serves every fixture user.
  static const std::string hash = backend::domain::hashPassword(kPassword);
  auto db = app_->pool().acquire();
  std::optional<std::string> storedPhone;
  // An empty phone leaves the optional empty, which binds as SQL NULL rather than an empty string.
  if (!phone.empty()) storedPhone = phone;
  db->prepare(
        "INSERT INTO users (tenant_id, username, phone, real_name, role, status, password_hash, online_status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)")
      .bindAll(tenantId, username, storedPhone, username + " 姓名", role, status, hash, presence,
               backend::formatTime(app_->clock().now()))
      .run();
  return db->lastInsertId();
}

std::string TestServer::login(const std::string& account, const std::string& password, bool remember) {
  auto r = api().post("/login", {{"account", account}, {"password", password}, {"remember", remember}});
  EXPECT_EQ(r.code(), 0) << r.body;
  // On a refused login the test is already marked failed, and an empty token comes back.
  return r.data().value("token", "");
}

std::string TestServer::scalar(const std::string& sql, const std::string& arg) {
  auto db = app_->pool().acquire();
  auto s = db->prepare(sql);
  s.bindAll(arg);
  // Distinct markers tell a missing row from a NULL column, so text comparisons can tell them
  // apart.
  if (!s.step()) return "<none>";
  return s.isNull(0) ? "<null>" : s.getText(0);
}

void TestServer::exec(const std::string& sql, const std::vector<std::string>& args) {
  auto db = app_->pool().acquire();
  auto s = db->prepare(sql);
  // SQLite parameters are numbered from 1, so args[0] binds to ?1.
  for (std::size_t i = 0; i < args.size(); ++i) s.bind(static_cast<int>(i + 1), args[i]);
  s.run();
}

BackendProcess::BackendProcess(const std::filesystem::path& dataDir, std::vector<std::string> extraArgs) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  // Port 0 again; the chosen port is learned from the child's "listening" line.
  std::vector<std::string> args = {VELMORA_BACKEND_BINARY, "--listen", "127.0.0.1:0", "--data", dataDir.string(),
                                   "--threads", "2"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Copies of each argument's pointer; the strings in args outlive the fork and the exec.
  std::vector<char*> argv;  // built before fork: the child may only make async-signal-safe calls
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The child's stdout becomes the pipe's write end; both original ends are then closed.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips exit handlers inherited from the test process.
    _exit(127);
  }
  // The parent drops its write end so that read returns 0 once the child's stdout closes.
  close(out[1]);
  // Reads stdout until the listening line; the pipe is closed afterwards (the child writes
  // nothing more that the test needs, and SIGPIPE is ignored there).
  std::string seen;
  std::regex listening(R"(\[backend\] listening on http://127\.0\.0\.1:(\d+))");
  std::smatch m;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop ends on a match, after 30 seconds, or on end of file or a read error.
  while (!std::regex_search(seen, m, listening) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The 200 ms poll lets the deadline be rechecked even when the child prints nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    auto n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // Searched again because the loop may have ended on EOF or the deadline without a match.
  if (!std::regex_search(seen, m, listening)) {
    stop(SIGKILL);
    throw std::runtime_error("backend did not start; its output: " + seen);
  }
  // Group 1 holds the port digits from the listening line.
  port_ = static_cast<unsigned short>(std::stoi(m[1].str()));
}

BackendProcess::~BackendProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

int BackendProcess::stop(int signal) {
  // Returns -1 once the child has already been reaped; the destructor relies on this guard.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child that exits with status 0 gives 0, and one killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velmora::test
