// kernel32.dll's own exports forwarded to the application's kernel32: the
// paths and drives are those of the application's process.
#include "w32/core/kernel32forwarded.h"

#include "w32/core/w32forward.h"

namespace QXC::W32 {

namespace {

constexpr const char* kKernel32Dll = "kernel32.dll";
// MAX_PATH: the name GetTempFileNameA writes always fits.
constexpr int32_t kMaxPath = 260;

// (size, buffer of size units) forwarded as the size by value and the
// buffer as an in/out block; a null buffer or a size of 0 passes NULL.
uint32_t _forwardSizedBuffer(const char* name, uint32_t size, void* buffer, uint32_t unitSize) {
  const uint64_t bytes = uint64_t(size) * unitSize;
  if (bytes > uint64_t(INT32_MAX)) return 0;
  RpcBuffer block(size != 0 ? buffer : nullptr, int32_t(bytes), RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return uint32_t(_forward(kKernel32Dll, name, {_rpcValue4(size), _rpcBuffer(block)}));
}

}  // namespace

int32_t Kernel32Forwarded::AreFileApisANSI() { return int32_t(_forward(kKernel32Dll, "AreFileApisANSI", {})); }

uint32_t Kernel32Forwarded::GetTempPathA(uint32_t size, char* buffer) {
  return _forwardSizedBuffer("GetTempPathA", size, buffer, 1);
}

uint32_t Kernel32Forwarded::GetTempPathW(uint32_t size, char16_t* buffer) {
  return _forwardSizedBuffer("GetTempPathW", size, buffer, 2);
}

uint32_t Kernel32Forwarded::GetLogicalDriveStringsA(uint32_t size, char* buffer) {
  return _forwardSizedBuffer("GetLogicalDriveStringsA", size, buffer, 1);
}

// The name travels as a MAX_PATH block both ways, as Windows writes up to
// that many bytes whatever the caller's buffer holds.
uint32_t Kernel32Forwarded::GetTempFileNameA(const char* path, const char* prefix, uint32_t unique, char* name) {
  RpcBuffer pathText(path);
  RpcBuffer prefixText(prefix);
  RpcBuffer nameBlock(name, kMaxPath, RpcBuffer::kInOut);
  if (!pathText.valid() || !prefixText.valid() || !nameBlock.valid()) return 0;
  return uint32_t(_forward(kKernel32Dll, "GetTempFileNameA",
                           {_rpcBuffer(pathText), _rpcBuffer(prefixText), _rpcValue4(unique), _rpcBuffer(nameBlock)}));
}

}  // namespace QXC::W32
