/*
 * Connects device interrupts to handlers through an IO-APIC input, MSI, MSI-X or Windows' own
 * interrupt service, and carries delegates from real-time code to Windows. Irqs creates an Irq,
 * runs its connect under a mutex and lists it on success; on failure it drops the object, whose
 * destructor undoes whatever connect had recorded so far. The hardware kinds take vectors from the
 * target processor's IDT, install handlers there, and let the device or IO-APIC signal last. Where
 * Windows has no device for an interrupt, a virtual one is published so that Windows assigns
 * resources to it. RealTimeConnector uses such a device: post queues a delegate and sends its
 * vector, and the interrupt routine drains the queue.
 */
#include "krnl0lib/devices/irqs.h"

#include "cpl/errorreport.h"
#include "cpl/string.h"
#include "cpl/taskwait.h"
#include "hw/apic.h"
#include "hw/bios.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/hardware.h"
#include "hw/ipi.h"
#include "hw/percpu.h"
#include "krnl0lib/realtime/interrupthandler.h"
#include "hw/iommu.h"
#include "hw/ioapic.h"
#include "hw/memory.h"
#include "kernel/pcinode.h"
#include "hw/sysreg.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "nt/hal_bus.h"
#include "nt/status.h"
#include "nt/sysinfo.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "hw\\irqs";
constexpr int32_t kVectorUsed = qxErrorCode(QXERROR_ALREADY_IN_USE, 1);
constexpr int32_t kNoIrte = qxErrorCode(QXERROR_INTERRUPT_SETUP, 1);
constexpr uint32_t kInterruptLineOffset = 0x3C;
constexpr uint32_t kConfigurationSize = 256;
// Bits of the PCI Message Control word: MSI has its enable in bit 0 and the number of granted
// messages in bits 4 to 6, MSI-X has its enable in bit 15.
constexpr uint16_t kMsiEnable = 1u << 0;
constexpr uint16_t kMsiMultipleEnable = 7u << 4;
constexpr uint16_t kMsiXEnable = 1u << 15;
constexpr int32_t kVirtualPdoNotFound = qxErrorCode(QXERROR_NOT_FOUND, 1);
constexpr int32_t kConnectorNoPdo = qxErrorCode(QXERROR_REALTIME_DEVICE, 1);
constexpr int32_t kConnectorNotPublished = qxErrorCode(QXERROR_REALTIME_DEVICE, 2);
constexpr int32_t kConnectorNotAttached = qxErrorCode(QXERROR_REALTIME_DEVICE, 4);
constexpr int32_t kConnectorNotStarted = qxErrorCode(QXERROR_REALTIME_DEVICE, 5);
constexpr ULONG kRequirementsTag = 0x49767251;  // "QrvI"
constexpr const char* kInterruptDevice = "VELORA_INTERRUPT_DEVICE";
constexpr const char* kRealTimeDevice = "VELORA_REALTIME_DEVICE";
// Windows creates the node of a line's virtual device on its PnP thread:
// looked for ten times, 100 ms apart.
constexpr int32_t kNodeLookups = 10;
// In 100 ns units; ten rounds make the search give up after about one second.
constexpr int64_t kNodeLookupInterval = 1'000'000;

// The connector's queue nodes: a 32-byte delegate behind the 16-byte link,
// 5460 to a 256 KB chunk.
static_assert(sizeof(RealTimeConnector::Queue::Node) == 48);
// 5460 nodes of 48 bytes take 262,080 of the 262,144 bytes, which leaves 64 for the chunk's own
// data.
static_assert(RealTimeConnector::Queue::Pool::kNodesPerChunk == 5460);

// The pointer is taken to address the Message Control word itself. Copying avoids an assumption
// about its alignment.
uint16_t _control(const uint8_t* capability) {
  uint16_t v;
  std::memcpy(&v, capability, 2);
  return v;
}

// Clears bits of a capability's Message Control in the node's copy and
// writes the two bytes back.
void _clearControl(PciNode* node, uint8_t* capability, uint16_t bits) {
  // A capability the device lacks is null, so callers may ask to clear it without checking first.
  if (node == nullptr || capability == nullptr || !node->configurationValid) return;
  const uint16_t control = uint16_t(_control(capability) & ~bits);
  std::memcpy(capability, &control, 2);
  // The register offset is the distance from the start of the cached configuration, so the
  // capability pointer must point into that copy.
  node->writeConfig(capability, uint32_t(capability - node->configuration), 2);
}

Cpu* _cpuOf(RealTimeDispatcher* target) { return _dispatcherCpu(target); }

// Passes a missing processor on as a missing table, so that callers check for null once.
Idt* _idtOf(Cpu* cpu) { return cpu != nullptr ? static_cast<Idt*>(cpu->idt.get()) : nullptr; }

// Reserves count vectors in the IDT of the target's processor and stores the lowest in first. The
// caller owns them until _releaseVectors.
int32_t _allocate(RealTimeDispatcher* target, int32_t* first, int32_t count) {
  Idt* idt = _idtOf(_cpuOf(target));
  // No count below one reaches the allocation: it divides by the count.
  if (idt == nullptr || count < 1)
    return _reportError(QXERROR_NO_VECTOR, "No free interrupt vector found", kSource, __LINE__);
  return allocateVectors(idt, first, count);
}

// A negative first means that nothing was allocated, and a count of zero releases nothing, so
// teardown may call this after a connect that stopped early.
void _releaseVectors(Cpu* target, int32_t first, int32_t count) {
  Idt* idt = _idtOf(target);
  if (idt == nullptr || first < 0) return;
  for (int32_t v = first; v < first + count; ++v) {
    if (IdtEntry* e = idt->entry(v)) e->release();
  }
}

bool _remapping(const Iommus* iommus) { return iommus != nullptr && iommus->remapping != 0; }

}  // namespace

Irq::Irq(Irqs* irqs, const _Delegate<bool()>& h) : _HwComponent<Irqs>(irqs), handler(h) {}

// ---- Windows interrupts ------------------------------------------------------------

BOOLEAN WindowsInterrupt::_messageRoutine(KINTERRUPT*, PVOID context, ULONG) {
  // Marks the context as above dispatch level for as long as the handler runs; the object's
  // destructor ends that on return.
  _ContextPush above(kLevelAboveDispatch);
  return static_cast<WindowsInterrupt*>(context)->handler() ? TRUE : FALSE;
}

BOOLEAN WindowsInterrupt::_lineRoutine(KINTERRUPT*, PVOID context) {
  _ContextPush above(kLevelAboveDispatch);
  // The result tells Windows whether this device raised the interrupt. On a shared line, FALSE
  // lets it go on to the other routines.
  return static_cast<WindowsInterrupt*>(context)->handler() ? TRUE : FALSE;
}

// Two ways in: a node connects through its own physical device, while a null node needs reserved
// to point to an IrqLineDescription. The target dispatcher and the count are ignored, since
// Windows picks the processor and vector.
int32_t WindowsInterrupt::connect(PciNode* node, void* reserved, RealTimeDispatcher*, int32_t) {
  if (node == nullptr) {
    if (reserved == nullptr) return _reportError(kVirtualPdoNotFound, "Virtual PDO not found", kSource, __LINE__);
    return _connectLine(*static_cast<const IrqLineDescription*>(reserved));
  }
  irql = node->interruptDescription.level;
  return _connect(node->physicalDeviceObject);
}

namespace {

// Message-based connection of a Windows interrupt routine pair; Windows
// falls back to the line routine when the device has no messages.
NTSTATUS _connectWindows(DEVICE_OBJECT* pdo, PVOID* connectionContext, KMESSAGE_SERVICE_ROUTINE messageRoutine,
                         KSERVICE_ROUTINE lineRoutine, PVOID context, KSPIN_LOCK* lock, KIRQL synchronizeIrql,
                         ULONG* kind) {
  IO_CONNECT_INTERRUPT_PARAMETERS parameters{};
  parameters.Version = CONNECT_MESSAGE_BASED;
  parameters.MessageBased.PhysicalDeviceObject = pdo;
  // Windows stores the connection here, and in the form that matches the kind: a message table for
  // messages, an interrupt object for a line.
  parameters.MessageBased.ConnectionContext.Generic = connectionContext;
  parameters.MessageBased.MessageServiceRoutine = messageRoutine;
  parameters.MessageBased.ServiceContext = context;
  parameters.MessageBased.SpinLock = lock;
  parameters.MessageBased.SynchronizeIrql = synchronizeIrql;
  parameters.MessageBased.FloatingSave = FALSE;
  parameters.MessageBased.FallBackServiceRoutine = lineRoutine;
  // Windows binds the connection to the processor the call runs on.
  const _Affinity previous = _pinToCurrentProcessor();
  const NTSTATUS status = IoConnectInterruptEx(&parameters);
  _restoreAffinity(previous);
  // Windows overwrites Version with the kind it really used. It has to be kept, because
  // disconnecting needs the same kind and the connection context is read differently for each.
  if (NT_SUCCESS(status)) *kind = parameters.Version;
  return status;
}

// A null context means there is no connection, so a failed connect or a second call does nothing.
void _disconnectWindows(PVOID* connectionContext, ULONG kind) {
  if (*connectionContext == nullptr) return;
  IO_DISCONNECT_INTERRUPT_PARAMETERS parameters{};
  parameters.Version = kind;
  parameters.ConnectionContext.Generic = *connectionContext;
  const _Affinity previous = _pinToCurrentProcessor();
  IoDisconnectInterruptEx(&parameters);
  _restoreAffinity(previous);
  *connectionContext = nullptr;
}

// The node Windows created for a line's virtual device: not a PCI node,
// above that device (whose ids are the interrupt device's), started with the
// same line.
DeviceNode* _lineNode(const VirtualPdoIrq* device) {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr || device->deviceObject == nullptr) return nullptr;
  DeviceNode* found = nullptr;
  // The node list may change on the PnP thread, so the walk holds the service's mutex.
  KeWaitForSingleObject(&service->mutex, Executive, KernelMode, FALSE, nullptr);
  for (DeviceNode* node : service->nodes) {
    // The three tests run from the bus name to the exact line; the first node that passes them is
    // taken, and null is returned when none does.
    if (_strCaseCompare(node->bus.c_str(), "PCI") == 0) continue;
    if (node->physicalDevice() != device->deviceObject) continue;
    if (uint32_t(node->getInterruptLine()) != device->irqLine) continue;
    found = node;
    break;
  }
  KeReleaseMutex(&service->mutex, FALSE);
  return found;
}

}  // namespace

int32_t WindowsInterrupt::_connect(DEVICE_OBJECT* physicalDeviceObject) {
  // The lock must be ready before connecting, since Windows may take it for an interrupt that
  // arrives before the call returns.
  KeInitializeSpinLock(&spinLock.lock);
  const NTSTATUS status = _connectWindows(physicalDeviceObject, &connectionContext, &WindowsInterrupt::_messageRoutine,
                                          &WindowsInterrupt::_lineRoutine, this, &spinLock.lock, 0, &connectionKind);
  if (!NT_SUCCESS(status)) {
    // Keeps the destructor from disconnecting something that was never connected.
    connectionContext = nullptr;
    return _reportError(qxFoldWholeStatus(status, QXERROR_INTERRUPT_SETUP), "Failed to connect interrupt", kSource,
                        __LINE__);
  }
  return 0;
}

// Gives a bare line a device Windows can connect to: it publishes a virtual device asking for that
// line, waits for Windows to build a node on it, and connects through this node.
int32_t WindowsInterrupt::_connectLine(const IrqLineDescription& line) {
  virtualDevice = new VirtualPdoIrq(line.line, line.shared != 0);
  // Ownership is recorded before the first step that can fail, so the early returns below leave
  // the deletion to the destructor.
  virtualDeviceOwned = 1;
  if (int32_t f = virtualDevice->create(); f != 0)
    return _reportError(f, "Could not create virtual PDO", kSource, __LINE__);
  if (int32_t f = virtualDevice->publish(false); f != 0)
    return _reportError(f, "Could not publish virtual PDO", kSource, __LINE__);
  DeviceNode* node = nullptr;
  for (int32_t attempt = 0; attempt < kNodeLookups; ++attempt) {
    // Publishing only starts the enumeration; the node appears later on another thread, hence the
    // repeated search.
    node = _lineNode(virtualDevice);
    if (node != nullptr) break;
    _waitOneStep(kNodeLookupInterval);
  }
  if (node == nullptr) return _reportError(kVirtualPdoNotFound, "Virtual PDO not found", kSource, __LINE__);
  irql = uint8_t(node->getInterruptIrql());
  return _connect(node->physicalDevice());
}

WindowsInterrupt::~WindowsInterrupt() {
  // Disconnecting comes first: Windows must have stopped calling the routines before the device
  // under the connection goes away.
  _disconnectWindows(&connectionContext, connectionKind);
  if (virtualDeviceOwned && virtualDevice != nullptr) delete virtualDevice;
  virtualDevice = nullptr;
  virtualDeviceOwned = 0;
}

// Takes the lock that was also handed to Windows for the connection. The fields that describe how
// it was taken are written after it is held, so they belong to the current holder.
bool WindowsInterrupt::lock() {
  if (KeGetCurrentIrql() > APC_LEVEL) {
    // At this IRQL no raise is needed, and unlock must not lower it either; the flag tells it so.
    KeAcquireSpinLockAtDpcLevel(&spinLock.lock);
    spinLock.takenAtDispatch = 1;
  } else {
    KIRQL old;
    // The old IRQL goes into a local first. Written straight into the shared field, a processor
    // still spinning could overwrite the holder's value.
    KeAcquireSpinLock(&spinLock.lock, &old);
    spinLock.savedIrql = old;
    spinLock.takenAtDispatch = 0;
  }
  return true;
}

void WindowsInterrupt::unlock() {
  if (spinLock.takenAtDispatch) {
    // Cleared while the lock is still held, because the next holder may set the flag right after
    // the release.
    spinLock.takenAtDispatch = 0;
    KeReleaseSpinLockFromDpcLevel(&spinLock.lock);
  } else {
    KeReleaseSpinLock(&spinLock.lock, spinLock.savedIrql);
  }
}

// ---- virtual devices -------------------------------------------------------------

IO_RESOURCE_REQUIREMENTS_LIST* _interruptRequirements(ULONG vector, UCHAR shareDisposition, USHORT flags) {
  // The list comes from paged pool, so the caller must run below dispatch level. The structure
  // already has room for one list with one descriptor, which is why its plain size is enough.
  auto* list = static_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(
      Memory::allocPoolWithTag(sizeof(IO_RESOURCE_REQUIREMENTS_LIST), PagedPool, kRequirementsTag));
  std::memset(list, 0, sizeof(*list));
  list->ListSize = sizeof(IO_RESOURCE_REQUIREMENTS_LIST);
  list->InterfaceType = PCIBus;
  list->AlternativeLists = 1;
  list->List[0].Version = 1;
  list->List[0].Revision = 1;
  list->List[0].Count = 1;
  IO_RESOURCE_DESCRIPTOR& d = list->List[0].Descriptors[0];
  d.Option = 0;
  d.Type = CmResourceTypeInterrupt;
  d.ShareDisposition = shareDisposition;
  d.Flags = flags;
  d.u.Interrupt.MinimumVector = vector;
  d.u.Interrupt.MaximumVector = vector;
  d.u.Interrupt.AffinityPolicy = IrqPolicyAllProcessorsInMachine;
  d.u.Interrupt.PriorityPolicy = IrqPriorityHigh;
  return list;
}

namespace {
_string<char> _lineInstance(uint32_t line) { return _string<char>::format("%08X", line); }
}  // namespace

VirtualPdoIrq::VirtualPdoIrq(uint32_t line, bool isShared)
    : VirtualPdo(_lineInstance(line).c_str(), kInterruptDevice, _Delegate<IO_RESOURCE_REQUIREMENTS_LIST*()>()),
      irqLine(line),
      irqLine2(line),
      shared(isShared ? 1 : 0) {}

NTSTATUS VirtualPdoIrq::queryResourceRequirements(IRP* irp) {
  // The trigger mode follows from sharing: a shared line is requested as level-sensitive, an
  // exclusive one as latched. The PnP manager takes over the list and frees it.
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(
      shared ? _interruptRequirements(irqLine, CmResourceShareShared, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE)
             : _interruptRequirements(irqLine, CmResourceShareDeviceExclusive, CM_RESOURCE_INTERRUPT_LATCHED));
  return STATUS_SUCCESS;
}

VirtualPdoMsi::VirtualPdoMsi() : VirtualPdo("", kRealTimeDevice, _Delegate<IO_RESOURCE_REQUIREMENTS_LIST*()>()) {}

NTSTATUS VirtualPdoMsi::queryResourceRequirements(IRP* irp) {
  // With the message token as both bounds, the range has a single value and asks for exactly one
  // message.
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(
      _interruptRequirements(CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN, CmResourceShareDeviceExclusive,
                             CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE));
  return STATUS_SUCCESS;
}

// ---- the real-time connector -------------------------------------------------------

RealTimeConnector::RealTimeConnector(Irqs* irqs) : _HwComponent<Irqs>(irqs) { KeInitializeSpinLock(&spinLock.lock); }

RealTimeConnector::~RealTimeConnector() { deactivate(); }

// Clears the pointer and the ownership mark, so activate's failure paths and deactivate can both
// call it without deleting twice.
void RealTimeConnector::_deleteVirtualDevice() {
  if (virtualDeviceOwned && virtualDevice != nullptr) delete virtualDevice;
  virtualDevice = nullptr;
  virtualDeviceOwned = 0;
}

// _postToWindows above Windows' levels: through the connector while one is
// connected.
bool RealTimeConnector::_postThroughConnector(const _Delegate<void()>& delegate) {
  // The acquire pairs with the release store in activate: whoever sees the pointer also sees the
  // vector and targets written before it. False tells the caller that the delegate was not taken.
  RealTimeConnector* connector = __atomic_load_n(&_connected, __ATOMIC_ACQUIRE);
  return connector != nullptr && connector->post(delegate);
}

// Publishes the virtual device, waits until Windows has started it, connects its message interrupt
// and only then makes the connector visible to posters. Failures on the way delete the virtual
// device again.
int32_t RealTimeConnector::activate() {
  const int enabledByDefault = 1;
  // Turned off by the setting, it returns success without a connection; post then refuses
  // delegates.
  if (_readModuleDword(_string<char>("RealTime"), _string<char>("EnableRealTimeConnector"), &enabledByDefault) == 0)
    return 0;
  targetApicIds.clear();
  targetCount = 0;
  virtualDevice = new VirtualPdoMsi();
  virtualDeviceOwned = 1;
  if (virtualDevice->create() != 0) {
    _deleteVirtualDevice();
    return _reportError(kConnectorNoPdo, "Could not create virtual PDO", kSource, __LINE__);
  }
  if (virtualDevice->publish(true) != 0) {
    _deleteVirtualDevice();
    return _reportError(kConnectorNotPublished, "Could not publish virtual PDO", kSource, __LINE__);
  }
  DeviceNodeSvc* service = _deviceNodeSvc();
  PnpNode* node = service != nullptr ? service->realTimeDevice() : nullptr;
  if (node == nullptr) {
    _deleteVirtualDevice();
    return _reportError(kConnectorNotAttached, "Could not attach realtime device", kSource, __LINE__);
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = -kStartWait;
  // Compared with STATUS_SUCCESS and not through NT_SUCCESS, because STATUS_TIMEOUT counts as a
  // success code and would pass for a started device.
  if (KeWaitForSingleObject(service->realTimeStarted(), Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
    _deleteVirtualDevice();
    return _reportError(kConnectorNotStarted, "Realtime device could not be started", kSource, __LINE__);
  }
  const NTSTATUS status =
      _connectWindows(node->physicalDevice(), &connectionContext, &RealTimeConnector::_messageRoutine,
                      &RealTimeConnector::_lineRoutine, this, &spinLock.lock, KIRQL(node->getInterruptIrql()),
                      &connectionKind);
  if (!NT_SUCCESS(status)) {
    connectionContext = nullptr;
    _deleteVirtualDevice();
    return _reportError(qxFoldWholeStatus(status, QXERROR_REALTIME_DEVICE, 6), "Failed to connect interrupt", kSource,
                        __LINE__);
  }
  // A line-based connection has no message to send: the connector then
  // stays without targets.
  if (connectionKind == CONNECT_MESSAGE_BASED) {
    // For a message-based connection the context is the message table; its first entry supplies
    // the vector that post sends.
    const auto* table = static_cast<const IO_INTERRUPT_MESSAGE_INFO*>(connectionContext);
    const IO_INTERRUPT_MESSAGE_INFO_ENTRY& first = table->MessageInfo[0];
    vector = first.Vector;
    Cpus* cpus = Cpus::_current;
    for (int32_t number = 0; number < 64; ++number) {
      // One bit for each processor the message may go to: a set of binary 101 yields processors 0
      // and 2. Their APIC ids are collected, since these address the interrupt.
      if (!(first.TargetProcessorSet >> number & 1)) continue;
      Cpu* cpu = cpus != nullptr ? cpus->cpu(number) : nullptr;
      if (cpu == nullptr || cpu->apicId < 0) continue;
      targetApicIds.push_back(uint32_t(cpu->apicId));
    }
    targetCount = int32_t(targetApicIds.size());
  }
  // The order matters: targets and vector are complete before the flag, the flag is set before the
  // pointer, and the hook comes last, so a caller arriving through the hook finds a connector
  // ready for use.
  __atomic_store_n(&connected, uint8_t(1), __ATOMIC_RELEASE);
  __atomic_store_n(&_connected, this, __ATOMIC_RELEASE);
  __atomic_store_n(&_carryToWindows, &_postThroughConnector, __ATOMIC_RELEASE);
  return 0;
}

void RealTimeConnector::deactivate() {
  // The pointer is cleared only if it still names this connector; destroying another one leaves
  // the active one in place. The hook stays set and returns false while the pointer is null.
  RealTimeConnector* self = this;
  __atomic_compare_exchange_n(&_connected, &self, static_cast<RealTimeConnector*>(nullptr), false,
                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  // Turns new posts away before the interrupt is disconnected.
  __atomic_store_n(&connected, uint8_t(0), __ATOMIC_RELEASE);
  _disconnectWindows(&connectionContext, connectionKind);
  _deleteVirtualDevice();
}

bool RealTimeConnector::post(const _Delegate<void()>& delegate) {
  // Without a connection no message could carry the delegate to Windows:
  // queued, it would wait for a connection that may never come.
  const int32_t count = targetCount;
  // A line-based connection has a count of zero and is refused here too, which also keeps the
  // modulo below from dividing by zero.
  if (!__atomic_load_n(&connected, __ATOMIC_ACQUIRE) || count <= 0) return false;
  // Queued before the interrupt is sent, so that the routine it triggers finds the delegate.
  queue.push(delegate);
  // Spreads the interrupts over the targets in turn: with three targets 0, 1, 2, then 0 again.
  int32_t n = __atomic_fetch_add(&rotation, 1, __ATOMIC_SEQ_CST) % count;
  // The counter wraps to negative values after 2^31 posts, and the remainder then is negative as
  // well: -2147483648 % 3 is -2, which becomes 1.
  if (n < 0) n += count;
  Cpus* cpus = Cpus::_current;
  LocalApic* apic = cpus != nullptr ? cpus->apic.get() : nullptr;
  if (apic != nullptr) apic->send(targetApicIds[size_t(n)], uint8_t(vector), false);
  return true;
}

// Passes the queued delegates to the _CpuCall of the processor that took the interrupt.
void RealTimeConnector::_drain() {
  Cpus* cpus = Cpus::_current;
  Cpu* cpu = cpus != nullptr ? cpus->cpu(int32_t(KeGetCurrentProcessorNumber())) : nullptr;
  auto* call = cpu != nullptr ? static_cast<_CpuCall*>(cpu->dpc.get()) : nullptr;
  _Delegate<void()> delegate;
  // Empties the queue instead of taking one delegate: interrupts of the same vector can merge, so
  // one may stand for several posts. A later interrupt may then find nothing, which does no harm.
  while (queue.pop(&delegate)) {
    if (call != nullptr) call->run(delegate.closure(), false);
  }
}

BOOLEAN RealTimeConnector::_messageRoutine(KINTERRUPT*, PVOID context, ULONG) {
  _ContextPush above(kLevelAboveDispatch);
  static_cast<RealTimeConnector*>(context)->_drain();
  return TRUE;
}

BOOLEAN RealTimeConnector::_lineRoutine(KINTERRUPT*, PVOID context) {
  _ContextPush above(kLevelAboveDispatch);
  static_cast<RealTimeConnector*>(context)->_drain();
  return TRUE;
}

// ---- line-based ------------------------------------------------------------------

int32_t LineBasedInterrupt::connect(PciNode* node, void*, RealTimeDispatcher* target, int32_t) {
  Irqs* irqs = owner();
  const auto line = uint32_t(node->rawInterruptLine);
  // The handler takes over the input's whole entry, which would cut off other devices on the line.
  // The test comes before anything is acquired.
  if (irqs->lineUsers(line) > 1)
    return _reportError(QXERROR_SHARED_INTERRUPT, "Interrupt is shared", kSource, __LINE__);

  IoApics* chips = irqs->ioApics;
  IrqRoute route{};
  bool found = false;
  int32_t running = 0;
  // Searches the inputs of the IO-APICs for the one routed to this line. The running number goes
  // on across chips: after a first chip with 24 inputs, input 3 of the second has number 27.
  for (int32_t i = 0; chips != nullptr && i < chips->count && !found; ++i) {
    IoApic* chip = *chips->ioApics.at(size_t(i));
    for (uint32_t k = 0; k < chip->entryCount && !found; ++k, ++running) {
      IrqRoute r{};
      if (irqs->bios->routeIoApicInput(int32_t(k), i, running, &r) && r.line == int32_t(line)) {
        route = r;
        ioApicIndex = i;
        ioApicInput = int32_t(k);
        found = true;
      }
    }
  }
  if (!found) return _reportError(QXERROR_NOT_FOUND, "IRQ line not found", kSource, __LINE__);

  uint32_t level = uint32_t(route.level != 0);
  uint32_t activeLow = uint32_t(route.activeLow != 0);
  const PciInterruptDescription& d = node->interruptDescription;
  // An assignment with a nonzero affinity overrides the trigger mode and polarity of the
  // firmware's route.
  if (d.affinity != 0) {
    const uint32_t flags = (d.descriptorWord >> 16) & 0xFF;
    const bool pci = d.interfaceType == 5;
    // Flag 0 means level and 1 means edge; other values go by the bus. PCI is taken as active low,
    // otherwise polarity follows the trigger: a descriptorWord of 0x00010000 off PCI gives edge,
    // active high.
    level = flags == 0 ? 1 : flags == 1 ? 0 : uint32_t(pci);
    activeLow = pci ? 1 : level;
  }

  int32_t vector = 0;
  if (int32_t f = _allocate(target, &vector, 1); f != 0) return f;
  // Created right after the allocation because the destructor finds the vector to release through
  // this object.
  interruptHandler = new InterruptHandler(target, vector);

  IoApic* chip = *chips->ioApics.at(size_t(ioApicIndex));
  uint32_t low = ioapic::kMasked, high = 0;
  if (!chip->readEntry(uint32_t(ioApicInput), &low, &high)) {
    _reportError(QXERROR_NOT_SUPPORTED, "Unable to read IoApic entry.", kSource, __LINE__);
    // An unreadable entry is reported but treated as masked and empty, so the connection goes on.
    low = ioapic::kMasked;
    high = 0;
  }
  // An unmasked input is already in use by someone else, so its entry is left untouched.
  if (!(low & ioapic::kMasked)) return _reportError(kVectorUsed, "IO-APIC vector already used", kSource, __LINE__);

  // The handler must be in the IDT before the entry is unmasked below, or the first interrupt
  // would meet an empty vector.
  if (int32_t f = interruptHandler->install(_Delegate<bool()>(static_cast<Irq*>(this), &Irq::_invoke)); f != 0)
    return _reportError(f, "Error while installing Interrupt Handler", kSource, __LINE__);

  previousEntry = uint64_t(high) << 32 | low;
  // Clears vector, delivery and destination mode, polarity, trigger and mask, then fills in the
  // new values. Vector 0x61, active low and level-triggered, on an otherwise empty entry gives
  // 0xA061; the cleared mask bit enables the input.
  uint32_t newLow = (low & ~(0xFFFu | 1u << 13 | 1u << 15 | ioapic::kMasked)) | uint32_t(vector) | activeLow << 13 |
                    level << 15;
  uint32_t newHigh;
  if (_remapping(irqs->iommus)) {
    // With remapping the entry names a table index, and the processor is set in the table instead.
    remapIndex = irqs->iommus->allocIrte(vector, 1, uint32_t(_cpuOf(target)->apicId), level != 0);
    if (remapIndex == -1) return QXERROR_INTERRUPT_SETUP;
    // Bit 15 of the index goes to bit 11 of the low half, the other fifteen to bits 17 to 31 of
    // the high half, with bit 16 marking the remapped format. Index 5 gives a high half of
    // 0xB0000.
    newLow |= (uint32_t(remapIndex) >> 15 & 1) << 11;
    newHigh = 1u << 16 | (uint32_t(remapIndex) & 0x7FFF) << 17;
  } else {
    // The APIC id goes into the top byte, so id 3 gives 0x03000000 plus the old lower 24 bits.
    newHigh = uint32_t(_cpuOf(target)->apicId) << 24 | (high & 0xFFFFFF);
  }
  chip->writeEntry(uint32_t(ioApicInput), newLow, newHigh);
  writtenEntry = uint64_t(newHigh) << 32 | newLow;
  // From here on the destructor restores the previous entry; a connect that failed earlier never
  // wrote one.
  connected = 1;
  return 0;
}

LineBasedInterrupt::~LineBasedInterrupt() {
  Irqs* irqs = owner();
  if (connected && irqs != nullptr && irqs->ioApics != nullptr) {
    IoApic* chip = *irqs->ioApics->ioApics.at(size_t(ioApicIndex));
    // The previous entry was masked, as connect accepts no other, so this silences the input
    // before the table entry, handler and vector behind it go.
    chip->writeEntry(uint32_t(ioApicInput), uint32_t(previousEntry), uint32_t(previousEntry >> 32));
  }
  if (remapIndex != -1 && irqs != nullptr && irqs->iommus != nullptr) irqs->iommus->freeIrte(remapIndex, 1);
  if (interruptHandler.get() != nullptr) {
    interruptHandler->uninstall();
    // Processor and vector are read from the handler, so this has to come before the reference is
    // dropped. The vector is released after the uninstall, so it can't be handed out again with
    // the old handler in place.
    _releaseVectors(interruptHandler->cpu, interruptHandler->vector, 1);
    interruptHandler = nullptr;
  }
  connected = 0;
}

// ---- MSI and MSI-X ------------------------------------------------------------------------

bool Msi::_hasCapability() const { return node->msiCapability != nullptr; }
bool MsiX::_hasCapability() const { return node->msixCapability != nullptr; }

// PCI doesn't allow a function to use MSI and MSI-X at once, so each kind switches off the other's
// enable bit before setting its own.
void Msi::_disableOther() { _clearControl(node, node->msixCapability, kMsiXEnable); }
void MsiX::_disableOther() { _clearControl(node, node->msiCapability, kMsiEnable | kMsiMultipleEnable); }

// The vector argument is the first vector, or the remapping table index when remapping is on. MSI
// passes the count on, while the MSI-X version ignores it.
bool Msi::_enable(int32_t cpu, uint32_t vector, int32_t count) {
  return node->enableMsi(true, cpu, uint16_t(vector), count);
}
bool MsiX::_enable(int32_t cpu, uint32_t vector, int32_t) { return node->enableMsiX(true, cpu, vector); }

void Msi::_disable() { _clearControl(node, node->msiCapability, kMsiEnable | kMsiMultipleEnable); }
void MsiX::_disable() { _clearControl(node, node->msixCapability, kMsiXEnable); }

// Shared by both message kinds; the small overrides above supply the capability and the enabling.
// Node and target are stored first because the teardown needs them whatever step fails.
int32_t Msi::connect(PciNode* source, void*, RealTimeDispatcher* target, int32_t count) {
  node = source;
  target_ = target;
  if (!_hasCapability()) return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, _unsupported(), kSource, __LINE__);
  int32_t first = 0;
  if (int32_t f = _allocate(target, &first, count); f != 0) return f;
  // Recorded at once so that _release gives the vectors back after any later failure.
  firstVector_ = first;
  vectorCount_ = count;
  for (int32_t i = 0; i < count; ++i) {
    // One handler per vector, all leading to the same Irq: four vectors from 0x60 on cover 0x60 to
    // 0x63.
    _Ptr<InterruptHandler> h(new InterruptHandler(target, first + i));
    // Listed before the install, so a handler whose install fails is also taken down by _release.
    interruptHandlers.push_back(h);
    ++handlerCount;
    if (int32_t f = h->install(_Delegate<bool()>(static_cast<Irq*>(this), &Irq::_invoke)); f != 0)
      return _reportError(f, "Error while installing Interrupt Handler", kSource, __LINE__);
  }
  _disableOther();
  Iommus* iommus = owner()->iommus;
  uint32_t vector = uint32_t(first);
  if (_remapping(iommus)) {
    // The table entries, not the device's message, then name the vector and processor; the device
    // gets the index of the first entry.
    remapIndex = iommus->allocIrte(first, _remapCount(count), uint32_t(_cpuOf(target)->apicId), false);
    if (remapIndex == -1) return _reportError(kNoIrte, "Failed to allocate IRT entry", kSource, __LINE__);
    remapCount_ = _remapCount(count);
    vector = uint32_t(remapIndex);
  }
  // Comes last, since the device may signal as soon as its enable bit is set.
  if (!_enable(_cpuOf(target)->index, vector, count))
    return _reportError(QXERROR_INTERRUPT_SETUP, _activationFailed(), kSource, __LINE__);
  connected = 1;
  return 0;
}

void Msi::_release() {
  // Handlers leave the IDT before their vectors are freed. The fields reset below make a second
  // call find nothing to do.
  for (_Ptr<InterruptHandler>& h : interruptHandlers) h->uninstall();
  interruptHandlers.clear();
  handlerCount = 0;
  Irqs* irqs = owner();
  if (remapIndex != -1 && irqs != nullptr && irqs->iommus != nullptr) irqs->iommus->freeIrte(remapIndex, remapCount_);
  remapIndex = -1;
  _releaseVectors(_cpuOf(target_), firstVector_, vectorCount_);
  firstVector_ = -1;
  vectorCount_ = 0;
}

Msi::~Msi() {
  // Stops the device from sending before the handlers are removed; a connect that failed before
  // enabling has nothing to switch off.
  if (connected) _disable();
  connected = 0;
  _release();
}

MsiX::~MsiX() {
  // Repeats the base's steps here because virtual calls made in ~Msi no longer reach MsiX and
  // would clear the MSI bits instead. With connected at zero and the fields reset, ~Msi then has
  // nothing left to do.
  if (connected) _disable();
  connected = 0;
  _release();
}

// ---- the component ----------------------------------------------------------------------

Irqs::Irqs(HwComponent* hardware, Bios* b, IoApics* chips, Iommus* units)
    : _HwComponent<HwComponent>(hardware), bios(b), ioApics(chips), iommus(units) {
  KeInitializeMutex(&mutex, 0);
}

Irqs::~Irqs() { unprepare(); }

void Irqs::_freeLineUsage() {
  if (lineUsageOwned) delete[] lineUsage;
  lineUsage = nullptr;
  lineUsageSize = 0;
  lineUsageOwned = 0;
}

// Counts how many PCI functions name each interrupt line, which the line-based kind needs to
// recognise shared lines. It starts from a clean table, so it can be called again.
int32_t Irqs::prepare() {
  _freeLineUsage();
  connector = nullptr;
  uint32_t inputs = 0;
  for (int32_t i = 0; ioApics != nullptr && i < ioApics->count; ++i) inputs += (*ioApics->ioApics.at(size_t(i)))->entryCount;
  // At least one element is allocated, even without inputs, and the parentheses zero the counters.
  lineUsage = new uint32_t[inputs == 0 ? 1 : inputs]();
  lineUsageSize = inputs;
  lineUsageOwned = 1;
  uint8_t configuration[kConfigurationSize];
  for (ULONG bus = 0; bus < 256; ++bus) {
    for (ULONG device = 0; device < 32; ++device) {
      for (ULONG function = 0; function < 8; ++function) {
        const ULONG read = HalGetBusData(PCIConfiguration, bus, device | function << PCI_SLOT_FUNCTION_SHIFT,
                                         configuration, kConfigurationSize);
        // HalGetBusData returns 0 when the bus doesn't exist, so the scan moves on to the next bus
        // number.
        if (read == 0) goto nextBus;
        // A result of 2 means an empty slot. Without function 0 there is no device, so its other
        // functions are skipped; a gap at a higher function doesn't end the search.
        if (read == 2 && function == 0) break;
        // Lines beyond the table are not counted, such as 255 with 24 inputs.
        if (read == kConfigurationSize && configuration[kInterruptLineOffset] < lineUsageSize)
          ++lineUsage[configuration[kInterruptLineOffset]];
      }
    }
  nextBus:;
  }
  // Created here but not connected; that takes a separate call to activate.
  connector = new RealTimeConnector(this);
  return 0;
}

void Irqs::unprepare() {
  // Dropping the list's references runs the destructors of the interrupts nobody else holds, which
  // disconnects them while the owner still exists.
  irqList.clear();
  irqCount = 0;
  connector = nullptr;
  _freeLineUsage();
}

Irqs::Result Irqs::createIrq(const _Delegate<bool()>& handler, int32_t kind, PciNode* node,
                             RealTimeDispatcher* target, int32_t count) {
  Irq* irq = nullptr;
  switch (kind) {
    case kIrqLineBased: irq = new LineBasedInterrupt(this, handler); break;
    case kIrqMsi: irq = new Msi(this, handler); break;
    case kIrqMsiX: irq = new MsiX(this, handler); break;
    case kIrqWindows: irq = new WindowsInterrupt(this, handler); break;
    // An unknown kind is refused before anything has been created.
    default: return {nullptr, QXERROR_BAD_VALUE};
  }
  return _create(irq, node, nullptr, target, count);
}

Irqs::Result Irqs::createIrq(const _Delegate<bool()>& handler, const IrqLineDescription& line) {
  // A local copy, because connect takes a non-const pointer; it has to live only until _create
  // returns. The null node selects the line path in WindowsInterrupt::connect.
  IrqLineDescription description = line;
  return _create(new WindowsInterrupt(this, handler), nullptr, &description, nullptr, 1);
}

Irqs::Result Irqs::_create(Irq* irq, PciNode* node, void* reserved, RealTimeDispatcher* target, int32_t count) {
  // Held through the whole connect, so connecting and removing never overlap. Callers must be able
  // to block, for a second or so when a virtual device has to appear.
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  // Takes ownership of the new object from the caller.
  _Ptr<Irq> held(irq);
  const int32_t f = irq->connect(node, reserved, target, count);
  if (f != 0) {
    _reportError(f, "Failed to install Irq", kSource, __LINE__);
    held = nullptr;  // undoes what the connection did
    KeReleaseMutex(&mutex, FALSE);
    return {nullptr, f};
  }
  irqList.push_back(held);
  ++irqCount;
  KeReleaseMutex(&mutex, FALSE);
  // The list keeps the reference and the caller gets a plain pointer, which must not be used after
  // removeIrq or unprepare.
  return {irq, 0};
}

void Irqs::removeIrq(const _Delegate<bool()>& handler) {
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  for (auto it = irqList.begin(); it != irqList.end(); ++it) {
    // Interrupts are identified by their handler, and the first match alone is removed. Dropping
    // the reference disconnects it while the mutex is still held; without a match nothing happens.
    if ((*it)->handler == handler) {
      irqList.erase(it);
      --irqCount;
      break;
    }
  }
  KeReleaseMutex(&mutex, FALSE);
}

HwComponent* _createIrqsComponent(Hardware* hardware) {
  // The component keeps pointers to members of the hardware object, which therefore has to outlive
  // it.
  return new Irqs(hardware, &hardware->bios, &hardware->ioApics, &hardware->iommus);
}

// Sets or clears the creation hook in Hardware; with null there, no Irqs component comes from this
// function.
void _installIrqsComponent(bool on) { Hardware::_createIrqs = on ? &_createIrqsComponent : nullptr; }

}  // namespace QXC
