// gdi32's text and font exports: the counted text and spacing arrays cross
// as blocks sized from the count, and a font enumeration calls the kernel
// DLL's callback back through a thunk of the application.
#include "kernel/task.h"
#include "w32/ui/gdi32forward.h"
#include "w32/ui/gdi32provider.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kGdi32 = ApiGdi32::kLibrary.text;
constexpr uint32_t kEtoPdy = 0x2000;
constexpr int32_t kFontCallbackArguments = 4;
constexpr int32_t kNarrowFontCallback = 2;
constexpr int32_t kWideFontCallback = 3;
constexpr int64_t kLargestBlock = INT32_MAX;

// count units of unit bytes, or -1 when that passes the largest block.
int32_t _bytesOf(uint64_t count, uint64_t unit) {
  const uint64_t bytes = count * unit;
  return count > uint64_t(kLargestBlock) || bytes > uint64_t(kLargestBlock) ? -1 : int32_t(bytes);
}

template <typename Char>
int32_t _extTextOut(const char* name, uint64_t hdc, int32_t x, int32_t y, uint32_t options, const void* rect,
                    const Char* text, uint32_t count, const int32_t* spacing) {
  const int32_t textBytes = _bytesOf(count, sizeof(Char));
  const int32_t spacingBytes = _bytesOf(count, (options & kEtoPdy) != 0 ? 8 : 4);
  if (textBytes < 0 || spacingBytes < 0) return 0;
  RpcBuffer textBlock(const_cast<Char*>(text), textBytes, RpcBuffer::kIn);
  RpcBuffer spacingBlock(const_cast<int32_t*>(spacing), spacingBytes, RpcBuffer::kIn);
  if (!textBlock.valid() || !spacingBlock.valid()) return 0;
  return int32_t(_RpcForward<Handle_U32_U32_U32_In16_Block_U32_Block>::call(
      kGdi32, name, hdc, uint32_t(x), uint32_t(y), options, rect, textBlock, count, spacingBlock));
}

template <typename Char>
int32_t _textExtent(const char* name, uint64_t hdc, const Char* text, int32_t count, void* size) {
  // A negative count crosses unchanged; no text goes with it.
  const int32_t textBytes = count > 0 ? _bytesOf(uint32_t(count), sizeof(Char)) : 0;
  if (textBytes < 0) return 0;
  RpcBuffer textBlock(const_cast<Char*>(text), textBytes, RpcBuffer::kIn);
  if (!textBlock.valid()) return 0;
  return int32_t(_RpcForward<Handle_Block_U32_InOut8>::call(kGdi32, name, hdc, textBlock, uint32_t(count), size));
}

// The application's thunk calls back on the waiting task in this platform's
// convention; the kernel DLL's callback is Microsoft x64. The callback of
// the enumeration that a task runs now is kept per task (an enumeration
// inside a callback keeps the outer one's for after it).
using FontCallback = int32_t(QXC_W32_MS*)(const void*, const void*, uint32_t, int64_t);

struct EnumerationSlot {
  Task* volatile task;
  FontCallback callback;
};
constexpr int32_t kEnumerationSlots = 64;
EnumerationSlot enumerationSlots[kEnumerationSlots];

EnumerationSlot* _slotOf(Task* task, bool claim) {
  for (EnumerationSlot& slot : enumerationSlots) {
    if (slot.task == task) return &slot;
  }
  if (!claim) return nullptr;
  for (EnumerationSlot& slot : enumerationSlots) {
    Task* expected = nullptr;
    if (__atomic_compare_exchange_n(&slot.task, &expected, task, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return &slot;
  }
  return nullptr;
}

uint64_t _fontCallbackAdapter(uint64_t logfont, uint64_t metrics, uint64_t type, uint64_t lParam, uint64_t,
                              uint64_t) {
  EnumerationSlot* slot = _slotOf(Task::current(), false);
  if (slot == nullptr || slot->callback == nullptr) return 0;
  return uint64_t(int64_t(slot->callback(reinterpret_cast<const void*>(uintptr_t(logfont)),
                                         reinterpret_cast<const void*>(uintptr_t(metrics)), uint32_t(type),
                                         int64_t(lParam))));
}

template <typename Body>
int32_t _enumFontFamilies(const char* name, int32_t kind, uint64_t hdc, void* logfont, const void* callback,
                          int64_t lParam, uint32_t flags) {
  if (Task::current() == nullptr) return 0;
  RpcConnection* connection = RpcConnection::current();
  if (!connection->checkInitialized()) return 0;
  uint64_t thunk = 0;
  if (connection->makeThunk(uint64_t(uintptr_t(&_fontCallbackAdapter)), kFontCallbackArguments, kind, &thunk) != 0 ||
      thunk == 0)
    return 0;
  EnumerationSlot* slot = _slotOf(Task::current(), true);
  if (slot == nullptr) return 0;
  const FontCallback outer = slot->callback;
  slot->callback = reinterpret_cast<FontCallback>(const_cast<void*>(callback));
  const auto result = int32_t(Body::call(kGdi32, name, hdc, logfont, thunk, uint64_t(lParam), flags));
  slot->callback = outer;
  if (outer == nullptr) __atomic_store_n(&slot->task, nullptr, __ATOMIC_RELEASE);
  return result;
}

}  // namespace

int32_t ApiGdi32::ExtTextOutA(uint64_t hdc, int32_t x, int32_t y, uint32_t options, const void* rect,
                              const char* text, uint32_t count, const int32_t* spacing) {
  return _extTextOut("ExtTextOutA", hdc, x, y, options, rect, text, count, spacing);
}

int32_t ApiGdi32::ExtTextOutW(uint64_t hdc, int32_t x, int32_t y, uint32_t options, const void* rect,
                              const char16_t* text, uint32_t count, const int32_t* spacing) {
  return _extTextOut("ExtTextOutW", hdc, x, y, options, rect, text, count, spacing);
}

int32_t ApiGdi32::GetTextExtentPoint32A(uint64_t hdc, const char* text, int32_t count, void* size) {
  return _textExtent("GetTextExtentPoint32A", hdc, text, count, size);
}

int32_t ApiGdi32::GetTextExtentPoint32W(uint64_t hdc, const char16_t* text, int32_t count, void* size) {
  return _textExtent("GetTextExtentPoint32W", hdc, text, count, size);
}

int32_t ApiGdi32::GetTextMetricsA(uint64_t hdc, void* metrics) {
  return int32_t(_RpcForward<Handle_InOut56>::call(kGdi32, "GetTextMetricsA", hdc, metrics));
}

int32_t ApiGdi32::GetTextMetricsW(uint64_t hdc, void* metrics) {
  return int32_t(_RpcForward<Handle_InOut60>::call(kGdi32, "GetTextMetricsW", hdc, metrics));
}

int32_t ApiGdi32::EnumFontFamiliesExA(uint64_t hdc, void* logfont, const void* callback, int64_t lParam,
                                      uint32_t flags) {
  return _enumFontFamilies<_RpcForward<Handle_InOut60_Ptr_U64_U32>>("EnumFontFamiliesExA", kNarrowFontCallback, hdc,
                                                                     logfont, callback, lParam, flags);
}

int32_t ApiGdi32::EnumFontFamiliesExW(uint64_t hdc, void* logfont, const void* callback, int64_t lParam,
                                      uint32_t flags) {
  return _enumFontFamilies<_RpcForward<Handle_InOut92_Ptr_U64_U32>>("EnumFontFamiliesExW", kWideFontCallback, hdc,
                                                                     logfont, callback, lParam, flags);
}

uint32_t ApiGdi32::SetBkColor(uint64_t hdc, uint32_t color) {
  return uint32_t(_RpcForward<int(void*, int)>::call(kGdi32, "SetBkColor", hdc, color));
}

int32_t ApiGdi32::SetBkMode(uint64_t hdc, int32_t mode) {
  return int32_t(_RpcForward<int(void*, int)>::call(kGdi32, "SetBkMode", hdc, uint32_t(mode)));
}

uint32_t ApiGdi32::SetTextColor(uint64_t hdc, uint32_t color) {
  return uint32_t(_RpcForward<int(void*, int)>::call(kGdi32, "SetTextColor", hdc, color));
}

}  // namespace QXC::W32
