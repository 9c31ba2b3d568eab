// gdi32's pixel-format and buffer-swap exports. The application draws into
// memory only, so a descriptor that asks for OpenGL, DirectDraw or Direct3D
// is refused here without a call.
#include "hw/debuglog.h"
#include "w32/ui/gdi32forward.h"
#include "w32/ui/gdi32provider.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kGdi32 = ApiGdi32::kLibrary.text;
constexpr uint16_t kPixelFormatDescriptorSize = 40;
constexpr uint32_t kPfdSupportOpenGl = 0x20;
constexpr uint32_t kPfdSupportDirectDraw = 0x2000;
constexpr uint32_t kPfdDirect3dAccelerated = 0x4000;

// The size field, or 0 for a missing descriptor (refused as of another size).
uint16_t _sizeOf(const void* descriptor) {
  uint16_t size = 0;
  if (descriptor != nullptr) std::memcpy(&size, descriptor, 2);
  return size;
}

}  // namespace

int32_t ApiGdi32::ChoosePixelFormat(uint64_t hdc, const void* descriptor) {
  if (_sizeOf(descriptor) != kPixelFormatDescriptorSize) {
    _logWarning("W32::ApiGdi32::ChoosePixelFormat; unsupported size of format descriptor, return 0");
    return 0;
  }
  uint32_t flags;
  std::memcpy(&flags, static_cast<const uint8_t*>(descriptor) + 4, 4);
  if ((flags & kPfdSupportOpenGl) != 0) {
    _logWarning("W32::ApiGdi32::ChoosePixelFormat; OpenGL is unsupported, return 0");
    return 0;
  }
  if ((flags & kPfdSupportDirectDraw) != 0) {
    _logWarning("W32::ApiGdi32::ChoosePixelFormat; DirectDraw is unsupported, return 0");
    return 0;
  }
  if ((flags & kPfdDirect3dAccelerated) != 0) {
    _logWarning("W32::ApiGdi32::ChoosePixelFormat; Direct3D is unsupported, return 0");
    return 0;
  }
  return int32_t(_RpcForward<Handle_In40>::call(kGdi32, "ChoosePixelFormat", hdc, descriptor));
}

int32_t ApiGdi32::SetPixelFormat(uint64_t hdc, int32_t format, const void* descriptor) {
  if (_sizeOf(descriptor) != kPixelFormatDescriptorSize) {
    _logWarning("W32::ApiGdi32::SetPixelFormat; unsupported size of format descriptor, return 0");
    return 0;
  }
  return int32_t(_RpcForward<Handle_U32_In40>::call(kGdi32, "SetPixelFormat", hdc, uint32_t(format), descriptor));
}

int32_t ApiGdi32::SwapBuffers(uint64_t hdc) {
  return int32_t(_RpcForward<Handle>::call(kGdi32, "SwapBuffers", hdc));
}

int32_t ApiGdi32::GdiFlush() { return int32_t(_RpcForward<Void>::call(kGdi32, "GdiFlush")); }

}  // namespace QXC::W32
