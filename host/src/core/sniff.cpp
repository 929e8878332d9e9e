/*
 * Guesses a content type from at most the first 512 bytes. Leading whitespace is skipped only for
 * the HTML and XML tag checks. Fixed byte signatures and byte-order marks come next, tested on the
 * unstripped data. A final scan for control bytes separates binary from UTF-8 text.
 */
#include "sniff.hpp"

#include <array>

#include "http.hpp"

namespace velmora {

namespace {

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An HTML tag opener: the tag, case-insensitive, followed by a space or ">".
bool htmlTagAt(std::string_view s, std::string_view tag) {
    // The data must be longer than the tag, since one byte after it must be a space or '>'; "<A"
    // at the very end of the data does not match.
    if (s.size() <= tag.size() || !iequals(s.substr(0, tag.size()), tag)) return false;
    char next = s[tag.size()];
    return next == ' ' || next == '>';
}

// Control bytes other than tab, line feed, form feed, carriage return and escape mark the data as
// binary.
bool isBinary(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string sniffContentType(std::string_view data) {
    // Anything shorter than 512 bytes is taken whole.
    data = data.substr(0, 512);
    std::string_view text = data;
    while (!text.empty() && isWhitespace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);

    static constexpr std::array htmlTags = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                            "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                            "<BODY", "<BR", "<P", "<!--"};
    for (const char* tag : htmlTags)
        if (htmlTagAt(text, tag)) return "text/html; charset=utf-8";
    if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";

    struct Signature {
        std::string_view magic;
        const char* type;
    };
    // The icon signature is given an explicit length because its leading zero bytes would end a
    // plain literal's length at the first byte.
    static constexpr std::array<Signature, 12> signatures = {{
        {"%PDF-", "application/pdf"},
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"BM", "image/bmp"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"OggS", "application/ogg"},
        {"PK\x03\x04", "application/zip"},
        {"\x1f\x8b\x08", "application/x-gzip"},
    }};
    for (const auto& sig : signatures)
        if (startsWith(data, sig.magic)) return sig.type;
    // Both checks need 12 bytes: the WEBP form type sits at offsets 8 to 11, and "ftyp" at offsets
    // 4 to 7.
    if (data.size() >= 12 && startsWith(data, "RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
    if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return "video/mp4";
    // Byte-order marks are tested before the binary scan, since UTF-16 text holds zero bytes that
    // the scan would take for binary.
    if (startsWith(data, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";
    if (startsWith(data, "\xfe\xff")) return "text/plain; charset=utf-16be";
    if (startsWith(data, "\xff\xfe")) return "text/plain; charset=utf-16le";

    for (unsigned char c : data)
        if (isBinary(c)) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

}  // namespace velmora
