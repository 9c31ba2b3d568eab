// What the application's gdi32.dll answers: device contexts, bitmaps and
// DIB sections, pens, brushes, fonts, palettes and regions kept as records
// (gdi_objects.h), drawing into memory surfaces with no screen. Text is
// measured in one built-in fixed cell of 8 x 16 pixels and not drawn.
#pragma once

#include "win32/modules.h"

#include <cstdint>

namespace win32 {

// The export table of "gdi32.dll"; the module table has it from the start.
ModuleExports gdi32Exports();

namespace gdi32 {

// The raster operations (ROP2 codes on pen colour and destination, ROP3
// codes on pattern, source and destination), bit by bit over 24-bit colours.
uint32_t applyRop2(int32_t rop2, uint32_t pen, uint32_t destination);
uint32_t applyRop3(uint32_t rop, uint32_t pattern, uint32_t source, uint32_t destination);

}  // namespace gdi32
}  // namespace win32
