#include "krnl0lib/camera/camerasvc.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "krnl0lib/camera/krnlcamerainterface.h"

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/camerasvc";

class _SpinLocked {
 public:
  explicit _SpinLocked(SpinLock& lock) : lock_(lock), held_(lock.request()) {}
  ~_SpinLocked() {
    if (held_) lock_.release();
  }
  _SpinLocked(const _SpinLocked&) = delete;
  _SpinLocked& operator=(const _SpinLocked&) = delete;

 private:
  SpinLock& lock_;
  bool held_;
};

int32_t handleOf(KrnlObject* object) {
  auto* handle = dynamic_cast<KrnlHandle*>(object);
  return handle != nullptr ? handle->handle : 0;
}

}  // namespace

void _terminateCameraObject(KrnlObject* object) {
  // A camera's close and its stream's own close may both end the stream, on
  // two threads: only the first hands it to the cleaner.
  if (__atomic_exchange_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST) != 0) return;
  object->terminate();
}

CameraSvc::~CameraSvc() {
  _uninstallControllerAttachments(this);
  interfaces.clear();
}

KrnlCameraInterface* CameraSvc::findInterface(KrnlObject* controller) {
  _SpinLocked guard(lock);
  auto found = interfaces.find(controller);
  return found != interfaces.end() ? found->value : nullptr;
}

int32_t CameraSvc::interfaceCount() {
  _SpinLocked guard(lock);
  return interfaces.size();
}

bool CameraSvc::_closing(KrnlObject* controller) {
  if (controller->terminated != 0) return true;
  _SpinLocked guard(lock);
  return removing.find(controller) != removing.end();
}

KrnlCameraInterface* CameraSvc::getInterface(KrnlObject* controller) {
  if (KrnlCameraInterface* known = findInterface(controller)) return known;
  // A controller being closed gets none: the close has dropped (or is
  // dropping) its interface and would leave a new one behind.
  if (controller != nullptr && _closing(controller)) return nullptr;
  KrnlCameraInterface* created = nullptr;
  int32_t code = QXERROR_BAD_PARAMETER;
  if (controller != nullptr) {
    code = _allocHandle<KrnlCameraInterface>(&created, _string<char>(), 0u);
    if (code == 0) code = created->create(controller);
  }
  if (code != 0) {
    if (created != nullptr) {
      created->close();
      _terminateCameraObject(created);
    }
    _reportError(code, "Could not build camera interface for hController=%08X", kSource, __LINE__,
                 unsigned(handleOf(controller)));
    return nullptr;
  }
  KrnlCameraInterface* winner = nullptr;
  bool closing = false;
  {
    _SpinLocked guard(lock);
    closing = controller->terminated != 0 || removing.find(controller) != removing.end();
    if (!closing) {
      auto result = interfaces.insert(controller, created);
      winner = result.position->value;
    }
  }
  // Another caller registered one in the meantime (a controller never has
  // two), or the controller began to close while this one was built.
  if (winner != created) {
    created->close();
    _terminateCameraObject(created);
  }
  return winner;
}

_Held<KrnlCameraInterface> CameraSvc::holdInterface(KrnlObject* controller) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      // Held while registered: remove takes the entry out under this lock
      // before it closes the interface.
      _SpinLocked guard(lock);
      auto found = interfaces.find(controller);
      if (found != interfaces.end()) {
        KrnlCameraInterface* iface = found->value;
        iface->hold();
        return _Held<KrnlCameraInterface>(_HandleRef(iface), iface);
      }
    }
    if (attempt != 0 || getInterface(controller) == nullptr) break;
  }
  return _Held<KrnlCameraInterface>();
}

void CameraSvc::remove(KrnlObject* object, bool destroy, KrnlCameraInterface* only) {
  // The interface object itself: only its entry goes (its closer ends it).
  if (object != nullptr && object->getType() == kTypeCameraInterface) {
    auto* self = static_cast<KrnlCameraInterface*>(object);
    if (self->controller() != nullptr) remove(self->controller(), false, self);
    return;
  }
  KrnlCameraInterface* iface = nullptr;
  {
    _SpinLocked guard(lock);
    auto found = interfaces.find(object);
    if (found == interfaces.end()) return;
    if (only != nullptr && found->value != only) return;
    iface = found->value;
    interfaces.erase(found);
    // While its interface closes, a camera function on the controller
    // builds no new one.
    if (destroy) removing.insert(object);
  }
  if (!destroy) return;
  auto body = [iface]() -> int32_t {
    iface->close();
    _terminateCameraObject(iface);
    return 0;
  };
  _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
  _runAtTaskLevel("CameraSvc::remove", call);
  _SpinLocked guard(lock);
  removing.eraseKey(object);
}

}  // namespace QXC
