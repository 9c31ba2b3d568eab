/*
 * Keeps the GDI objects in one table that maps handles to owned records, and gives windows their
 * surfaces and DCs. Callers take lock(), turn a handle into a pointer with find() and use it
 * before letting go; add() and remove() are where objects enter and leave. Records refer to each
 * other by handle, so a removed object is noticed at the next lookup. The lock is recursive
 * because functions that hold it call others, such as logCall, that take it again.
 */
#include "win32/gdi_objects.h"
#include "win32/window_system.h"

#include <map>

namespace win32::gdi {

namespace {

// Handle values: the object type above the index, so a handle of one type
// never names an object of another.
constexpr int kTypeShift = 16;
// A brush at index 1 has the handle 0x20001: type 2 above the 16 index bits.
constexpr uint64_t kIndexMask = 0xFFFF;
constexpr int32_t kStockObjects = 20;

struct Table {
  std::map<uint64_t, std::unique_ptr<Object>> objects;
  uint64_t nextIndex = 1;
  uint64_t stock[kStockObjects] = {};
  std::vector<Call> calls;
  std::map<uint64_t, uint64_t> windowBitmaps;  // window -> its surface's bitmap
};

// The table is allocated once and not destroyed, so it can still be used while other statics are
// torn down at exit.
Table& table() {
  static auto* t = new Table;
  return *t;
}

std::unique_ptr<Object> _solidBrush(Colour colour, uint32_t style = 0) {
  auto o = std::make_unique<Object>();
  o->type = kObjBrush;
  o->brushStyle = style;
  o->brushColour = colour;
  return o;
}

std::unique_ptr<Object> _pen(Colour colour, uint32_t style) {
  auto o = std::make_unique<Object>();
  o->type = kObjPen;
  o->penStyle = style;
  o->penColour = colour;
  return o;
}

// Fills the slots by GetStockObject index. Slot 9 stays empty and keeps handle 0.
void _makeStock(Table& t) {
  constexpr uint32_t kBsNull = 1, kPsNull = 5;
  std::unique_ptr<Object> made[kStockObjects];
  made[0] = _solidBrush(rgb(255, 255, 255));
  made[1] = _solidBrush(rgb(192, 192, 192));
  made[2] = _solidBrush(rgb(128, 128, 128));
  made[3] = _solidBrush(rgb(64, 64, 64));
  made[4] = _solidBrush(rgb(0, 0, 0));
  made[5] = _solidBrush(0, kBsNull);
  made[6] = _pen(rgb(255, 255, 255), 0);
  made[7] = _pen(rgb(0, 0, 0), 0);
  made[8] = _pen(0, kPsNull);
  for (int i : {10, 11, 12, 13, 14, 16, 17}) {
    made[i] = std::make_unique<Object>();
    made[i]->type = kObjFont;
  }
  made[15] = std::make_unique<Object>();
  made[15]->type = kObjPalette;
  for (Colour c : defaultColours(4)) made[15]->paletteEntries.push_back(toQuad(c) & 0xFFFFFF);
  made[18] = _solidBrush(rgb(255, 255, 255));
  made[19] = _pen(rgb(0, 0, 0), 0);
  for (int i = 0; i < kStockObjects; ++i) {
    if (!made[i]) continue;
    made[i]->stock = true;
    const uint64_t handle = uint64_t(made[i]->type) << kTypeShift | t.nextIndex++;
    t.stock[i] = handle;
    t.objects[handle] = std::move(made[i]);
  }
}

}  // namespace

std::recursive_mutex& lock() {
  static auto* l = new std::recursive_mutex;
  return *l;
}

// With type 0 any object matches; otherwise either type will do. It takes no lock, so the caller
// must hold it for as long as the pointer is used.
Object* find(uint64_t handle, uint32_t type, uint32_t otherType) {
  Table& t = table();
  auto it = t.objects.find(handle);
  if (it == t.objects.end()) return nullptr;
  if (type != 0 && it->second->type != type && it->second->type != otherType) return nullptr;
  return it->second.get();
}

uint64_t add(std::unique_ptr<Object> object) {
  Table& t = table();
  // Index 0 is skipped when the counter wraps: after 0xFFFF comes 0x10000, whose low bits are 0,
  // so the next index is 1.
  if ((t.nextIndex & kIndexMask) == 0) ++t.nextIndex;
  const uint64_t handle = uint64_t(object->type) << kTypeShift | (t.nextIndex++ & kIndexMask);
  // After a wrap the handle may still name a live object, and assigning over it would destroy that
  // object.
  if (t.objects.count(handle) != 0) return 0;  // every index of the type in use
  t.objects[handle] = std::move(object);
  return handle;
}

bool remove(uint64_t handle) {
  Table& t = table();
  auto it = t.objects.find(handle);
  if (it == t.objects.end() || it->second->stock) return false;
  t.objects.erase(it);
  return true;
}

uint64_t stock(int32_t index) {
  Table& t = table();
  // Slot 0 doubles as the mark that the stock objects have been made.
  if (t.stock[0] == 0) _makeStock(t);
  return index >= 0 && index < kStockObjects ? t.stock[index] : 0;
}

Object* selectedBitmap(const DcState& dc) { return find(dc.bitmap, kObjBitmap); }

void logCall(const char* name, std::initializer_list<uint64_t> arguments) {
  std::lock_guard guard(lock());
  table().calls.push_back(Call{name, std::vector<uint64_t>(arguments)});
}

}  // namespace win32::gdi

namespace win32 {

std::vector<gdi::Call> gdiCallLog() {
  std::lock_guard guard(gdi::lock());
  // Returns a copy, so the caller can read it without the lock.
  return gdi::table().calls;
}

void clearGdiCallLog() {
  std::lock_guard guard(gdi::lock());
  gdi::table().calls.clear();
}

uint64_t windowDC(uint64_t window, int32_t width, int32_t height) {
  using namespace gdi;
  std::lock_guard guard(lock());
  Table& t = table();
  stock(0);
  // A new window gets the entry 0, which find() does not know, so the surface is made below. Being
  // a reference, the entry is filled in by the later assignment.
  uint64_t& bitmap = t.windowBitmaps[window];
  if (find(bitmap, kObjBitmap) == nullptr) {
    // The size matters only when the surface is made; later calls reuse it whatever size they
    // pass.
    if (width <= 0 || height <= 0 || width > 0x4000 || height > 0x4000) return 0;
    auto o = std::make_unique<Object>();
    o->type = kObjBitmap;
    o->surface.describe(width, height, 32, true);
    o->ownBits.assign(size_t(o->surface.stride) * size_t(height), 0);
    o->surface.bits = o->ownBits.data();
    o->stock = true;  // the window's, not DeleteObject's
    bitmap = add(std::move(o));
  }
  // Each call makes a new DC, but all DCs of a window share its bitmap and so its pixels.
  auto dc = std::make_unique<Object>();
  dc->type = kObjDc;
  dc->dc.bitmap = bitmap;
  dc->dc.pen = stock(7);
  dc->dc.brush = stock(0);
  dc->dc.font = stock(13);
  dc->dc.palette = stock(15);
  dc->dc.window = window;
  return add(std::move(dc));
}

bool releaseWindowDC(uint64_t hdc) {
  using namespace gdi;
  std::lock_guard guard(lock());
  Object* dc = find(hdc, kObjDc);
  // Removes only the DC; the surface and its contents stay for the next windowDC call.
  return dc != nullptr && dc->dc.window != 0 && remove(hdc);
}

namespace {

class GdiWindowDcs final : public WindowDcProvider {
 public:
  uint64_t windowDc(uint64_t hwnd, int32_t width, int32_t height) override { return windowDC(hwnd, width, height); }
  int32_t releaseDc(uint64_t, uint64_t dc) override { return releaseWindowDC(dc) ? 1 : 0; }
};

}  // namespace

WindowDcProvider& gdiWindowDcs() {
  static GdiWindowDcs provider;
  return provider;
}

bool windowPixel(uint64_t window, int32_t x, int32_t y, uint32_t* colour) {
  using namespace gdi;
  std::lock_guard guard(lock());
  // Uses find on the map rather than an index, so asking about an unknown window adds no entry.
  auto it = table().windowBitmaps.find(window);
  Object* bitmap = it != table().windowBitmaps.end() ? find(it->second, kObjBitmap) : nullptr;
  if (bitmap == nullptr || !bitmap->surface.contains(x, y)) return false;
  *colour = bitmap->surface.get(x, y);
  return true;
}

}  // namespace win32
