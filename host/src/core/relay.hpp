// The relay of the page's /api/ and /uploads/ requests to the backend (proxyAPI), over one
// shared libcurl client for the whole process.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http.hpp"

namespace velmora {

struct RelayOptions {
    std::string backendURL;
    std::chrono::milliseconds timeout{30000};  // the whole exchange, body included
    // An idle connection is closed after this long.
    std::chrono::milliseconds idleLife{90000};
    // Idle connections beyond the pool's limits are kept this long after their last answer,
    // for the requests that follow under load.
    std::chrono::milliseconds idleGrace{1000};
};

class Relay {
    struct Client;  // httpClient: the shared libcurl state and its connection pool

public:
    explicit Relay(RelayOptions options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Waits for the whole exchange. Safe to call from several request tasks at once.
    void proxyAPI(const Request& req, ResponseWriter& w) const;

    // Whether a connection to the backend is idle now, so an exchange started at once would
    // find one. A hint: another thread may take it first.
    bool hasIdleConnection() const;

    // The same exchange for an event loop that waits on the backend's sockets itself: the loop
    // drives `multi()` with curl's socket interface and calls advance() after each step.
    class Exchange {
    public:
        // Logs the request and starts the first hop. `req` and `w` must outlive the exchange.
        Exchange(const Relay& relay, const Request& req, ResponseWriter& w);
        // Gives the backend connection back to the pool.
        ~Exchange();
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;

        // Set before the first step: while it says true the answer's reader is behind, and the
        // transfer pauses instead of writing; resume() once it has caught up.
        void holdWhile(std::function<bool()> congested);
        void resume();

        // The transfer's multi handle, with only this exchange on it; null once it has ended.
        CURLM* multi() const;
        // Collects finished hops: follows a redirect, or ends the exchange. False once ended.
        bool advance();
        bool done() const;

    private:
        friend class Relay;
        struct State;
        std::unique_ptr<State> s_;
    };

private:
    RelayOptions options_;
    std::unique_ptr<Client> client_;
};

}  // namespace velmora
