// Switch nodes: one per device on a watched Windows bus. To hand a device to
// the real-time driver, a filter device goes on top of its Windows stack,
// the device controller disables the device, and while it is enabled again
// the filter answers the driver's own ids, so that Windows loads the
// real-time driver for it. Switching back disables and enables it without
// the filter.
#pragma once

#include "cpl/string.h"
#include "krnl0lib/devices/devicenode.h"
#include "nt/dispatcher.h"
#include "nt/io.h"

#include <cstdint>

namespace QXC {

class SwitchNode final : public WindowsNode {
 public:
  // parentNode: null for a root switch node.
  SwitchNode(DEVICE_OBJECT* physicalDeviceObject, SwitchNode* parentNode);
  ~SwitchNode() override;
  // A node enters the node set in its base's constructor and leaves it in
  // its base's destructor: made and deleted under the set's mutex, a lookup
  // on another thread never meets it half made or half gone.
  static SwitchNode* _create(DEVICE_OBJECT* physicalDeviceObject, SwitchNode* parentNode);
  static void _discard(SwitchNode* node);

  uint32_t getType() const override { return kNodeWindows | kNodeSwitch; }

  int32_t readIdentity();
  int32_t createFilter();
  void removeFilter();
  // Children first, then the filter; the node itself goes with the last
  // reference (a lookup may still hold it).
  void removeTree();
  // The children at this moment, each held for the caller, who releases
  // them (the list may change meanwhile).
  _Vector<SwitchNode*> _heldChildren();

  int32_t switchDevice();
  // Hands the device back to its Windows driver; 0 or a code.
  int32_t switchBackDevice();
  // After a disable that worked and an enable that did not: the device is
  // enabled again with its own identity.
  void _restoreAfterFailedEnable(const _string<char>& path);
  void switchBack() override { switchBackDevice(); }
  // Filters the children of the subtree; a device below the one being
  // switched (belowSwitched) that the device controller cannot take off its
  // bus is hidden from its parent's relations.
  int32_t filterSubtree(bool belowSwitched = false);
  int32_t _hideFromParent();
  // Asks Windows for the bus relations again and waits (30 s at most) for
  // the filter to see the answer; refused in task context.
  int32_t rescanParent();
  int32_t refreshChildren();
  int32_t queryChildren();
  // The volumes text of a disk: the interface link of its first child.
  int32_t queryVolumes();
  // The stack's synchronous bus-relations answer (null without one, code
  // set when the request could not be made); _releaseRelations gives it back.
  DEVICE_RELATIONS* _queryBusRelations(int32_t* code);
  static void _releaseRelations(DEVICE_RELATIONS* relations);
  void onBusRelations(DEVICE_RELATIONS* relations);

  LONG pnpRequest(IRP* irp);
  LONG pnpCompletion(IRP* irp);
  LONG passDown(IRP* irp);

  // The compatible ids of a switched id base: the base, then cut before its
  // last "&" again and again; with generic, driver + "\VELORA_GENERIC_DEVICE".
  // A multi-string (each text and its NUL, a final NUL) written into buffer
  // of kCompatibleIdUnits; returns the units written.
  static constexpr int32_t kCompatibleIdUnits = 8192 / 2;
  static int32_t _compatibleIds(const _string<char>& base, const char* driverName, bool generic, char16_t* buffer);

  DEVICE_OBJECT* filterDevice = nullptr;
  DEVICE_OBJECT* lowerDevice = nullptr;
  DEVICE_OBJECT* pdo;
  SysDeviceExtension* filterExtension = nullptr;
  SwitchNode* parentNode;
  _Vector<DEVICE_OBJECT*> childPdos;
  uint32_t childPdoCount = 0;
  _Vector<SwitchNode*> childNodes;
  uint32_t childNodeCount = 0;
  KEVENT relationsEvent;
  KEVENT startEvent;
  KEVENT queryIdEvent;
  KMUTEX nodeMutex;
  KMUTEX childrenMutex;
  KMUTEX hideSetMutex;
  _Vector<DEVICE_OBJECT*> hideSet;  // kept sorted
  uint8_t switched = 0;
  _string<char> volumes;
  _string<char> switchedIdBase;
  uint8_t switchingInProgress = 0;
  uint8_t filteringRequested = 0;
  uint32_t busNumber = 0;
  uint32_t address = 0;
};

}  // namespace QXC
