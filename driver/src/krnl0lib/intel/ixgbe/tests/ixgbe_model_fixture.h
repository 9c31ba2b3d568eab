// The ixgbe adapter on the ixgbe register model, with a module in the cage
// of fibre ports.
#pragma once

#include "../../tests/intel_model_fixture.h"
#include "devices/ixgbe/ixgbe_model.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/intel/ixgbe/ixgbeadapter.h"
#include "krnl0lib/network/adapterfactory.h"

#include <memory>

namespace QXC {

// A profile with the module in its cage (none for copper ports).
struct XGbeSetup {
  const char* name;
  const devices::ixgbe::IxgbeProfile* profile;
  devices::ixgbe::SfpModule module;
};

class IXGbeModelFixture : public IntelModelFixture<IntelXGbeNicAdapter, devices::ixgbe::IxgbeModel> {
 protected:
  static constexpr uint8_t kSlot = 4;
  static constexpr int32_t kVector = 0x62;
  static constexpr uint64_t kBar0 = 0xF0000000;
  static constexpr uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x32};

  IXGbeModelFixture() : IntelModelFixture({kSlot, kVector, kBar0, devices::ixgbe::kBar0Size}) {}

  // Set before SetUp by the test's constructor or parameter.
  const devices::ixgbe::IxgbeProfile* profile_ = &devices::ixgbe::sfpProfile82599();
  devices::ixgbe::SfpModule module_ = devices::ixgbe::SfpModule(
      devices::ixgbe::sfpImage(devices::ixgbe::SfpKind::kPassiveDac));

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::ixgbe::pciSpec(*profile_, kSlot, kBar0, 0xF0100000, 19)};
    return c;
  }
  void SetUp() override {
    IntelModelFixture::SetUp();
    if (HasFatalFailure()) return;
    takeKindFromTable();
  }
  std::unique_ptr<devices::ixgbe::IxgbeModel> makeModel() override {
    return std::make_unique<devices::ixgbe::IxgbeModel>(*machine_, kSlot, *profile_, &wire_, kStationMac, module_);
  }
  bool serviceInterrupt(IntelXGbeNicAdapter& adapter) override { return adapter.onInterrupt(); }
};

}  // namespace QXC
