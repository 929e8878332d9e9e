#pragma once

#include <array>
#include <string_view>

namespace velmora {

// The product icon as PNG images of 16, 24, 32, 48, 64, 128 and 256 pixels, compiled in.
const std::array<std::string_view, 7>& productIconPngs();

}  // namespace velmora
