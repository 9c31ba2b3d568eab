// Device nodes of the driver's own device objects, as far as the system
// device needs them: the device extension with its per-request closures, the
// Plug and Play node that creates and attaches a device object, and the
// system device node that answers create, cleanup, close and device control.
#pragma once

#include "cpl/string.h"
#include "kclosure.h"
#include "nt/io.h"
#include "nt/types.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class PnpNode;
class ClientProcess;

constexpr uint32_t kSysDeviceTag = 0x44535953;  // 'S','Y','S','D' in memory
constexpr int kMajorFunctions = IRP_MJ_MAXIMUM_FUNCTION + 1;

using IrpClosure = _Delegate<LONG(IRP*)>;

// The extension of every device object the driver creates. The closures are
// kept on their natural 8-byte boundary, so the node word is followed by
// padding up to the first closure.
struct SysDeviceExtension {
  uint32_t tag;
  DEVICE_OBJECT* lowerDevice;
  PnpNode* node;
  IrpClosure dispatch[kMajorFunctions];
  IrpClosure completion[kMajorFunctions];
  IrpClosure spare[kMajorFunctions];
};
static_assert(offsetof(SysDeviceExtension, lowerDevice) == 8);
static_assert(offsetof(SysDeviceExtension, node) == 16);
static_assert(offsetof(SysDeviceExtension, dispatch) == 24);
static_assert(offsetof(SysDeviceExtension, completion) == 24 + 28 * 32);
static_assert(sizeof(SysDeviceExtension) == 24 + 3 * 28 * 32);

// {0F0DCF0F-7336-4D98-858A-106CA5B62EB1}: the class of the driver's devices.
constexpr GUID kVeloraDeviceClass = {0x0F0DCF0F, 0x7336, 0x4D98, {0x85, 0x8A, 0x10, 0x6C, 0xA5, 0xB6, 0x2E, 0xB1}};

// A device object of the driver's own, attached as function driver above a
// physical device object; it answers the PnP requests of Windows for it.
class PnpNode {
 public:
  explicit PnpNode(DEVICE_OBJECT* physicalDeviceObject);
  virtual ~PnpNode();
  virtual uint32_t getType() const { return 0x6; }
  // Creates the device object, its extension, and attaches it; 0 or a code.
  virtual int32_t create();
  virtual int32_t destroyDevice();
  virtual void markRemoved() { removed = true; }
  virtual int32_t attach();
  virtual int32_t detach();
  virtual LONG sysPowerRequest(IRP* irp);
  virtual LONG pnpRequest(IRP* irp);
  virtual LONG pnpCompletion(IRP* irp);
  virtual int32_t onStop() { return 0; }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* node) { _freeBlock(node); }

  DEVICE_OBJECT* pdo;
  DEVICE_OBJECT* deviceObject = nullptr;
  DEVICE_OBJECT* lowerDevice = nullptr;
  SysDeviceExtension* extension = nullptr;
  _string<char> name;
  _string<char16_t> securityDescriptor;
  uint8_t removed = 0;

 protected:
  LONG _passDown(IRP* irp);
};

class SystemDeviceNode final : public PnpNode {
 public:
  explicit SystemDeviceNode(DEVICE_OBJECT* physicalDeviceObject) : PnpNode(physicalDeviceObject) {}
  ~SystemDeviceNode() override = default;

  int32_t create() override;
  int32_t onStop() override;

  static LONG _onCreate(IRP* irp);
  static LONG _onCleanup(IRP* irp);
  static LONG _onClose(IRP* irp);
  static LONG _onDeviceControl(IRP* irp);

  // Runs when the node goes away (stop or removal).
  _Delegate<void()> removal;
};

// The fault reply of a call that ended in an exception: words 0 to 5.
void _writeFaultReply(uint64_t* words, uint32_t dispatchCode, uint32_t exceptionCode, uint64_t imageBase,
                      uint64_t exceptionAddress);

}  // namespace QXC
