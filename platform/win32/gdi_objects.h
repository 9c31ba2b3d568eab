// The application's GDI objects as records: device contexts with what is
// selected into them, bitmaps with their pixels, pens, brushes, fonts,
// palettes and regions, each under a handle whose value tells its type.
// One lock guards them all (the application's gdi32 is not a hot path).
#pragma once

#include "win32/gdi_regions.h"
#include "win32/gdi_surface.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace win32::gdi {

// OBJ_* of GetObjectType.
constexpr uint32_t kObjPen = 1, kObjBrush = 2, kObjDc = 3, kObjPalette = 5, kObjFont = 6, kObjBitmap = 7,
                   kObjRegion = 8, kObjMemDc = 10, kObjExtPen = 11;

struct DcState {
  uint64_t bitmap = 0, pen = 0, brush = 0, font = 0, palette = 0;
  Colour background = rgb(255, 255, 255);
  Colour text = rgb(0, 0, 0);
  int32_t backgroundMode = 2;  // OPAQUE
  int32_t rop2 = 13;           // R2_COPYPEN
  int32_t stretchMode = 1;     // BLACKONWHITE
  int32_t windowExtentX = 1, windowExtentY = 1;
  int32_t pixelFormat = 0;
  uint64_t window = 0;  // the window whose surface this DC draws on
};

struct Object {
  uint32_t type = 0;
  bool stock = false;
  // Pens and brushes.
  uint32_t penStyle = 0;
  int32_t penWidth = 1;
  Colour penColour = 0;
  uint32_t brushStyle = 0;  // BS_SOLID, BS_NULL, ...
  Colour brushColour = 0;
  uint64_t brushHatch = 0;
  std::vector<uint32_t> penDashes;
  // Bitmaps: the pixels, owned (compatible bitmaps) or on pages of their
  // own (DIB sections, which the driver may map).
  Surface surface;
  std::vector<uint8_t> ownBits;
  bool dibSection = false;
  std::vector<uint8_t> dibHeader;  // the BITMAPINFOHEADER of a DIB section
  // Regions, palettes, fonts, device contexts.
  Region region;
  std::vector<uint32_t> paletteEntries;  // PALETTEENTRY as read from memory
  std::vector<uint8_t> logfont;
  DcState dc;
};

std::recursive_mutex& lock();
// The object of handle when it has one of the types (any when 0), or null.
Object* find(uint64_t handle, uint32_t type = 0, uint32_t otherType = 0);
uint64_t add(std::unique_ptr<Object> object);
// Removes a non-stock object; false when none or a stock one.
bool remove(uint64_t handle);
// GetStockObject's objects.
uint64_t stock(int32_t index);
// The bitmap of the DC's selection (its surface), or null.
Object* selectedBitmap(const DcState& dc);

// One call of the application's gdi32 as it arrived.
struct Call {
  std::string name;
  std::vector<uint64_t> arguments;
};
void logCall(const char* name, std::initializer_list<uint64_t> arguments);

}  // namespace win32::gdi

namespace win32 {

// The calls the application's gdi32 has answered, oldest first.
std::vector<gdi::Call> gdiCallLog();
void clearGdiCallLog();

// The window system's surfaces: one 32-bit memory surface per window
// handle, made on first use at the given size, which a window DC draws on.
// user32's GetDC/ReleaseDC hand out and take back such DCs.
uint64_t windowDC(uint64_t window, int32_t width, int32_t height);
bool releaseWindowDC(uint64_t hdc);
// The pixel of a window surface (the colour), or false when there is none.
bool windowPixel(uint64_t window, int32_t x, int32_t y, uint32_t* colour);
// These surfaces as the window system's device contexts.
class WindowDcProvider;
WindowDcProvider& gdiWindowDcs();

}  // namespace win32
