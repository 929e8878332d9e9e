// A connection read and written with blocking calls from one thread: what a worker thread uses
// while it keeps a connection that is busy with relayed requests.
#pragma once

#include <chrono>

#include "serve_limits.hpp"
#include "socket_sink.hpp"
#include "transport.hpp"

namespace velmora {

class SocketTransport final : public Transport {
public:
    // Does not own `fd`. Between requests it waits at most `idleWait` before reporting idle.
    SocketTransport(int fd, const ServeLimits& limits, std::chrono::milliseconds idleWait);

    void awaitRequest() override;
    void beginRequest() override;
    ReadResult read(char* data, std::size_t size) override;
    bool send(std::span<const std::string_view> pieces) override { return sink_.send(pieces); }

private:
    using Clock = std::chrono::steady_clock;

    int fd_;
    const ServeLimits& limits_;
    std::chrono::milliseconds idleWait_;
    SocketSink sink_;
    bool betweenRequests_ = true;
    Clock::time_point deadline_;
};

}  // namespace velmora
