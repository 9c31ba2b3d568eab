// comctl32.dll: CreateToolbarEx forwarded with its first button record and
// that button's string made readable for the application; _TrackMouseEvent
// always reports failure (its row).
#include "w32/ui/user32exports.h"

#include "w32/core/w32process.h"
#include "w32/ui/user32forward.h"

#include <cstring>

namespace QXC::W32 {

namespace {
constexpr int32_t kButtonBytes = 32;
constexpr int32_t kButtonStringOffset = 24;
constexpr int32_t kTextLimit = 0x10000;
}  // namespace

QXC_W32_MS uint64_t Comctl32Exports::CreateToolbarEx(uint64_t hwnd, uint32_t ws, uint32_t id, int32_t bitmaps,
                                                     uint64_t bitmapInstance, uint64_t bitmapId, void* buttons,
                                                     int32_t buttonCount, int32_t dxButton, int32_t dyButton,
                                                     int32_t dxBitmap, int32_t dyBitmap, uint32_t structSize) {
  auto* first = static_cast<uint8_t*>(buttons);
  uint64_t stringField = 0;
  bool replaced = false;
  const char* text = nullptr;
  if (first != nullptr) {
    W32Process::current();
    std::memcpy(&stringField, first + kButtonStringOffset, 8);
    // 1 to 0xFFFF is a string index; anything else an address (or 0).
    if (stringField < 1 || stringField > 0xFFFF) {
      text = reinterpret_cast<const char*>(uintptr_t(stringField));
      replaced = true;
    }
  }
  const int32_t textBytes = text != nullptr ? int32_t(strnlen(text, kTextLimit - 1) + 1) : 0;
  RpcBuffer string(const_cast<char*>(text), textBytes, RpcBuffer::kIn);
  if (!string.valid()) return 0;
  if (replaced) {
    const uint64_t remote = string.remoteAddress();
    std::memcpy(first + kButtonStringOffset, &remote, 8);
  }
  uint64_t result = 0;
  {
    RpcBuffer button(first, kButtonBytes, RpcBuffer::kInOut);
    if (button.valid()) {
      result = _forward("comctl32.dll", "CreateToolbarEx",
                        {_rpcPointer(hwnd), _rpcValue4(ws), _rpcValue4(id), _rpcValue4(uint32_t(bitmaps)),
                         _rpcPointer(bitmapInstance), _rpcValue8(bitmapId), _rpcBuffer(button),
                         _rpcValue4(uint32_t(buttonCount)), _rpcValue4(uint32_t(dxButton)),
                         _rpcValue4(uint32_t(dyButton)), _rpcValue4(uint32_t(dxBitmap)),
                         _rpcValue4(uint32_t(dyBitmap)), _rpcValue4(structSize)});
    }
  }
  // The caller's own string address comes back in every case.
  if (replaced) std::memcpy(first + kButtonStringOffset, &stringField, 8);
  return result;
}

}  // namespace QXC::W32
