/*
 * Embeds seven PNG files into read-only data with assembler .incbin directives and exposes each
 * file as a view between its start and end symbols.
 */
#include "product_icon.hpp"

#define VELMORA_STR2(x) #x
#define VELMORA_STR(x) VELMORA_STR2(x)
// Each use defines velmora_icon_N and velmora_icon_N_end around VELMORA_ICON_DIR/velmora-N.png;
// VELMORA_STR quotes the directory macro, and .previous restores the prior section.
#define VELMORA_ICON(size)                                                                  \
    __asm__(".section .rodata\n.balign 16\n.globl velmora_icon_" #size "\nvelmora_icon_" #size \
            ":\n.incbin \"" VELMORA_STR(VELMORA_ICON_DIR) "/velmora-" #size ".png\"\n"              \
            ".globl velmora_icon_" #size "_end\nvelmora_icon_" #size "_end:\n.previous\n");       \
    extern "C" const char velmora_icon_##size[], velmora_icon_##size##_end[];

VELMORA_ICON(16)
VELMORA_ICON(24)
VELMORA_ICON(32)
VELMORA_ICON(48)
VELMORA_ICON(64)
VELMORA_ICON(128)
VELMORA_ICON(256)

namespace velmora {

namespace {
// The length is the end symbol's address minus the start's, which is the file's exact size.
std::string_view span(const char* begin, const char* end) { return {begin, static_cast<size_t>(end - begin)}; }
}  // namespace

const std::array<std::string_view, 7>& productIconPngs() {
    static const std::array<std::string_view, 7> pngs = {
        span(velmora_icon_16, velmora_icon_16_end),   span(velmora_icon_24, velmora_icon_24_end),
        span(velmora_icon_32, velmora_icon_32_end),   span(velmora_icon_48, velmora_icon_48_end),
        span(velmora_icon_64, velmora_icon_64_end),   span(velmora_icon_128, velmora_icon_128_end),
        span(velmora_icon_256, velmora_icon_256_end),
    };
    return pngs;
}

}  // namespace velmora
