// Argon2id password hashes (libsodium's crypto_pwhash_str, interactive limits).
#pragma once

#include <string>

namespace velmora::backend::domain {

std::string hashPassword(const std::string& password);
bool verifyPassword(const std::string& storedHash, const std::string& password);
// Spends the time of one verification, so that an unknown account answers as slowly as a
// known one with a wrong password.
void burnVerification(const std::string& password);

}  // namespace velmora::backend::domain
