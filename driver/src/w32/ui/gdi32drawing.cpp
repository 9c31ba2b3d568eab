// gdi32's lines, shapes, pixels, regions and mapping: all forwarded; point
// and count arrays cross as blocks sized from the counts, which are bounded
// so that no more is copied than a valid count gives.
#include "w32/ui/gdi32forward.h"
#include "w32/ui/gdi32provider.h"

namespace QXC::W32 {

namespace {

constexpr const char* kGdi32 = ApiGdi32::kLibrary.text;
constexpr int64_t kPointSize = 8;
constexpr int64_t kCountSize = 4;
constexpr int64_t kLargestBlock = INT32_MAX;

// The bytes of count elements, -1 when the count is negative or the bytes
// pass the largest block.
int32_t _arrayBytes(int64_t count, int64_t elementSize) {
  if (count < 0 || count > kLargestBlock / elementSize) return -1;
  return int32_t(count * elementSize);
}

// (handle, block of points, count) with the block copied back when back.
int32_t _points(const char* name, uint64_t hdc, const void* points, int32_t count, bool back) {
  const int32_t bytes = _arrayBytes(count, kPointSize);
  // A negative count crosses unchanged, without points.
  RpcBuffer block(bytes > 0 ? const_cast<void*>(points) : nullptr, bytes > 0 ? bytes : 0,
                  back ? RpcBuffer::kInOut : RpcBuffer::kIn);
  if (!block.valid()) return 0;
  return int32_t(_RpcForward<int(void*, void*, int)>::call(kGdi32, name, hdc, block, uint32_t(count)));
}

}  // namespace

int32_t ApiGdi32::Polyline(uint64_t hdc, const void* points, int32_t count) {
  return _points("Polyline", hdc, points, count, false);
}

int32_t ApiGdi32::PolyPolyline(uint64_t hdc, const void* points, const uint32_t* counts, uint32_t polylines) {
  const auto lines = int32_t(polylines);
  int64_t total = 0;
  if (lines > 0 && counts != nullptr) {
    if (_arrayBytes(lines, kCountSize) < 0) return 0;
    for (int32_t i = 0; i < lines; ++i) {
      // A negative count or a total past the largest block is refused.
      total += int32_t(counts[i]);
      if (int32_t(counts[i]) < 0 || _arrayBytes(total, kPointSize) < 0) return 0;
    }
  }
  RpcBuffer countBlock(lines > 0 ? const_cast<uint32_t*>(counts) : nullptr, lines > 0 ? int32_t(lines * kCountSize) : 0,
                       RpcBuffer::kIn);
  RpcBuffer pointBlock(const_cast<void*>(points), int32_t(total * kPointSize), RpcBuffer::kIn);
  if (!countBlock.valid() || !pointBlock.valid()) return 0;
  return int32_t(
      _RpcForward<Handle_Block_Block_U32>::call(kGdi32, "PolyPolyline", hdc, pointBlock, countBlock, polylines));
}

int32_t ApiGdi32::Rectangle(uint64_t hdc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  return int32_t(_RpcForward<Handle_U32_U32_U32_U32>::call(kGdi32, "Rectangle", hdc, uint32_t(left), uint32_t(top),
                                                           uint32_t(right), uint32_t(bottom)));
}

uint32_t ApiGdi32::SetPixel(uint64_t hdc, int32_t x, int32_t y, uint32_t color) {
  return uint32_t(_RpcForward<Handle_U32_U32_U32>::call(kGdi32, "SetPixel", hdc, uint32_t(x), uint32_t(y), color));
}

int32_t ApiGdi32::CombineRgn(uint64_t destination, uint64_t first, uint64_t second, int32_t mode) {
  return int32_t(
      _RpcForward<Handle_Handle_Handle_U32>::call(kGdi32, "CombineRgn", destination, first, second, uint32_t(mode)));
}

uint64_t ApiGdi32::CreateRectRgn(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  return _RpcForward<U32_U32_U32_U32>::call(kGdi32, "CreateRectRgn", uint32_t(x1), uint32_t(y1), uint32_t(x2),
                                            uint32_t(y2));
}

int32_t ApiGdi32::FillRgn(uint64_t hdc, uint64_t region, uint64_t brush) {
  return int32_t(_RpcForward<Handle_Handle_Handle>::call(kGdi32, "FillRgn", hdc, region, brush));
}

int32_t ApiGdi32::DPtoLP(uint64_t hdc, void* points, int32_t count) {
  return _points("DPtoLP", hdc, points, count, true);
}

int32_t ApiGdi32::SetWindowExtEx(uint64_t hdc, int32_t x, int32_t y, void* previous) {
  return int32_t(
      _RpcForward<Handle_U32_U32_InOut8>::call(kGdi32, "SetWindowExtEx", hdc, uint32_t(x), uint32_t(y), previous));
}

int32_t ApiGdi32::SetROP2(uint64_t hdc, int32_t mode) {
  return int32_t(_RpcForward<int(void*, int)>::call(kGdi32, "SetROP2", hdc, uint32_t(mode)));
}

int32_t ApiGdi32::SetStretchBltMode(uint64_t hdc, int32_t mode) {
  return int32_t(_RpcForward<int(void*, int)>::call(kGdi32, "SetStretchBltMode", hdc, uint32_t(mode)));
}

}  // namespace QXC::W32
