// Where serve mode's bytes go and come from: a socket, or a buffer when the parser is driven
// from memory (fuzzing, tests).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmora {

// The outgoing side of a connection.
class Sink {
public:
    virtual ~Sink() = default;
    // Sends all pieces in order, in as few writes as possible. False when the peer has gone or
    // stopped reading for too long; the connection is then unusable.
    virtual bool send(std::span<const std::string_view> pieces) = 0;
};

// Both sides, read synchronously.
class Transport : public Sink {
public:
    enum class ReadStatus {
        ok,
        closed,    // the peer closed its side
        idle,      // no next request came within the wait the transport allows between requests
        timedOut,  // a request that began did not arrive in time
        failed,
    };
    struct ReadResult {
        std::size_t size = 0;
        ReadStatus status = ReadStatus::ok;
    };
    // The connection now waits for its next request.
    virtual void awaitRequest() {}
    // A request has begun (bytes of it were already buffered): no more idle wait.
    virtual void beginRequest() {}
    virtual ReadResult read(char* data, std::size_t size) = 0;
};

}  // namespace velmora
