// The system device: the device object that applications open, and the
// device-control entry through which every QX_ call arrives.
#include "krnl0lib/devices/systemdevicenode.h"

#include "cpl/errorreport.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/process.h"
#include "nt/rtl_string.h"
#include "nt/seh.h"
#include "nt/status.h"

#include <new>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\devicenodesvc";

LONG _complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

// ---- system device node -------------------------------------------------------------

int32_t SystemDeviceNode::create() {
  int32_t code = PnpNode::create();
  if (code != 0) return _reportError(code, "PnpNode create failed", kSource, __LINE__);
  extension->dispatch[IRP_MJ_CREATE] = IrpClosure(&SystemDeviceNode::_onCreate);
  extension->dispatch[IRP_MJ_CLOSE] = IrpClosure(&SystemDeviceNode::_onClose);
  extension->dispatch[IRP_MJ_CLEANUP] = IrpClosure(&SystemDeviceNode::_onCleanup);
  extension->dispatch[IRP_MJ_DEVICE_CONTROL] = IrpClosure(&SystemDeviceNode::_onDeviceControl);
  return 0;
}

int32_t SystemDeviceNode::onStop() {
  removal();
  return 0;
}

LONG SystemDeviceNode::_onCreate(IRP* irp) {
  Process* record = _kernel()->addProcess(IoGetCurrentProcess(), IoIs32bitProcess(irp) != FALSE);
  if (record == nullptr) return _complete(irp, STATUS_UNSUCCESSFUL, 0);
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  file->FsContext = record;
  // The process id finds the record again in the table: cleanup and close
  // only touch a record that is still there.
  file->FsContext2 = reinterpret_cast<PVOID>(uintptr_t(record->processId));
  return _complete(irp, STATUS_SUCCESS, 0);
}

namespace {

// Runs a teardown step of a file under the exception guard; an exception is
// reported and the request still succeeds.
template <typename Step>
LONG _guardedStep(IRP* irp, Step&& step) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  NTSTATUS caught = SehGuard([&] { step(file); }, &Kernel::exceptionFilter);
  if (caught != 0) {
    _reportError(qxFoldWholeStatus(caught, QXERROR_CPU_EXCEPTION), "Exception caught", kSource, __LINE__);
  }
  return _complete(irp, STATUS_SUCCESS, 0);
}

}  // namespace

LONG SystemDeviceNode::_onCleanup(IRP* irp) {
  return _guardedStep(irp, [](FILE_OBJECT* file) {
    // A record the process notification already ended is not touched; the
    // request dispatch holds the one it found, so it stays for this call.
    Process* record = _kernel()->_processOfFile(file, false);
    if (record != nullptr) Process::waitAndDestroy(record);
  });
}

LONG SystemDeviceNode::_onClose(IRP* irp) {
  return _guardedStep(irp, [](FILE_OBJECT* file) {
    Process* record = _kernel()->_processOfFile(file, false);
    if (record != nullptr) _kernel()->removeProcess(record);
    if (file != nullptr) {
      file->FsContext = nullptr;
      file->FsContext2 = nullptr;
    }
  });
}

void _writeFaultReply(uint64_t* words, uint32_t dispatchCode, uint32_t exceptionCode, uint64_t imageBase,
                      uint64_t exceptionAddress) {
  words[0] = uint32_t(QXERROR_CPU_EXCEPTION) | (dispatchCode << 8) | exceptionCode;
  words[1] = dispatchCode;
  words[2] = uint32_t(imageBase);
  words[3] = uint32_t(imageBase >> 32);
  words[4] = uint32_t(exceptionAddress);
  words[5] = uint32_t(exceptionAddress >> 32);
}

LONG SystemDeviceNode::_onDeviceControl(IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  constexpr ULONG kBlock32 = QX_CALL_WORDS * 4;
  constexpr ULONG kBlock64 = sizeof(QXCallBlock);

  if (code != IOCTL_QX_CALL32 && code != IOCTL_QX_CALL64) {
    _reportError(QXERROR_BAD_CALL, "Invalid signature", kSource, __LINE__);
    // The reply is the caller's 80 bytes unchanged: never more than it gave.
    if (buffer == nullptr || outputLength < kBlock64) return _complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    return _complete(irp, STATUS_SUCCESS, kBlock64);
  }
  const bool narrow = code == IOCTL_QX_CALL32;
  const ULONG whole = narrow ? kBlock32 : kBlock64;
  // A block is read and written whole: a shorter buffer on either side is
  // refused before anything is dispatched.
  if (buffer == nullptr || inputLength < whole || outputLength < whole) {
    return _complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }

  QXCallBlock* block;
  if (narrow) {
    block = static_cast<QXCallBlock*>(_allocBlock(sizeof(QXCallBlock)));
    const auto* in = static_cast<const uint32_t*>(buffer);
    for (uint32_t i = 0; i < QX_CALL_WORDS; ++i) block->words[i] = in[i];
  } else {
    block = static_cast<QXCallBlock*>(buffer);
  }

  Kernel* kernel = _kernel();
  const uint32_t dispatchCode = uint32_t(block->words[0]);
  ULONG_PTR faultAddress = 0;
  NTSTATUS caught = SehGuard(
      [&] {
        int32_t result = kernel->dispatch(int32_t(dispatchCode), block);
        block->words[0] = uint64_t(int64_t(result));
      },
      &Kernel::exceptionFilter, &faultAddress);
  if (caught != 0) {
    _writeFaultReply(block->words, dispatchCode, uint32_t(caught),
                     reinterpret_cast<uint64_t>(kernel->driverObject->DriverStart), faultAddress);
    _reportError(int32_t(uint32_t(block->words[0])), "Exception caught", kSource, __LINE__);
  }

  if (narrow) {
    auto* out = static_cast<uint32_t*>(buffer);
    for (uint32_t i = 0; i < QX_CALL_WORDS; ++i) out[i] = uint32_t(block->words[i]);
    _freeBlock(block);
  }
  return _complete(irp, STATUS_SUCCESS, whole);
}

}  // namespace QXC
