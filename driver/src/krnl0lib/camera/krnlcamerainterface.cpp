/*
 * Lists and opens the cameras on one network adapter or XHCI controller through a GenTL interface,
 * and signals handlers when cameras come or go. create builds that interface, the handler contexts
 * and the discovery task, whose timer starts once a handler is installed. Each discovery pass
 * compares the list copied before a refresh with the list after it. One mutex covers the device
 * list, the set of opened cameras and the timer, while a separate counter lets close wait for
 * running calls. close then takes things down in order: cameras, discovery task, contexts, GenTL
 * interface, adapter references.
 */
#include "krnl0lib/camera/krnlcamerainterface.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "krnl0lib/camera/camerainfo.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/gevinterface.h"
#include "krnl0lib/camera/u3vinterface.h"
#include "kernel/handle.h"
#include "kernel/pcinode.h"
#include "krnl0lib/devices/xhci/krnlxhcicontroller.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/macconsumer.h"
#include "qxcamera.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/camerasvc";
// Intervals count units of 100 ns, so this largest int32_t value is about 214.7 s; anything above
// it would not fit discoveryInterval.
constexpr int64_t kLargestInterval = 0x7FFFFFFF;
// Close looks for calls still running every 100 us.
constexpr int32_t kCallStep = 1000;

// Holds a task mutex where there is a task to own it.
class _InterfaceLock {
 public:
  // Outside a task mutex_ is null, and the destructor then has nothing to release.
  explicit _InterfaceLock(TaskMutex& mutex) : mutex_(_requestIfTask(mutex)) {}
  ~_InterfaceLock() {
    if (mutex_ != nullptr) mutex_->release();
  }
  // A copy would release the mutex a second time.
  _InterfaceLock(const _InterfaceLock&) = delete;
  _InterfaceLock& operator=(const _InterfaceLock&) = delete;

 private:
  TaskMutex* mutex_;
};

// Just these two types enter the list copied before a refresh, so a device of another type is not
// signalled as detached.
bool isDiscoveredDevice(GenTlDevice* device) {
  const int32_t type = device->getType();
  return type == GenTlGevDeviceInfo || type == GenTlU3VDeviceInfo;
}

// What a discovery pass remembers of a listed camera: its descriptions in
// both layouts, as the camera was listed.
struct _ListedCamera {
  QXCameraInfo info{};
  QXCameraInfoGev gevInfo{};
  // Stays false when the GigE Vision layout could not be filled; the camera's departure then
  // reaches the plain detach handler alone.
  bool gevFilled = false;

  // The map that owns them frees them as blocks.
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* listed) { _freeBlock(listed); }
};

}  // namespace

KrnlCameraInterface::KrnlCameraInterface(int32_t type, const _string<char>& name, uint32_t flags)
    : KrnlHandle(type, name, flags) {}

// After an explicit close this finds the pointers null and has nothing left to free.
KrnlCameraInterface::~KrnlCameraInterface() { close(); }

GenTlText KrnlCameraInterface::transport() { return genTl != nullptr ? genTl->getTlType() : GenTlText(); }

// A null controller gets type 0 and ends in the unsupported error, as does an XHCI controller
// without a node. A failure leaves genTl null, so enumerate and open then answer
// QXERROR_NOT_FOUND.
int32_t KrnlCameraInterface::create(KrnlObject* controller) {
  controller_ = controller;
  const int32_t type = controller != nullptr ? controller->getType() : 0;
  if (type == kTypeXhciController && static_cast<KrnlXhciController*>(controller)->node != nullptr) {
    return _createU3V(static_cast<KrnlXhciController*>(controller));
  }
  if (type != kTypeNetworkAdapter) {
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Cannot create camera interface, unsupported technology.", kSource,
                        __LINE__);
  }
  auto* adapter = static_cast<KrnlNetworkAdapter*>(controller);
  GevAdapter gev;
  // The references are taken before the interface is built on these parts and dropped after it is
  // deleted, on the failure path below as in close.
  ipRef_ = adapter->ipv4;
  macRef_ = adapter->macConsumer;
  deviceRef_ = adapter->networkAdapter;
  gev.ip = static_cast<Ipv4*>(ipRef_.get());
  gev.mac = adapter->mac();
  gev.controller = adapter->adapter();
  if (gev.controller != nullptr) gev.maxFrameSize = gev.controller->getMaxFrameSize();
  auto* iface = new GevInterface(gev);
  const int32_t code = iface->createLink();
  if (code != 0) {
    delete iface;
    ipRef_.reset();
    macRef_.reset();
    deviceRef_.reset();
    return code;
  }
  genTl = iface;
  attach = new CameraAttachDetachContext(kCameraHandlerAttach, controller);
  detach = new CameraAttachDetachContext(kCameraHandlerDetach, controller);
  gevAttach = new CameraGevAttachDetachContext(kCameraHandlerGevAttach, controller);
  gevDetach = new CameraGevAttachDetachContext(kCameraHandlerGevDetach, controller);
  // Nothing here starts the timer; updateDiscovery does that once a slot has a signal.
  discoveryTask = new RealTimeTask(_Delegate<void()>(this, &KrnlCameraInterface::discover), kDiscoveryTaskPriority,
                                   kDiscoveryTaskStack, nullptr, nullptr);
  return 0;
}

// Leaves gevAttach and gevDetach null, which makes isGev() false and lets installHandler refuse
// the two GigE Vision event types.
int32_t KrnlCameraInterface::_createU3V(KrnlXhciController* controller) {
  // USB3 Vision knows no GigE Vision handlers: attach and detach only.
  genTl = new U3VInterface(controller->node);
  attach = new CameraAttachDetachContext(kCameraHandlerAttach, controller);
  detach = new CameraAttachDetachContext(kCameraHandlerDetach, controller);
  discoveryTask = new RealTimeTask(_Delegate<void()>(this, &KrnlCameraInterface::discover), kDiscoveryTaskPriority,
                                   kDiscoveryTaskStack, nullptr, nullptr);
  return 0;
}

int32_t KrnlCameraInterface::enumerate(int32_t index, void* record, int32_t flags) {
  _InterfaceLock guard(mutex);
  if (genTl == nullptr) return QXERROR_NOT_FOUND;
  // Index 0 renews the list and higher indexes read it as it stands, so a caller counting up from
  // 0 pays for one renewal and normally walks a single list.
  if (index == 0 && (flags & QXF_CAMERA_NO_REFRESH) == 0) {
    const int32_t code = genTl->refresh(flags);
    if (code != 0) return code;
  }
  if (index < 0 || index >= genTl->getDeviceCount()) return QXERROR_NOT_FOUND;
  return fillCameraInfo(record, genTl->getDevice(index));
}

// The mutex is held from the first attempt to the end of the retry, so no discovery pass renews
// the device list in between.
int32_t KrnlCameraInterface::open(KrnlCameraDevice** out, const char* hardwareId, int32_t flags) {
  *out = nullptr;
  if (genTl == nullptr) return QXERROR_NOT_FOUND;
  GenTlText id(hardwareId);
  if (transport() == "GEV") {
    // MAC texts compare in upper case; a sub-index of 0 is no sub-index.
    _string<char> upper;
    for (const char* c = hardwareId; *c != 0; ++c) upper.appendChar(*c >= 'a' && *c <= 'z' ? char(*c - 'a' + 'A') : *c);
    const int32_t n = upper.length();
    // "ab12#0" is by now "AB12#0" and becomes "AB12"; "AB12#10" stays whole, because its last two
    // characters are "10".
    if (n >= 2 && upper.c_str()[n - 2] == '#' && upper.c_str()[n - 1] == '0') {
      const char* cut = std::strrchr(upper.c_str(), '#');
      upper = _string<char>(upper.c_str(), int32_t(cut - upper.c_str()));
    }
    id = upper;
  }
  _InterfaceLock guard(mutex);
  KrnlCameraDevice* camera = nullptr;
  int32_t code = _allocHandle<KrnlCameraDevice>(&camera, _string<char>(), uint32_t(flags), this);
  if (code != 0) return code;
  code = camera->open(id);
  // The test ignores the low 16 bits and the top two bits of the code: 0xD01F0005 shifts to
  // 0xD01F, and the mask leaves 0x101F.
  if (((uint32_t(code) >> 16) & 0x3FFF) == 0x101F && (flags & QXF_CAMERA_NO_REFRESH) == 0) {
    // Not listed: maybe switched on since the last renewal.
    camera->close();
    _terminateCameraObject(camera);
    camera = nullptr;
    // The result is not looked at: the second open decides whether the camera is there now.
    genTl->refresh(flags);
    // KrnlCameraDevice::close leaves its closing flag set, after which enterCall refuses calls, so
    // the retry needs a new object.
    code = _allocHandle<KrnlCameraDevice>(&camera, _string<char>(), uint32_t(flags), this);
    if (code != 0) return code;
    code = camera->open(id);
  }
  if (code != 0) {
    camera->close();
    _terminateCameraObject(camera);
    return code;
  }
  cameras.insert(camera);
  *out = camera;
  return 0;
}

// Reached from the camera's own close. When the interface is closing, its loop has already erased
// the key and this erase finds nothing.
void KrnlCameraInterface::forgetCamera(KrnlCameraDevice* camera) {
  _InterfaceLock guard(mutex);
  cameras.eraseKey(camera);
}

// Counts first and looks at the flag second, while close sets the flag first and reads the count
// second. Whichever way they interleave, either the call sees the flag and backs out, or close
// sees the count and waits. Testing before counting would let a call slip in after close had read
// 0.
bool KrnlCameraInterface::enterCall() {
  __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&callsRefused, __ATOMIC_SEQ_CST) == 0) return true;
  leaveCall();
  return false;
}

// Pairs with an enterCall that returned true; a refused one has already taken its count back. One
// leave too many would bring calls to -1, and close waits for exactly 0.
void KrnlCameraInterface::leaveCall() { __atomic_sub_fetch(&calls, 1, __ATOMIC_SEQ_CST); }

int32_t KrnlCameraInterface::close() {
  // A camera function on another thread may be inside the GenTL interface
  // (a discovery, an open): it finishes first, so a camera it opens is
  // closed below.
  __atomic_store_n(&callsRefused, uint8_t(1), __ATOMIC_SEQ_CST);
  // A caller that is itself still counted as inside a call would wait here for itself without end.
  while (__atomic_load_n(&calls, __ATOMIC_SEQ_CST) != 0) {
    if (Task* task = Task::current()) task->waitForWakeup(kCallStep);
    else __builtin_ia32_pause();
  }
  // Cameras first, with their streams.
  if (genTl != nullptr) {
    // The set is read afresh each round, because cameras closing on other threads may leave it
    // while the mutex is free.
    for (;;) {
      KrnlCameraDevice* camera = nullptr;
      _HandleRef held;
      {
        _InterfaceLock guard(mutex);
        if (cameras.size() == 0) break;
        camera = *cameras.begin();
        // Erased here and not left to the camera: its close returns before forgetCamera if the
        // device is already gone, and the loop would then meet the same camera again.
        cameras.eraseKey(camera);
        // Held while it is closed here: the camera's own close on another
        // thread may end it meanwhile (it leaves the set under this lock).
        camera->hold();
        held = _HandleRef(camera);
      }
      // Called with the mutex free. The camera's close takes its closeMutex and then this mutex in
      // forgetCamera; holding this one already would reverse that order, and two closing tasks
      // could block each other.
      camera->close();
      _terminateCameraObject(camera);
    }
  }
  // A pass that waits for the mutex finds the interface closing and leaves.
  {
    _InterfaceLock guard(mutex);
    closing_ = 1;
    if (discoveryTask != nullptr) discoveryTask->stopTimer();
  }
  // Deleted outside the lock, since a pass waiting in discover needs the mutex to see closing_ and
  // return. The contexts go after the task because a pass signals through them.
  delete discoveryTask;
  discoveryTask = nullptr;
  _deleteContexts();
  if (genTl != nullptr) {
    if (CameraSvc* service = CameraSvc::instance()) service->remove(controller_, false, this);
    delete genTl;
    genTl = nullptr;
  }
  ipRef_.reset();
  macRef_.reset();
  deviceRef_.reset();
  return 0;
}

void KrnlCameraInterface::_deleteContexts() {
  for (OwnedCallContext** slot : {reinterpret_cast<OwnedCallContext**>(&attach),
                                  reinterpret_cast<OwnedCallContext**>(&detach),
                                  reinterpret_cast<OwnedCallContext**>(&gevAttach),
                                  reinterpret_cast<OwnedCallContext**>(&gevDetach)}) {
    if (*slot == nullptr) continue;
    // The signal is taken out of the slot before the context that holds it is deleted.
    SignalSlot::install(*slot, nullptr);
    delete *slot;
    *slot = nullptr;
  }
}

// 0 selects the default of 20,000,000, which is 2 s. A value that is too large leaves the old
// interval in force. With no handler installed the new one is just stored, and updateDiscovery
// uses it later.
int32_t KrnlCameraInterface::setDiscoveryInterval(int64_t interval) {
  if (interval == 0) interval = kDefaultDiscoveryInterval;
  if (interval > kLargestInterval) {
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot set discovery interval, interval too large.", kSource,
                        __LINE__);
  }
  _InterfaceLock guard(mutex);
  discoveryInterval = int32_t(interval);
  // A running timer takes the new period.
  if (discoveryTask != nullptr && _anySignal()) {
    discoveryTask->startTimer(-(int64_t(discoveryInterval) / 16), discoveryInterval);
  }
  return 0;
}

OwnedCallContext* KrnlCameraInterface::_slotOf(int32_t eventType) {
  switch (eventType) {
    case kCameraHandlerGevAttach: return gevAttach;
    case kCameraHandlerGevDetach: return gevDetach;
    case kCameraHandlerAttach: return attach;
    case kCameraHandlerDetach: return detach;
    default: return nullptr;
  }
}

bool KrnlCameraInterface::_anySignal() const {
  for (const OwnedCallContext* slot : {static_cast<const OwnedCallContext*>(attach),
                                       static_cast<const OwnedCallContext*>(detach),
                                       static_cast<const OwnedCallContext*>(gevAttach),
                                       static_cast<const OwnedCallContext*>(gevDetach)}) {
    if (slot != nullptr && slot->signal != nullptr) return true;
  }
  return false;
}

int32_t KrnlCameraInterface::installHandler(int32_t eventType, KrnlObject* signal, int32_t flags) {
  OwnedCallContext* slot = _slotOf(eventType);
  if (slot == nullptr) {
    const char* what = eventType == kCameraHandlerGevAttach ? "attach" : "detach";
    return _reportError(QXERROR_BAD_VALUE, "Cannot install GigE Vision %s handler on XHCI controller.", kSource,
                        __LINE__, what);
  }
  const int32_t code = SignalSlot::install(slot, signal);
  if (code != 0) return code;
  // One setting serves all slots, so the latest install decides. Emptying a slot leaves it as it
  // was.
  if (signal != nullptr) broadcastAck = (flags & QXF_CAMERA_BROADCAST_ACK) != 0 ? 1 : 0;
  return updateDiscovery(eventType == kCameraHandlerGevAttach || eventType == kCameraHandlerAttach);
}

// Runs after each successful change of a slot: the timer stops when the last signal has gone and
// is started again otherwise.
int32_t KrnlCameraInterface::updateDiscovery(bool attaching) {
  _InterfaceLock guard(mutex);
  if (discoveryTask == nullptr) return 0;
  if (!_anySignal()) {
    discoveryTask->stopTimer();
    return 0;
  }
  if (attaching && ((attach != nullptr && attach->signal != nullptr) ||
                    (gevAttach != nullptr && gevAttach->signal != nullptr))) {
    // Makes the next pass skip its copy of the old list, so cameras that were connected before the
    // handler came are reported as attached too.
    reportAll = 1;
  }
  // The first value is minus a sixteenth of the interval: the default of 20,000,000 gives
  // -1,250,000, or 125 ms against a period of 2 s.
  discoveryTask->startTimer(-(int64_t(discoveryInterval) / 16), discoveryInterval);
  return 0;
}

void KrnlCameraInterface::discover() {
  if (mutex.request(-1) != 0) return;
  if (closing_ || genTl == nullptr) {
    mutex.release();
    return;
  }
  // Keyed by device id. It holds copied descriptions because a camera that has gone may no longer
  // be in the list after the refresh, and its detach signal still needs them.
  _Map<GenTlText, _ListedCamera*> before(true);
  if (!reportAll) {
    for (int32_t i = 0; i < genTl->getDeviceCount(); ++i) {
      GenTlDevice* device = genTl->getDevice(i);
      if (device == nullptr || !isDiscoveredDevice(device)) continue;
      auto* listed = new _ListedCamera;
      listed->info.structSize = QX_CAMERA_INFO_SIZE;
      fillCameraInfo(&listed->info, device);
      listed->gevInfo.structSize = QX_CAMERA_INFO_GEV_SIZE;
      listed->gevFilled = fillCameraInfo(&listed->gevInfo, device) == 0;
      // A second device with the same id is not entered, so its copy is freed here.
      if (!before.insert(device->getId(), listed).inserted) delete listed;
    }
  }
  // A failed renewal leaves the list as the interface has it.
  genTl->refresh(broadcastAck ? QXF_CAMERA_BROADCAST_ACK : 0);
  // updateDiscovery sets this under the same mutex, so a request made during a pass takes effect
  // after this line and counts for the next one.
  reportAll = 0;
  // With A and B listed before and B and C now, B is struck from the map, C is signalled as
  // attached, and A is left over for the detach loop.
  for (int32_t i = 0; i < genTl->getDeviceCount(); ++i) {
    GenTlDevice* device = genTl->getDevice(i);
    if (device == nullptr) continue;
    auto known = before.find(device->getId());
    if (known != before.end()) {
      delete known->value;
      before.erase(known);
      continue;
    }
    attach->info.structSize = QX_CAMERA_INFO_SIZE;
    if (fillCameraInfo(&attach->info, device) == 0) SignalSlot::signal(attach);
    if (gevAttach != nullptr) {
      gevAttach->info.structSize = QX_CAMERA_INFO_GEV_SIZE;
      if (fillCameraInfo(&gevAttach->info, device) == 0) SignalSlot::signal(gevAttach);
    }
  }
  // The map's order is the ascending order of the id texts.
  for (auto gone = before.begin(); gone != before.end(); ++gone) {
    detach->info = gone->value->info;
    SignalSlot::signal(detach);
    if (gevDetach != nullptr && gone->value->gevFilled) {
      gevDetach->info = gone->value->gevInfo;
      SignalSlot::signal(gevDetach);
    }
  }
  mutex.release();
}

}  // namespace QXC
