// The pipe functions of the driver and the pipes that its services put
// records into by handle. A pipe is a shared-memory block (its handle is the
// block's handle) that holds the pipe memory of krnl_shared/pipememory.h;
// the driver works on the block at its system address.
#pragma once

#include "kernel/handle.h"
#include "krnl0lib/frame/sharedmemhandle.h"
#include "krnl_shared/pipememory.h"

#include <cstdint>

namespace QXC {

// The driver's side of a transfer: reports through the error report and
// signals the notification object with QX_signalObject.
class DriverPipeSide final : public PipeSide {
 public:
  void signal(int32_t notifyHandle, void* context) override;
  int32_t report(int32_t code, const char* text) override;
};

// A pipe of the caller's process, its memory held while the caller uses it.
class HeldPipe {
 public:
  HeldPipe() = default;
  HeldPipe(_Held<KrnlSharedMem>&& memory, const Pipe& pipe) : memory_(static_cast<_Held<KrnlSharedMem>&&>(memory)), pipe_(pipe) {}
  explicit operator bool() const { return memory_ != nullptr; }
  Pipe* operator->() { return &pipe_; }
  KrnlSharedMem* memory() const { return memory_.get(); }

 private:
  _Held<KrnlSharedMem> memory_;
  Pipe pipe_{nullptr, 0, Pipe::Shape{}, nullptr};
};

// The pipe behind handle, or an empty hold after reporting
// qxErrorCode(QXERROR_INVALID_HANDLE, 1) "Could not get pipe memory." (a
// handle of no block, a terminated block, or a block whose header describes
// no pipe inside it or no longer the one the driver first took).
HeldPipe _pipeOfHandle(int32_t handle);
// The same for a block the caller holds already (a pipe another process
// registered with a service, reached outside that process).
HeldPipe _pipeOfMemory(_Held<KrnlSharedMem>&& memory);

// One record of recordSize bytes (at most the pipe's item size is read, at
// most recordSize bytes are written) put into or taken from an item pipe:
// the steps of QX_putPipe and QX_getPipe with a length of one item. A pipe
// whose item size exceeds recordSize, or whose kind carries messages, is
// refused as a pipe that cannot be reached.
int32_t _putPipeRecord(int32_t handle, const void* record, int32_t recordSize);
int32_t _getPipeRecord(int32_t handle, void* record, int32_t recordSize);
int32_t _putPipeRecord(HeldPipe&& pipe, const void* record, int32_t recordSize);
int32_t _getPipeRecord(HeldPipe&& pipe, void* record, int32_t recordSize);

int QX_createPipe(int32_t* phPipe, const char* name, int32_t itemSize, int32_t itemCount, int32_t hNotify,
                  int32_t flags);
int QX_removePipe(int32_t hPipe);
int QX_getPipe(int32_t hPipe, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags);
int QX_putPipe(int32_t hPipe, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags);
int QX_flushPipe(int32_t hPipe, int32_t flags);

}  // namespace QXC
