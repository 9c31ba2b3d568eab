// The Pro/1000 adapter on the e1000 register model, one profile a test
// case; the node carries the driver kind the PCI device table gives the
// profile's id, and the chipset parts' flash registers are mapped as the
// node's second register window, as Windows' start maps the function's BARs.
#pragma once

#include "../../tests/intel_model_fixture.h"
#include "devices/e1000/e1000_model.h"
#include "krnl0lib/intel/e1000/intelpro1000nicadapter.h"

#include <memory>

namespace QXC {

class E1000ModelFixture : public IntelModelFixture<IntelPro1000NicAdapter, devices::e1000::E1000Model> {
 protected:
  static constexpr uint8_t kSlot = 5;
  static constexpr int32_t kVector = 0x63;
  static constexpr uint64_t kBar0 = 0xF0000000, kBar1 = 0xF0100000;
  static constexpr uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x33};

  E1000ModelFixture() : IntelModelFixture({kSlot, kVector, kBar0, devices::e1000::kBar0Size}) {}

  // Set before SetUp by the test's constructor or parameter.
  const devices::e1000::E1000Profile* profile_ = devices::e1000::allProfiles().front();
  // Whether the node gets the chipset flash window (a start whose
  // resources lack it leaves it out).
  bool mapFlashWindow_ = true;

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::e1000::pciSpec(*profile_, kSlot, kBar0, kBar1, 19)};
    return c;
  }
  void SetUp() override {
    IntelModelFixture::SetUp();
    if (HasFatalFailure()) return;
    takeKindFromTable();
    if (mapFlashWindow_ && profile_->nvm == devices::e1000::NvmKind::kChipsetFlash && !profile_->flashInBar0) {
      ASSERT_NO_FATAL_FAILURE(mapSecondWindow(kBar1, devices::e1000::kFlashBarSize));
    }
  }
  std::unique_ptr<devices::e1000::E1000Model> makeModel() override {
    return std::make_unique<devices::e1000::E1000Model>(*machine_, kSlot, *profile_, &wire_, kStationMac);
  }
  bool serviceInterrupt(IntelPro1000NicAdapter& adapter) override { return adapter._interrupt(); }
};

}  // namespace QXC
