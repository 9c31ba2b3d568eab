// The I/O API set: device control goes to the application's kernel32.dll on
// a Windows handle and completes before it returns, so an OVERLAPPED only
// reports a finished transfer.
#include "hw/debuglog.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32handles.h"
#include "w32/system/systemproviders.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr uint64_t kStatusPending = 259;

// OVERLAPPED in its 64-bit layout.
struct Overlapped {
  uint64_t Internal;
  uint64_t InternalHigh;
  uint32_t Offset;
  uint32_t OffsetHigh;
  uint64_t hEvent;
};
// 8 + 8 + 4 + 4 + 8 bytes leave no padding, so the fields lie where a 64-bit caller put them.
static_assert(sizeof(Overlapped) == 32);

}  // namespace

int32_t ApiCoreIo::DeviceIoControl(uint64_t device, uint32_t code, void* in, uint32_t inSize, void* out,
                                   uint32_t outSize, uint32_t* bytesReturned, void* overlapped) {
  _Ptr<W32CountedObject> object = W32ObjectHandle::hold(device);
  if (object.get() == nullptr) {
    _logWarning("W32::ApiCoreIo::DeviceIoControl; invalid handle, return 0");
    return 0;
  }
  // This check is what makes the static_cast to W32WindowsHandle further down valid; an object of
  // another kind has no windowsHandle to read.
  if (object->kind != kW32WindowsHandle) {
    _logWarning("W32::ApiCoreIo::DeviceIoControl; not supported non-Windows files, return 0");
    return 0;
  }
  auto* overlap = static_cast<Overlapped*>(overlapped);
  if (overlap != nullptr) {
    if (overlap->Offset != 0 || overlap->OffsetHigh != 0) {
      _logWarning("W32::ApiCoreIo::DeviceIoControl; offset not supported for overlapped I/O, return 0");
      return 0;
    }
    if (overlap->hEvent != 0) {
      _logWarning("W32::ApiCoreIo::DeviceIoControl; event not supported for overlapped I/O, return 0");
      return 0;
    }
    overlap->Internal = kStatusPending;
    overlap->InternalHigh = 0;
  }
  // RpcBuffer takes its size as int32_t, so 0x80000000 bytes would arrive there as a negative
  // size.
  if (inSize > uint32_t(INT32_MAX) || outSize > uint32_t(INT32_MAX)) return 0;
  uint32_t count = 0;
  int32_t result = 0;
  {
    // The inner block ends the buffers' lives before count is looked at: the in/out blocks copy
    // back on destruction, and until then count still holds 0. A zero size sends null whatever
    // pointer came with it.
    RpcBuffer input(inSize != 0 ? in : nullptr, int32_t(inSize), RpcBuffer::kIn);
    RpcBuffer output(outSize != 0 ? out : nullptr, int32_t(outSize), RpcBuffer::kInOut);
    // The count lands in a local, so a null bytesReturned needs no case of its own and the number
    // can be bounded before the caller sees it.
    RpcBuffer returned(&count, int32_t(sizeof count), RpcBuffer::kInOut);
    if (!input.valid() || !output.valid() || !returned.valid()) return 0;
    result = int32_t(_forward("kernel32.dll", "DeviceIoControl",
                              {_rpcPointer(static_cast<W32WindowsHandle*>(object.get())->windowsHandle),
                               _rpcValue4(code), _rpcBuffer(input), _rpcValue4(inSize), _rpcBuffer(output),
                               _rpcValue4(outSize), _rpcBuffer(returned), _rpcValue4(0)}));
  }
  // The count is the application's, but never more than the caller's buffer.
  if (count > outSize) count = outSize;
  // With outSize 16 and a reported count of 20, the caller reads 16 here and in InternalHigh.
  if (bytesReturned != nullptr) *bytesReturned = count;
  if (overlap != nullptr) {
    overlap->Internal = 0;
    overlap->InternalHigh = count;
  }
  return result;
}

// Handle and wait flag are ignored because nothing is left to wait for; the count is the one
// DeviceIoControl stored, which came from 32 bits and survives the cast.
int32_t ApiCoreIo::GetOverlappedResult(uint64_t, void* overlapped, uint32_t* transferred, int32_t) {
  if (overlapped != nullptr && transferred != nullptr)
    *transferred = uint32_t(static_cast<Overlapped*>(overlapped)->InternalHigh);
  return 1;
}

}  // namespace QXC::W32
