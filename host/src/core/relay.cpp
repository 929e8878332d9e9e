#include "relay.hpp"

// Placeholder until the libcurl relay lands.
namespace velmora {
struct Relay::Client {};
Relay::Relay(RelayOptions options) : options_(std::move(options)), client_(std::make_unique<Client>()) {}
Relay::~Relay() = default;
void Relay::proxyAPI(const Request&, ResponseWriter& w) const {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(502);
    w.write("{\"code\":502,\"message\":\"后端服务不可用\"}\n");
}
}  // namespace velmora
