#include "serve.hpp"

#include <utility>  // before any Asio header (Boost 1.74 misses it in awaitable.hpp)

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "asset_handler.hpp"
#include "listen_address.hpp"
#include "log.hpp"
#include "loop_pool.hpp"
#include "session.hpp"
#include "worker_pool.hpp"

namespace velmora {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The asset handler hands these to the relay, which waits on the backend.
bool relayPath(std::string_view path) { return path.starts_with("/api/") || path.starts_with("/uploads/"); }

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

struct LoopbackServer::Impl {
    LoopPool pool;
    WorkerPool workers;
    net::strand<net::io_context::executor_type> strand;  // acceptor, signals, stop
    tcp::acceptor acceptor{strand};
    net::signal_set signals{strand};
    net::steady_timer acceptRetry{strand};
    net::steady_timer sweep{strand};
    std::chrono::milliseconds sweepEvery;
    SessionHub hub;
    std::uint16_t port = 0;
    std::string url;
    // On the strand:
    bool shuttingDown = false;
    bool acceptPaused = false;

    Impl(Handler handler, std::string_view address, ServeLimits limits, const Relay* relay)
        : pool(cores(), static_cast<int>(limits.maxConnections)),
          workers(static_cast<int>(limits.maxConnections)),
          strand(net::make_strand(pool.first())) {
        std::string why;
        auto parsed = parseLoopbackAddress(address, &why);
        if (!parsed) throw std::runtime_error("[serve] refusing to listen on \"" + std::string(address) + "\": " + why);
        try {
            tcp::endpoint endpoint(net::ip::make_address(parsed->ip), parsed->port);
            acceptor.open(endpoint.protocol());
            acceptor.set_option(net::socket_base::reuse_address(true));
            acceptor.bind(endpoint);
            acceptor.listen(net::socket_base::max_listen_connections);
            port = acceptor.local_endpoint().port();
        } catch (const boost::system::system_error& e) {
            throw std::runtime_error("[serve] cannot listen on " + std::string(address) + ": " + e.code().message());
        }
        hub.handler = std::move(handler);
        hub.authority = authorityOf(*parsed, port);
        hub.limits = limits;
        hub.waits = relayPath;
        hub.workers = &workers;
        hub.relay = relay;
        hub.relayed = isRelayed;
        hub.onSessionEnd = [this] { net::post(strand, [this] { on_session_end(); }); };
        url = "http://" + hub.authority + "/";
        // Deadlines are enforced this often, so a time-out may run over by this much.
        sweepEvery = std::clamp(std::min(limits.idleTimeout, limits.requestTimeout) / 4,
                                std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    }

    void do_sweep() {
        sweep.expires_after(sweepEvery);
        sweep.async_wait([this](error_code ec) { on_sweep(ec); });
    }

    void on_sweep(error_code ec) {
        if (ec == net::error::operation_aborted || shuttingDown) return;
        hub.shutdownOverdue();
        do_sweep();
    }

    void do_accept() {
        if (shuttingDown) return;
        if (hub.live() >= hub.limits.maxConnections) {
            acceptPaused = true;  // resumed by on_session_end; further clients wait in the listen queue
            return;
        }
        // Connections are spread over the loops; each stays on its loop for life.
        auto socket = std::make_shared<LoopSocket>(pool.next());
        acceptor.async_accept(*socket, [this, socket](error_code ec) { on_accept(ec, std::move(*socket)); });
    }

    void on_accept(error_code ec, LoopSocket socket) {
        if (ec == net::error::operation_aborted || shuttingDown) return;
        if (ec) {
            // Out of descriptors or memory: back off instead of spinning on the listen queue.
            logLine("[serve] accept failed: " + ec.message());
            acceptRetry.expires_after(std::chrono::milliseconds(100));
            acceptRetry.async_wait([this](error_code e) {
                if (!e) do_accept();
            });
            return;
        }
        startSession(std::move(socket), hub);
        do_accept();
    }

    void on_session_end() {
        if (shuttingDown) {
            if (hub.live() == 0) pool.release();
            return;
        }
        if (acceptPaused) {
            acceptPaused = false;
            do_accept();
        }
    }

    void shut_down() {
        if (shuttingDown) return;
        shuttingDown = true;
        hub.stopping = true;
        error_code ec;
        acceptor.close(ec);
        signals.cancel(ec);
        acceptRetry.cancel();
        sweep.cancel();
        // Wakes every session waiting on its socket; a handler still waiting on the backend
        // finishes first (the relay's own time-out bounds it). The loop ends with the last one.
        hub.shutdownAll();
        if (hub.live() == 0) pool.release();
    }
};

LoopbackServer::LoopbackServer(Handler handler, std::string_view address, ServeLimits limits, const Relay* relay)
    : impl_(std::make_unique<Impl>(std::move(handler), address, limits, relay)) {}

LoopbackServer::~LoopbackServer() = default;

std::uint16_t LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::authority() const { return impl_->hub.authority; }
std::string LoopbackServer::url() const { return impl_->url; }

void LoopbackServer::stopOnSignals() {
    impl_->signals.add(SIGINT);
    impl_->signals.add(SIGTERM);
    impl_->signals.async_wait([impl = impl_.get()](error_code ec, int) {
        if (!ec) impl->shut_down();
    });
}

void LoopbackServer::run() {
    net::post(impl_->strand, [impl = impl_.get()] {
        impl->do_accept();
        impl->do_sweep();
    });
    impl_->pool.run();
}

void LoopbackServer::stop() {
    net::post(impl_->strand, [impl = impl_.get()] { impl->shut_down(); });
}

int runServe(const Handler& handler, const std::string& address, const Relay* relay) {
    LogWriter writer;  // the loops hand their lines over instead of writing them
    try {
        LoopbackServer server(handler, address, {}, relay);
        server.stopOnSignals();
        logLine("[serve] listening on " + server.url());
        server.run();
        logLine("[serve] stopped");
        return 0;
    } catch (const std::exception& e) {
        logLine(e.what());
        return 1;
    }
}

}  // namespace velmora
