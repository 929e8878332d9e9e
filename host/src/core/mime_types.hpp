#pragma once

#include <map>
#include <string>

namespace velmora {

// Content types by file-name extension (with the dot); keys compare exactly, case included.
extern const std::map<std::string, std::string> mimeTypes;

}  // namespace velmora
