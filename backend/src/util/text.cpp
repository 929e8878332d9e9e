/*
 * Helpers that validate and trim user-supplied text; each is a pure function of its arguments.
 */
#include "util/text.hpp"

#include <cctype>

namespace velmora::backend {

std::size_t utf8Length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four; a stray continuation byte or a higher lead is invalid. Example: "é" is C3 A9
    // and counts as one code point.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::string::npos;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::string::npos;
    i += len;
    ++count;
  }
  return count;
}

std::string trim(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool isMobileNumber(std::string_view s) {
  if (s.size() != 11 || s[0] != '1' || s[1] < '3' || s[1] > '9') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isValidUsername(std::string_view s) {
  if (s.size() < 3 || s.size() > 20) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool isValidEmail(std::string_view s) {
  auto isRunChar = [](char c) { return c != '@' && !std::isspace(static_cast<unsigned char>(c)); };
  auto at = s.find('@');
  // The local part must be non-empty and free of '@' and whitespace.
  if (at == std::string_view::npos || at == 0) return false;
  for (std::size_t i = 0; i < at; ++i)
    if (!isRunChar(s[i])) return false;
  auto domain = s.substr(at + 1);
  // A run, a dot, a run, where a run may itself hold dots.
  auto dot = domain.find('.', 1);
  if (dot == std::string_view::npos || dot + 1 >= domain.size()) return false;
  for (char c : domain)
    if (!isRunChar(c)) return false;
  return true;
}

std::string truncateUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

}  // namespace velmora::backend
