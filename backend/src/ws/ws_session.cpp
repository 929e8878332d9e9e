/*
 * Runs one websocket channel per upgraded connection. A ChannelSession accepts the upgrade and
 * closes the socket unless a current-user request signs it in before the auth timeout. It reads
 * request frames one at a time, serves each through the router or its workers, and queues the resp
 * frame. Sign-in attaches the session to the Hub, whose notifications arrive through deliver, and
 * all writes go through a queue that keeps one write in flight. SessionRegistry holds every
 * session weakly so closeAll can close them on shutdown, and the session's destructor removes it
 * from both.
 */
#include "ws/ws_session.hpp"

#include "http/router.hpp"
#include "http/workers.hpp"
#include "util/log.hpp"
#include "ws/frames.hpp"
#include "ws/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

namespace velmora::backend::ws {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

void SessionRegistry::add(std::uint64_t id, std::weak_ptr<Closable> s) {
  std::lock_guard lock(mutex_);
  sessions_[id] = std::move(s);
}

void SessionRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

void SessionRegistry::closeAll() {
  // live is destroyed after the lock is released; this matters because dropping the last reference
  // runs ~ChannelSession, which calls remove on this same mutex.
  std::vector<std::shared_ptr<Closable>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, w] : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->closeGoingAway();
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

namespace {

// A socket whose pending frames exceed this is not reading; it is dropped rather than letting
// its queue grow without bound.
constexpr std::size_t kMaxQueuedFrames = 4096;

class ChannelSession : public Sink,
                       public SessionRegistry::Closable,
                       public std::enable_shared_from_this<ChannelSession> {
 public:
  // The connection id comes from the hub at construction and also keys the registry entry.
  ChannelSession(beast::tcp_stream stream, ChannelPeer peer, const ChannelSettings& settings)
      : ws_(std::move(stream)),
        authTimer_(ws_.get_executor()),
        peer_(std::move(peer)),
        settings_(settings),
        id_(settings.hub.newConnectionId()) {}

  // Runs when the last shared_ptr goes, after the read coroutine and every pending handler have
  // ended.
  ~ChannelSession() override {
    settings_.hub.detach(id_);
    settings_.registry.remove(id_);
  }

  void start(beast::http::request<beast::http::string_body> upgrade) {
    // The registry gets a weak pointer so it never keeps a session alive; the coroutine's
    // shared_ptr does that until the read loop ends.
    settings_.registry.add(id_, weak_from_this());
    net::co_spawn(ws_.get_executor(), do_run(shared_from_this(), std::move(upgrade)), net::detached);
  }

  // Sink: any thread.
  void deliver(std::shared_ptr<const std::string> frame) override {
    // The queue and flags are touched only on the stream's executor, so frames from other threads
    // are posted there.
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->enqueue(std::move(frame));
    });
  }

  // Closable: any thread.
  void closeGoingAway() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->do_close(websocket::close_code::going_away, "server stopping"); });
  }

 private:
  static net::awaitable<void> do_run(std::shared_ptr<ChannelSession> self,
                                     beast::http::request<beast::http::string_body> upgrade) {
    beast::error_code ec;
    // The websocket stream keeps its own time-outs; the tcp_stream's must be off.
    beast::get_lowest_layer(self->ws_).expires_never();
    self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A message larger than messageLimit ends the read with an error, which ends the channel.
    self->ws_.read_message_max(self->settings_.messageLimit);
    self->ws_.text(true);
    // redirect_error turns a failed handshake into ec instead of an exception, and the session
    // then ends without arming the timer.
    co_await self->ws_.async_accept(upgrade, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    // The upgrade request's User-Agent becomes the default for frames that carry none.
    self->peer_.userAgent = std::string(upgrade[beast::http::field::user_agent]);
    self->armAuthTimer();
    co_await self->do_read();
    // Stops the auth timer, if it is still pending, once reading has ended.
    self->authTimer_.cancel();
  }

  void armAuthTimer() {
    authTimer_.expires_after(settings_.authTimeout);
    // The handler holds only a weak pointer, so the timer does not keep a finished session alive.
    authTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: the socket is gone
      if (auto self = weak.lock(); self && !self->authenticated_)
        self->do_close(websocket::close_code::policy_error, "authentication required");
    });
  }

  net::awaitable<void> do_read() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      co_await ws_.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;  // closed by either side, timed out, or a protocol error
      auto frame = readFrame(beast::buffers_to_string(buffer.data()), peer_);
      // The whole message is consumed so the next read starts with an empty buffer.
      buffer.consume(buffer.size());
      if (!frame) continue;
      // Frames are answered in order; a slow one waits on a worker, not on this io thread.
      http::ApiResponse answer;
      // Each frame is fully answered before the next read, so replies leave in request order.
      if (frame->refusal)
        answer = *frame->refusal;
      else if (settings_.router.isSlow(frame->request.method, frame->request.path))
        answer = co_await http::handleOnWorkers(settings_.workers, settings_.router, frame->request);
      else
        answer = settings_.router.handle(frame->request);
      on_answer(answerFrame(*frame, answer));
    }
    // Marks the socket closed so later enqueues, including hub deliveries, are dropped.
    closed_ = true;
  }

  void on_answer(FrameOutcome outcome) {
    if (outcome.authenticated) {
      authenticated_ = true;
      authTimer_.cancel();
      // Signing in again rebinds this socket in the hub to the newly reported user.
      settings_.hub.attach(id_, weak_from_this(), outcome.authenticated->userId,
                           outcome.authenticated->tenantId, outcome.authenticated->presence);
    }
    if (outcome.reply) enqueue(std::make_shared<const std::string>(std::move(*outcome.reply)));
  }

  void enqueue(std::shared_ptr<const std::string> frame) {
    if (closed_ || closing_) return;
    // Example: with 4096 frames waiting, the next one closes the socket with policy_error instead
    // of being queued.
    if (queue_.size() >= kMaxQueuedFrames) {
      logLine("[ws] dropping a socket that does not read its frames");
      do_close(websocket::close_code::policy_error, "too slow");
      return;
    }
    queue_.push_back(std::move(frame));
    // A write starts only when the queue was empty; otherwise on_write chains to the next frame,
    // so only one write is in flight.
    if (queue_.size() == 1) do_write();
  }

  void do_write() {
    // The queue's shared_ptr keeps the string alive until on_write pops it.
    ws_.async_write(net::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (ec) {
      // After a failed write nothing more is sent, and the queued frames are released.
      queue_.clear();
      closed_ = true;
      return;
    }
    queue_.pop_front();
    // Once closing has begun, no further frames are written.
    if (!queue_.empty() && !closing_) do_write();
  }

  void do_close(websocket::close_code code, const char* reason) {
    if (closed_ || closing_) return;
    closing_ = true;
    // The frame at the front is being written and must outlive that write; drop the rest.
    if (!queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](beast::error_code) { self->closed_ = true; });
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer authTimer_;
  ChannelPeer peer_;
  // A reference: the ChannelSettings passed to runChannel must outlive every session.
  const ChannelSettings& settings_;
  Hub::ConnectionId id_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  // Read by the auth timer's handler when it fires.
  bool authenticated_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace

void runChannel(beast::tcp_stream stream, beast::http::request<beast::http::string_body> upgrade,
                std::string peerIp, const ChannelSettings& settings) {
  // The user agent starts empty and is filled in from the upgrade request once the upgrade is
  // accepted.
  auto session = std::make_shared<ChannelSession>(std::move(stream), ChannelPeer{std::move(peerIp), {}}, settings);
  session->start(std::move(upgrade));
}

}  // namespace velmora::backend::ws
