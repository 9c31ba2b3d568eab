// The igbe adapter on the igb register model, one profile a test case; the
// node carries the driver kind the PCI device table gives the profile's id.
#pragma once

#include "../../tests/intel_model_fixture.h"
#include "devices/igb/igb_model.h"
#include "krnl0lib/intel/igbe/igbeadapter.h"

#include <memory>

namespace QXC {

class IgbeModelFixture : public IntelModelFixture<IntelGbeNicAdapter, devices::igb::IgbModel>,
                         public ::testing::WithParamInterface<const devices::igb::IgbProfile*> {
 protected:
  static constexpr uint8_t kSlot = 3;
  static constexpr int32_t kVector = 0x61;
  static constexpr uint64_t kBar0 = 0xF0000000;
  static constexpr uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x31};

  IgbeModelFixture() : IntelModelFixture({kSlot, kVector, kBar0, devices::igb::kBar0Size}) {}

  const devices::igb::IgbProfile& profile() const { return *GetParam(); }

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::igb::pciSpec(profile(), kSlot, kBar0, 0xF0100000, 19)};
    return c;
  }
  void SetUp() override {
    IntelModelFixture::SetUp();
    if (!HasFatalFailure()) takeKindFromTable();
  }
  std::unique_ptr<devices::igb::IgbModel> makeModel() override {
    return std::make_unique<devices::igb::IgbModel>(*machine_, kSlot, profile(), &wire_, kStationMac);
  }
  bool serviceInterrupt(IntelGbeNicAdapter& adapter) override { return adapter.onInterrupt(); }
};

}  // namespace QXC
