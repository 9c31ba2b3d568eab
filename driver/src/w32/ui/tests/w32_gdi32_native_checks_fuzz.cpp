// gdi32's native checks on headers and pen arguments of the input's
// choosing: the sizes the DIB rule gives never pass the largest block,
// agree with the rule's own arithmetic for the headers it accepts, and the
// header is never read past its 40 bytes; a pen never sends more than 16
// dashes, and never any for another style.
#include "w32/ui/gdi32dibsizes.h"
#include "w32/ui/gdi32pencheck.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QXC::W32;
  // usage, lines, pen style, dash count; then the header bytes.
  if (size < 16) return 0;
  uint32_t usage, penStyle, styleCount;
  int32_t lines;
  std::memcpy(&usage, data, 4);
  std::memcpy(&lines, data + 4, 4);
  std::memcpy(&penStyle, data + 8, 4);
  std::memcpy(&styleCount, data + 12, 4);
  const uint32_t dashes = _boundedStyleCount(penStyle, styleCount);
  if (dashes > uint32_t(kMostUserStyleEntries)) std::abort();
  if ((penStyle & kPsStyleMask) != kPsUserStyle && dashes != 0) std::abort();
  // The header in a buffer of exactly its bytes, so a read past them is seen.
  std::vector<uint8_t> header(data + 16, data + size);
  if (header.size() < kDibInfoHeaderSize) return 0;
  header.resize(kDibInfoHeaderSize);
  uint32_t bits = 0, info = 0;
  if (!_dibSizes(&bits, &info, header.data(), usage, lines)) {
    if (bits != 0 || info != 0) std::abort();
    return 0;
  }
  if (bits > uint32_t(INT32_MAX) || info > uint32_t(INT32_MAX)) std::abort();
  const DibHeader h = _readDibHeader(header.data());
  if (info < h.biSize || info > h.biSize + 12 + 4 * kDibMostColours) std::abort();
  return 0;
}
