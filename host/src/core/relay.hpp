// The relay of the page's /api/ and /uploads/ requests to the backend (proxyAPI), over one
// shared libcurl client for the whole process.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http.hpp"

namespace velmora {

struct RelayOptions {
    std::string backendURL;
    std::chrono::milliseconds timeout{30000};  // the whole exchange, body included
};

class Relay {
public:
    explicit Relay(RelayOptions options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Safe to call from several request tasks at once.
    void proxyAPI(const Request& req, ResponseWriter& w) const;

private:
    struct Client;  // httpClient: the shared libcurl state and its connection pool
    RelayOptions options_;
    std::unique_ptr<Client> client_;
};

}  // namespace velmora
