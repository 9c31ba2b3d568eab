/*
 * Serves the process-environment calls on two paths. Command lines and environment blocks are
 * pointers taken from the current W32Process, null when there is none, and a block goes back
 * through the free call of its own character type. Variables, the current directory and standard
 * handles are forwarded to the application's kernel32.dll, with strings and output arrays wrapped
 * in RpcBuffer blocks that are checked first; a failed check returns 0. The paths meet in the
 * variable setters, which drop the process's cached environment before they forward the change.
 */
#include "w32/core/environmentexports.h"

#include "w32/core/coreexports.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32process.h"

#include <optional>

namespace QXC::W32 {
namespace {

constexpr const char* kKernel32 = "kernel32.dll";
// The 64-bit form of Win32's INVALID_HANDLE_VALUE, which is -1.
constexpr uint64_t kInvalidHandle = ~0ull;

// A caller buffer of count units as an in/out block; a null buffer or a
// count of 0 passes NULL. A buffer the window cannot hold fails the call.
template <typename C>
bool _inOut(C* buffer, uint32_t count, std::optional<RpcBuffer>& block) {
  // Not a failure: block stays empty, and the count is still forwarded as a number, so the
  // application can answer the size it needs.
  if (buffer == nullptr || count == 0) return true;
  // The product is taken in 64 bits: 0x80000000 UTF-16 units are 4 GiB here and do not wrap to 0.
  // The int32_t cast below relies on this limit.
  if (uint64_t(count) * sizeof(C) >= uint64_t(RpcBuffer::kRpcLargeBuffer)) return false;
  block.emplace(buffer, int32_t(count * sizeof(C)), RpcBuffer::kInOut);
  return block->valid();
}

// The argument of a string: its in-buffer, or NULL for a null string.
RpcArg _stringArg(const RpcBuffer& text, const void* source) {
  // Null and empty must stay apart: in Win32 a null value deletes an environment variable, while
  // an empty string is a value.
  return source != nullptr ? _rpcBuffer(text) : _rpcPointer(0);
}

// Forwards a call that fills a caller's array. before and after are the arguments around the
// buffer: GetCurrentDirectory has only its length before it, GetEnvironmentVariable its name
// before and its size after. Without before nothing is forwarded and the result is 0.
template <typename C>
uint32_t _getIntoBuffer(const char* exportName, C* buffer, uint32_t count, const RpcArg* before, const RpcArg* after) {
  // Declared at function level so that the block outlives the forwarded call that uses it.
  std::optional<RpcBuffer> block;
  if (!_inOut(buffer, count, block)) return 0;
  const RpcArg middle = block.has_value() ? _rpcBuffer(*block) : _rpcPointer(0);
  uint64_t result = 0;
  // Separate lists, because an absent argument must be left out and not passed as 0.
  if (before != nullptr && after != nullptr) {
    result = _forward(kKernel32, exportName, {*before, middle, *after});
  } else if (before != nullptr) {
    result = _forward(kKernel32, exportName, {*before, middle});
  }
  return uint32_t(result);
}

W32ProcessEnvironment* _environment() {
  W32Process* process = W32Process::current();
  return process != nullptr ? &process->environment : nullptr;
}

}  // namespace

// Hands out the process's own string, not a copy, so the caller must not free it.
QXC_W32_MS char* ApiCoreProcessEnvironment::GetCommandLineA() {
  W32Process* process = W32Process::current();
  return process != nullptr ? process->commandLineA : nullptr;
}

QXC_W32_MS char16_t* ApiCoreProcessEnvironment::GetCommandLineW() {
  W32Process* process = W32Process::current();
  return process != nullptr ? process->commandLineW : nullptr;
}

// Despite the missing suffix this is the ANSI form, and its block goes back through
// FreeEnvironmentStringsA.
QXC_W32_MS char* ApiCoreProcessEnvironment::GetEnvironmentStrings() {
  W32ProcessEnvironment* environment = _environment();
  return environment != nullptr ? environment->strings() : nullptr;
}

QXC_W32_MS char16_t* ApiCoreProcessEnvironment::GetEnvironmentStringsW() {
  W32ProcessEnvironment* environment = _environment();
  return environment != nullptr ? environment->stringsW() : nullptr;
}

// Returns 1 only when a process is current and its environment accepts the block.
QXC_W32_MS int32_t ApiCoreProcessEnvironment::FreeEnvironmentStringsA(char* block) {
  W32ProcessEnvironment* environment = _environment();
  return environment != nullptr && environment->release(block) ? 1 : 0;
}

QXC_W32_MS int32_t ApiCoreProcessEnvironment::FreeEnvironmentStringsW(char16_t* block) {
  W32ProcessEnvironment* environment = _environment();
  return environment != nullptr && environment->releaseW(block) ? 1 : 0;
}

QXC_W32_MS uint32_t ApiCoreProcessEnvironment::GetCurrentDirectoryA(uint32_t length, char* buffer) {
  const RpcArg size = _rpcValue4(length);
  return _getIntoBuffer("GetCurrentDirectoryA", buffer, length, &size, nullptr);
}

QXC_W32_MS uint32_t ApiCoreProcessEnvironment::GetCurrentDirectoryW(uint32_t length, char16_t* buffer) {
  const RpcArg size = _rpcValue4(length);
  return _getIntoBuffer("GetCurrentDirectoryW", buffer, length, &size, nullptr);
}

QXC_W32_MS uint32_t ApiCoreProcessEnvironment::GetEnvironmentVariableA(const char* name, char* buffer,
                                                                       uint32_t size) {
  // Must stay in scope until the forwarded call has returned, since first is built from it.
  RpcBuffer text(name);
  if (!text.valid()) return 0;
  const RpcArg first = _stringArg(text, name);
  const RpcArg last = _rpcValue4(size);
  return _getIntoBuffer("GetEnvironmentVariableA", buffer, size, &first, &last);
}

QXC_W32_MS uint32_t ApiCoreProcessEnvironment::GetEnvironmentVariableW(const char16_t* name, char16_t* buffer,
                                                                       uint32_t size) {
  RpcBuffer text(name);
  if (!text.valid()) return 0;
  const RpcArg first = _stringArg(text, name);
  const RpcArg last = _rpcValue4(size);
  return _getIntoBuffer("GetEnvironmentVariableW", buffer, size, &first, &last);
}

// The result is an entry in the process's handle table, not the application's handle value, so the
// two cannot be used for each other.
QXC_W32_MS uint64_t ApiCoreProcessEnvironment::GetStdHandle(uint32_t which) {
  const uint64_t handle = _forward(kKernel32, "GetStdHandle", {_rpcValue4(which)});
  // Zero and the invalid value are answers, not objects, and reach the caller unwrapped.
  if (handle == 0 || handle == kInvalidHandle) return handle;
  W32Process* process = W32Process::current();
  if (process == nullptr) return 0;
  // Every call makes a wrapper of its own.
  return process->handles.add(new W32WindowsHandle(handle, process), false);
}

QXC_W32_MS int32_t ApiCoreProcessEnvironment::SetCurrentDirectoryA(const char* path) {
  RpcBuffer text(path);
  if (!text.valid()) return 0;
  return int32_t(_forward(kKernel32, "SetCurrentDirectoryA", {_stringArg(text, path)}));
}

QXC_W32_MS int32_t ApiCoreProcessEnvironment::SetCurrentDirectoryW(const char16_t* path) {
  RpcBuffer text(path);
  if (!text.valid()) return 0;
  return int32_t(_forward(kKernel32, "SetCurrentDirectoryW", {_stringArg(text, path)}));
}

QXC_W32_MS int32_t ApiCoreProcessEnvironment::SetEnvironmentVariableA(const char* name, const char* value) {
  // Dropped before the buffer checks, so the cache is gone even when the change then fails.
  if (W32ProcessEnvironment* environment = _environment()) environment->forgetCached();
  RpcBuffer nameText(name), valueText(value);
  if (!nameText.valid() || !valueText.valid()) return 0;
  return int32_t(
      _forward(kKernel32, "SetEnvironmentVariableA", {_stringArg(nameText, name), _stringArg(valueText, value)}));
}

QXC_W32_MS int32_t ApiCoreProcessEnvironment::SetEnvironmentVariableW(const char16_t* name, const char16_t* value) {
  // Both setters drop the same cache, whichever character type made the change.
  if (W32ProcessEnvironment* environment = _environment()) environment->forgetCached();
  RpcBuffer nameText(name), valueText(value);
  if (!nameText.valid() || !valueText.valid()) return 0;
  return int32_t(
      _forward(kKernel32, "SetEnvironmentVariableW", {_stringArg(nameText, name), _stringArg(valueText, value)}));
}

QXC_W32_REGISTER(ApiCoreProcessEnvironment, QXC_W32_API_CORE_PROCESS_ENVIRONMENT)

}  // namespace QXC::W32
