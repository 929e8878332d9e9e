// A relayed request run on its connection's event loop: the relay's transfer is driven by the
// loop's reactor (libcurl's socket interface) and the answer is written without blocking, so
// neither the backend nor a slow reader holds a thread.
#pragma once

#include <utility>  // before any Asio header (Boost 1.74 misses it in awaitable.hpp)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http.hpp"
#include "relay.hpp"
#include "wire_writer.hpp"

namespace velmora {

using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

struct RelayCallContext {
    const Relay& relay;
    LoopSocket& socket;                    // the client's connection; outlives the call
    std::atomic<std::int64_t>& deadline;   // steady-clock ns until which a stalled write may wait; 0: none
    std::chrono::milliseconds writeTimeout;
};

// Relays `req` and frames the answer with `options`; calls `done` on the loop once the answer
// has left (or the connection failed).
void startRelayCall(const RelayCallContext& context, Request req, WireWriter::Options options,
                    std::function<void(WireWriter::End)> done);

}  // namespace velmora
