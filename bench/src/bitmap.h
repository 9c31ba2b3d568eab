// The BMP writer of the image files: bottom-up rows padded to four bytes, a
// grey palette for 8-bit images.
#pragma once

#include <cstdint>
#include <string>

namespace gevbench {

// 0 written, 1 the file could not be created, 2 a write failed. 16 bits per
// pixel are written as 8-bit grey from one byte per pixel. The buffer holds
// width × height × (written depth / 8) bytes.
int writeBitmap(const std::string& path, uint32_t width, uint32_t height, uint32_t bitsPerPixel, const uint8_t* buffer);

}  // namespace gevbench
