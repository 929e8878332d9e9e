#include "session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "exchange.hpp"
#include "loop_pool.hpp"
#include "socket_sink.hpp"
#include "socket_transport.hpp"

namespace velmora {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

SessionHub::EntryRef SessionHub::enter(int fd) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(fd);
    return std::prev(entries_.end());
}

void SessionHub::leave(EntryRef entry) {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
}

std::size_t SessionHub::live() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void SessionHub::shutdownOverdue() {
    std::int64_t t = now();
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        std::int64_t d = e.deadline.load(std::memory_order_relaxed);
        if (d != 0 && d < t) ::shutdown(e.fd, SHUT_RDWR);
    }
}

void SessionHub::shutdownAll() {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) ::shutdown(e.fd, SHUT_RDWR);
}

std::int64_t SessionHub::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

using namespace std::chrono_literals;

// A connection busy with relayed requests keeps its worker thread while it sends more; this
// long without a request, it goes back to its loop.
constexpr auto kWorkerKeepsIdle = 1s;

// A connection has one operation in progress at a time (a read, or the exchange on a loop or
// worker thread), each started by the previous one's completion, so its handlers never overlap
// and need no strand. Read time-outs are deadlines that the hub's sweep enforces.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(LoopSocket&& socket, SessionHub& hub)
        : socket_(std::move(socket)),
          hub_(hub),
          sink_(socket_.native_handle(), hub.limits.writeTimeout),
          entry_(hub.enter(socket_.native_handle())) {
        beast::error_code ec;
        // Answers leave in one write already; Nagle would only hold back the last small piece
        // of a streamed answer (a final chunk) until the peer's delayed ACK.
        socket_.set_option(tcp::no_delay(true), ec);
    }

    ~Session() {
        do_close();
        if (hub_.onSessionEnd) hub_.onSessionEnd();
    }

    void run() { do_read(); }

private:
    void expireIn(std::chrono::milliseconds timeout) {
        entry_->deadline.store(SessionHub::now() + std::chrono::nanoseconds(timeout).count(), std::memory_order_relaxed);
    }

    void do_read() {
        parser_.emplace();
        applyLimits(*parser_, hub_.limits);
        // Covers the keep-alive wait and the whole head of the next request.
        expireIn(hub_.limits.idleTimeout);
        http::async_read_header(socket_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read_header, shared_from_this()));
    }

    void on_read_header(beast::error_code ec, std::size_t) {
        if (ec == http::error::end_of_stream) return do_close();  // closed between requests
        if (ec) return on_read_error(ec, false);

        head_ = checkHead(*parser_, hub_.authority);
        if (head_.refusal.status != 0) return refuse(head_.refusal);
        if (parser_->is_done()) return on_read({}, 0);
        if (head_.expectContinue) {
            const std::string_view proceed[] = {kContinue};
            if (!sink_.send(proceed)) return do_close();
        }
        expireIn(hub_.limits.requestTimeout);
        http::async_read(socket_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return on_read_error(ec, head_.isHead);
        entry_->deadline.store(0, std::memory_order_relaxed);  // writes have their own bound
        if (hub_.relay && hub_.relayed && hub_.relayed(head_.path)) {
            bool keepAlive = !hub_.stopping.load(std::memory_order_relaxed);
            WireWriter::Options options = answerOptions(*parser_, head_, keepAlive);
            startRelayCall({*hub_.relay, socket_, entry_->deadline, hub_.limits.writeTimeout},
                           takeRequest(*parser_, head_), options,
                           [self = shared_from_this()](WireWriter::End end) { self->on_exchange(end); });
            return;
        }
        if (hub_.waits && hub_.waits(head_.path)) {
            // The socket leaves the loop's epoll set while the worker reads it, or each request
            // would also wake the loop thread for nothing.
            beast::error_code released;
            protocol_ = socket_.local_endpoint(released).protocol();
            int fd = released ? -1 : socket_.release(released);
            if (fd < 0 || released) return do_close();
            // The tracked executor keeps the loop alive until the connection is back on it.
            auto loop = net::prefer(socket_.get_executor(), net::execution::outstanding_work.tracked);
            hub_.workers->submit([self = shared_from_this(), loop, fd] {
                RunEnd next = self->serve_on_worker();
                net::post(loop, [self, next, fd] { self->on_worker_done(next, fd); });
            });
            return;
        }
        WireWriter::End end;
        {
            LoopPool::Held held;
            end = run_exchange();
        }
        on_exchange(end);
    }

    // On a worker thread: this request, then the following ones read with blocking calls while
    // they keep coming, without a hand-off between threads for each.
    RunEnd serve_on_worker() {
        switch (run_exchange()) {
            case WireWriter::End::keepAlive: break;
            case WireWriter::End::close: return RunEnd::linger;
            case WireWriter::End::broken: return RunEnd::close;
        }
        parser_.reset();
        SocketTransport transport(sink_.fd(), hub_.limits, kWorkerKeepsIdle);
        return serveRequests(transport, buffer_, hub_.handler, hub_.authority, hub_.limits, &hub_.stopping);
    }

    void on_worker_done(RunEnd next, int fd) {
        parser_.reset();
        beast::error_code ec;
        socket_.assign(protocol_, fd, ec);
        if (ec) {
            hub_.leave(entry_);
            closed_ = true;
            ::close(fd);
            return;
        }
        switch (next) {
            case RunEnd::idle: return do_read();
            case RunEnd::linger: return do_linger();
            case RunEnd::close: return do_close();
        }
    }

    WireWriter::End run_exchange() {
        return exchange(sink_, hub_.handler, *parser_, head_, !hub_.stopping.load(std::memory_order_relaxed));
    }

    void on_exchange(WireWriter::End end) {
        parser_.reset();
        switch (end) {
            case WireWriter::End::keepAlive: return do_read();
            case WireWriter::End::close: return do_linger();
            case WireWriter::End::broken: return do_close();  // a short body: the client must see it fail
        }
    }

    void on_read_error(beast::error_code ec, bool isHead) {
        // Time-outs, resets and requests cut off mid-way have nobody to answer.
        Refusal refusal = refusalForReadError(ec);
        if (refusal.status == 0) return do_close();
        sendRefusal(sink_, refusal, isHead);
        do_linger();
    }

    void refuse(const Refusal& refusal) {
        sendRefusal(sink_, refusal, head_.isHead);
        do_linger();
    }

    // Closing with unread input makes the kernel reset the connection, which can destroy the
    // last answer before the client reads it: half-close, then drain briefly until the client
    // closes too.
    void do_linger() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return do_close();
        expireIn(std::min<std::chrono::milliseconds>(hub_.limits.requestTimeout, 2s));
        do_drain();
    }

    void do_drain() { socket_.async_read_some(net::buffer(scratch_), beast::bind_front_handler(&Session::on_drain, shared_from_this())); }

    void on_drain(beast::error_code ec, std::size_t n) {
        drained_ += n;
        if (ec || drained_ > (1u << 20)) return do_close();
        do_drain();
    }

    void do_close() {
        if (closed_) return;
        closed_ = true;
        hub_.leave(entry_);
        beast::error_code ec;
        socket_.close(ec);
    }

    LoopSocket socket_;
    SessionHub& hub_;
    SocketSink sink_;
    SessionHub::EntryRef entry_;
    tcp protocol_ = tcp::v4();
    bool closed_ = false;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Head head_;
    std::size_t drained_ = 0;
    char scratch_[4096];
};

}  // namespace

void startSession(LoopSocket socket, SessionHub& hub) { std::make_shared<Session>(std::move(socket), hub)->run(); }

}  // namespace velmora
