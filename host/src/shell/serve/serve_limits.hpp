// Bounds of serve mode: sizes and times a client may use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora {

struct ServeLimits {
    std::chrono::milliseconds idleTimeout{60000};     // keep-alive wait for the next request
    std::chrono::milliseconds requestTimeout{60000};  // head and body of one request, from its first byte
    std::chrono::milliseconds writeTimeout{60000};    // one send that the peer does not drain
    std::size_t maxConnections = 512;                 // one thread each
    std::uint32_t headerLimit = 16 * 1024;            // request line and fields
    std::uint64_t bodyLimit = 64ull << 20;            // request bodies are held whole
};

}  // namespace velmora
