// The driver's view of one PCI function switched to it (`PciNode`): its
// identity and device-table record, the configuration copy with the
// capability positions, one register accessor per BAR, the DMA adapter,
// configuration access, MSI and MSI-X programming, ASPM and the connection
// of its interrupt; the register accessors (`HwAccess`), DMA buffers and the
// DMA packet allocator every device driver builds on; and the shared
// interrupt of a multi-port card (`PciDeviceAccess`).
#pragma once

#include "kclosure.h"
#include "krnl0lib/devices/devicenode.h"
#include "nt/types.h"

#include <cstdint>

namespace QXC {

class DmaAdapter;
struct PciDeviceInfo;

// ---- register access ---------------------------------------------------------

// What stands between the accessors of a node's registers and the mapping:
// the node closes it before it unmaps, after which reads give all ones (as
// from a device that is gone) and writes are dropped. Every accessor built
// on the node holds it.
class RegisterGate {
 public:
  static RegisterGate* create();
  void addReference() { __atomic_add_fetch(&references, 1, __ATOMIC_ACQ_REL); }
  void release();

  // False once closed: the caller leaves the registers alone.
  bool enter() {
    __atomic_add_fetch(&inside, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&closedFlag, __ATOMIC_SEQ_CST) == 0) return true;
    __atomic_sub_fetch(&inside, 1, __ATOMIC_SEQ_CST);
    return false;
  }
  void leave() { __atomic_sub_fetch(&inside, 1, __ATOMIC_SEQ_CST); }
  // No access starts from now on; returns when those under way are done.
  void close();
  bool closed() const { return __atomic_load_n(&closedFlag, __ATOMIC_SEQ_CST) != 0; }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* gate) { _freeBlock(gate); }

  volatile int32_t references = 1;
  volatile int32_t inside = 0;
  volatile uint8_t closedFlag = 0;

 private:
  RegisterGate() = default;
  ~RegisterGate() = default;
};

// Uniform access to the registers of one BAR. The sized accessors of a port
// range take a register number scaled by the stride, those of a memory range
// a byte offset; read and write take a register number in both. No virtual
// destructor: accessors are plain and freed with _freeHwAccess.
class HwAccess {
 public:
  HwAccess(uint64_t base, uint32_t length, int32_t stride) : base(base), length(length), stride(stride) {}

  // An accessor of the same kind over a sub-range; length 0 and stride -1
  // take this accessor's.
  virtual HwAccess* create(uint64_t base, uint32_t length, int32_t stride) = 0;
  virtual uint32_t read(uint32_t index) = 0;
  virtual void write(uint32_t index, uint32_t value) = 0;
  virtual uint8_t read8(uint32_t offset) = 0;
  virtual void write8(uint32_t offset, uint8_t value) = 0;
  virtual uint16_t read16(uint32_t offset) = 0;
  virtual void write16(uint32_t offset, uint16_t value) = 0;
  virtual uint32_t read32(uint32_t offset) = 0;
  virtual void write32(uint32_t offset, uint32_t value) = 0;
  virtual uint64_t read64(uint32_t offset) = 0;
  virtual void write64(uint32_t offset, uint64_t value) = 0;
  virtual bool isIoPort() const = 0;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* access) { _freeBlock(access); }

  uint64_t base;    // first port, or the mapped system address
  uint32_t length;  // bytes
  int32_t stride;   // 1, 2 or 4; -1 when the device table gave none
  // The node's gate (held; null for an accessor of no node), passed on to
  // sub-range accessors.
  RegisterGate* gate = nullptr;
  // A node keeps the accessors of a stopped start until it goes: its drivers
  // may still hold them.
  HwAccess* retiredNext = nullptr;

  void _takeGate(RegisterGate* owner) {
    gate = owner;
    if (gate != nullptr) gate->addReference();
  }

 protected:
  ~HwAccess() = default;
};

class IoPortAccess final : public HwAccess {
 public:
  using HwAccess::HwAccess;
  HwAccess* create(uint64_t base, uint32_t length, int32_t stride) override;
  uint32_t read(uint32_t index) override;
  void write(uint32_t index, uint32_t value) override;
  uint8_t read8(uint32_t offset) override;
  void write8(uint32_t offset, uint8_t value) override;
  uint16_t read16(uint32_t offset) override;
  void write16(uint32_t offset, uint16_t value) override;
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;
  uint64_t read64(uint32_t) override { return 0; }
  void write64(uint32_t, uint64_t) override {}
  bool isIoPort() const override { return true; }

 private:
  uint16_t _port(uint32_t offset) const { return uint16_t(base + uint64_t(offset) * uint32_t(stride)); }
};

class MemoryAccess final : public HwAccess {
 public:
  using HwAccess::HwAccess;
  HwAccess* create(uint64_t base, uint32_t length, int32_t stride) override;
  uint32_t read(uint32_t index) override;
  void write(uint32_t index, uint32_t value) override;
  uint8_t read8(uint32_t offset) override;
  void write8(uint32_t offset, uint8_t value) override;
  uint16_t read16(uint32_t offset) override;
  void write16(uint32_t offset, uint16_t value) override;
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;
  uint64_t read64(uint32_t offset) override;
  void write64(uint32_t offset, uint64_t value) override;
  bool isIoPort() const override { return false; }

 private:
  volatile uint8_t* _at(uint64_t offset) const { return reinterpret_cast<volatile uint8_t*>(base + offset); }
};

// Frees an accessor (null does nothing).
void _freeHwAccess(HwAccess* access);

// ---- DMA memory ---------------------------------------------------------------

class PciNode;

// Allocates size + alignment bytes of device memory for the node's DMA
// adapter and fills the buffer's fields; 0 or a reported code.
int32_t _allocateDmaBuffer(PciNode* node, int32_t size, uint32_t alignment, void** block, void** address,
                           uint64_t* physicalAddress);
void _freeDmaBlock(void* block);

// One zeroed, aligned, physically addressable buffer of a device.
template <uint32_t Alignment>
class _DmaBuffer {
 public:
  _DmaBuffer() = default;
  ~_DmaBuffer() {
    if (owned != 0) _freeDmaBlock(block);
  }
  _DmaBuffer(const _DmaBuffer&) = delete;
  _DmaBuffer& operator=(const _DmaBuffer&) = delete;

  int32_t allocate(PciNode* node, int32_t bytes) {
    if (block != nullptr) return _allocateDmaBuffer(nullptr, -1, Alignment, nullptr, nullptr, nullptr);
    size = bytes;
    const int32_t code = _allocateDmaBuffer(node, bytes, Alignment, &block, &address, &physicalAddress);
    if (block != nullptr) owned = 1;
    return code;
  }

  void* block = nullptr;
  uint8_t owned = 0;
  void* address = nullptr;
  uint64_t physicalAddress = 0;
  int32_t size = 0;
};

// Whether packet memory is mapped into the calling application.
enum Option : int32_t { kOptionNone = 0, kOptionMapIntoApp = 1 };

// Carves DMA memory into packet slots. Each slot has HeaderRoom bytes for
// its packet record and a data area of the requested size rounded up to
// Alignment. Records and data lie in two blocks: the data block, which the
// device reaches and which is mapped whole into the application, holds
// packet data only; the records (with the driver's pointers) stay in a
// kernel block the application never sees.
template <uint32_t HeaderRoom, uint32_t Alignment>
class _DmaPacketAllocator {
 public:
  // The slot's record room, its data area in the kernel and in the
  // application (null unmapped), the data area's physical address, the
  // data size.
  using SlotDelegate = _Delegate<void(void*, void*, void*, uint64_t&, int32_t)>;

  _DmaPacketAllocator() = default;
  ~_DmaPacketAllocator() { free(); }
  _DmaPacketAllocator(const _DmaPacketAllocator&) = delete;
  _DmaPacketAllocator& operator=(const _DmaPacketAllocator&) = delete;

  int32_t allocate(PciNode* node, int32_t size, int32_t count, Option option, const SlotDelegate& slot);
  void free();

  struct Block {
    Block* next;
    Block* previous;
    void* applicationAddress;  // 0 when not mapped
    void* kernelBlock;         // the data block
    void* recordBlock;
  };
  Block* first = nullptr;
  Block* last = nullptr;
  uint32_t count = 0;

 private:
  int32_t _allocate(PciNode* node, int32_t size, int32_t count, Option option, const SlotDelegate& slot);
  void _free();
};

extern template class _DmaPacketAllocator<512, 512>;

// ---- the PCI node -----------------------------------------------------------------

#pragma pack(push, 1)
// Taken from the last interrupt descriptor of the translated resources.
struct PciInterruptDescription {
  uint32_t descriptorWord;  // type, share disposition, flags
  int32_t interfaceType;
  int32_t busNumber;
  uint32_t vector;
  uint8_t level;
  uint64_t affinity;
};
#pragma pack(pop)
static_assert(sizeof(PciInterruptDescription) == 25);

// activateInterrupt flags.
constexpr int32_t kInterruptRealTime = 0x100;
constexpr int32_t kInterruptForceWindows = 0x1000;

class XhciController;

// A driver that uses the registers of a PCI node: it registers with the node
// while it does, and the node stops it before the registers go (stop,
// removal, the switch back to Windows).
class PciRegisterUser {
 public:
  // Runs once, on the node's stop, while the registers are still mapped:
  // the driver stops its tasks, interrupt routine and pending requests,
  // waits them out, and from then on answers its calls with an error. It
  // must not remove itself from the node meanwhile.
  virtual void stopRegisterUse() = 0;

  PciRegisterUser* nextRegisterUser = nullptr;

 protected:
  ~PciRegisterUser() = default;
};

class PciNode : public PnpNode {
 public:
  // A node attached above physicalDevice; create (slot 3) builds it.
  explicit PciNode(DEVICE_OBJECT* physicalDevice);
  // A function at bus and slot (device in bits 0-4, function in bits 5-7)
  // without a device stack of the driver's own: the hardware layer's view
  // of a function the firmware lists. Its configuration copy, capabilities
  // and memory BAR accessors are read at once through the HAL.
  PciNode(int32_t busNumber, int32_t slot, DEVICE_OBJECT* physicalDevice = nullptr);
  ~PciNode() override;

  uint32_t getType() const override { return kNodeWindows | kNodePnp | kNodePci; }
  int32_t create() override;
  void filterResourceRequirements(IO_RESOURCE_REQUIREMENTS_LIST*) override {}
  int32_t startDevice(CM_FULL_RESOURCE_DESCRIPTOR* raw, CM_FULL_RESOURCE_DESCRIPTOR* translated) override;
  int32_t onStop() override;
  int32_t releaseResources();

  int32_t getInterruptLine() const override { return rawInterruptLine; }
  int32_t getInterruptIrql() const override { return interruptDescription.level; }
  const void* getInterruptDescription() const override {
    return interruptDescription.descriptorWord != 0 ? &interruptDescription : nullptr;
  }

  // False without access when buffer is null or offset + size passes 256.
  bool readConfig(void* buffer, uint32_t offset, uint32_t size) const;
  bool writeConfig(const void* buffer, uint32_t offset, uint32_t size);
  // cpu: a real-time CPU index (negative from the end of the CPU table);
  // vector: the first of count vectors, or the remapping handle while
  // interrupt remapping is on.
  bool enableMsi(bool enable, int cpu, uint16_t vector, int count);
  bool enableMsiX(bool enable, int cpu, uint32_t vector);
  int32_t activateInterrupt(const _Delegate<bool()>& handler, int32_t flags, bool useMsi, int32_t count);
  void deactivateInterrupt(const _Delegate<bool()>& handler);
  int32_t disableAspm();

  // Registers a user of the node's registers and holds the node for it;
  // QXERROR_DEVICE_GONE when the node has no registers (stopped or removed).
  int32_t addRegisterUser(PciRegisterUser* user);
  // Takes a user off and drops its hold; waits while the node is stopping
  // it. The node may go with the hold.
  void removeRegisterUser(PciRegisterUser* user);
  // Stops every registered user, then closes the register gate.
  void _stopRegisterUsers();
  // The registers went with a stop or removal and no start brought new ones.
  bool registersGone() const { return __atomic_load_n(&registersStopped, __ATOMIC_ACQUIRE) != 0; }

  // The record found at create (null without one).
  const PciDeviceInfo* record = nullptr;
  // The XHCI host started on the node (device kind of an XHCI controller).
  XhciController* xhciHost = nullptr;

  _string<char> hardwareIdText;
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint32_t subsystemId = 0;
  uint8_t revision = 0;
  uint8_t dma64 = 0;
  int32_t interruptMode = 0;  // 0 automatic, 1 line-based, 2 MSI, 3 MSI-X, -1 none
  int32_t busNumber = -1;
  int32_t slot = -1;
  uint8_t configuration[256] = {};
  uint8_t configurationValid = 0;
  int32_t powerManagementCapability = 0;
  uint8_t* msiCapability = nullptr;   // Message Control in the copy
  uint8_t* msixCapability = nullptr;  // Message Control in the copy
  int32_t pciExpressCapability = 0;
  HwAccess* bars[6] = {};
  struct BarMapping {
    uint64_t address;
    uint32_t length;
  } barMappings[6] = {};
  // Accessors are numbered in resource order, which skips BARs a function
  // does not implement; this names, per BAR register, its accessor index + 1
  // (0: not known, the register's own index is taken).
  uint8_t accessorOfBar[6] = {};
  PciInterruptDescription interruptDescription = {};
  int32_t rawInterruptLine = 0;
  DmaAdapter* dmaAdapter = nullptr;
  uint8_t dmaAdapterOwned = 0;
  // The PDO (the hardware layer's name for it).
  DEVICE_OBJECT* physicalDeviceObject;
  // The gate of the accessors in bars (a new one with every start).
  RegisterGate* gate = nullptr;
  // Accessors of earlier starts, kept for drivers that still hold them.
  HwAccess* retiredAccessors = nullptr;
  PciRegisterUser* registerUsers = nullptr;
  PciRegisterUser* stoppingUser = nullptr;  // the user whose stop runs now
  volatile uint8_t registerUsersLock = 0;
  volatile uint8_t registersStopped = 0;  // from a stop until the next start

  void _scanCapabilities();
  void _releaseDmaAdapter();

 private:
  bool _configRequest(UCHAR minor, void* buffer, uint32_t offset, uint32_t size) const;
  bool _messageAddress(int cpu, uint32_t* low, uint32_t* high) const;
  int32_t _activate(const _Delegate<bool()>& handler, int32_t flags, bool useMsi, int32_t count);
  void _mapConfigurationBars();
  // The BAR register (0-5) that decodes a port or memory range starting at
  // start, as the configuration copy shows it; -1 when none does.
  int32_t _barRegisterOf(uint64_t start, bool port) const;
  // The accessor of BAR register bar (the MSI-X table's BIR).
  HwAccess* _barAccessor(uint32_t bar) const;
  // The open gate that new accessors take (a fresh one after a close).
  RegisterGate* _openGate();
  void _lockUsers();
  void _unlockUsers() { __atomic_store_n(&registerUsersLock, uint8_t(0), __ATOMIC_RELEASE); }
};

// Several sub-devices of one card share its one interrupt.
class PciDeviceAccess {
 public:
  struct SubDevice {
    virtual ~SubDevice() = default;
    virtual bool handleInterrupt() = 0;
  };

  PciDeviceAccess(PciNode* node, SubDevice* const* table, int32_t flags) : node(node), table(table), flags(flags) {}
  virtual ~PciDeviceAccess();
  virtual int32_t activate();
  bool handleInterrupt();

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* access) { _freeBlock(access); }

  int32_t start = 0;
  volatile int32_t usage = 0;  // negative or bit 0x40000000: disabled
  uint32_t enabledMask = 0;
  PciNode* node;
  SubDevice* const* table;  // eight entries
  int32_t flags;
};

}  // namespace QXC
