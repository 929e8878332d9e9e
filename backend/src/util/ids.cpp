/*
 * Produces identifiers and secrets from libsodium's random generator: a version 4 UUID built from
 * 16 random bytes, a URL-safe unpadded base64 token, a uniform number below a bound, and a SHA-256
 * hex digest. The functions share no state.
 */
#include "util/ids.hpp"

#include <sodium.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora::backend {

std::string newUuid() {
  boost::uuids::uuid u;
  randombytes_buf(u.data, sizeof u.data);
  // Overwrites the high nibble of byte 6 and the top two bits of byte 8, leaving the other 122
  // bits random.
  u.data[6] = static_cast<std::uint8_t>((u.data[6] & 0x0F) | 0x40);  // version 4
  u.data[8] = static_cast<std::uint8_t>((u.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(u);
}

std::string randomToken(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string out(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The buffer is sized with room for the terminating NUL that sodium_bin2base64 writes, and
  // cutting at it keeps only the encoded characters; for example, 32 random bytes give 43
  // characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::uint32_t randomBelow(std::uint32_t upperExclusive) { return randombytes_uniform(upperExclusive); }

std::string sha256Hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // The buffer holds the 64 hex digits plus the NUL that sodium_bin2hex writes.
  return hex;
}

}  // namespace velmora::backend
