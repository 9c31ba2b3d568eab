#include "hw/hwcomponent.h"

#include "cpl/errorreport.h"
#include "cpl/bucket.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "nt/mm.h"
#include "qxerror.h"

namespace QXC {
namespace {
constexpr const char* kSourceFile = "krnl0lib\\hardwaresvc";
bool optionalFailure(const HwComponent* c, int32_t code) { return c->optional && qxErrorIs(code, QXERROR_DEFERRED); }
}  // namespace

HwComponent::~HwComponent() {
  while (children != nullptr) {
    Node* next = children->next;
    children->component->parent = nullptr;
    delete children;
    children = next;
  }
}

void HwComponent::_attach(HwComponent* parentComponent) {
  parent = parentComponent;
  if (parent == nullptr) return;
  Node* node = new Node{nullptr, parent->lastChild, this};
  if (parent->lastChild != nullptr)
    parent->lastChild->next = node;
  else
    parent->children = node;
  parent->lastChild = node;
  ++parent->childCount;
}

void HwComponent::_detach() {
  if (parent == nullptr) return;
  for (Node* n = parent->children; n != nullptr; n = n->next) {
    if (n->component != this) continue;
    (n->previous ? n->previous->next : parent->children) = n->next;
    (n->next ? n->next->previous : parent->lastChild) = n->previous;
    --parent->childCount;
    delete n;
    break;
  }
  parent = nullptr;
}

void HwComponent::_disableRealTime(int32_t code) {
  if (_realTimeError != 0) return;
  // A plain read-modify-write: only the instance that holds the claim clears it.
  if (_systemStatus != nullptr) _systemStatus->flags &= ~kRealTimeClaimed;
  _realTimeError = _reportError(code, "RealTime disabled", kSourceFile, __LINE__);
}

// The activation and the wake walk share their shape: a first step from the
// start state, the children in list order, then the second step.
int32_t HwComponent::_bringUp(bool waking) {
  if (isRealTime() && _realTimeError != 0) return 0;
  const int32_t idBits = waking ? 0 : getId();
  if (state == (waking ? kAsleep : kCreated)) {
    int32_t f = waking ? prepareWake() : prepare();
    if (f != 0) {
      if (optionalFailure(this, f)) return 0;
      if (isRealTime())
        _disableRealTime(_reportError(qxErrorCode(QXERROR_NO_REALTIME, 0xE) | idBits,
                                      "Failed to prepare real-time component", kSourceFile, __LINE__));
      return _reportError(f, "Failed to prepare HwComponent", kSourceFile, __LINE__);
    }
    state = waking ? kWaking : kPrepared;
  } else if (state != (waking ? kWaking : kPrepared)) {
    return 0;
  }
  for (Node* n = children; n != nullptr; n = n->next) {
    int32_t f = n->component->_bringUp(waking);
    if (f != 0)
      return _reportError(f, waking ? "Failed to wake component" : "Failed to activate component", kSourceFile,
                          __LINE__);
  }
  int32_t f = waking ? wake() : activate();
  if (f == 0) {
    state = kActive;
    return 0;
  }
  if (optionalFailure(this, f)) return 0;
  if (isRealTime())
    _disableRealTime(_reportError(qxErrorCode(QXERROR_NO_REALTIME, 0xF) | idBits,
                                  "Failed to activate real-time component", kSourceFile, __LINE__));
  return _reportError(f, "Failed to activate HwComponent", kSourceFile, __LINE__);
}

int32_t HwComponent::_activateTree() { return _bringUp(false); }

int32_t HwComponent::_wakeTree() { return _bringUp(true); }

// A prepared component can have active children: an activation that stopped
// at a later child or at the component's own activate, or an optional
// component whose activate failed. They are taken down as well; left active,
// they would keep their mappings and threads past the tree's deletion.
void HwComponent::_deactivateTree() {
  if (state == kActive) deactivate();
  if (state == kActive || state == kPrepared) {
    for (Node* n = lastChild; n != nullptr; n = n->previous) n->component->_deactivateTree();
    unprepare();
  }
  state = kCreated;
}

void HwComponent::_sleepTree() {
  if (state == kActive) {
    prepareSleep();
    for (Node* n = lastChild; n != nullptr; n = n->previous) n->component->_sleepTree();
    sleep();
  } else if (state == kWaking) {
    sleep();
  }
  state = kAsleep;
}

void _unmapPhysical(void* address, uint64_t length) {
  if (address == nullptr) return;
  Memory::releaseArea(kBucketMapped, address, length);
  MmUnmapIoSpace(address, length);
}

}  // namespace QXC
