// The network front of the service: HTTP/1.1 for the REST API under /api/v1 and the WebSocket
// channel at /ws, on a few io threads. Beast stays inside server.cpp and ws_session.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace velmora::backend {
namespace ws {
class Hub;
}
namespace http {

class Router;

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8600;  // 0: any free port (see Server::port)
  int threads = 4;
  // Workers for slow routes (password hashing); they also bound the memory Argon2id takes
  // (64 MiB per hash at a time).
  int workerThreads = 2;
  std::size_t jsonBodyLimit = 1024 * 1024;
  std::size_t headerLimit = 16 * 1024;
  std::chrono::seconds readTimeout{30};
  std::chrono::milliseconds wsAuthTimeout{10000};  // unauthenticated sockets are closed after it
  std::size_t wsMessageLimit = 1024 * 1024;
};

class Server {
 public:
  Server(ServerOptions options, const Router& router, ws::Hub& hub);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts the io threads; throws when the address cannot be bound.
  void start();
  unsigned short port() const;
  // Stops accepting, closes every socket and joins the io threads. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
}  // namespace velmora::backend
