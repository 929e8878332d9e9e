/*
 * Blocking HTTP and WebSocket clients that tests use to talk to a server on 127.0.0.1. httpRequest
 * opens a fresh connection for each call, sends one request and reads one response. Api builds on
 * it by adding the /api/v1 prefix and a Bearer header. WsClient runs its own io_context on a
 * background thread: incoming frames are parsed and queued under a mutex, and outgoing texts are
 * posted to that thread and written one at a time from an outbox. Callers block in waitFor until a
 * matching frame arrives, the socket closes or the timeout passes. Requests over the socket are
 * paired with their responses through an X-Request-ID header.
 */
#include <utility>

#include "clients.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::test {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Parses without throwing. A body that is not JSON fails the test and is replaced by an empty
// object, so callers can still index into the result.
json HttpReply::envelope() const {
  json j = json::parse(body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << body;
  return j.is_discarded() ? json::object() : j;
}

HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, const Headers& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // The verb is parsed from the method text, and 11 selects HTTP/1.1.
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::user_agent, "velmora-tests");
  // The JSON content type is only a default. Caller headers are set after it and can override it,
  // as upload does for multipart.
  if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
  for (const auto& [k, v] : headers) req.set(k, v);
  // An unknown verb string is still sent as written, which lets tests use methods the server does
  // not recognise.
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  req.body() = body;
  req.prepare_payload();
  beast::error_code ec;
  bhttp::write(stream, req, ec);  // a refused body may be cut short; the answer is still read
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the parser's body limit to 64 MiB so large responses are read whole.
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(stream, buffer, parser, ec);
  HttpReply reply;
  // ec holds the result of the read at this point. On failure the test is failed and a reply with
  // default fields is returned.
  if (ec) {
    ADD_FAILURE() << "HTTP " << method << " " << target << ": " << ec.message();
    return reply;
  }
  auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Header names are lowercased so tests can look them up in a single form.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  reply.body = res.body();
  // Any shutdown error lands in ec and is ignored.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return reply;
}

HttpReply Api::get(const std::string& target, const std::string& token) const {
  return send("GET", target, {}, token);
}
HttpReply Api::post(const std::string& target, const json& body, const std::string& token) const {
  return send("POST", target, body.dump(), token);
}
HttpReply Api::put(const std::string& target, const json& body, const std::string& token) const {
  return send("PUT", target, body.dump(), token);
}
HttpReply Api::send(const std::string& method, const std::string& target, const std::string& rawBody,
                    const std::string& token, Headers headers) const {
  // The headers are taken by value, so adding the Bearer entry does not change the caller's map.
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  return httpRequest(port_, method, "/api/v1" + target, rawBody, headers);
}

// outbox and the socket are only touched on the io thread. frames and closed are shared with test
// threads under mutex, and cv is signalled on each new frame and on close.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<json> frames;
  bool closed = false;
  std::atomic<std::uint64_t> nextId{1};

  // Each completed read schedules the next one, so one read stays pending until an error occurs.
  // The error marks the client closed and wakes every waiter. The buffer is emptied after each
  // frame, and a frame that is not JSON is still queued as {"unparsable": true}.
  void do_read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      json frame = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      frames.push_back(frame.is_discarded() ? json{{"unparsable", true}} : frame);
      cv.notify_all();
      do_read();
    });
  }

  // outbox.front() must stay alive until its write completes, so it is popped only inside the
  // handler. The next write starts from there, which keeps writes from overlapping. After an
  // error, the rest of the outbox is left unsent.
  void do_write() {
    ws.async_write(net::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      outbox.pop_front();
      if (!ec && !outbox.empty()) do_write();
    });
  }
};

// Connecting and the handshake run synchronously on the calling thread, so a failure surfaces
// here. Only after that is the first read queued and the io thread started.
WsClient::WsClient(unsigned short port, const std::string& userAgent) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  beast::get_lowest_layer(d.ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  d.ws.set_option(websocket::stream_base::decorator([userAgent](websocket::request_type& req) {
    req.set(bhttp::field::user_agent, userAgent);
  }));
  d.ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  d.do_read();
  d.thread = std::thread([&d] { d.ioc.run(); });
}

// Closing the socket on the io thread makes the pending read fail. That leaves run() with no work,
// so join returns.
WsClient::~WsClient() {
  auto& d = *impl_;
  net::post(d.ioc, [&d] {
    beast::error_code ec;
    beast::get_lowest_layer(d.ws).socket().close(ec);
  });
  d.thread.join();
}

void WsClient::sendText(const std::string& text) {
  auto& d = *impl_;
  // Posting the work to the io thread means outbox needs no lock. A write is started only when the
  // outbox was empty, because otherwise the running write chain will reach the new text.
  net::post(d.ioc, [&d, text] {
    d.outbox.push_back(text);
    if (d.outbox.size() == 1) d.do_write();
  });
}

std::string WsClient::sendRequest(const std::string& method, const std::string& path, const json& body,
                                  const std::string& token) {
  // Ids run "req-1", "req-2" and so on. The counter is atomic, so several threads can send at
  // once.
  std::string id = "req-" + std::to_string(impl_->nextId++);
  json headers{{"X-Request-ID", id}};
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  sendText(json{{"method", method}, {"path", path}, {"body", body}, {"headers", headers}}.dump());
  return id;
}

std::optional<json> WsClient::call(const std::string& method, const std::string& path, const json& body,
                                   const std::string& token, std::chrono::milliseconds timeout) {
  std::string id = sendRequest(method, path, body, token);
  return waitFor(
      [&](const json& f) {
        // Only "resp" frames whose headers echo this request's X-Request-ID count as the answer.
        return f.value("type", "") == "resp" && f["headers"].value("X-Request-ID", "") == id;
      },
      timeout);
}

bool WsClient::authenticate(const std::string& token) {
  auto resp = call("GET", "/api/v1/current-user", json::object(), token);
  // Succeeds only when a response arrives, its X-Code header is the string "200" and its body code
  // is 0. A missing code reads as -1 and fails.
  return resp && (*resp)["headers"].value("X-Code", "") == "200" && (*resp)["body"].value("code", -1) == 0;
}

std::optional<json> WsClient::waitFor(const std::function<bool(const json&)>& match,
                                      std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  // Frames that do not match stay queued for later waits. The earliest matching frame is removed
  // and returned.
  std::unique_lock lock(d.mutex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = d.frames.begin(); it != d.frames.end(); ++it) {
      if (match(*it)) {
        json found = std::move(*it);
        d.frames.erase(it);
        return found;
      }
    }
    // Frames that were already queued are searched before a closed stream gives up.
    if (d.closed) return std::nullopt;
    // After a timeout, one last scan catches a frame pushed just as the deadline passed. A wakeup
    // before the deadline loops back and rescans.
    if (d.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (auto it = d.frames.begin(); it != d.frames.end(); ++it)
        if (match(*it)) {
          json found = std::move(*it);
          d.frames.erase(it);
          return found;
        }
      return std::nullopt;
    }
  }
}

std::optional<json> WsClient::waitForNotify(const std::string& event, std::chrono::milliseconds timeout) {
  return waitFor([&](const json& f) { return f.value("type", "") == "notify" && f.value("event", "") == event; },
                 timeout);
}

// Counts frames that arrived but no wait has claimed yet.
std::size_t WsClient::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames.size();
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  std::unique_lock lock(d.mutex);
  // The predicate guards against spurious wakeups and returns at once if the stream is already
  // closed.
  return d.cv.wait_for(lock, timeout, [&] { return d.closed; });
}

}  // namespace velmora::test
