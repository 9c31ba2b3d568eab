/*
 * Serves a kernel DLL's console calls by forwarding them to kernel32.dll in the application. A
 * console argument is first resolved to the application's own handle, and a call without a usable
 * one returns 0 and is not forwarded. Memory arguments travel in RpcBuffer blocks, and results
 * come back through local copies that reach the caller only after the forward. Both write
 * functions share one helper and differ in the export name and character size.
 */
#include "w32/core/consoleexports.h"

#include "w32/core/coreexports.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32handles.h"

#include "hw/debuglog.h"

#include <optional>

namespace QXC::W32 {
namespace {

constexpr const char* kKernel32 = "kernel32.dll";

// Both pseudo and invalid make the callers return 0, but only invalid logs a warning.
enum class _Console { pseudo, invalid, console };

// The application handle behind a console handle of the calling process.
_Console _console(uint64_t value, uint64_t* windowsHandle, _Ptr<W32CountedObject>* held) {
  // The process and thread pseudo handles are special values and not objects, so they are sorted
  // out before the value is looked up as one.
  if (int64_t(value) == kW32CurrentProcess || int64_t(value) == kW32CurrentThread) return _Console::pseudo;
  W32CountedObject* object = W32ObjectHandle::validate(value);
  // The kind is checked before the cast below: another counted object, though valid, has no
  // windowsHandle to read.
  if (object == nullptr || object->kind != kW32WindowsHandle) return _Console::invalid;
  *held = object;
  *windowsHandle = static_cast<W32WindowsHandle*>(object)->windowsHandle;
  return _Console::console;
}

// Count is in characters and unit is the bytes in each, so the block is sized in bytes while the
// application still receives count unchanged: 10 wide characters make a 20-byte block and a
// forwarded count of 10. Returns 1 or 0.
int32_t _write(const char* exportName, const char* warning, uint64_t console, const void* text, uint32_t count,
               uint32_t* written, void* reserved, uint32_t unit) {
  uint64_t windowsHandle = 0;
  // Declared here so that the wrapped handle's object is held until the forward has returned.
  _Ptr<W32CountedObject> held;
  switch (_console(console, &windowsHandle, &held)) {
    case _Console::pseudo:
      return 0;
    case _Console::invalid:
      // The warning serves as the format string, so it must contain exactly one %p.
      _logWarning(warning, reinterpret_cast<void*>(console));
      return 0;
    case _Console::console:
      break;
  }
  // Stays empty for null text or a zero count. A null pointer is then forwarded in its place.
  std::optional<RpcBuffer> textBlock;
  if (text != nullptr && count != 0) {
    // Multiplied in 64 bits because 0x80000000 wide characters would wrap to 0 in 32 bits and pass
    // the test. Text that reaches the limit is refused whole, not split.
    if (uint64_t(count) * unit >= uint64_t(RpcBuffer::kRpcLargeBuffer)) return 0;
    textBlock.emplace(const_cast<void*>(text), int32_t(count * unit), RpcBuffer::kIn);
    if (!textBlock->valid()) return 0;
  }
  // The application writes to this copy, so the early returns leave the caller's *written
  // untouched.
  uint32_t writtenCopy = 0;
  std::optional<RpcBuffer> writtenBlock;
  if (written != nullptr) {
    writtenBlock.emplace(&writtenCopy, int32_t(sizeof writtenCopy), RpcBuffer::kInOut);
    if (!writtenBlock->valid()) return 0;
  }
  const uint64_t result =
      _forward(kKernel32, exportName,
               {_rpcPointer(windowsHandle), textBlock ? _rpcBuffer(*textBlock) : _rpcPointer(0), _rpcValue4(count),
                writtenBlock ? _rpcBuffer(*writtenBlock) : _rpcPointer(0), _rpcValue8(uint64_t(uintptr_t(reserved)))});
  // The block ends before the copy is read, so that anything it still writes back on destruction
  // is included.
  writtenBlock.reset();
  if (written != nullptr) *written = writtenCopy;
  return result != 0 ? 1 : 0;
}

}  // namespace

QXC_W32_MS uint32_t ApiCoreConsole::GetConsoleCP() { return uint32_t(_forward(kKernel32, "GetConsoleCP", {})); }

QXC_W32_MS uint32_t ApiCoreConsole::GetConsoleOutputCP() {
  return uint32_t(_forward(kKernel32, "GetConsoleOutputCP", {}));
}

QXC_W32_MS int32_t ApiCoreConsole::GetConsoleMode(uint64_t console, uint32_t* mode) {
  uint64_t windowsHandle = 0;
  _Ptr<W32CountedObject> held;
  switch (_console(console, &windowsHandle, &held)) {
    case _Console::pseudo:
      return 0;
    case _Console::invalid:
      _logWarning("W32::ApiCoreConsole::GetConsoleMode; invalid handle, return 0");
      return 0;
    case _Console::console:
      break;
  }
  // The block is in-out, so it starts with the caller's value: if the call changes nothing, the
  // caller gets its own mode back.
  uint32_t value = mode != nullptr ? *mode : 0;
  uint64_t result = 0;
  {
    // The inner scope destroys the block before value is read below, the same order as the reset
    // in _write.
    RpcBuffer block(&value, int32_t(sizeof value), RpcBuffer::kInOut);
    if (!block.valid()) return 0;
    result = _forward(kKernel32, "GetConsoleMode", {_rpcPointer(windowsHandle), _rpcBuffer(block)});
  }
  if (mode != nullptr) *mode = value;
  return int32_t(result);
}

QXC_W32_MS int32_t ApiCoreConsole::WriteConsoleA(uint64_t console, const void* text, uint32_t count,
                                                 uint32_t* written, void* reserved) {
  return _write("WriteConsoleA", "W32::ApiCoreConsole::WriteConsoleA; invalid handle %p, return 0", console, text,
                count, written, reserved, 1);
}

QXC_W32_MS int32_t ApiCoreConsole::WriteConsoleW(uint64_t console, const void* text, uint32_t count,
                                                 uint32_t* written, void* reserved) {
  return _write("WriteConsoleW", "W32::ApiCoreConsole::WriteConsoleW; invalid handle %p, return 0", console, text,
                count, written, reserved, 2);
}

QXC_W32_REGISTER(ApiCoreConsole, QXC_W32_API_CORE_CONSOLE)

}  // namespace QXC::W32
