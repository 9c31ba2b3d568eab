// The kernel object of one controller on which cameras are sought (an opened
// network adapter or an XHCI host controller): its GenTL interface and the
// cameras that interface lists, the cameras opened through it, and a
// low-priority discovery task that signals attach and detach handlers when
// cameras come and go.
#pragma once

#include "kernel/krnlobject.h"
#include "kernel/task.h"
#include "kernel/tasksync.h"
#include "krnl0lib/camera/cameraattachcontexts.h"
#include "krnl0lib/camera/gentl.h"
#include "krnl0lib/network/netconsumer.h"
#include "krnl0lib/network/networkadapter.h"
#include "kptr.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

class KrnlCameraDevice;
class KrnlXhciController;

constexpr int32_t kDefaultDiscoveryInterval = 20'000'000;  // 2 s
constexpr int32_t kDiscoveryTaskPriority = 1;
constexpr int32_t kDiscoveryTaskStack = 64 * 1024;

class KrnlCameraInterface final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeCameraInterface;

  KrnlCameraInterface(int32_t type, const _string<char>& name, uint32_t flags);
  ~KrnlCameraInterface() override;

  // Builds the GenTL interface of the controller object and the contexts.
  int32_t create(KrnlObject* controller);
  // record: a driver copy of a camera description of a known size.
  int32_t enumerate(int32_t index, void* record, int32_t flags);
  // Opens the camera of hardwareId and enters it in the camera set.
  int32_t open(KrnlCameraDevice** out, const char* hardwareId, int32_t flags);
  // Waits out the calls on the interface first and refuses later ones.
  int32_t close();
  // A camera function's call on the interface begins (false once close has
  // begun: nothing is entered) or ends.
  bool enterCall();
  void leaveCall();
  // Takes a closing camera out of the camera set.
  void forgetCamera(KrnlCameraDevice* camera);
  int32_t setDiscoveryInterval(int64_t interval);
  // Handler types 4 to 7: installs signal into the slot, or empties it with null.
  int32_t installHandler(int32_t eventType, KrnlObject* signal, int32_t flags);
  int32_t updateDiscovery(bool attach);
  // One discovery pass (the body of the discovery task).
  void discover();

  bool isGev() const { return gevAttach != nullptr; }
  // The controller object the interface was built on.
  KrnlObject* controller() const { return controller_; }
  // The transport text of the GenTL interface ("GEV" or "U3V"), empty when none.
  GenTlText transport();

  _Set<KrnlCameraDevice*> cameras;
  GenTlInterface* genTl = nullptr;
  CameraAttachDetachContext* attach = nullptr;
  CameraAttachDetachContext* detach = nullptr;
  CameraGevAttachDetachContext* gevAttach = nullptr;
  CameraGevAttachDetachContext* gevDetach = nullptr;
  TaskMutex mutex;
  RealTimeTask* discoveryTask = nullptr;
  int32_t discoveryInterval = kDefaultDiscoveryInterval;
  uint8_t broadcastAck = 0;
  uint8_t reportAll = 1;
  // Calls of the camera functions in progress, and whether close has begun:
  // the GenTL interface, the discovery task and the contexts go only once no
  // call uses them.
  volatile int32_t calls = 0;
  volatile uint8_t callsRefused = 0;

 private:
  int32_t _createU3V(KrnlXhciController* controller);
  OwnedCallContext* _slotOf(int32_t eventType);
  bool _anySignal() const;
  void _deleteContexts();

  KrnlObject* controller_ = nullptr;
  uint8_t closing_ = 0;
  // What the GigE Vision interface uses of the adapter, held while it lives.
  _NetRef ipRef_;
  _NetRef macRef_;
  _Ptr<Device> deviceRef_;
};

}  // namespace QXC
