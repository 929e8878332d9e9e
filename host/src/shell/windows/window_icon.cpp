#include "window_icon.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>

namespace velmora {

namespace {

constexpr UINT kImageIcon = 1;            // IMAGE_ICON
constexpr UINT kLrDefaultSize = 0x40;     // LR_DEFAULTSIZE
constexpr UINT kLrShared = 0x8000;        // LR_SHARED
constexpr UINT kWmSetIcon = 0x80;         // WM_SETICON
constexpr WPARAM kIconBig = 1;            // ICON_BIG
constexpr WPARAM kIconSmall = 0;          // ICON_SMALL
constexpr WORD kIconResource = 1;

// A system function bound by name at start and resolved on first use, from the system
// directory only (no DLL planted beside the executable can stand in for it).
class LazyProc {
public:
    LazyProc(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}

    FARPROC get() const {
        std::call_once(once_, [this] {
            HMODULE module = LoadLibraryExW(dll_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (module) proc_ = GetProcAddress(module, name_);
        });
        return proc_;
    }

private:
    const wchar_t* dll_;
    const char* name_;
    mutable std::once_flag once_;
    mutable FARPROC proc_ = nullptr;
};

using GetModuleHandleWFn = HMODULE(WINAPI*)(LPCWSTR);
using LoadImageWFn = HANDLE(WINAPI*)(HINSTANCE, LPCWSTR, UINT, int, int, UINT);
using SendMessageWFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

const LazyProc procGetModuleHandleW(L"kernel32.dll", "GetModuleHandleW");
const LazyProc procLoadImageW(L"user32.dll", "LoadImageW");
const LazyProc procSendMessageW(L"user32.dll", "SendMessageW");

template <typename Fn>
Fn as(const LazyProc& proc) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc.get()));
}

}  // namespace

void applyPlatformWindowIcon(const PlatformWindow& window) {
    auto getModuleHandle = as<GetModuleHandleWFn>(procGetModuleHandleW);
    auto loadImage = as<LoadImageWFn>(procLoadImageW);
    auto sendMessage = as<SendMessageWFn>(procSendMessageW);
    if (!getModuleHandle || !loadImage || !sendMessage) return;

    HMODULE module = getModuleHandle(nullptr);
    if (!module) return;
    // Shared icons belong to the system: loading them again returns the same handles and
    // they are never destroyed here.
    HANDLE big = loadImage(module, MAKEINTRESOURCEW(kIconResource), kImageIcon, 0, 0, kLrDefaultSize | kLrShared);
    HANDLE small = loadImage(module, MAKEINTRESOURCEW(kIconResource), kImageIcon, 16, 16, kLrDefaultSize | kLrShared);
    if (!big && !small) return;

    HWND hwnd = reinterpret_cast<HWND>(window.nativeHandle());
    if (!hwnd) return;
    if (big) sendMessage(hwnd, kWmSetIcon, kIconBig, reinterpret_cast<LPARAM>(big));
    if (small) sendMessage(hwnd, kWmSetIcon, kIconSmall, reinterpret_cast<LPARAM>(small));
}

}  // namespace velmora
