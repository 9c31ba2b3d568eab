// The camera service: one camera interface per controller object on which
// cameras are sought, built on first use and dropped when the controller's
// handle or adapter is closed.
#pragma once

#include "kernel/handle.h"
#include "klock.h"
#include "krnl0lib/camera/krnlcamerainterface.h"
#include "krnl0lib/frame/controllerattachments.h"
#include "krnl0lib/frame/kernel.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

class CameraSvc final : public Service, public ControllerAttachments, public _SingleInstance<CameraSvc> {
 public:
  CameraSvc() : _SingleInstance<CameraSvc>(this) { _installControllerAttachments(this); }
  ~CameraSvc() override;
  const char* getName() const override { return "CameraSvc"; }

  // The interface of controller, built on first use; null when it cannot be
  // built (reported).
  KrnlCameraInterface* getInterface(KrnlObject* controller);
  // getInterface, held for the caller: a close of the controller meanwhile
  // leaves it alive until the hold goes. Empty when none can be built.
  _Held<KrnlCameraInterface> holdInterface(KrnlObject* controller);
  // Drops the interface registered for object; with destroy it is closed and
  // terminated too. With only set, the entry is dropped only when it is that
  // interface (an interface closing itself never drops another's entry).
  void remove(KrnlObject* object, bool destroy, KrnlCameraInterface* only = nullptr);
  // A controller's handle closes: its interface goes, with its cameras.
  void removeAttachments(KrnlObject* controller) override { remove(controller, true); }
  // The interface registered for controller, without building one.
  KrnlCameraInterface* findInterface(KrnlObject* controller);
  int32_t interfaceCount();

  SpinLock lock;
  _Map<KrnlObject*, KrnlCameraInterface*> interfaces;
  // Controllers whose interface is being closed by remove.
  _Set<KrnlObject*> removing;

 private:
  // Whether controller is terminated or its interface is being removed.
  bool _closing(KrnlObject* controller);
};

// Closes and terminates a camera object (interface, camera or stream) as
// the camera functions do: its terminated flag first.
void _terminateCameraObject(KrnlObject* object);

}  // namespace QXC
