// The standard logger: one line per call on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Lines never carry tokens or passwords.
#pragma once

#include <string_view>

namespace velmora {

void logLine(std::string_view text);

}  // namespace velmora
