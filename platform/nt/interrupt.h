// Interrupt connection: IoConnectInterruptEx and IoDisconnectInterruptEx for
// PCI functions, message-based with the line as the fall-back.
//
// A message connection programs one message to Windows processor 0 with a
// vector of Windows' own: in entry 0 of the function's MSI-X table (written
// through the BAR that holds it) when the function has MSI-X, else in its
// MSI capability. The message arrives at that processor's local APIC; the
// routine runs on the thread that raised it when that thread is on the
// processor, else on the processor's interrupt thread, at the interrupt's
// IRQL with the interrupt spin lock held. A function without either is
// connected by its interrupt line: its routine runs whenever the line is
// asserted (shared lines call every routine until one claims it).
//
// A device that a driver enumerates itself has the interrupt the PnP manager
// assigned from its resource requirements: a message of Windows' own (a
// vector on every Windows processor) or an interrupt line. A message sent by
// another processor's local APIC (an inter-processor interrupt from a
// dedicated processor) is taken by the target Windows processor's interrupt
// thread, so the routine runs on that processor and the deferred calls it
// queues run there at DISPATCH_LEVEL afterwards.
#pragma once

#include "nt/irql.h"
#include "nt/types.h"

struct DEVICE_OBJECT;
struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;

using KSERVICE_ROUTINE = BOOLEAN (*)(KINTERRUPT* interrupt, PVOID serviceContext);
using KMESSAGE_SERVICE_ROUTINE = BOOLEAN (*)(KINTERRUPT* interrupt, PVOID serviceContext, ULONG messageId);

constexpr ULONG CONNECT_FULLY_SPECIFIED = 1;
constexpr ULONG CONNECT_LINE_BASED = 2;
constexpr ULONG CONNECT_MESSAGE_BASED = 3;

struct IO_INTERRUPT_MESSAGE_INFO_ENTRY {
  PHYSICAL_ADDRESS MessageAddress;
  KAFFINITY TargetProcessorSet;
  KINTERRUPT* InterruptObject;
  ULONG MessageData;
  ULONG Vector;
  KIRQL Irql;
  int32_t Mode;      // 0 level, 1 latched
  int32_t Polarity;
};
static_assert(sizeof(IO_INTERRUPT_MESSAGE_INFO_ENTRY) == 48);

struct IO_INTERRUPT_MESSAGE_INFO {
  KIRQL UnifiedIrql;
  ULONG MessageCount;
  IO_INTERRUPT_MESSAGE_INFO_ENTRY MessageInfo[1];
};
static_assert(offsetof(IO_INTERRUPT_MESSAGE_INFO, MessageInfo) == 8);

struct IO_CONNECT_INTERRUPT_MESSAGE_BASED_PARAMETERS {
  DEVICE_OBJECT* PhysicalDeviceObject;
  union {
    PVOID* Generic;
    IO_INTERRUPT_MESSAGE_INFO** InterruptMessageTable;
    KINTERRUPT** InterruptObject;
  } ConnectionContext;
  KMESSAGE_SERVICE_ROUTINE MessageServiceRoutine;
  PVOID ServiceContext;
  KSPIN_LOCK* SpinLock;
  KIRQL SynchronizeIrql;
  BOOLEAN FloatingSave;
  KSERVICE_ROUTINE FallBackServiceRoutine;
};

struct IO_CONNECT_INTERRUPT_PARAMETERS {
  ULONG Version;  // in: CONNECT_MESSAGE_BASED; out: the kind connected
  union {
    IO_CONNECT_INTERRUPT_MESSAGE_BASED_PARAMETERS MessageBased;
  };
};
static_assert(offsetof(IO_CONNECT_INTERRUPT_PARAMETERS, MessageBased) == 8);

struct IO_DISCONNECT_INTERRUPT_PARAMETERS {
  ULONG Version;  // the kind that the connection returned
  union {
    PVOID Generic;
    KINTERRUPT* InterruptObject;
    IO_INTERRUPT_MESSAGE_INFO* InterruptMessageTable;
  } ConnectionContext;
};

NTSTATUS IoConnectInterruptEx(IO_CONNECT_INTERRUPT_PARAMETERS* parameters);
void IoDisconnectInterruptEx(IO_DISCONNECT_INTERRUPT_PARAMETERS* parameters);

namespace nt {

// Windows' message vectors handed out by the PnP manager with a device's
// resources; 0 when none is free. The IRQL of a vector is vector / 16.
uint8_t reserveMessageVector();
void releaseMessageVector(uint8_t vector);
KIRQL messageIrql(uint8_t vector);
// The IRQL Windows gives an interrupt line.
KIRQL lineIrql(ULONG line);

}  // namespace nt
