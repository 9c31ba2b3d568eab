// The root of the hardware component tree: the one Hardware object with its
// fixed children, whose order is the order of activation, the decision
// whether real time may be used, and the activation lock.
#pragma once

#include "hw/bios.h"
#include "hw/clocks.h"
#include "hw/cpus.h"
#include "hw/hpet.h"
#include "hw/hwcomponent.h"
#include "hw/iommu.h"
#include "hw/ioapic.h"
#include "hw/sysbasics.h"
#include "kptr.h"

#include <cstdint>

namespace QXC {

class Hardware;

// The chips of the board that have no other home: the HPET.
class Chips : public _HwComponent<HwComponent> {
 public:
  explicit Chips(Hardware* hardware);
  const char* getName() const override { return "Chips"; }
  int32_t getId() const override { return 8; }
  // Creates an HpetChip below this component when the firmware tables report
  // an HPET; never fails.
  int32_t prepare() override;

  _Ptr<HpetChip> hpet;
};

// Decides whether real time may be used and claims it for this driver: 0, or
// the reported reason why not (the APIC, the RealTime module's values, another
// Kernel holding the claim).
int32_t _claimRealTime();

// Feature bit of the boot processor's feature word: a hypervisor is present.
constexpr uint64_t kFeatureHypervisor = 1ull << 19;

class Hardware : public HwComponent {
 public:
  // acpiTables: what the application handed to the driver's activation.
  explicit Hardware(void* acpiTables);
  ~Hardware() override;

  const char* getName() const override { return "Hardware"; }
  int32_t getId() const override { return 0; }
  int32_t prepare() override;
  int32_t activate() override;
  void deactivate() override;
  void prepareSleep() override;
  int32_t wake() override;

  // Activates (walk under activationLock) or deactivates the whole tree.
  int32_t setActive(bool on);
  // Switches real time off for good, keeping the first reason.
  static void disableRealTime(int32_t code) { _disableRealTime(code); }
  static int32_t realTimeError() { return _realTimeError; }

  // How the tree makes its chipset (the board's bridge), and the components
  // that belong to other layers (null until a linked layer puts its own in).
  static HwComponent* (*_createChipset)(Hardware* hardware);
  static inline HwComponent* (*_createIrqs)(Hardware* hardware) = nullptr;
  static inline HwComponent* (*_createScheduler)(Hardware* hardware) = nullptr;

  // Fields, in their order (after the component part).
  Bios bios;
  Chips chips;
  _Ptr<HwComponent> chipset;
  Cpus cpus;
  Iommus iommus;
  IoApics ioApics;
  _Ptr<HwComponent> irqs;
  Clocks clocks;
  _Ptr<HwComponent> scheduler;
  uint8_t active = 0;
  Mutex activationLock;

  // The one tree, or null.
  static inline Hardware* _instance = nullptr;

 private:
  void _startClocks();
};

// The tree's life as the Kernel and the driver API drive it.
// Creates the tree once (later calls keep it); returns it.
Hardware* _createHardware(void* acpiTables);
// Activates the tree when one exists; 0 when none does.
int32_t _activateHardware();
// Deactivates the tree when it is active (under its lock) and deletes it.
void _deleteHardware();
// Whether the real-time scheduler component is active.
bool _realTimeSchedulerActive();
// The power callback's walks: the Windows system leaves and re-enters the
// working state.
void _sleepHardware();
int32_t _wakeHardware();

}  // namespace QXC
