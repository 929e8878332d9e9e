/*
 * Builds small demo files in memory. makePng lays out raw RGB rows and wraps them in a zlib stream
 * of stored deflate blocks. It then frames that stream with the PNG signature and length, type and
 * CRC chunks. makePdf writes five numbered objects, followed by a cross-reference table of their
 * byte offsets.
 */
#include "domain/demo_files.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::backend::domain {

namespace {

// Table-driven CRC-32 with the reflected polynomial that PNG chunks use. The 256-entry table is
// built once, on the first call. The start value and the final inversion are both all ones.
std::uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Writes the most significant byte first, as PNG lengths, sizes and checksums require.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The CRC covers the four type bytes and the data but not the length, and `type` must point at
// four characters.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  png += typed;
  put32(png, crc32(typed));
}

}  // namespace

std::string makePng(int width, int height) {
  std::string raw;  // filter byte 0, then RGB per row
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      // Red runs from 80 at the left towards 229, green runs from 70 at the top towards 189, and
      // blue stays 230. For example, width 100 and x 50 give 80 + 75 = 155.
      raw.push_back(static_cast<char>(80 + x * 150 / width));
      raw.push_back(static_cast<char>(70 + y * 120 / height));
      raw.push_back(static_cast<char>(230));
    }
  }
  // zlib: header, stored (uncompressed) deflate blocks of at most 65535 bytes, Adler-32.
  std::string z = {0x78, 0x01};
  // The `at == 0` test lets empty image data still produce one final, empty block. Each block
  // header is a final-flag byte, then the length and its one's complement, both low byte first;
  // 300 bytes give 2C 01 D3 FE.
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  // Adler-32 of the uncompressed rows, appended most significant byte first as the zlib trailer.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string makePdf(const std::string& line) {
  std::string text;
  for (char c : line) {
    // Parentheses and backslashes are escaped so that the line stays one PDF string literal.
    if (c == '(' || c == ')' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  std::string stream = "BT /F1 18 Tf 60 760 Td (" + text + ") Tj ET";
  // Objects are numbered from 1 in this order, and the `n 0 R` references inside them rely on it,
  // so reordering breaks the page tree.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    std::string n = std::to_string(off);
    // Each entry is a ten-digit zero-padded offset, generation 00000 and `n`, twenty bytes with
    // the space and newline. Object 0 is the free entry written just above.
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace velmora::backend::domain
