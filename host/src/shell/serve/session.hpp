// One connection of the loopback server: asynchronous reads on its event loop; the exchange
// (handler and answer) runs in place on the loop thread, or on a worker thread for requests
// that wait on something.
#pragma once

#include <utility>  // before any Asio header (Boost 1.74 misses it in awaitable.hpp)

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http.hpp"
#include "relay.hpp"
#include "relay_call.hpp"
#include "serve_limits.hpp"
#include "worker_pool.hpp"

namespace velmora {

// What the sessions of one server share.
class SessionHub {
public:
    Handler handler;
    std::string authority;  // the only Host accepted
    ServeLimits limits;
    // Requests whose handler call waits on something else (the relay waits on the backend) run
    // on `workers` instead of holding a loop thread.
    std::function<bool(std::string_view path)> waits;
    WorkerPool* workers = nullptr;
    // When set, requests that `relayed` names are relayed by it on the connection's own loop
    // instead of going through the handler on a worker.
    const Relay* relay = nullptr;
    std::function<bool(std::string_view path)> relayed;
    std::atomic<bool> stopping{false};
    std::function<void()> onSessionEnd;  // any thread

    // A live connection: its socket, and until when its current read may take (0: no read).
    struct Entry {
        explicit Entry(int socket) : fd(socket) {}
        const int fd;
        std::atomic<std::int64_t> deadline{0};  // steady-clock ns
    };
    using EntryRef = std::list<Entry>::iterator;

    EntryRef enter(int fd);
    // Called before the socket is closed, so that a descriptor number is never shut down after
    // its reuse.
    void leave(EntryRef entry);
    std::size_t live();
    // Shuts down the sockets whose read is overdue: the read fails and the session ends.
    void shutdownOverdue();
    // Shuts down every socket: every session ends.
    void shutdownAll();

    static std::int64_t now();

private:
    std::mutex mutex_;
    std::list<Entry> entries_;
};

void startSession(LoopSocket socket, SessionHub& hub);

}  // namespace velmora
