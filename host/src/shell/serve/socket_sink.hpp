// Blocking sends on a (possibly non-blocking) stream socket, bounded by a timeout per stall.
#pragma once

#include <chrono>

#include "transport.hpp"

namespace velmora {

class SocketSink final : public Sink {
public:
    SocketSink(int fd, std::chrono::milliseconds stallTimeout) : fd_(fd), stallTimeout_(stallTimeout) {}
    bool send(std::span<const std::string_view> pieces) override;
    int fd() const { return fd_; }

private:
    int fd_;
    std::chrono::milliseconds stallTimeout_;
};

}  // namespace velmora
