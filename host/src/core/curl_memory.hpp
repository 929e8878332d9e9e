// libcurl's process-wide set-up, with allocation functions that keep a thread's freed receive
// buffer for the next transfer it runs.
#pragma once

#include <cstddef>

namespace velmora {

// Initialises libcurl once for the process; later calls only return the first call's result.
bool initCurl();

// The allocation functions given to libcurl, exposed for tests.
void* curlMalloc(std::size_t size);
void curlFree(void* block);

}  // namespace velmora
