// Interrupt connection: IoConnectInterruptEx and IoDisconnectInterruptEx for
// PCI functions, message-based with the line as the fall-back.
//
// A message connection programs the function's MSI capability with one
// message to Windows processor 0 and a vector of Windows' own; the message
// arrives at that processor's local APIC and the routine runs on the thread
// that raised it, at the interrupt's IRQL with the interrupt spin lock held,
// as it would have on the processor that took it. A function without MSI
// is connected by its interrupt line: its routine runs whenever the line is
// asserted (shared lines call every routine until one claims it).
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
