// The PCI node: identity and device-table record, DMA adapter, start with
// the configuration copy, capability scan and BAR accessors, release of the
// resources, and configuration-space access.
#include "kernel/pcinode.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "cpl/exception.h"
#include "hw/hwcomponent.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "hw/percpu.h"
#include "hw/standins.h"
#include "krnl0lib/devices/pcicapabilities.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/devices/xhci/xhcihost.h"
#include "krnl0lib/frame/process.h"
#include "kernel/task.h"
#include "nt/dispatcher.h"
#include "nt/hal_bus.h"
#include "nt/mm.h"
#include "nt/status.h"
#include "qxerror.h"

#include <cstring>
#include <new>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\pcinodesvc";
constexpr uint32_t kConfigSize = 256;
constexpr uint32_t kStatus = 0x06;
constexpr uint16_t kStatusCapabilities = 0x10;
constexpr uint32_t kBar0 = 0x10;
constexpr uint32_t kInterruptLine = 0x3C;
constexpr uint32_t kInterruptPin = 0x3D;
constexpr ULONG kPoolTag = 0x49767251;  // "QrvI"
constexpr uint32_t kMappedBarLength = 0x4000;

// The bytes are copied out because a capability may put the field at any address; x86 and PCI
// configuration space are both little-endian, so no swap is needed.
uint16_t _get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t _get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from finishing the IRP, which
// _configRequest still reads and frees itself.
NTSTATUS _onConfigDone(DEVICE_OBJECT*, IRP*, PVOID context) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// One step of a wait for other processors: a task sleeps, a Windows thread
// gives its processor up.
void _waitStep() {
  if (Task* task = Task::current()) {
    task->waitForWakeup(1000);
    return;
  }
  ZwYieldExecution();
}

// The comparison stops at the first difference, so a text shorter than three characters is not
// read past its terminator.
bool _startsWithPci(const char* text) {
  return _toUpperAscii(uint8_t(text[0])) == 'P' && _toUpperAscii(uint8_t(text[1])) == 'C' &&
         _toUpperAscii(uint8_t(text[2])) == 'I';
}

}  // namespace

PciNode::PciNode(DEVICE_OBJECT* physicalDevice) : PnpNode(physicalDevice), physicalDeviceObject(physicalDevice) {}

// This form reads the configuration at once and maps the BARs from it, without waiting for
// startDevice. When the read fails the node stays without capabilities and accessors.
PciNode::PciNode(int32_t bus, int32_t slotNumber, DEVICE_OBJECT* physicalDevice)
    : PnpNode(physicalDevice), busNumber(bus), slot(slotNumber), physicalDeviceObject(physicalDevice) {
  if (readConfig(configuration, 0, kConfigSize)) configurationValid = 1;
  if (!configurationValid) return;
  _scanCapabilities();
  _mapConfigurationBars();
  rawInterruptLine = configuration[kInterruptLine];
  // An interrupt pin of 0 means that the function has no line interrupt.
  if (configuration[kInterruptPin] == 0) interruptMode = -1;
}

// The order matters: users stop before the ranges are unmapped, and releaseResources may still add
// to the retired accessors, so that list is emptied after it.
PciNode::~PciNode() {
  _stopXhciHost(this);
  _stopRegisterUsers();
  releaseResources();
  while (HwAccess* access = retiredAccessors) {
    retiredAccessors = access->retiredNext;
    _freeHwAccess(access);
  }
  if (gate != nullptr) gate->release();
  if (dmaAdapterOwned != 0) _releaseDmaAdapter();
}

// ---- register gate and users ---------------------------------------------------------------

RegisterGate* RegisterGate::create() { return new RegisterGate(); }

void RegisterGate::release() {
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_ACQ_REL) == 0) delete this;
}

// The flag goes up before the count is read, so the wait is for accesses already inside. A caller
// that is itself counted in inside would wait for itself forever.
void RegisterGate::close() {
  __atomic_store_n(&closedFlag, uint8_t(1), __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&inside, __ATOMIC_SEQ_CST) != 0) _waitStep();
}

// A closed gate is replaced, not opened again. Accessors from before a stop keep their old gate
// and stay shut out after the device has started anew.
RegisterGate* PciNode::_openGate() {
  if (gate != nullptr && !gate->closed()) return gate;
  if (gate != nullptr) gate->release();
  gate = RegisterGate::create();
  return gate;
}

// Waiters spin, so the lock is held for a few list steps and is dropped before any wait or any
// call into a user.
void PciNode::_lockUsers() {
  while (__atomic_exchange_n(&registerUsersLock, uint8_t(1), __ATOMIC_ACQUIRE) != 0) __builtin_ia32_pause();
}

// Check and insertion share one hold of the lock, and _stopRegisterUsers raises its flag under the
// same lock, so a registration falls wholly before or wholly after it. Success takes a reference
// on the node, which removeRegisterUser gives back.
int32_t PciNode::addRegisterUser(PciRegisterUser* user) {
  _lockUsers();
  if (registersGone()) {
    _unlockUsers();
    return QXERROR_DEVICE_GONE;
  }
  __atomic_add_fetch(&references, 1, __ATOMIC_ACQ_REL);
  user->nextRegisterUser = registerUsers;
  registerUsers = user;
  _unlockUsers();
  return 0;
}

// Call it once for each successful addRegisterUser, even after the node has stopped the user,
// because the reference is dropped in both cases. A user must not call it from its own
// stopRegisterUse: it would wait for stoppingUser to change, which happens after that routine
// returns.
void PciNode::removeRegisterUser(PciRegisterUser* user) {
  _lockUsers();
  bool listed = false;
  for (PciRegisterUser** at = &registerUsers; *at != nullptr; at = &(*at)->nextRegisterUser) {
    if (*at == user) {
      *at = user->nextRegisterUser;
      listed = true;
      break;
    }
  }
  // A user the node is stopping right now stays until its stop routine is
  // done: it still reaches into the driver.
  while (!listed && stoppingUser == user) {
    _unlockUsers();
    _waitStep();
    _lockUsers();
  }
  _unlockUsers();
  user->nextRegisterUser = nullptr;
  // The hold was taken at registration; a stopped user was taken off by the
  // node, which kept the hold for it.
  _releaseOutsideTask();
}

// Users are taken off one at a time and stopped without the lock, so others can remove themselves
// meanwhile. stoppingUser has room for one user, so two stops of a node must not overlap.
void PciNode::_stopRegisterUsers() {
  _lockUsers();
  __atomic_store_n(&registersStopped, uint8_t(1), __ATOMIC_RELEASE);
  _unlockUsers();
  for (;;) {
    _lockUsers();
    PciRegisterUser* user = registerUsers;
    if (user != nullptr) {
      registerUsers = user->nextRegisterUser;
      // Unlinking and marking happen in one hold of the lock, so removeRegisterUser finds the user
      // either in the list or here, with no gap between.
      stoppingUser = user;
    }
    _unlockUsers();
    if (user == nullptr) break;
    user->stopRegisterUse();
    _lockUsers();
    stoppingUser = nullptr;
    _unlockUsers();
  }
  // Accesses of drivers that raced their stop are waited out before the
  // ranges are unmapped.
  if (gate != nullptr) gate->close();
}

// Takes the identity from the hardware id, looks up the record, then gets the DMA adapter, whose
// width depends on the record. Without a record the class list, driver kind and interrupt mode
// keep their values and the node still works.
int32_t PciNode::create() {
  int32_t code = PnpNode::create();
  if (code != 0) return code;
  hardwareIdText = fullName();
  const char* id = hardwareIdText.c_str();
  // "PCI\VEN_1234&DEV_5678&SUBSYS_ABCD1234&REV_02" gives vendor 0x1234, device 0x5678, subsystem
  // 0xABCD1234 and revision 2. A part that is missing gives 0.
  vendorId = uint16_t(_hexIdAfter(id, "VEN_"));
  deviceId = uint16_t(_hexIdAfter(id, "DEV_"));
  subsystemId = _hexIdAfter(id, "SUBSYS_");
  revision = uint8_t(_hexIdAfter(id, "REV_"));
  record = _startsWithPci(id) ? _findPciDevice(vendorId, deviceId, subsystemId)
                                                 : _findNamedDevice(id);
  if (record != nullptr) {
    _resort([&] { classList = _string<char>(record->classList); });
    driverKind = record->driverKind;
    dma64 = record->dma64;
    interruptMode = record->interruptMode;
  }
  DEVICE_DESCRIPTION description{};
  description.Version = 3;
  description.Master = TRUE;
  description.ScatterGather = TRUE;
  description.Dma32BitAddresses = TRUE;
  description.Dma64BitAddresses = dma64 != 0 ? TRUE : FALSE;
  description.InterfaceType = PCIBus;
  description.DmaAddressWidth = dma64 != 0 ? 64 : 32;
  ULONG mapRegisters = 0;
  // A repeated create would otherwise lose the earlier adapter together with the device memory
  // kept on it.
  if (dmaAdapterOwned != 0) _releaseDmaAdapter();
  // A null result does not fail create; it is stored, and _releaseDmaAdapter checks for it.
  DMA_ADAPTER* windowsAdapter = IoGetDmaAdapter(pdo, &description, &mapRegisters);
  dmaAdapter = new (_allocBlock(sizeof(DmaAdapter))) DmaAdapter();
  dmaAdapter->windowsAdapter = windowsAdapter;
  dmaAdapterOwned = 1;
  if (_strCaseFind(classList.c_str(), "PCIMI") != nullptr && driverKind != kDriverKindNoInterfaces) {
    code = _createInterfaceNodes(this);
    if (code != 0) return _reportError(code, "Failed to create interface nodes", kSource, __LINE__);
  }
  return 0;
}

void PciNode::_releaseDmaAdapter() {
  if (dmaAdapter == nullptr) return;
  // Device memory of the node's drivers stays with the adapter, freed or not,
  // until the adapter goes: only then is it given back to Windows.
  DMA_ADAPTER* windowsAdapter = dmaAdapter->windowsAdapter;
  uint32_t length = 0;
  while (void* buffer = Memory::_takeDeviceBlock(dmaAdapter, &length)) {
    const PHYSICAL_ADDRESS logical = PhysicalAddress::init(buffer);
    // With 8-byte pointers FreeCommonBuffer occupies bytes 24 to 31 of the operations table, so a
    // Size of at least 32 shows that the entry exists. PutDmaAdapter, at bytes 8 to 15, needs 16.
    if (windowsAdapter != nullptr && windowsAdapter->DmaOperations->Size >= 32)
      windowsAdapter->DmaOperations->FreeCommonBuffer(windowsAdapter, length, logical, buffer, TRUE);
  }
  if (windowsAdapter != nullptr && windowsAdapter->DmaOperations->Size >= 16)
    windowsAdapter->DmaOperations->PutDmaAdapter(windowsAdapter);
  // The object was built in place in a block from _allocBlock, so it is destroyed and its block
  // freed in two steps instead of by delete.
  dmaAdapter->~DmaAdapter();
  _freeBlock(dmaAdapter);
  dmaAdapter = nullptr;
  dmaAdapterOwned = 0;
}

// Accessors are built from the translated resources; the raw list supplies just the interrupt
// line. registersStopped is cleared near the end, so after a failure the flag stays set.
int32_t PciNode::startDevice(CM_FULL_RESOURCE_DESCRIPTOR* raw, CM_FULL_RESOURCE_DESCRIPTOR* translated) {
  if (raw == nullptr || translated == nullptr)
    return _reportError(QXERROR_FAILED, "Device descriptor empty", kSource, __LINE__);
  // A start after a start without stop in between builds the accessors anew.
  _stopXhciHost(this);
  _stopRegisterUsers();
  releaseResources();
  // This has to follow releaseResources, which closes the gate in use; the new accessors need an
  // open one.
  _openGate();
  busNumber = int32_t(translated->BusNumber);
  ULONG address = 0, length = 0;
  // Windows reports the device number in the high word and the function in the low word, while the
  // slot has the device in bits 0 to 4 and the function in bits 5 to 7. Address 0x00020001, device
  // 2 function 1, becomes 0x22.
  if (IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof address, &address, &length) >= 0 &&
      length == sizeof address)
    slot = int32_t(((address >> 16) & 0x1F) | (address & 7) << 5);
  if (slot != -1 && readConfig(configuration, 0, kConfigSize)) configurationValid = 1;
  _scanCapabilities();

  uint32_t barIndex = 0;
  const CM_PARTIAL_RESOURCE_LIST& list = translated->PartialResourceList;
  for (ULONG i = 0; i < list.Count; ++i) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.PartialDescriptors[i];
    if (d.Type == CmResourceTypeInterrupt) {
      // Type, sharing and flags are packed as they lie in the descriptor: type 2, sharing 3 and
      // flags 1 give 0x00010302. With several interrupt descriptors the last one stays.
      interruptDescription.descriptorWord = uint32_t(d.Type) | uint32_t(d.ShareDisposition) << 8 |
                                            uint32_t(d.Flags) << 16;
      interruptDescription.interfaceType = int32_t(translated->InterfaceType);
      interruptDescription.busNumber = int32_t(translated->BusNumber);
      interruptDescription.vector = d.u.Interrupt.Vector;
      interruptDescription.level = uint8_t(d.u.Interrupt.Level);
      interruptDescription.affinity = uint64_t(d.u.Interrupt.Affinity);
      continue;
    }
    // Other resource types are passed over without using up an index, so barIndex counts port and
    // memory ranges.
    if (d.Type != CmResourceTypePort && d.Type != CmResourceTypeMemory) continue;
    if (barIndex >= 6) break;
    const int32_t stride = record != nullptr ? record->strideOf(barIndex) : 1;
    const uint64_t start = uint64_t(d.u.Generic.Start.QuadPart);
    const uint32_t rangeLength = d.u.Generic.Length;
    HwAccess* access;
    if (d.Type == CmResourceTypePort) {
      access = new IoPortAccess(start & 0xFFFFFFFFu, rangeLength, stride);
      access->_takeGate(gate);
    } else {
      void* mapped = Memory::mapPhysical(start, rangeLength);
      if (mapped == nullptr) {
        // Ranges mapped in earlier rounds are given back here, so a failed start leaves no mapping
        // behind.
        releaseResources();
        return _reportError(QXERROR_NO_MEMORY, "Mapping device memory failed", kSource, __LINE__);
      }
      barMappings[barIndex] = {reinterpret_cast<uint64_t>(mapped), rangeLength};
      access = new MemoryAccess(reinterpret_cast<uint64_t>(mapped), rangeLength, stride);
      access->_takeGate(gate);
    }
    // The range's place in the list need not be its BAR number. With 64-bit BARs 0 and 2, the
    // second range has barIndex 1 and accessorOfBar[2] becomes 2; the added one leaves 0 to mean
    // none.
    const int32_t bar = _barRegisterOf(start, d.Type == CmResourceTypePort);
    if (bar >= 0) accessorOfBar[bar] = uint8_t(barIndex + 1);
    bars[barIndex++] = access;
  }
  const CM_PARTIAL_RESOURCE_LIST& rawList = raw->PartialResourceList;
  for (ULONG i = 0; i < rawList.Count; ++i) {
    if (rawList.PartialDescriptors[i].Type == CmResourceTypeInterrupt) {
      rawInterruptLine = int32_t(rawList.PartialDescriptors[i].u.Interrupt.Vector);
      break;
    }
  }
  // The release order makes the finished accessors visible to whoever sees the flag cleared.
  __atomic_store_n(&registersStopped, uint8_t(0), __ATOMIC_RELEASE);
  // The driver's own host runs an XHCI controller as soon as it has its
  // registers: its USB devices become nodes that lookups find.
  if (driverKind == kDriverKindXhci) _startXhciHost(this);
  return 0;
}

int32_t PciNode::onStop() {
  // Every user of the registers is stopped and waited out before they go.
  _stopXhciHost(this);
  _stopRegisterUsers();
  return releaseResources();
}

// The gate closes first, because an access still under way would touch an unmapped address.
// Entries are cleared as they go, so a second call finds nothing to unmap.
int32_t PciNode::releaseResources() {
  if (gate != nullptr) gate->close();
  for (BarMapping& m : barMappings) {
    if (m.address == 0) continue;
    _unmapPhysical(reinterpret_cast<void*>(m.address), m.length);
    m = {};
  }
  // Drivers may still hold the accessors (their closed gate keeps them off
  // the registers): they stay until the node goes.
  for (HwAccess*& access : bars) {
    if (access != nullptr && access->gate != nullptr) {
      access->retiredNext = retiredAccessors;
      retiredAccessors = access;
    } else {
      _freeHwAccess(access);
    }
    access = nullptr;
  }
  // Old indices would make _barAccessor pair a register with a slot that is now empty or belongs
  // to another range.
  for (uint8_t& index : accessorOfBar) index = 0;
  return 0;
}

// Finds the BAR register whose programmed address equals start, or -1. Flag bits are masked off
// first: a port register of 0xE001 stands for port 0xE000.
int32_t PciNode::_barRegisterOf(uint64_t start, bool port) const {
  if (!configurationValid) return -1;
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t low = _get32(configuration + kBar0 + 4 * i);
    if (port) {
      if ((low & 1) != 0 && (low & ~3u) == (start & 0xFFFFFFFFu)) return int32_t(i);
      continue;
    }
    if ((low & 1) != 0) continue;
    // Bits 1 and 2 hold the memory type, and 2 means 64-bit: 0xF000000C has type 2 and low address
    // 0xF0000000, and the next register holds the upper half.
    const bool is64 = ((low >> 1) & 3) == 2;
    uint64_t address = low & ~0xFu;
    if (is64 && i < 5) address |= uint64_t(_get32(configuration + kBar0 + 4 * (i + 1))) << 32;
    if (address != 0 && address == start) return int32_t(i);
    if (is64) ++i;
  }
  return -1;
}

// Once one register is known, a BAR without an entry gives null instead of an accessor that may
// belong to another BAR.
HwAccess* PciNode::_barAccessor(uint32_t bar) const {
  if (bar > 5) return nullptr;
  if (accessorOfBar[bar] != 0) return bars[accessorOfBar[bar] - 1];
  // Without a known register (the hardware layer's view, or a range the
  // copy does not show) the index is the register's own.
  for (uint8_t index : accessorOfBar) {
    if (index != 0) return nullptr;
  }
  return bars[bar];
}

void PciNode::_scanCapabilities() {
  powerManagementCapability = 0;
  pciExpressCapability = 0;
  msiCapability = msixCapability = nullptr;
  if (!configurationValid || !(_get16(configuration + kStatus) & kStatusCapabilities)) return;
  PciCapabilityPositions found;
  // A broken chain is reported but does not stop the node; capabilities found before the break are
  // still used.
  if (!_scanPciCapabilities(configuration, &found))
    _reportError(QXERROR_INTERNAL, "Error during capability scan.", kSource, __LINE__);
  powerManagementCapability = int32_t(found.powerManagement);
  pciExpressCapability = int32_t(found.pciExpress);
  // The pointer goes to Message Control, two bytes behind the header, inside the node's own copy:
  // a header at 0x50 gives configuration + 0x52. It shows the values last read, not the live
  // register.
  if (found.msi != 0) msiCapability = configuration + found.msi + 2;
  if (found.msix != 0) msixCapability = configuration + found.msix + 2;
}

void PciNode::_mapConfigurationBars() {
  // Memory BARs as the firmware programmed them; a 64-bit BAR takes the next
  // register too. Sizing would disturb a running device: the first pages
  // (where the MSI-X table lies) are all this view reaches.
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t low = _get32(configuration + kBar0 + 4 * i);
    if (low & 1) continue;
    uint64_t address = low & ~0xFu;
    const bool is64 = ((low >> 1) & 3) == 2;
    if (is64 && i < 5) address |= uint64_t(_get32(configuration + kBar0 + 4 * (i + 1))) << 32;
    if (address != 0) {
      void* mapped = Memory::mapPhysical(address, kMappedBarLength);
      // A range that cannot be mapped is left out and its accessor stays null, while the other
      // BARs are still tried.
      if (mapped != nullptr) {
        barMappings[i] = {reinterpret_cast<uint64_t>(mapped), kMappedBarLength};
        // Stored under the register's own number, which is what _barAccessor falls back on when
        // accessorOfBar is empty.
        bars[i] = new MemoryAccess(reinterpret_cast<uint64_t>(mapped), kMappedBarLength, 4);
        bars[i]->_takeGate(_openGate());
      }
    }
    if (is64) ++i;
  }
}

// Sends a PnP request to the lower device and waits for it, so the caller must be able to block.
// Running out of pool throws, while a missing IRP or a failed request returns false.
bool PciNode::_configRequest(UCHAR minor, void* buffer, uint32_t offset, uint32_t size) const {
  if (lowerDevice == nullptr) {
    // A node without a stack of its own reads through the HAL.
    if (minor == IRP_MN_READ_CONFIG)
      return HalGetBusDataByOffset(PCIConfiguration, ULONG(busNumber), ULONG(slot), buffer, offset, size) == size;
    return HalSetBusDataByOffset(PCIConfiguration, ULONG(busNumber), ULONG(slot), buffer, offset, size) == size;
  }
  // A size of 0 passes the range checks of readConfig and writeConfig, so one byte is asked for
  // then.
  void* pool = ExAllocatePoolWithTag(NonPagedPoolNx, size == 0 ? 1 : size, kPoolTag);
  if (pool == nullptr) throw XMemoryError("Could not allocate pool memory.");
  if (minor == IRP_MN_WRITE_CONFIG) std::memcpy(pool, buffer, size);
  IRP* irp = IoAllocateIrp(CCHAR(lowerDevice->StackSize + 1), FALSE);
  if (irp == nullptr) {
    ExFreePool(pool);
    return false;
  }
  // PnP requests start with this status; if no driver below handles the request, it comes back as
  // a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_PNP;
  location->MinorFunction = minor;
  location->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
  location->Parameters.ReadWriteConfig.Buffer = pool;
  location->Parameters.ReadWriteConfig.Offset = offset;
  location->Parameters.ReadWriteConfig.Length = size;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The three TRUE values run the routine on success, error and cancellation, so the wait below
  // ends in each case.
  IoSetCompletionRoutine(irp, _onConfigDone, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(lowerDevice, irp);
  // The event lives on this stack, so the function must not return before the completion routine
  // has signalled it. The wait has no timeout.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  if (status == STATUS_SUCCESS && minor == IRP_MN_READ_CONFIG) std::memcpy(buffer, pool, size);
  ExFreePool(pool);
  return status == STATUS_SUCCESS;
}

bool PciNode::readConfig(void* buffer, uint32_t offset, uint32_t size) const {
  // Subtracting avoids a sum that could wrap: at offset 0xFC four bytes are left, so size 4 passes
  // and size 8 is refused.
  if (buffer == nullptr || offset > kConfigSize || size > kConfigSize - offset) return false;
  if (_executionLevel() != kLevelTask) return _configRequest(IRP_MN_READ_CONFIG, buffer, offset, size);
  bool result = false;
  // The lambda writes result by reference, which relies on _inProcessContext returning after the
  // lambda has run.
  _inProcessContext([&] { result = _configRequest(IRP_MN_READ_CONFIG, buffer, offset, size); });
  return result;
}

// The node's configuration copy is not updated by a write; it changes when the device is read
// again.
bool PciNode::writeConfig(const void* buffer, uint32_t offset, uint32_t size) {
  if (buffer == nullptr || offset > kConfigSize || size > kConfigSize - offset) return false;
  // The cast serves the shared signature; for a write the bytes are read from the buffer and not
  // changed.
  void* bytes = const_cast<void*>(buffer);
  if (_executionLevel() != kLevelTask) return _configRequest(IRP_MN_WRITE_CONFIG, bytes, offset, size);
  bool result = false;
  _inProcessContext([&] { result = _configRequest(IRP_MN_WRITE_CONFIG, bytes, offset, size); });
  return result;
}

}  // namespace QXC
