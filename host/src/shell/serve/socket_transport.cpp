/*
 * Reads with non-blocking recv plus poll against one deadline: idleWait after awaitRequest, then
 * the request timeout from the first received bytes, so an expired deadline reports idle or
 * timedOut by which phase it is in.
 */
#include "socket_transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmora {

SocketTransport::SocketTransport(int fd, const ServeLimits& limits, std::chrono::milliseconds idleWait)
    : fd_(fd), limits_(limits), idleWait_(idleWait), sink_(fd, limits.writeTimeout) {
    awaitRequest();
}

void SocketTransport::awaitRequest() {
    betweenRequests_ = true;
    deadline_ = Clock::now() + idleWait_;
}

void SocketTransport::beginRequest() {
    if (!betweenRequests_) return;
    betweenRequests_ = false;
    deadline_ = Clock::now() + limits_.requestTimeout;
}

Transport::ReadResult SocketTransport::read(char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
        if (n > 0) {
            beginRequest();
            return {static_cast<std::size_t>(n), ReadStatus::ok};
        }
        // Zero bytes means the peer closed its side.
        if (n == 0) return {0, ReadStatus::closed};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, ReadStatus::failed};

        // Rounded up so less than a millisecond left still waits rather than polling with 0 and
        // spinning.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return {0, betweenRequests_ ? ReadStatus::idle : ReadStatus::timedOut};
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return {0, ReadStatus::failed};
        // Readable, hung up or timed out: the next recv or the deadline tells which.
    }
}

}  // namespace velmora
