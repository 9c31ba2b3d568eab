// The event handling of a running controller: its interrupt, the DPC that
// wakes the event thread, and the thread that takes the events and follows
// the root ports.
#include "cpl/errorreport.h"
#include "kernel/pcinode.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "nt/interrupt.h"
#include "nt/object.h"
#include "nt/process.h"
#include "qxerror.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/xhciprotocol";
// How long the event thread waits before it looks on its own (100 ns
// units): briefly for a controller without interrupt, rarely as a bound on
// the delay of an interrupt that got lost.
constexpr int64_t kEventPollInterval = 100000;     // 10 ms
constexpr int64_t kLostInterruptBound = 10000000;  // 1 s
}  // namespace

using namespace xhci;

bool XhciController::_interrupt(bool message) {
  const uint32_t iman = access.readRuntime(kIman);
  // A shared line may be another device's; a message is always ours, even
  // when a poller already took its events and cleared the pending bit.
  if (!message && (iman & kImanPending) == 0) return false;
  // IP and the status bits are cleared by writing 1; IE stays.
  access.writeRuntime(kIman, (iman & kImanEnable) | kImanPending);
  access.writeOperational(kUsbSts, kStsEvent | kStsPortChange);
  __atomic_add_fetch(&interrupts, 1, __ATOMIC_RELAXED);
  KeInsertQueueDpc(&eventDpc, nullptr, nullptr);
  return true;
}

BOOLEAN XhciController::_messageRoutine(KINTERRUPT*, void* context, ULONG) {
  return static_cast<XhciController*>(context)->_interrupt(true) ? TRUE : FALSE;
}

BOOLEAN XhciController::_lineRoutine(KINTERRUPT*, void* context) {
  return static_cast<XhciController*>(context)->_interrupt(false) ? TRUE : FALSE;
}

void XhciController::_eventDpc(KDPC*, void* context, void*, void*) {
  KeSetEvent(&static_cast<XhciController*>(context)->eventWake, IO_NO_INCREMENT, FALSE);
}

void XhciController::_eventThread(void* context) {
  auto* self = static_cast<XhciController*>(context);
  while (__atomic_load_n(&self->eventStop, __ATOMIC_ACQUIRE) == 0) {
    LARGE_INTEGER interval;
    interval.QuadPart = -(self->interruptConnected != 0 ? kLostInterruptBound : kEventPollInterval);
    KeWaitForSingleObject(&self->eventWake, Executive, KernelMode, FALSE, &interval);
    if (__atomic_load_n(&self->eventStop, __ATOMIC_ACQUIRE) != 0) break;
    self->pollEvents();
    if (__atomic_load_n(&self->portChanges, __ATOMIC_ACQUIRE) != 0) {
      // Meanwhile the thread may wait for a lock that a waiter for an
      // event holds: the waiters take their events themselves.
      __atomic_store_n(&self->eventThreadServing, uint8_t(0), __ATOMIC_RELEASE);
      self->updatePorts();
      __atomic_store_n(&self->eventThreadServing, uint8_t(1), __ATOMIC_RELEASE);
    }
  }
  PsTerminateSystemThread(0);
}

int32_t XhciController::startEventHandling() {
  if (eventsStarted != 0) return 0;
  eventsStarted = 1;
  KeInitializeEvent(&eventWake, SynchronizationEvent, FALSE);
  KeInitializeDpc(&eventDpc, &XhciController::_eventDpc, this);
  eventStop = 0;
  eventThreadServing = 1;
  // The host runs from Windows' start of the node on, before any real-time
  // CPU: its interrupt is a Windows interrupt, by message when the function
  // has one, else by its line. Without it the controller is still served,
  // by the thread's own looks.
  IO_CONNECT_INTERRUPT_PARAMETERS parameters{};
  parameters.Version = CONNECT_MESSAGE_BASED;
  parameters.MessageBased.PhysicalDeviceObject = node->physicalDeviceObject;
  parameters.MessageBased.ConnectionContext.Generic = &interruptConnection;
  parameters.MessageBased.MessageServiceRoutine = &XhciController::_messageRoutine;
  parameters.MessageBased.ServiceContext = this;
  parameters.MessageBased.FallBackServiceRoutine = &XhciController::_lineRoutine;
  const NTSTATUS connected = IoConnectInterruptEx(&parameters);
  if (NT_SUCCESS(connected)) {
    interruptKind = parameters.Version;
    interruptConnected = 1;
  } else {
    interruptConnection = nullptr;
    _reportError(QXERROR_INTERRUPT_SETUP, "Failed to connect XHCI interrupt", kSource, __LINE__);
  }
  HANDLE handle = nullptr;
  const NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, &_eventThread, this);
  if (!NT_SUCCESS(status)) {
    stopEventHandling();
    return _reportError(QXERROR_FAILED, "Failed to create XHCI event thread", kSource, __LINE__);
  }
  ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &eventThread, nullptr);
  ZwClose(handle);
  return 0;
}

void XhciController::stopEventHandling() {
  if (eventsStarted == 0) return;
  eventsStarted = 0;
  if (interruptConnected != 0) {
    IO_DISCONNECT_INTERRUPT_PARAMETERS parameters{};
    parameters.Version = interruptKind;
    parameters.ConnectionContext.Generic = interruptConnection;
    IoDisconnectInterruptEx(&parameters);
    interruptConnection = nullptr;
    interruptConnected = 0;
  }
  if (eventThread != nullptr) {
    __atomic_store_n(&eventStop, uint8_t(1), __ATOMIC_RELEASE);
    KeSetEvent(&eventWake, IO_NO_INCREMENT, FALSE);
    // The thread uses the controller until it ends: it is waited for to the
    // end (its own waits are all bounded, so it ends).
    KeWaitForSingleObject(eventThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(eventThread);
    eventThread = nullptr;
  }
  // A DPC queued by the last interrupt must not run after the controller.
  KeRemoveQueueDpc(&eventDpc);
  KeFlushQueuedDpcs();
}

}  // namespace QXC
