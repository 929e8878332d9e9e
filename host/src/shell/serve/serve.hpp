// Serve mode: the asset handler on a loopback HTTP/1.1 server, for browsers and tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http.hpp"
#include "relay.hpp"
#include "serve_limits.hpp"

namespace velmora {

// Listens on `address` ("127.0.0.1:PORT"; loopback addresses only, port 0 picks a free one),
// logs the URL it serves, and serves `handler` until SIGINT or SIGTERM, with the requests that
// `handler` relays run by `relay` on the event loops. Returns the process exit status: 0 after a
// signal, 1 (after one log line) when the server cannot start.
int runServe(const Handler& handler, const std::string& address, const Relay* relay = nullptr);

// The server behind runServe: an event loop per core. Answers from memory are computed on the
// loop thread that read the request. Requests for the relay (/api/, /uploads/) are relayed by
// `relay` on that loop without blocking it; without one, their handler call, which waits on the
// backend, runs on a worker thread. At most `limits.maxConnections` connections
// are served at once; further ones wait in the listen queue.
class LoopbackServer {
public:
    // Binds and listens at once. Throws std::runtime_error, with a one-line reason, when the
    // address is not a loopback address or cannot be bound.
    LoopbackServer(Handler handler, std::string_view address, ServeLimits limits = {}, const Relay* relay = nullptr);
    // Call only when run() is not running (never started, or returned).
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1:PORT" as bound: the only Host header accepted.
    const std::string& authority() const;
    std::string url() const;  // "http://127.0.0.1:PORT/"

    // Makes SIGINT and SIGTERM call stop(). Call before run().
    void stopOnSignals();
    // Serves until stop(); returns once every connection has ended.
    void run();
    // Stops accepting and ends every connection (an answer in progress is cut). Any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves `input` as the bytes one connection received, through the same parsing, checks and
// framing as a socket, and returns the bytes the server sent back. For the fuzzer and tests.
std::string serveBuffer(const Handler& handler, std::string_view input, std::string_view authority,
                        const ServeLimits& limits = {});

}  // namespace velmora
