#include "relay_call.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log.hpp"

namespace velmora {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Answer bytes waiting for the client beyond this pause the backend's transfer, so a slow
// reader never makes the host hold a large answer.
constexpr std::size_t kPauseAbove = 256 * 1024;
// Gathered answer bytes leave once there are this many: the client reads the first part of a
// large answer while the host takes in the next.
constexpr std::size_t kSendFrom = 64 * 1024;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class RelayCall final : public Sink, public std::enable_shared_from_this<RelayCall> {
public:
    RelayCall(const RelayCallContext& context, Request req, WireWriter::Options options,
              std::function<void(WireWriter::End)> done)
        : ctx_(context),
          executor_(context.socket.get_executor()),
          timer_(executor_),
          req_(std::move(req)),
          writer_(*this, options),
          done_(std::move(done)) {}

    // With a connection idle the exchange begins at once. Otherwise it begins once the loop has
    // handled what is ready now: answers finished in this turn hand their connections to the
    // requests of the same turn.
    void start() {
        if (ctx_.relay.hasIdleConnection()) return begin();
        net::post(executor_, [self = shared_from_this()] { self->begin(); });
    }

    void begin() {
        exchange_.emplace(ctx_.relay, req_, writer_);
        // Behind: more waits for the client than kPauseAbove, queued or gathered by this step.
        exchange_->holdWhile([this] {
            bool behind = !failed_ && pending() + (gathering_ ? gathered().size() : 0) > kPauseAbove;
            paused_ = paused_ || behind;
            return behind;
        });
        CURLM* m = exchange_->multi();
        if (!m) return finish();
        curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &RelayCall::socketCallback);
        curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &RelayCall::timerCallback);
        curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
        act(CURL_SOCKET_TIMEOUT, 0);  // the transfer starts with the first step
    }

    // Sink: while a step of the transfer runs, the answer's bytes are gathered and leave in one
    // write after it or once kSendFrom have come (curl hands a body over in pieces of at most
    // 16 kB); otherwise sends what the socket takes now. What the socket has no room for waits
    // in the queue. The end of the answer leaves at once: the client need not wait for curl to
    // wind the transfer up.
    bool send(std::span<const std::string_view> pieces) override {
        if (failed_) return false;
        bool last = writer_.lengthReached();
        if (gathering_ && pending() == 0 && !(last && gathered().empty())) {
            for (std::string_view p : pieces) gathered().append(p);
            if (last || gathered().size() >= kSendFrom) flushGathered();
            return true;
        }
        std::size_t sent = 0;
        if (pending() == 0) {
            iovec iov[16];
            std::size_t count = 0;
            for (std::string_view p : pieces)
                if (!p.empty() && count < std::size(iov)) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            ssize_t n = count ? ::sendmsg(fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                failed_ = true;
                return false;
            }
            sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        for (std::string_view p : pieces) {
            if (sent >= p.size()) {
                sent -= p.size();
                continue;
            }
            queue_.append(p.substr(sent));
            sent = 0;
        }
        if (pending() > 0) awaitRoom();
        return true;
    }

private:
    struct Watch {
        curl_socket_t fd;
        std::unique_ptr<net::posix::stream_descriptor> descriptor;
        int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool reading = false, writing = false;
    };

    int fd() { return ctx_.socket.native_handle(); }
    std::size_t pending() const { return queue_.size() - queued_; }

    // --- the backend side: curl's socket interface on the loop's reactor -------------------

    static int socketCallback(CURL*, curl_socket_t s, int what, void* self, void*) {
        static_cast<RelayCall*>(self)->onSocket(s, what);
        return 0;
    }

    static int timerCallback(CURLM*, long ms, void* self) {
        static_cast<RelayCall*>(self)->onTimer(ms);
        return 0;
    }

    Watch* watchOf(curl_socket_t s) {
        for (auto& w : watches_)
            if (w.fd == s) return &w;
        return nullptr;
    }

    void onSocket(curl_socket_t s, int what) {
        Watch* w = watchOf(s);
        if (what == CURL_POLL_REMOVE) {
            if (w) forget(s);
            return;
        }
        bool fresh = !w;
        if (fresh) {
            auto d = std::make_unique<net::posix::stream_descriptor>(executor_);
            error_code ec;
            d->assign(s, ec);
            if (ec) {
                // Not watchable: let curl find out by trying the socket.
                (void)d->release();
                net::post(executor_, [self = shared_from_this(), s] { self->act(s, CURL_CSELECT_ERR); });
                return;
            }
            watches_.push_back({s, std::move(d)});
            w = &watches_.back();
        }
        int gained = what & ~w->want;
        w->want = what;
        arm(*w);
        // The reactor reports edges: one that went by while curl did not want it would never
        // come again, so curl looks at the socket once more itself.
        if (!fresh && gained) {
            net::post(executor_, [self = shared_from_this(), s, gained] {
                Watch* again = self->watchOf(s);
                if (again && !self->finished_) self->act(s, gained & again->want);
            });
        }
    }

    void arm(Watch& w) {
        if ((w.want & CURL_POLL_IN) && !w.reading) {
            w.reading = true;
            w.descriptor->async_wait(net::posix::descriptor_base::wait_read,
                                     [self = shared_from_this(), s = w.fd](error_code ec) { self->onReady(s, CURL_CSELECT_IN, ec); });
        }
        if ((w.want & CURL_POLL_OUT) && !w.writing) {
            w.writing = true;
            w.descriptor->async_wait(net::posix::descriptor_base::wait_write,
                                     [self = shared_from_this(), s = w.fd](error_code ec) { self->onReady(s, CURL_CSELECT_OUT, ec); });
        }
    }

    void onReady(curl_socket_t s, int select, error_code ec) {
        if (ec == net::error::operation_aborted || finished_) return;
        Watch* w = watchOf(s);
        if (!w) return;
        (select == CURL_CSELECT_IN ? w->reading : w->writing) = false;
        act(s, ec ? select | CURL_CSELECT_ERR : select);
        if (Watch* again = watchOf(s); again && !finished_) arm(*again);
    }

    // Stops watching `s` without closing it: the socket is curl's.
    void forget(curl_socket_t s) {
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->fd != s) continue;
            (void)it->descriptor->release();
            watches_.erase(it);
            return;
        }
    }

    void onTimer(long ms) {
        if (ms < 0) {
            timer_.cancel();
            return;
        }
        if (ms == 0) {
            if (!stepPosted_) {
                stepPosted_ = true;
                net::post(executor_, [self = shared_from_this()] {
                    self->stepPosted_ = false;
                    if (!self->finished_) self->act(CURL_SOCKET_TIMEOUT, 0);
                });
            }
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && !self->finished_) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t s, int select) {
        int running = 0;
        gathering_ = true;
        curl_multi_socket_action(exchange_->multi(), s, select, &running);
        sendGathered();
        proceed();
        if (!exchange_->advance()) finish();
    }

    // A transfer paused while the client was behind goes on once everything has left.
    void proceed() {
        while (paused_ && pending() == 0 && !failed_ && !finished_) {
            paused_ = false;
            gathering_ = true;
            exchange_->resume();
            sendGathered();
        }
    }

    // --- the client side ----------------------------------------------------------------

    // Bytes gathered by the step running on this thread; the loop's steps share one buffer, so
    // it is not allocated and faulted in again for every answer.
    static std::string& gathered() {
        thread_local std::string bytes;
        return bytes;
    }

    // Sends what the step gathered; what the socket has no room for is queued until it has.
    void sendGathered() {
        gathering_ = false;
        flushGathered();
    }

    void flushGathered() {
        std::string& bytes = gathered();
        if (bytes.empty()) return;
        std::size_t sent = sendFrom(bytes.data(), bytes.size());
        if (!failed_ && sent < bytes.size()) {
            queue_.append(bytes, sent);
            awaitRoom();
        }
        bytes.clear();
    }

    // Sends queued bytes until the queue is empty or the socket is full.
    void drain() { queued_ += sendFrom(queue_.data() + queued_, pending()); }

    // Sends until all `size` bytes have left or the socket is full; returns how many left. A
    // broken connection sets failed_.
    std::size_t sendFrom(const char* data, std::size_t size) {
        std::size_t sent = 0;
        while (!failed_ && sent < size) {
            ssize_t n = ::send(fd(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            failed_ = true;
        }
        return sent;
    }

    // The queue has gone (or the connection failed): nothing waits for the client any more.
    void settle() {
        queue_.clear();
        queued_ = 0;
        ctx_.deadline.store(0, std::memory_order_relaxed);
    }

    void awaitRoom() {
        if (waiting_) return;
        waiting_ = true;
        ctx_.deadline.store(nowNs() + std::chrono::nanoseconds(ctx_.writeTimeout).count(), std::memory_order_relaxed);
        ctx_.socket.async_wait(LoopSocket::wait_write, [self = shared_from_this()](error_code ec) { self->onRoom(ec); });
    }

    void onRoom(error_code ec) {
        waiting_ = false;
        if (ec)
            failed_ = true;
        else
            drain();
        if (!failed_ && pending() > 0) return awaitRoom();
        settle();
        if (!finished_) {
            // After a failure the transfer learns so from its next write.
            if (failed_) exchange_->resume();
            proceed();
            if (!exchange_->advance()) finish();
            return;
        }
        if (completing_) deliver();
    }

    // The exchange has ended: its connection goes back to the pool, the answer is completed.
    void finish() {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        while (!watches_.empty()) forget(watches_.back().fd);
        exchange_.reset();
        end_ = writer_.complete();
        completing_ = true;
        if (failed_ || pending() == 0) deliver();
    }

    void deliver() {
        completing_ = false;
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(failed_ ? WireWriter::End::broken : end_);
    }

    RelayCallContext ctx_;
    net::io_context::executor_type executor_;
    net::steady_timer timer_;
    Request req_;
    WireWriter writer_;
    std::function<void(WireWriter::End)> done_;
    std::optional<Relay::Exchange> exchange_;
    std::vector<Watch> watches_;
    std::string queue_;       // answer bytes the client's socket had no room for
    std::size_t queued_ = 0;  // of which already sent
    WireWriter::End end_ = WireWriter::End::close;
    bool waiting_ = false;
    bool gathering_ = false;  // a step of the transfer is running: answer bytes wait for its end
    bool paused_ = false;     // the transfer was told to pause while the client was behind
    bool failed_ = false;
    bool stepPosted_ = false;
    bool finished_ = false;
    bool completing_ = false;
};

}  // namespace

void startRelayCall(const RelayCallContext& context, Request req, WireWriter::Options options,
                    std::function<void(WireWriter::End)> done) {
    std::make_shared<RelayCall>(context, std::move(req), options, std::move(done))->start();
}

}  // namespace velmora
