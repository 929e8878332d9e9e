// Links the icon routine into a Windows program with the icon resource, so the test command
// proves the Windows sources build with mingw-w64.
#include <windows.h>

#include "window_icon.hpp"

namespace {
class ConsoleWindow final : public velmora::PlatformWindow {
public:
    std::uintptr_t nativeHandle() const override { return reinterpret_cast<std::uintptr_t>(GetConsoleWindow()); }
};
}  // namespace

int main() {
    ConsoleWindow window;
    velmora::applyPlatformWindowIcon(window);
    return 0;
}
