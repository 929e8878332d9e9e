// The /ws endpoint's socket. Internal to the server: included by server.cpp and
// ws_session.cpp only, since it brings Beast in.
#pragma once

#include <utility>

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::backend::http {
class Router;
}

namespace velmora::backend::ws {

class Hub;

// Live sockets, so that a stopping server can close them.
class SessionRegistry {
 public:
  struct Closable {
    virtual ~Closable() = default;
    virtual void closeGoingAway() = 0;
  };
  void add(std::uint64_t id, std::weak_ptr<Closable> s);
  void remove(std::uint64_t id);
  void closeAll();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Closable>> sessions_;
};

struct ChannelSettings {
  const http::Router& router;
  Hub& hub;
  SessionRegistry& registry;
  boost::asio::thread_pool& workers;  // serves the frames of slow routes
  std::chrono::milliseconds authTimeout;
  std::size_t messageLimit;
};

// Takes over a stream whose upgrade request has been read, and runs the socket until it closes.
void runChannel(boost::beast::tcp_stream stream,
                boost::beast::http::request<boost::beast::http::string_body> upgrade,
                std::string peerIp, const ChannelSettings& settings);

}  // namespace velmora::backend::ws
