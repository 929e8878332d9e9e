/*
 * Sends a list of byte pieces on a socket with scatter writes, in batches of 16, skipping empty
 * pieces; when the socket is full it waits in poll, each wait bounded by the sink's stall timeout,
 * and a stall or any other send error gives false.
 */
#include "socket_sink.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace velmora {

namespace {

// Writes all of `iov[0..count)`; waits for room when the socket is full, at most `stall` each
// time. False on failure or a stall.
bool sendAll(int fd, iovec* iov, std::size_t count, std::chrono::milliseconds stall) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            pollfd p{fd, POLLOUT, 0};
            // The stall bound applies per wait, so progress between waits restarts it.
            int ready = ::poll(&p, 1, static_cast<int>(stall.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
            continue;
        }
        auto left = static_cast<std::size_t>(n);
        // Drops fully sent buffers: lengths 5 and 7 with n = 8 skip the first, leaving left = 3,
        // so the second resumes at offset 3 with 4 bytes.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

bool SocketSink::send(std::span<const std::string_view> pieces) {
    constexpr std::size_t kBatch = 16;
    iovec iov[kBatch];
    std::size_t count = 0;
    for (std::string_view p : pieces) {
        if (p.empty()) continue;
        iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
        if (count == kBatch) {
            if (!sendAll(fd_, iov, count, stallTimeout_)) return false;
            count = 0;
        }
    }
    // With count 0 the last call returns true at once.
    return sendAll(fd_, iov, count, stallTimeout_);
}

}  // namespace velmora
