// velmora-backend --listen 127.0.0.1:8600 --data DIR [--demo] [--demo-password PW] [--threads N]
//                 [--visitor-session-limit N] [--visitor-message-limit N]
#include "app.hpp"
#include "domain/demo.hpp"
#include "util/log.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Password of the seeded demo accounts when --demo-password is not given.
constexpr const char* kDefaultDemoPassword = "Velmora@2026";

void usage() {
  std::cerr << "usage: velmora-backend --listen HOST:PORT --data DIR [--demo] [--demo-password PW] "
               "[--threads N] [--visitor-session-limit N] [--visitor-message-limit N]\n";
}

bool splitListen(const std::string& listen, std::string& host, unsigned short& port) {
  // Split at the last colon so IPv6 works: "[::1]:8600" gives host "[::1]", unbracketed to "::1",
  // and port 8600; ":8600" is rejected for its empty host.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    std::size_t used = 0;
    unsigned long p = std::stoul(listen.substr(colon + 1), &used);
    // Every character after the colon must be consumed: "8600x" stops at 4 of 5 and fails; an
    // empty port makes stoul throw, which is caught below.
    if (used != listen.size() - colon - 1 || p > 65535) return false;
    port = static_cast<unsigned short>(p);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::backend;
  AppOptions options;
  std::string listen = "127.0.0.1:8600";
  bool demo = false;
  std::string demoPassword = kDefaultDemoPassword;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument as the option's value; if there is none, prints usage and exits
    // with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") listen = value();
    else if (arg == "--data") options.dataDir = value();
    else if (arg == "--demo") demo = true;
    else if (arg == "--demo-password") demoPassword = value();
    else if (arg == "--threads") options.server.threads = std::atoi(value().c_str());
    else if (arg == "--visitor-session-limit") options.rules.visitorSessionsPerMinute = std::atoi(value().c_str());
    else if (arg == "--visitor-message-limit") options.rules.visitorMessagesPerMinute = std::atoi(value().c_str());
    else {
      usage();
      return 2;
    }
  }
  if (options.dataDir.empty() || !splitListen(listen, options.server.address, options.server.port) ||
      options.server.threads < 1 || options.rules.visitorSessionsPerMinute < 1 ||
      options.rules.visitorMessagesPerMinute < 1) {
    usage();
    return 2;
  }
  // The length rule applies only when demo data is requested.
  if (demo && (demoPassword.size() < 6 || demoPassword.size() > 32)) {
    std::cerr << "--demo-password must have 6 to 32 characters\n";
    return 2;
  }

  // SIGINT and SIGTERM are taken by sigwait below; blocking them before any thread starts keeps
  // every io thread from receiving them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask is set on the main thread before any thread starts, and new threads inherit it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writes to a closed socket then fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    App app(options);
    if (demo) {
      auto db = app.pool().acquire();
      // uploads lives under the data directory; seedDemo reports whether it inserted the demo
      // data.
      bool seeded = domain::seedDemo(*db, app.clock(), demoPassword, app.dataDir() / "uploads");
      std::cout << "[backend] demo data " << (seeded ? "seeded" : "already present") << "; accounts (sign in with the phone number; password: the --demo-password value, default in backend/README.md):\n";
      for (const auto& a : domain::demoAccounts())
        std::cout << "[backend]   " << a.phone << "  " << a.role << "  " << a.realName << " (" << a.username << ")\n";
    }
    app.start();
    std::cout << "[backend] listening on http://" << options.server.address << ":" << app.port() << std::endl;

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives, since both are blocked for every thread.
    sigwait(&stopSignals, &received);
    logLine(std::string("[backend] ") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ": shutting down");
    app.stop();
  } catch (const std::exception& e) {
    logLine(std::string("[backend] fatal: ") + e.what());
    return 1;
  }
  return 0;
}
