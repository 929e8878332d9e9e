#include "window.hpp"

#include "log.hpp"

namespace velmora {
int runWindow(const Handler&) {
    logLine("the desktop window is not built yet");
    return 1;
}
}  // namespace velmora
