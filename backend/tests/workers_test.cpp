// Slow operations (password hashing) run on the worker threads: while one is under way, the
// only io thread keeps answering other connections and other sockets.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora::test {
namespace {

using backend::http::Access;
using backend::http::Pace;

// A slow route that holds its worker until the test lets go (or a safety time-out passes, so
// that a fault shows as a failure instead of a hang).
struct Gate {
  std::promise<void> enteredPromise, releasePromise;
  std::shared_future<void> entered = enteredPromise.get_future().share();
  std::shared_future<void> release = releasePromise.get_future().share();
  std::atomic<bool> released{false};
  void open() {
    if (!released.exchange(true)) releasePromise.set_value();
  }
};

class SlowWork : public ::testing::Test {
 protected:
  Gate gates[2];  // one per case
  std::atomic<int> current{0};
  Gate& currentGate() { return gates[current]; }
  TestServer server{[this] {
    ServerSetup setup;
    setup.threads = 1;
    setup.workerThreads = 1;
    setup.beforeStart = [this](backend::App& app) {
      app.router().add(
          "POST", "/probe/slow", Access::open(),
          [this](backend::http::RequestContext&) {
            Gate& g = currentGate();
            g.enteredPromise.set_value();
            if (g.release.wait_for(std::chrono::seconds(20)) != std::future_status::ready) g.open();
            return backend::http::ok("slow");
          },
          Pace::kSlow);
      app.router().add("GET", "/probe/quick", Access::open(),
                       [](backend::http::RequestContext&) { return backend::http::ok("quick"); });
    };
    return setup;
  }()};
};

TEST_F(SlowWork, OtherConnectionsAndSocketsAreAnsweredWhileASlowOperationRuns) {
  enum class Via { kHttp, kChannel };
  for (Via via : {Via::kHttp, Via::kChannel}) {
    Gate& gate = currentGate();
    SCOPED_TRACE(via == Via::kHttp ? "slow call over HTTP" : "slow call over the channel");
    WsClient slowSocket(server.port());
    WsClient otherSocket(server.port());
    std::future<HttpReply> slowHttp;
    if (via == Via::kHttp)
      slowHttp = std::async(std::launch::async, [&] { return server.api().post("/probe/slow", json::object()); });
    else
      slowSocket.sendRequest("POST", "/api/v1/probe/slow");
    ASSERT_EQ(gate.entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The slow socket's next frame waits for the slow one: frames are answered in order.
    std::string afterSlow;
    if (via == Via::kChannel) afterSlow = slowSocket.sendRequest("GET", "/api/v1/probe/quick");

    auto quick = server.api().get("/probe/quick");
    auto frame = otherSocket.call("GET", "/api/v1/probe/quick");
    bool answeredWhileHeld = !gate.released;
    gate.open();
    EXPECT_TRUE(answeredWhileHeld);
    EXPECT_EQ(quick.data(), "quick");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["body"]["data"], "quick");

    if (via == Via::kHttp) {
      EXPECT_EQ(slowHttp.get().data(), "slow");
    } else {
      auto first = slowSocket.waitFor([](const json& f) { return f.value("type", "") == "resp"; }, 10s);
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ((*first)["body"]["data"], "slow");
      auto second = slowSocket.waitFor([](const json& f) { return f.value("type", "") == "resp"; });
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ((*second)["headers"]["X-Request-ID"], afterSlow);
    }
    ++current;
  }
}

TEST(SlowRoutes, EveryPasswordHashingOperationRunsOnTheWorkers) {
  TestServer server;
  const auto& router = server.app().router();
  struct Case {
    const char* method;
    const char* path;
    bool slow;
  };
  const Case cases[] = {
      {"POST", "/api/v1/login", true},
      {"POST", "/api/v1/register", true},
      {"POST", "/api/v1/reset-password", true},
      {"POST", "/api/v1/user/change-password", true},
      {"POST", "/api/v1/logout", false},
      {"GET", "/api/v1/current-user", false},
      {"POST", "/api/v1/user/messages", false},
      {"GET", "/api/v1/login", false},  // no such route
  };
  for (const auto& c : cases) EXPECT_EQ(router.isSlow(c.method, c.path), c.slow) << c.method << " " << c.path;
}

}  // namespace
}  // namespace velmora::test
