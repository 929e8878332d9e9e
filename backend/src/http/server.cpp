#include <utility>

#include "http/server.hpp"

#include "http/router.hpp"
#include "util/log.hpp"
#include "ws/hub.hpp"
#include "ws/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace velmora::backend::http {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;

// The address a request is attributed to: the socket's peer, or, when that peer is a proxy on
// this machine, the last X-Forwarded-For entry (the one that proxy added).
std::string attributedAddress(const tcp::endpoint& peer, std::string_view forwardedFor) {
  std::string direct = peer.address().to_string();
  if (!peer.address().is_loopback() || forwardedFor.empty()) return direct;
  auto comma = forwardedFor.rfind(',');
  std::string last(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
  last.erase(0, last.find_first_not_of(' '));
  last.erase(last.find_last_not_of(' ') + 1);
  beast::error_code ec;
  auto addr = net::ip::make_address(last, ec);
  return ec ? direct : addr.to_string();
}

bhttp::response<bhttp::string_body> makeResponse(const ApiResponse& answer, unsigned version,
                                                 bool keepAlive, const std::string& requestId) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.httpStatus), version};
  res.set(bhttp::field::server, "velmora-backend");
  res.set(bhttp::field::content_type, "application/json; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (!requestId.empty()) res.set("X-Request-ID", requestId);
  res.keep_alive(keepAlive);
  res.body() = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
  res.prepare_payload();
  return res;
}

// A request ID is echoed only when it is short and printable (it ends up in a header).
std::string echoableRequestId(std::string_view id) {
  if (id.size() > 128) return {};
  for (char c : id)
    if (c < 0x21 || c > 0x7E) return {};
  return std::string(id);
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, const Router& r, ws::Hub& h)
      : options(std::move(o)),
        router(r),
        hub(h),
        channel{router, hub, registry, options.wsAuthTimeout, options.wsMessageLimit},
        ioc(std::max(1, options.threads)) {}

  ServerOptions options;
  const Router& router;
  ws::Hub& hub;
  ws::SessionRegistry registry;
  ws::ChannelSettings channel;
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  unsigned short boundPort = 0;
  std::atomic<bool> stopped{false};

  net::awaitable<void> do_listen() {
    for (;;) {
      beast::error_code ec;
      auto socket = co_await acceptor->async_accept(net::make_strand(ioc),
                                                    net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        logLine("[http] accept failed: " + ec.message());
        continue;
      }
      beast::tcp_stream stream(std::move(socket));
      auto executor = stream.get_executor();
      net::co_spawn(executor, do_session(std::move(stream)), net::detached);
    }
  }

  net::awaitable<void> do_session(beast::tcp_stream stream) {
    beast::error_code ec;
    tcp::endpoint peer = stream.socket().remote_endpoint(ec);
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
      parser.body_limit(options.jsonBodyLimit);
      stream.expires_after(options.readTimeout);
      co_await bhttp::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec == bhttp::error::end_of_stream) break;
      if (ec == bhttp::error::body_limit) {
        co_await do_refuse(stream, parser.get().version(),
                           ApiError(kPayloadTooLarge, "请求体过大", 413));
        co_return;
      }
      if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        co_await do_refuse(stream, 11, ApiError(kBadRequest, "请求格式错误", 400));
        co_return;
      }
      if (ec) break;  // time-out or a broken connection

      auto& req = parser.get();
      auto xff = req["X-Forwarded-For"];
      std::string ip = attributedAddress(peer, std::string_view(xff.data(), xff.size()));
      if (beast::websocket::is_upgrade(req)) {
        if (req.target() == "/ws") {
          ws::runChannel(std::move(stream), parser.release(), std::move(ip), channel);
          co_return;
        }
        co_await do_refuse(stream, req.version(), ApiError(kNotFound, "接口不存在", 404));
        co_return;
      }

      auto res = on_request(req, std::move(ip));
      bool keepAlive = res.keep_alive();
      co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      if (ec || !keepAlive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  bhttp::response<bhttp::string_body> on_request(const bhttp::request<bhttp::string_body>& req,
                                                  std::string ip) {
    ApiRequest api;
    api.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    if (q != std::string_view::npos) api.query = std::string(target.substr(q + 1));
    auto path = percentDecode(target.substr(0, q), false);
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      api.headers[name] = std::string(field.value());
    }
    api.body = req.body();
    api.peerIp = std::move(ip);
    auto rid = req["X-Request-ID"];
    std::string requestId = echoableRequestId(std::string_view(rid.data(), rid.size()));

    ApiResponse answer;
    if (!path || path->find('\0') != std::string::npos) {
      answer = failure(ApiError(kBadRequest, "请求路径编码无效", 400));
    } else {
      api.path = std::move(*path);
      answer = router.handle(api);
    }
    return makeResponse(answer, req.version(), req.keep_alive(), requestId);
  }

  // Answers with an error and closes. The unread rest of the request is drained first: closing
  // with unread data makes the kernel reset the connection and the client never sees the answer.
  net::awaitable<void> do_refuse(beast::tcp_stream& stream, unsigned version, const ApiError& error) {
    beast::error_code ec;
    auto res = makeResponse(failure(error), version, false, {});
    stream.expires_after(options.readTimeout);
    co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(5));
    while (drained < kDrainLimit) {
      std::size_t n = co_await stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
  }
};

Server::Server(ServerOptions options, const Router& router, ws::Hub& hub)
    : impl_(std::make_unique<Impl>(std::move(options), router, hub)) {}

Server::~Server() { stop(); }

void Server::start() {
  auto& d = *impl_;
  auto address = net::ip::make_address(d.options.address);
  tcp::endpoint endpoint{address, d.options.port};
  d.acceptor.emplace(net::make_strand(d.ioc));
  d.acceptor->open(endpoint.protocol());
  d.acceptor->set_option(net::socket_base::reuse_address(true));
  d.acceptor->bind(endpoint);
  d.acceptor->listen(net::socket_base::max_listen_connections);
  d.boundPort = d.acceptor->local_endpoint().port();
  net::co_spawn(d.acceptor->get_executor(), d.do_listen(), net::detached);
  for (int i = 0; i < std::max(1, d.options.threads); ++i) d.threads.emplace_back([&d] { d.ioc.run(); });
}

unsigned short Server::port() const { return impl_->boundPort; }

void Server::stop() {
  auto& d = *impl_;
  if (d.stopped.exchange(true)) return;
  if (d.acceptor) {
    std::promise<void> closed;
    net::post(d.acceptor->get_executor(), [&] {
      beast::error_code ec;
      d.acceptor->close(ec);
      closed.set_value();
    });
    if (!d.threads.empty()) closed.get_future().wait();
  }
  // Sockets get a close frame; a short grace period lets it go out before the loop stops.
  d.registry.closeAll();
  for (int i = 0; i < 50 && d.registry.size() > 0 && !d.threads.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d.ioc.stop();
  for (auto& t : d.threads)
    if (t.joinable()) t.join();
  d.threads.clear();
}

}  // namespace velmora::backend::http
