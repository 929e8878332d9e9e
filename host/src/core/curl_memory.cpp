#include "curl_memory.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora {

namespace {

// curl allocates a transfer's receive buffer (CURLOPT_BUFFERSIZE + 1 bytes) when the transfer
// starts and frees it when it ends. For a block that large glibc grows and trims the heap and
// merges its free lists, which a small answer pays for in full. Each thread keeps the last large
// block it freed for the next one.
constexpr std::size_t kKeptFrom = 64 * 1024;

struct KeptBlock {
    void* block = nullptr;
    std::size_t size = 0;
    bool gone = false;  // the thread is ending: nothing is kept any more
    ~KeptBlock() {
        std::free(block);
        block = nullptr;
        gone = true;
    }
};

thread_local KeptBlock kept;

std::size_t usableSize(void* block) {
#if defined(__GLIBC__)
    return malloc_usable_size(block);
#else
    (void)block;
    return 0;  // nothing is kept
#endif
}

char* curlStrdup(const char* s) { return ::strdup(s); }
void* curlRealloc(void* block, std::size_t size) { return std::realloc(block, size); }
void* curlCalloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

}  // namespace

void* curlMalloc(std::size_t size) {
    if (size >= kKeptFrom && kept.block && kept.size >= size) return std::exchange(kept.block, nullptr);
    return std::malloc(size);
}

void curlFree(void* block) {
    if (block && !kept.block && !kept.gone) {
        std::size_t size = usableSize(block);
        if (size >= kKeptFrom) {
            kept.block = block;
            kept.size = size;
            return;
        }
    }
    std::free(block);
}

bool initCurl() {
    static const CURLcode result =
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curlMalloc, &curlFree, &curlRealloc, &curlStrdup, &curlCalloc);
    return result == CURLE_OK;
}

}  // namespace velmora
