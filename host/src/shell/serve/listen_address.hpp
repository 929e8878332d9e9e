// The address serve mode listens on: a loopback IP literal and a port, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct ListenAddress {
    std::string ip;  // canonical text of the literal: "127.0.0.1", "::1"
    bool v6 = false;
    std::uint16_t port = 0;
};

// Parses "IPv4:PORT" or "[IPv6]:PORT". Only 127.0.0.0/8 and ::1 are accepted: the server is
// reachable from this machine alone. Names (even "localhost") are refused, since the Host check
// compares against the literal. On refusal `why` says what is wrong.
std::optional<ListenAddress> parseLoopbackAddress(std::string_view text, std::string* why = nullptr);

// "127.0.0.1:8080" or "[::1]:8080": the authority a client puts in its Host header.
std::string authorityOf(const ListenAddress& address, std::uint16_t port);

}  // namespace velmora
