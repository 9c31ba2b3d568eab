// gdi32's bitmap exports. A DIB section's bits are allocated by the
// application's gdi32 and made reachable from the kernel as a driver
// shared-memory object, so that the kernel DLL writes its pixels in place;
// GetObject hands the kernel DLL that kernel address.
#include "hw/debuglog.h"
#include "kernel/rpcrecords.h"
#include "kernel/task.h"
#include "krnl0lib/frame/sharedmemhandle.h"
#include "w32/ui/w32windowmgr.h"
#include "w32/ui/gdi32dibsizes.h"
#include "w32/ui/gdi32forward.h"
#include "w32/ui/gdi32provider.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kGdi32 = ApiGdi32::kLibrary.text;
constexpr int32_t kBitmapRecordSize = 32;  // BITMAP
constexpr int32_t kBitmapBitsOffset = 24;  // BITMAP::bmBits

// The kernel address of the image bytes at appAddress, after the
// application made them a shared-memory object of the caller's process;
// 0 when it did not, or when the object it names does not cover them.
uint64_t _mapBits(uint64_t appAddress, uint32_t imageSize) {
  if (Task::current() == nullptr) return 0;
  RpcConnection* connection = RpcConnection::current();
  if (!connection->checkInitialized()) return 0;
  const RpcShareRecord request{kRpcShare, 0, appAddress, int32_t(imageSize)};
  uint8_t answer[kRpcRecordBytes] = {};
  const int32_t expected = kRpcShareAnswer;
  std::memcpy(answer, &expected, 4);
  if (!connection->sendRequest(&request, sizeof request, answer)) return 0;
  RpcShareAnswer reply;
  std::memcpy(&reply, answer, sizeof reply);
  if (reply.status != 0) return 0;
  _Held<KrnlSharedMem> memory = _sharedMemOf(reply.handle);
  if (memory.get() == nullptr) return 0;
  // Only the section's own bytes: an object at another address or of fewer
  // bytes would let the kernel DLL write past them.
  if (memory->getAppAddress() != appAddress || memory->getSize() < imageSize) return 0;
  return memory->getSysAddress();
}

int32_t _getObject(const char* name, const char* warning, uint64_t object, int32_t size, void* buffer) {
  int32_t result;
  {
    // Copied back into the caller's buffer when the block goes.
    RpcBuffer block(buffer, size, RpcBuffer::kOut);
    if (!block.valid()) return 0;
    result = int32_t(_RpcForward<Handle_U32_Block>::call(kGdi32, name, object, uint32_t(size), block));
  }
  if (result == 0 || size != kBitmapRecordSize || buffer == nullptr) return result;
  uint64_t bits;
  std::memcpy(&bits, static_cast<uint8_t*>(buffer) + kBitmapBitsOffset, 8);
  // The process's window manager keeps the kernel view of its DIB sections.
  W32DibBitsMap* table = W32WindowMgr::current();
  const uint64_t kernel = table != nullptr ? table->findKernelBits(bits) : 0;
  std::memcpy(static_cast<uint8_t*>(buffer) + kBitmapBitsOffset, &kernel, 8);
  if (kernel == 0) {
    _logWarning(warning);
    return 0;
  }
  return result;
}

}  // namespace

uint64_t ApiGdi32::CreateDIBSection(uint64_t hdc, const void* info, uint32_t usage, void** bits, uint64_t section,
                                    uint32_t /*offset*/) {
  if (section != 0) return 0;
  uint32_t imageSize, infoSize;
  if (!_dibSizes(&imageSize, &infoSize, info, usage, 0)) return 0;
  RpcBuffer infoBlock(const_cast<void*>(info), int32_t(infoSize), RpcBuffer::kIn);
  if (!infoBlock.valid()) return 0;
  uint64_t appBits = 0;
  const uint64_t bitmap = _RpcForward<Handle_Block_U32_InOut8_U32_U32>::call(kGdi32, "CreateDIBSection", hdc,
                                                                             infoBlock, usage, &appBits, 0, 0);
  const uint64_t kernelBits = _mapBits(appBits, imageSize);
  if (W32DibBitsMap* table = W32WindowMgr::current()) table->addKernelBits(appBits, kernelBits);
  if (bits != nullptr) *bits = reinterpret_cast<void*>(uintptr_t(kernelBits));
  return bitmap;
}

int32_t ApiGdi32::GetObjectA(uint64_t object, int32_t size, void* buffer) {
  return _getObject("GetObjectA", "W32::ApiGdi32::GetObjectA; Bitmap not allocated in kernel, returning failure",
                    object, size, buffer);
}

int32_t ApiGdi32::GetObjectW(uint64_t object, int32_t size, void* buffer) {
  return _getObject("GetObjectW", "W32::ApiGdi32::GetObjectW; Bitmap not allocated in kernel, returning failure",
                    object, size, buffer);
}

uint64_t ApiGdi32::CreateCompatibleBitmap(uint64_t hdc, int32_t width, int32_t height) {
  return _RpcForward<Handle_U32_U32>::call(kGdi32, "CreateCompatibleBitmap", hdc, uint32_t(width), uint32_t(height));
}

int32_t ApiGdi32::GetBitmapDimensionEx(uint64_t bitmap, void* size) {
  return int32_t(_RpcForward<Handle_InOut8>::call(kGdi32, "GetBitmapDimensionEx", bitmap, size));
}

}  // namespace QXC::W32
