// The Windows window icon: the executable's icon group 1 set as the window's big and small
// icon. Windows-only; run at every runtime-ready event of the main window.
#pragma once

#include <cstdint>

namespace velmora {

class PlatformWindow {
public:
    virtual ~PlatformWindow() = default;
    // The native window handle (HWND); 0 while the native window does not exist.
    virtual std::uintptr_t nativeHandle() const = 0;
};

// Every failure is silent: the window then keeps the icon the shell gave it.
void applyPlatformWindowIcon(const PlatformWindow& window);

}  // namespace velmora
