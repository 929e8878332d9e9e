// Random identifiers and secrets (libsodium's CSPRNG).
#pragma once

#include <cstdint>
#include <string>

namespace velmora::backend {

// Random (version 4) UUID, lower-case 8-4-4-4-12.
std::string newUuid();
// `bytes` random bytes as URL-safe base64 without padding (bearer tokens, captcha ids).
std::string randomToken(std::size_t bytes);
// Uniform in [0, upperExclusive).
std::uint32_t randomBelow(std::uint32_t upperExclusive);
// SHA-256 of `text`, lower-case hex (how tokens are stored).
std::string sha256Hex(const std::string& text);

}  // namespace velmora::backend
