// Device nodes: the identity of every device the driver knows (seven name
// parts), claiming by the objects that drive the hardware, and the PnP node,
// a device object of the driver's own attached as function driver above a
// physical device object, answering the PnP and power requests of Windows.
#pragma once

#include "cpl/string.h"
#include "kclosure.h"
#include "kernel/tasksync.h"
#include "kptr.h"
#include "kvector.h"
#include "nt/dispatcher.h"
#include "nt/io.h"
#include "nt/types.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class DeviceNode;
class BinWriter;

// Holds a Windows mutex of device management for a scope (Windows levels
// only; the mutex is recursive for its owner).
class _DeviceMutexLock {
 public:
  explicit _DeviceMutexLock(KMUTEX* mutex) : mutex_(mutex) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~_DeviceMutexLock() { KeReleaseMutex(mutex_, FALSE); }
  _DeviceMutexLock(const _DeviceMutexLock&) = delete;
  _DeviceMutexLock& operator=(const _DeviceMutexLock&) = delete;

 private:
  KMUTEX* mutex_;
};

constexpr uint32_t kSysDeviceTag = 0x44535953;  // 'S','Y','S','D' in memory
constexpr int kMajorFunctions = IRP_MJ_MAXIMUM_FUNCTION + 1;

using IrpClosure = _Delegate<LONG(IRP*)>;

// The extension of every device object the driver creates: the tag, the
// lower device, the owning node, then one closure per request major
// function for dispatch, for completion and a spare row. The closures are
// kept on their natural 8-byte boundary (a closure is called through its
// table pointer), so the two pointers sit on theirs too.
struct SysDeviceExtension {
  uint32_t tag;
  DEVICE_OBJECT* lowerDevice;
  DeviceNode* node;
  IrpClosure dispatch[kMajorFunctions];
  IrpClosure completion[kMajorFunctions];
  IrpClosure spare[kMajorFunctions];
};
static_assert(sizeof(IrpClosure) == 32);
static_assert(offsetof(SysDeviceExtension, lowerDevice) == 8);
static_assert(offsetof(SysDeviceExtension, node) == 16);
static_assert(offsetof(SysDeviceExtension, dispatch) == 24);
static_assert(offsetof(SysDeviceExtension, completion) == 24 + 28 * 32);
static_assert(sizeof(SysDeviceExtension) == 24 + 3 * 28 * 32);

// {0F0DCF0F-7336-4D98-858A-106CA5B62EB1}: the class of the driver's devices
// and the bus type of its virtual PDOs.
constexpr GUID kVeloraDeviceClass = {0x0F0DCF0F, 0x7336, 0x4D98, {0x85, 0x8A, 0x10, 0x6C, 0xA5, 0xB6, 0x2E, 0xB1}};

// Type bits of DeviceNode::getType.
enum : uint32_t {
  kNodeOwn = 0x1,        // a node of the driver's own
  kNodeWindows = 0x2,    // wraps a Windows device object
  kNodePnp = 0x4,        // PnP node with a device object of its own
  kNodeSwitch = 0x8,     // switch node
  kNodePci = 0x10,       // PCI node
  kNodeInterface = 0x100,
};

// The seven name parts of a device.
class DeviceInfo : public SmartObj {
 public:
  DeviceInfo() = default;

  // bus \ hardwareId \ instanceNumber [":" subAddress]
  _string<char> fullName() const;
  // bus \ hardwareId \ instanceId: the Windows device-instance path.
  _string<char> instancePath() const;
  // bus \ hardwareId \ location \ instanceId \ subAddress.
  _string<char> sortKey() const;
  // strcmp order of the sort keys: the order of the node set.
  static bool less(const DeviceInfo* a, const DeviceInfo* b);
  // Each part as u32 length and its characters, in part order.
  void write(BinWriter& writer) const;

  _string<char> bus;
  _string<char> hardwareId;
  _string<char> instanceId;
  _string<char> instanceNumber;
  _string<char> classList;
  _string<char> location;
  _string<char> subAddress;
};

class DeviceNodeBase : public DeviceInfo {};

class Device;

// What a node shares with the devices that use its hardware.
struct NodeShareMaster {
  int32_t refCount = 0;
  TaskMutex mutex;
  _Ptr<Device> device;
  // The device was opened for one user only.
  uint8_t exclusive = 0;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }
};

class DeviceNode : public DeviceNodeBase {
 public:
  DeviceNode();
  ~DeviceNode() override;
  DeviceNode(const DeviceNode&) = delete;
  DeviceNode& operator=(const DeviceNode&) = delete;

  virtual uint32_t getType() const = 0;
  // Hands the device back to Windows after its last claim; no-op here.
  virtual void switchBack() {}
  // Tells the device to start its event tracing under parcelId; 0 or a code.
  virtual int32_t startTracing() { return 0; }

  // Claim (claim true): false when claimed, true when the bit stays taken.
  // Release: always true.
  bool claim(bool claim, int user);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* node) { _freeBlock(node); }

  // A node that a lookup hands out stays alive until its holder lets go,
  // even when Windows removes the device meanwhile: the owner holds the
  // first reference and gives it up instead of deleting the node.
  // Takes a reference unless the last one is already gone (the node is on
  // its way out); the caller holds the node set's mutex.
  bool _hold();
  // Drops a reference; the last one deletes the node.
  void releaseReference();
  // releaseReference for a holder that may go at task level: the last
  // reference deletes the node under the node set's Windows mutex, and a
  // task never waits for Windows, so a task hands the drop to its process's
  // action thread.
  void _releaseOutsideTask();
  volatile int32_t references = 1;

  void* parent = nullptr;
  uint32_t registryMark = 0;
  uint8_t parcelId = 0;
  _Delegate<void()> holderClosure;
  // The ports of one card share their node, and each open and close writes
  // the holder closure: the lock keeps the words of one closure together.
  // A close takes out only its own closure and hands the place to a port
  // still open (successor(), called under the lock; empty when none is).
  void installHolder(const _Delegate<void()>& closure);
  template <typename Successor>
  void removeHolder(const _Delegate<void()>& own, Successor successor) {
    _SpinGuard guard(holderLock);
    if (holderClosure == own) holderClosure = successor();
  }
  SpinLock holderLock;
  TaskMutex mutex;
  _Delegate<void()> releaseRequest;
  volatile uint32_t claimBits = 0;
  uint32_t driverKind = 0;
  _Vector<_Ptr<DeviceNode>> children;
  uint32_t childCount = 0;
  NodeShareMaster* shareMaster;

  // Hardware attributes others ask every node for; a node without them
  // answers 0 / empty.
  virtual DEVICE_OBJECT* physicalDevice() const { return nullptr; }
  // The global system interrupt of its line, the Windows IRQL and the
  // interrupt description (null without an interrupt).
  virtual int32_t getInterruptLine() const { return 0; }
  virtual int32_t getInterruptIrql() const { return 0; }
  virtual const void* getInterruptDescription() const { return nullptr; }

 protected:
  // Takes the node out of the node set while its parts change and puts it
  // back, then renumbers the set.
  template <typename Change>
  void _resort(Change&& change) {
    const bool inSet = _leaveSet();
    change();
    if (inSet) _enterSet();
  }
  bool _leaveSet();
  void _enterSet();
  // Asks the holder to let go, one claimer at a time: under the node's task
  // mutex at task level, under the node set's mutex at Windows level.
  void _handOver();
  void _askHolder();
};

// A node of the driver's own (interfaces of a board).
class VeloraNode : public DeviceNode {
 public:
  uint32_t getType() const override { return kNodeOwn; }
  ~VeloraNode() override;
};

class DeviceInterfaceNode final : public VeloraNode {
 public:
  DeviceInterfaceNode(DeviceNode* parentNode, const char* classList, uint32_t driverKind, uint32_t index);
  uint32_t getType() const override { return kNodeOwn | kNodeInterface; }

  DeviceNode* parentNode;
  uint32_t index;
};

// One row of the interface table of multi-function boards.
#pragma pack(push, 1)
struct DeviceInterfaceRow {
  uint32_t parentKind;
  const char* classList;
  uint32_t interfaceKind;
  const char* description;
  uint32_t index;
};
#pragma pack(pop)
static_assert(sizeof(DeviceInterfaceRow) == 28);
extern const DeviceInterfaceRow _deviceInterfaces[8];

// Builds the interface nodes of a board whose node has driverKind as
// referenced children of node; QXERROR_NOT_FOUND when no row matches.
int32_t _createInterfaceNodes(DeviceNode* node);

class WindowsNode : public DeviceNode {
 public:
  uint32_t getType() const override { return kNodeWindows; }

  // The Windows name of the wrapped device (for PnP nodes the symbolic link
  // of the device interface).
  _string<char> name;
};

class SwitchNode;

class PnpNode : public WindowsNode {
 public:
  explicit PnpNode(DEVICE_OBJECT* physicalDeviceObject);
  ~PnpNode() override;

  uint32_t getType() const override { return kNodeWindows | kNodePnp; }
  void switchBack() override;
  // Creates the device object, its extension, attaches it and reads the
  // identity; 0 or a code.
  virtual int32_t create();
  virtual int32_t destroyDevice();
  virtual void markRemoved() { removed = 1; }
  virtual int32_t attach();
  virtual int32_t detach();
  virtual LONG sysPowerRequest(IRP* irp);
  virtual LONG pnpRequest(IRP* irp);
  virtual LONG powerCompletion(IRP* irp);
  virtual LONG pnpCompletion(IRP* irp);
  virtual void filterResourceRequirements(IO_RESOURCE_REQUIREMENTS_LIST* list) { (void)list; }
  // Runs when Windows started the device, with the first full descriptors
  // of the raw and translated resources (null when none); 0 or a code.
  virtual int32_t startDevice(CM_FULL_RESOURCE_DESCRIPTOR* raw, CM_FULL_RESOURCE_DESCRIPTOR* translated) {
    (void)raw;
    (void)translated;
    return 0;
  }
  virtual int32_t onStop() { return 0; }

  int32_t enableInterface();
  int32_t disableInterface();
  // Parts from a symbolic link such as \??\PCI#VEN_..#4&..&00E0#{guid}.
  int32_t readIdentity();

  DEVICE_OBJECT* physicalDevice() const override { return pdo; }

  // Adds a request; releasing at 0 sets the idle event.
  void _enter() { __atomic_add_fetch(&requestCount, 1, __ATOMIC_SEQ_CST); }
  void _leave();
  static void _onPowerIrpDone(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state, PVOID context,
                              IO_STATUS_BLOCK* status);

  uint32_t busNumber = 0;
  uint32_t address = 0;
  SysDeviceExtension* extension = nullptr;
  DEVICE_OBJECT* deviceObject = nullptr;
  DEVICE_OBJECT* pdo;
  DEVICE_OBJECT* lowerDevice = nullptr;
  _string<char> deviceName;
  _string<char16_t> securityDescriptor;
  uint32_t flags = 0x10000000;
  uint8_t removed = 0;
  volatile uint32_t requestCount = 0;
  KEVENT idle;
  uint32_t powerState = 1;  // PowerDeviceD0
  KMUTEX childMutex;
  _Vector<DEVICE_OBJECT*> childPdos;
  uint32_t childPdoCounter = 0;  // default instance ids of virtual PDOs
  // Bus-relations answers given so far (under childMutex): a child listed
  // before the last answer may have been reached by Windows.
  uint32_t relationsAnswered = 0;
  SwitchNode* switchNode = nullptr;
  KEVENT started;

  static constexpr uint32_t kInterfaceEnabled = 0x4;
  // Set when attach registered the device interface: a node created under a
  // name of its own has none to enable.
  bool interfaceRegistered = false;

 protected:
  LONG _passDown(IRP* irp);
  LONG _sendWithCompletion(IRP* irp);
};

// Base of every object that drives hardware through a claimed node.
class Device : public SmartObj {
 public:
  Device() = default;
  ~Device() override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* device) { _freeBlock(device); }

  _Delegate<void()> shareMaster;
  DeviceNode* node = nullptr;
};

// The PnP node counter of unnamed device objects ("\Device\<driver>-N").
extern uint32_t _pnpNodeCounter;

}  // namespace QXC
