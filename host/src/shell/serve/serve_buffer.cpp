// Serve mode driven from memory: the requests of one connection whose input is a buffer.
#include <algorithm>
#include <cstring>

#include "exchange.hpp"
#include "serve.hpp"

namespace velmora {

namespace {

class BufferTransport final : public Transport {
public:
    explicit BufferTransport(std::string_view input) : input_(input) {}

    ReadResult read(char* data, std::size_t size) override {
        if (input_.empty()) return {0, ReadStatus::closed};
        std::size_t n = std::min(size, input_.size());
        std::memcpy(data, input_.data(), n);
        input_.remove_prefix(n);
        return {n, ReadStatus::ok};
    }
    bool send(std::span<const std::string_view> pieces) override {
        for (std::string_view p : pieces) output_.append(p);
        return true;
    }
    std::string take() { return std::move(output_); }

private:
    std::string_view input_;
    std::string output_;
};

}  // namespace

std::string serveBuffer(const Handler& handler, std::string_view input, std::string_view authority,
                        const ServeLimits& limits) {
    BufferTransport transport(input);
    boost::beast::flat_buffer buffer;
    try {
        serveRequests(transport, buffer, handler, authority, limits, nullptr);
    } catch (...) {
        // Out of memory while reading: the connection ends.
    }
    return transport.take();
}

}  // namespace velmora
