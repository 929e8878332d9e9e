#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Content type of an answer that names none, judged from its first bytes the way browsers
// sniff (HTML tags, image and font signatures, text versus binary).
std::string sniffContentType(std::string_view firstBytes);

}  // namespace velmora
