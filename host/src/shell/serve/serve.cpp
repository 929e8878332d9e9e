#include "serve.hpp"

#include "log.hpp"

namespace velmora {
int runServe(const Handler&, const std::string&) {
    logLine("serve mode is not built yet");
    return 1;
}
}  // namespace velmora
