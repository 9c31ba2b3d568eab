// The hardware component base: a node of the hardware tree with its child
// list and state, brought up in two steps (prepare, activate), down in two
// (deactivate, unprepare), and taken through a system sleep and wake. The
// root of the tree is the Hardware object (hw/hardware.h).
#pragma once

#include "kptr.h"

#include <cstdint>

namespace QXC {

class HwComponent : public SmartObj {
 public:
  enum State : int32_t { kCreated = 0, kPrepared = 1, kActive = 2, kWaking = 3, kAsleep = 4 };

  HwComponent() = default;
  ~HwComponent() override;
  HwComponent(const HwComponent&) = delete;
  HwComponent& operator=(const HwComponent&) = delete;

  virtual const char* getName() const = 0;
  virtual int32_t getId() const = 0;
  virtual bool isRealTime() const { return false; }
  virtual int32_t prepare() { return 0; }
  virtual int32_t activate() { return 0; }
  virtual void deactivate() {}
  virtual void unprepare() {}
  virtual void prepareSleep() {}
  virtual void sleep() {}
  virtual int32_t prepareWake() { return 0; }
  virtual int32_t wake() { return 0; }

  struct Node {
    Node* next;
    Node* previous;
    HwComponent* component;
  };

  // Walks on this component and its children (activation depth first).
  int32_t _activateTree();
  void _deactivateTree();
  void _sleepTree();
  int32_t _wakeTree();

  HwComponent* parentComponent() const { return parent; }
  Node* firstChild() const { return children; }

  uint8_t optional = 0;
  Node* children = nullptr;  // not owned: the list does not delete the children
  Node* lastChild = nullptr;
  int32_t childCount = 0;
  int32_t state = kCreated;
  HwComponent* parent = nullptr;

  // The Hardware root's realTimeError: 0 while real time is enabled, else the
  // code of the first reason that disabled it. While it is set the walks
  // skip every real-time component.
  static inline int32_t _realTimeError = 0;
  // Switches real time off for good, keeping the first reason: frees the
  // machine-wide real-time claim and records the report of code.
  static void _disableRealTime(int32_t code);

 protected:
  void _attach(HwComponent* parentComponent);
  void _detach();

 private:
  int32_t _bringUp(bool waking);
};

// Bit 0 of the machine-wide status record's flags: one driver instance holds
// real time.
constexpr uint32_t kRealTimeClaimed = 0x1;

// Base of every component below a parent of type Parent; Base is the
// interface class the component implements (HwComponent by default).
template <typename Parent, typename Base = HwComponent>
class _HwComponent : public Base {
 public:
  explicit _HwComponent(Parent* parentComponent) { this->_attach(parentComponent); }
  ~_HwComponent() override { this->_detach(); }
  Parent* owner() const { return static_cast<Parent*>(this->parent); }
};

// Unmaps a window taken with Memory::mapPhysical.
void _unmapPhysical(void* address, uint64_t length);

}  // namespace QXC
