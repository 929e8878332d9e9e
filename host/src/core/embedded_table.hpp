#pragma once

#include <cstddef>

namespace velmora {

struct EmbeddedFile {
    const char* name;
    const char* data;
    std::size_t size;
};

// Sorted by name; written by the build's generator.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace velmora
