// Small text rules shared by the domain modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::backend {

// Number of Unicode code points; std::string::npos when `s` is not valid UTF-8.
std::size_t utf8Length(std::string_view s);
std::string trim(std::string_view s);
// Mainland mobile number: 11 digits, the first 1, the second 3 to 9.
bool isMobileNumber(std::string_view s);
// 3 to 20 of A-Z, a-z, 0-9 and '_'.
bool isValidUsername(std::string_view s);
// Non-space-non-@ run, '@', run, '.', run (the editor's rule).
bool isValidEmail(std::string_view s);
// Keeps at most `maxBytes`, cutting on a code-point boundary.
std::string truncateUtf8(std::string_view s, std::size_t maxBytes);

}  // namespace velmora::backend
