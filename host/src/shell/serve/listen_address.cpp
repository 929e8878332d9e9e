/*
 * Validates a listen address given as "IPv4:PORT" or "[IPv6]:PORT", accepting only loopback
 * literals. The IP is stored in canonical text, and authorityOf rebuilds the Host authority from
 * it.
 */
#include "listen_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace velmora {

namespace {

std::optional<ListenAddress> refuse(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return std::nullopt;
}

}  // namespace

std::optional<ListenAddress> parseLoopbackAddress(std::string_view text, std::string* why) {
    // The last colon separates the port, so the colons of "[::1]:8080" stay in the host.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return refuse(why, "expected IP:PORT, e.g. 127.0.0.1:8080");
    std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);

    // At most five digits keeps the sum far below overflow. 99999 passes here and is refused by
    // the range check below.
    if (portText.empty() || portText.size() > 5) return refuse(why, "bad port");
    unsigned port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return refuse(why, "bad port");
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return refuse(why, "bad port");

    ListenAddress out;
    out.port = static_cast<std::uint16_t>(port);
    char canonical[INET6_ADDRSTRLEN] = {};
    // Only a bracketed host is read as IPv6. An unbracketed "::1" fails the IPv4 parse.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string literal(host.substr(1, host.size() - 2));
        in6_addr a6{};
        if (inet_pton(AF_INET6, literal.c_str(), &a6) != 1) return refuse(why, "not an IP address");
        // Of IPv6, only ::1 itself is accepted.
        if (std::memcmp(&a6, &in6addr_loopback, sizeof a6) != 0)
            return refuse(why, "not a loopback address (only 127.0.0.0/8 and ::1)");
        inet_ntop(AF_INET6, &a6, canonical, sizeof canonical);
        out.v6 = true;
    } else {
        std::string literal(host);
        in_addr a4{};
        if (inet_pton(AF_INET, literal.c_str(), &a4) != 1) return refuse(why, "not an IP address");
        if ((ntohl(a4.s_addr) >> 24) != 127)
            return refuse(why, "not a loopback address (only 127.0.0.0/8 and ::1)");
        inet_ntop(AF_INET, &a4, canonical, sizeof canonical);
    }
    // The inet_ntop text, which may differ from the input spelling, e.g. "0:0::1" becomes "::1".
    out.ip = canonical;
    return out;
}

std::string authorityOf(const ListenAddress& address, std::uint16_t port) {
    std::string host = address.v6 ? "[" + address.ip + "]" : address.ip;
    return host + ":" + std::to_string(port);
}

}  // namespace velmora
