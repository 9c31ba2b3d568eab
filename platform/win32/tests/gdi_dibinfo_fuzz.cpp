// The application's gdi32 reading a BITMAPINFO of the input's choosing:
// what it accepts fits the bytes it was given and describes rows that the
// pixel access reads and writes within their block.
#include "win32/gdi_dibinfo.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace win32::gdi;
  if (size < 1) return 0;
  const uint32_t usage = data[0] & 1;
  std::vector<uint8_t> info(data + 1, data + size);
  const std::vector<uint32_t> palette = {0x0000FF, 0x00FF00, 0xFF0000};
  DibInfo d;
  if (!parseDibInfo(info.data(), info.size(), usage, palette, &d)) return 0;
  if (d.headerSize > info.size() || d.tableOffset > info.size()) std::abort();
  if (d.width <= 0 || d.height <= 0 || d.width > kLargestSide || d.height > kLargestSide) std::abort();
  if (d.bitCount <= 8 && d.format.colours.size() != d.coloursUsed) std::abort();
  // Rows of a small image only: every pixel read and written back.
  const size_t bytes = size_t(d.format.stride) * size_t(d.height);
  if (bytes > (1u << 16)) return 0;
  std::vector<uint8_t> rows(bytes, 0x5A);
  Surface s = d.format;
  s.bits = rows.data();
  for (int32_t y = 0; y < s.height; ++y) {
    for (int32_t x = 0; x < s.width; ++x) s.set(x, y, s.get(x, y) ^ 0x010203);
  }
  return 0;
}
