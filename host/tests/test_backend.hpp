// A loopback HTTP/1.1 backend for tests and benchmarks of the relay. It keeps connections
// alive, records every request exactly as it arrived (header names, case, order, framing) and
// lets a handler answer with raw bytes, so answers can stream, stall or break off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

struct RawRequest {
    std::string head;  // request line and header lines as received, up to the blank line
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
    std::string body;                                          // de-chunked when sent chunked
    bool chunked = false;

    // First value under `name` (case-insensitive), and how many fields carry that name.
    std::optional<std::string> header(std::string_view name) const;
    size_t count(std::string_view name) const;
};

class TestBackend;

// The socket of one accepted connection, as seen by a handler.
class BackendConnection {
public:
    // Sends all of `bytes`; false once the peer has gone away.
    bool send(std::string_view bytes);
    // Waits for `d`, ending early when the backend shuts down: for answers that stall.
    void stall(std::chrono::milliseconds d);

private:
    friend class TestBackend;
    BackendConnection(TestBackend& owner, int fd) : owner_(owner), fd_(fd) {}
    TestBackend& owner_;
    int fd_;
};

// Answers one request; returns false to close the connection afterwards.
using BackendHandler = std::function<bool(const RawRequest&, BackendConnection&)>;

class TestBackend {
public:
    explicit TestBackend(BackendHandler handler);
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"
    std::vector<RawRequest> requests() const;
    int connections() const;      // accepted so far
    int openConnections() const;  // accepted and not yet closed by the peer

    // A complete answer with Content-Length.
    static std::string answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view body);

private:
    friend class BackendConnection;
    struct State;
    std::unique_ptr<State> state_;
};

// A loopback port on which nothing listens (bound once, then closed).
uint16_t closedPort();

}  // namespace velmora::test
