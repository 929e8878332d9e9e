/*
 * Hashes and checks passwords with libsodium's crypto_pwhash string functions, and pads
 * unknown-account checks to the cost of a real one.
 */
#include "domain/passwords.hpp"

#include <sodium.h>

#include <stdexcept>

namespace velmora::backend::domain {

std::string hashPassword(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool verifyPassword(const std::string& storedHash, const std::string& password) {
  // An empty or over-long stored value is rejected before libsodium reads it, since the string
  // must end inside crypto_pwhash_STRBYTES.
  if (storedHash.empty() || storedHash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
}

void burnVerification(const std::string& password) {
  // The dummy hash is computed once, on the first call; each call then verifies the given password
  // against it.
  static const std::string dummy = hashPassword("velmora-timing-equaliser");
  (void)verifyPassword(dummy, password);
}

}  // namespace velmora::backend::domain
