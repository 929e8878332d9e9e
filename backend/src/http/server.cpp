/*
 * Serves HTTP/1.1 with Beast coroutines. Each accepted socket gets its own strand and a do_session
 * loop. The loop reads a request header first and picks a path from it: a WebSocket upgrade at /ws
 * goes to ws::runChannel; GET or HEAD under /uploads/ is a file from Router::findFile; a streaming
 * route feeds a sink from Router::openStream chunk by chunk; anything else is read whole and
 * passed to Router::handle, on the worker pool for slow routes. Errors go through do_refuse_with,
 * which answers, closes the connection and drains unread input. start binds and runs the io
 * threads, and stop closes the acceptor, WebSocket sessions, io threads and workers in that order.
 */
#include <utility>

#include "http/server.hpp"

#include "http/router.hpp"
#include "http/workers.hpp"
#include "util/log.hpp"
#include "ws/hub.hpp"
#include "ws/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <limits>
#include <cctype>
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

// Cap on the bytes do_refuse_with discards after a refusal (64 MiB); past it the connection is
// closed even if the client still sends.
constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;

// The address a request is attributed to: the socket's peer, or, when that peer is a proxy on
// this machine, the last X-Forwarded-For entry (the one that proxy added).
std::string attributedAddress(const tcp::endpoint& peer, std::string_view forwardedFor) {
  std::string direct = peer.address().to_string();
  // Only a loopback peer's header is considered; any other peer, or an empty header, gets the
  // socket address.
  if (!peer.address().is_loopback() || forwardedFor.empty()) return direct;
  auto comma = forwardedFor.rfind(',');
  std::string last(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
  last.erase(0, last.find_first_not_of(' '));
  last.erase(last.find_last_not_of(' ') + 1);
  beast::error_code ec;
  auto addr = net::ip::make_address(last, ec);
  // An entry that does not parse as an IP address falls back to the peer address; a parsed one is
  // re-rendered by to_string.
  return ec ? direct : addr.to_string();
}

bhttp::response<bhttp::string_body> makeResponse(const ApiResponse& answer, unsigned version,
                                                 bool keepAlive, const std::string& requestId) {
  // The router supplies the numeric HTTP status, which is cast directly.
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.httpStatus), version};
  res.set(bhttp::field::server, "velmora-backend");
  res.set(bhttp::field::content_type, "application/json; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (!requestId.empty()) res.set("X-Request-ID", requestId);
  res.keep_alive(keepAlive);
  // Invalid UTF-8 in strings is replaced instead of making dump throw, so a bad string cannot
  // abort the response; prepare_payload then sets Content-Length.
  res.body() = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
  res.prepare_payload();
  return res;
}

// Requests whose decoded path starts with this prefix are served as stored files; the remainder is
// the name given to Router::findFile.
constexpr std::string_view kUploadsPath = "/uploads/";

// attachment; filename="ascii fallback"; filename*=UTF-8''percent-encoded (RFC 6266).
std::string attachmentDisposition(const std::string& name) {
  std::string ascii, encoded;
  static const char* hex = "0123456789ABCDEF";
  // One pass builds both names: encoded keeps unreserved bytes and percent-encodes every other
  // byte; ascii keeps printable ASCII except quote and backslash, which would end the quoted
  // string, and turns the rest into '_'. Example: "a b.pdf" gives filename="a b.pdf" and
  // filename*=UTF-8''a%20b.pdf.
  for (unsigned char c : name) {
    bool plain = std::isalnum(c) || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      // High nibble, then low nibble: byte 0x20 becomes "%20".
      encoded.push_back(hex[c >> 4]);
      encoded.push_back(hex[c & 15]);
    }
    ascii.push_back(c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '_');
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// A request ID is echoed only when it is short and printable (it ends up in a header).
std::string echoableRequestId(std::string_view id) {
  // Longer than 128 bytes, or any byte outside 0x21..0x7E (space, control, non-ASCII), and nothing
  // is echoed.
  if (id.size() > 128) return {};
  for (char c : id)
    if (c < 0x21 || c > 0x7E) return {};
  return std::string(id);
}

// Wraps the synchronous Router::handle as a coroutine so it can be co_spawned; the request is held
// by value in the coroutine frame.
net::awaitable<ApiResponse> handleHere(const Router& router, ApiRequest request) {
  co_return router.handle(request);
}

}  // namespace

net::awaitable<ApiResponse> handleOnWorkers(net::thread_pool& workers, const Router& router, ApiRequest request) {
  // The handler runs on a pool thread; the awaiting coroutine resumes on its own executor once the
  // handler finishes.
  co_return co_await net::co_spawn(workers, handleHere(router, std::move(request)), net::use_awaitable);
}

struct Server::Impl {
  // The channel member is initialised with references to router, hub, registry and workers, so it
  // relies on being declared after all of them.
  Impl(ServerOptions o, const Router& r, ws::Hub& h)
      : options(std::move(o)),
        router(r),
        hub(h),
        ioc(std::max(1, options.threads)),
        workers(static_cast<std::size_t>(std::max(1, options.workerThreads))),
        channel{router, hub, registry, workers, options.wsAuthTimeout, options.wsMessageLimit} {}

  ServerOptions options;
  const Router& router;
  ws::Hub& hub;
  // Tracks open WebSocket sessions; stop uses closeAll and size on it.
  ws::SessionRegistry registry;
  net::io_context ioc;
  // After the io context: destroyed first, so that the handlers it still holds (which own
  // coroutines with sockets of the io context) go while that context exists.
  net::thread_pool workers;
  ws::ChannelSettings channel;
  // Empty until start; stop checks it before posting the close.
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  // Read back after bind, so port 0 in the options reports the port actually chosen.
  unsigned short boundPort = 0;
  // Lets stop run its body once, whether it is called directly or from the destructor.
  std::atomic<bool> stopped{false};

  net::awaitable<void> do_listen() {
    for (;;) {
      beast::error_code ec;
      // A fresh strand per connection serialises that session's handlers while sessions still run
      // in parallel across io threads.
      auto socket = co_await acceptor->async_accept(net::make_strand(ioc),
                                                    net::redirect_error(net::use_awaitable, ec));
      // An aborted accept or a closed acceptor means stop closed it; any other accept error is
      // logged and accepting goes on.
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
    // If the peer is already gone, the session ends without reading anything.
    tcp::endpoint peer = stream.socket().remote_endpoint(ec);
    if (ec) co_return;
    // Kept across iterations: bytes of a pipelined next request already read stay in it for the
    // next header read.
    beast::flat_buffer buffer;
    for (;;) {
      // The header first: where the body goes (memory, an upload sink, nowhere) depends on it.
      bhttp::request_parser<bhttp::empty_body> head;
      head.header_limit(static_cast<std::uint32_t>(options.headerLimit));
      // Each branch below sets its own limit. (Not boost::none: Beast 1.74 compares the length with
      // the empty optional and refuses every body.)
      head.body_limit(std::numeric_limits<std::uint64_t>::max());
      stream.expires_after(options.readTimeout);
      co_await bhttp::async_read_header(stream, buffer, head, net::redirect_error(net::use_awaitable, ec));
      // The client closed between requests, which is a normal end.
      if (ec == bhttp::error::end_of_stream) break;
      // Errors of Beast's http category are parse failures (bad target, header over the limit and
      // similar) and get a 400; version 11 is used because the head may not have been parsed.
      if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        logLine("[http] unreadable request head: " + ec.message());
        co_await do_refuse(stream, 11, ApiError(kBadRequest, "请求格式错误", 400));
        co_return;
      }
      if (ec) break;  // time-out or a broken connection

      auto& req = head.get();
      auto xff = req["X-Forwarded-For"];
      std::string ip = attributedAddress(peer, std::string_view(xff.data(), xff.size()));
      std::string_view target(req.target().data(), req.target().size());
      // Only the part before '?' is decoded. A bad escape or a decoded NUL leaves path empty: it
      // then matches no upload prefix and gets no streaming limit, so it is read as JSON and
      // on_request answers 400.
      auto decodedPath = percentDecode(target.substr(0, target.find('?')), false);
      std::string path = decodedPath && decodedPath->find('\0') == std::string::npos ? *decodedPath : std::string();
      std::string method(req.method_string());

      if (beast::websocket::is_upgrade(req)) {
        // The raw target must be exactly "/ws", so a query string also falls through to the 404.
        // The stream moves into runChannel, which owns the connection from then on.
        if (req.target() == "/ws") {
          bhttp::request_parser<bhttp::string_body> upgrade{std::move(head)};
          ws::runChannel(std::move(stream), upgrade.release(), std::move(ip), channel);
          co_return;
        }
        co_await do_refuse(stream, req.version(), ApiError(kNotFound, "接口不存在", 404));
        co_return;
      }

      // Other methods under /uploads/ fall through to the router like any route.
      if (path.rfind(kUploadsPath, 0) == 0 && (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head)) {
        if (!head.is_done()) {  // a body on a file request: not worth reading
          co_await do_refuse(stream, req.version(), ApiError(kBadRequest, "请求格式错误", 400));
          co_return;
        }
        bool keepAlive = co_await do_serve_file(stream, req, path.substr(kUploadsPath.size()));
        if (!keepAlive) break;
        continue;
      }

      std::optional<std::size_t> streamLimit;
      if (!path.empty()) streamLimit = router.streamingLimit(method, path);
      // A streaming route's limit replaces jsonBodyLimit. A declared Content-Length over it is
      // refused before any body byte is read; chunked bodies are caught later by the body_limit
      // error.
      std::size_t limit = streamLimit ? *streamLimit : options.jsonBodyLimit;
      if (auto length = head.content_length(); length && *length > limit) {
        co_await do_refuse(stream, req.version(), ApiError(kPayloadTooLarge, "请求体过大", 413));
        co_return;
      }
      if (streamLimit) {
        bool keepAlive = co_await do_stream(stream, buffer, head, std::move(ip), path, limit);
        if (!keepAlive) break;
        continue;
      }

      // The move keeps the parsed header state, so only the body is read next, under the limit set
      // after the move.
      bhttp::request_parser<bhttp::string_body> parser{std::move(head)};
      parser.body_limit(limit);
      stream.expires_after(options.readTimeout);
      co_await bhttp::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        co_await do_refuse(stream, parser.get().version(), ApiError(kPayloadTooLarge, "请求体过大", 413));
        co_return;
      }
      if (ec) break;

      // The answer's keep-alive follows the request, and the loop ends when it is off or the write
      // fails.
      auto res = co_await on_request(parser.get(), std::move(ip));
      bool keepAlive = res.keep_alive();
      co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      if (ec || !keepAlive) break;
    }
    // Only the send side is shut down, so the client sees EOF after the last response; the socket
    // itself closes when the stream is destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Builds the ApiRequest for a streamed route from the header alone: body left empty, header
  // names lowercased, and a repeated header keeps its last value.
  static ApiRequest headOf(const bhttp::request_header<>& req, std::string path, std::string ip) {
    ApiRequest api;
    api.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    if (q != std::string_view::npos) api.query = std::string(target.substr(q + 1));
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      api.headers[name] = std::string(field.value());
    }
    api.path = std::move(path);
    api.peerIp = std::move(ip);
    return api;
  }

  // A body handed to a sink as it arrives (uploads). True when the connection may go on.
  net::awaitable<bool> do_stream(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 bhttp::request_parser<bhttp::empty_body>& head, std::string ip, std::string path,
                                 std::size_t limit) {
    beast::error_code ec;
    auto& req = head.get();
    unsigned version = req.version();
    bool keepAlive = req.keep_alive();
    auto rid = req["X-Request-ID"];
    std::string requestId = echoableRequestId(std::string_view(rid.data(), rid.size()));
    // The router decides from the header alone; with no sink, its refusal is sent and the
    // connection closed after a drain.
    auto opened = router.openStream(headOf(req, std::move(path), std::move(ip)));
    if (!opened.sink) {
      co_await do_refuse_with(stream, version, opened.refusal);
      co_return false;
    }

    // Each read fills the caller's chunk. need_buffer only means the chunk is full, so it is
    // cleared rather than treated as an error.
    bhttp::request_parser<bhttp::buffer_body> body{std::move(head)};
    body.body_limit(limit);
    std::vector<char> chunk(64 * 1024);
    bool complete = false, accepted = true;
    while (!body.is_done()) {
      body.get().body().data = chunk.data();
      body.get().body().size = chunk.size();
      stream.expires_after(options.readTimeout);
      co_await bhttp::async_read(stream, buffer, body, net::redirect_error(net::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) break;
      // buffer_body shrinks size as it fills: with a 65536-byte chunk and 1000 left, got is 64536.
      std::size_t got = chunk.size() - body.get().body().size;
      if (got > 0 && !opened.sink->write(std::string_view(chunk.data(), got))) {
        accepted = false;
        break;
      }
    }
    // Complete only with no read error, every chunk accepted by the sink and the parser finished.
    complete = !ec && accepted && body.is_done();
    if (ec == bhttp::error::body_limit) {
      co_await do_refuse(stream, version, ApiError(kPayloadTooLarge, "请求体过大", 413));
      co_return false;
    }
    if (ec) co_return false;  // the client went away or timed out: nothing to answer
    // finishStream builds the answer in either case, given the sink and whether the body arrived
    // whole.
    ApiResponse answer = router.finishStream(*opened.sink, complete);
    opened.sink.reset();  // a refused upload's temporary file goes now
    // Body bytes may still be unread here, so the answer goes through do_refuse_with, which closes
    // and drains.
    if (!complete) {
      // Refused part way: answer, then drain what the client still sends, and close.
      co_await do_refuse_with(stream, version, answer);
      co_return false;
    }
    auto res = makeResponse(answer, version, keepAlive, requestId);
    co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    co_return !ec && keepAlive;
  }

  // GET or HEAD of a stored file. True when the connection may go on.
  net::awaitable<bool> do_serve_file(beast::tcp_stream& stream, const bhttp::request<bhttp::empty_body>& req,
                                     const std::string& name) {
    beast::error_code ec;
    bool keepAlive = req.keep_alive();
    auto file = router.findFile(name);
    bhttp::response<bhttp::file_body> res{bhttp::status::ok, req.version()};
    // If the lookup fails or the file cannot be opened for reading, the answer is a JSON 404
    // without a request ID.
    if (file) res.body().open(file->path.c_str(), beast::file_mode::scan, ec);
    if (!file || ec) {
      auto missing = makeResponse(failure(ApiError(kNotFound, "文件不存在", 404)), req.version(), keepAlive, {});
      stream.expires_after(options.readTimeout);
      co_await bhttp::async_write(stream, missing, net::redirect_error(net::use_awaitable, ec));
      co_return !ec && keepAlive;
    }
    res.set(bhttp::field::server, "velmora-backend");
    res.set(bhttp::field::content_type, file->contentType);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(bhttp::field::cache_control, "private, max-age=86400");
    if (file->attachment) res.set(bhttp::field::content_disposition, attachmentDisposition(file->downloadName));
    res.keep_alive(keepAlive);
    // Content-Length comes from the opened file's size.
    res.prepare_payload();
    stream.expires_after(std::chrono::minutes(10));  // a large file to a slow reader
    // In split mode only the header is written, so HEAD reports the file's length without sending
    // it.
    if (req.method() == bhttp::verb::head) {
      bhttp::response_serializer<bhttp::file_body> sr{res};
      sr.split(true);
      co_await bhttp::async_write_header(stream, sr, net::redirect_error(net::use_awaitable, ec));
    } else {
      co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    }
    co_return !ec && keepAlive;
  }

  net::awaitable<bhttp::response<bhttp::string_body>> on_request(const bhttp::request<bhttp::string_body>& req,
                                                                  std::string ip) {
    ApiRequest api;
    api.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    if (q != std::string_view::npos) api.query = std::string(target.substr(q + 1));
    // The path is decoded again from the raw target; a decode failure or NUL becomes the 400
    // below.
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
      // Slow routes go to the workers; others run inline and hold this io thread until
      // Router::handle returns.
      if (router.isSlow(api.method, api.path))
        answer = co_await handleOnWorkers(workers, router, std::move(api));
      else
        answer = router.handle(api);
    }
    co_return makeResponse(answer, req.version(), req.keep_alive(), requestId);
  }

  // Answers with an error and closes. The unread rest of the request is drained first: closing
  // with unread data makes the kernel reset the connection and the client never sees the answer.
  net::awaitable<void> do_refuse(beast::tcp_stream& stream, unsigned version, const ApiError& error) {
    co_await do_refuse_with(stream, version, failure(error));
  }

  net::awaitable<void> do_refuse_with(beast::tcp_stream& stream, unsigned version, const ApiResponse& answer) {
    beast::error_code ec;
    // keep-alive off, so the answer carries Connection: close.
    auto res = makeResponse(answer, version, false, {});
    stream.expires_after(options.readTimeout);
    co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    // After the answer, the send side is shut and input is discarded until the client closes, a
    // read fails, the 5 s deadline passes or kDrainLimit bytes arrive.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    // One deadline for the whole drain, not one per read.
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
  // Both make_address and the acceptor calls below throw on failure, which start passes to its
  // caller.
  auto address = net::ip::make_address(d.options.address);
  tcp::endpoint endpoint{address, d.options.port};
  // The acceptor's own strand lets stop post its close without racing do_listen.
  d.acceptor.emplace(net::make_strand(d.ioc));
  d.acceptor->open(endpoint.protocol());
  // Allows rebinding the port while earlier connections on it are still in TIME_WAIT.
  d.acceptor->set_option(net::socket_base::reuse_address(true));
  d.acceptor->bind(endpoint);
  d.acceptor->listen(net::socket_base::max_listen_connections);
  d.boundPort = d.acceptor->local_endpoint().port();
  // Spawned before any thread runs the context; it starts once ioc.run is called.
  net::co_spawn(d.acceptor->get_executor(), d.do_listen(), net::detached);
  for (int i = 0; i < std::max(1, d.options.threads); ++i) d.threads.emplace_back([&d] { d.ioc.run(); });
}

unsigned short Server::port() const { return impl_->boundPort; }

void Server::stop() {
  auto& d = *impl_;
  // A second call, including the one from the destructor, returns at once.
  if (d.stopped.exchange(true)) return;
  if (d.acceptor) {
    std::promise<void> closed;
    net::post(d.acceptor->get_executor(), [&] {
      beast::error_code ec;
      d.acceptor->close(ec);
      closed.set_value();
    });
    // Waited for only when io threads exist: without them nothing runs the posted close, and
    // waiting would block forever.
    if (!d.threads.empty()) closed.get_future().wait();
  }
  // Sockets get a close frame; a short grace period lets it go out before the loop stops.
  d.registry.closeAll();
  // At most 50 polls of 10 ms (0.5 s) for sessions to leave the registry.
  for (int i = 0; i < 50 && d.registry.size() > 0 && !d.threads.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Handlers still queued are abandoned; run returns on each thread, so the joins finish.
  d.ioc.stop();
  for (auto& t : d.threads)
    if (t.joinable()) t.join();
  d.threads.clear();
  // A slow operation under way finishes its database work; queued ones are dropped.
  d.workers.stop();
  d.workers.join();
}

}  // namespace velmora::backend::http
