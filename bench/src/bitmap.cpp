/*
 * Writes an image buffer as an uncompressed BMP: the headers are collected in memory and written
 * in one go, then the rows follow from the last to the first. The written depth, which may differ
 * from the one asked for, decides row size, palette and data offset.
 */
#include "bitmap.h"

#include <cstdio>
#include <vector>

namespace gevbench {

namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kPaletteEntries = 256;

// Low byte first, as BMP wants its numbers; bits above the sixteenth are dropped.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

}  // namespace

int writeBitmap(const std::string& path, uint32_t width, uint32_t height, uint32_t bitsPerPixel, const uint8_t* buffer) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 1;
  const uint32_t depth = bitsPerPixel == 16 ? 8 : bitsPerPixel;
  const uint64_t bytesPerPixel = depth / 8;
  const uint64_t rowBytes = uint64_t{width} * bytesPerPixel;
  // Rounds up to a multiple of four: 10 bytes give 13, and clearing the two low bits leaves 12.
  const uint64_t paddedRow = (rowBytes + 3) & ~uint64_t{3};
  // With a palette this is 14 + 40 + 1024 = 1078.
  const uint32_t dataOffset = kFileHeaderBytes + kInfoHeaderBytes + (depth == 8 ? kPaletteEntries * 4 : 0);
  const uint64_t imageBytes = paddedRow * height;
  // A BMP counts its sizes in 32 bits; a larger image cannot be written.
  if (imageBytes + dataOffset > UINT32_MAX || bytesPerPixel == 0 || buffer == nullptr) {
    std::fclose(f);
    return 2;
  }
  std::vector<uint8_t> head;
  put16(head, 0x4D42);  // "BM"
  put32(head, static_cast<uint32_t>(dataOffset + imageBytes));
  put16(head, 0);
  put16(head, 0);
  put32(head, dataOffset);
  put32(head, kInfoHeaderBytes);
  put32(head, width);
  put32(head, height);
  put16(head, 1);
  put16(head, depth);
  put32(head, 0);
  put32(head, static_cast<uint32_t>(imageBytes));
  put32(head, 0);
  put32(head, 0);
  // An image reduced from 16 bits stores zero here, which in a BMP means the full palette for the
  // depth, so 256 entries as well.
  put32(head, bitsPerPixel == 8 ? kPaletteEntries : 0);
  put32(head, bitsPerPixel == 8 ? kPaletteEntries : 0);
  if (depth == 8) {
    for (uint32_t i = 0; i < kPaletteEntries; ++i) {
      head.push_back(static_cast<uint8_t>(i));
      head.push_back(static_cast<uint8_t>(i));
      head.push_back(static_cast<uint8_t>(i));
      head.push_back(0);
    }
  }
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  std::vector<uint8_t> row(paddedRow, 0);
  for (uint32_t r = 0; ok && r < height; ++r) {
    // Source rows are packed without padding; the file's first row is the buffer's last.
    const uint8_t* source = buffer + uint64_t{height - 1 - r} * rowBytes;
    std::copy(source, source + rowBytes, row.begin());
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  // Buffered bytes may reach the disk only at the close, so its failure counts as a failed write.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 0 : 2;
}

}  // namespace gevbench
