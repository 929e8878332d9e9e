// Diagnostic lines on standard error, prefixed with the UTC date-time. Callers never pass a
// token, a password or an Authorization value.
#pragma once

#include <string_view>

namespace velmora::backend {

void logLine(std::string_view text);

}  // namespace velmora::backend
