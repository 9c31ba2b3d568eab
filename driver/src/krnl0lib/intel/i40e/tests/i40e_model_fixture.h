// The 40 GbE adapter on the i40e register model, one profile a test case;
// the DMA adapter also serves the admin queue and the host memory cache, and
// the interrupt goes to the MAC.
#pragma once

#include "../../tests/intel_model_fixture.h"
#include "devices/i40e/i40e_model.h"
#include "krnl0lib/intel/i40e/intel40gbenicadapter.h"

#include <algorithm>
#include <memory>
#include <string>

namespace QXC {

class I40eModelFixture : public IntelModelFixture<Intel40GbeNicAdapter, devices::i40e::I40eModel>,
                         public ::testing::WithParamInterface<const devices::i40e::I40eProfile*> {
 protected:
  static constexpr uint8_t kSlot = 4;
  static constexpr int32_t kVector = 0x62;
  static constexpr uint64_t kBar0 = 0xE0000000;
  static constexpr uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x40};

  I40eModelFixture() : IntelModelFixture({kSlot, kVector, kBar0, devices::i40e::kBar0Size}) {}

  const devices::i40e::I40eProfile& profile() const { return *GetParam(); }

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::i40e::pciSpec(profile(), kSlot, kBar0, 0xE0800000, 19)};
    return c;
  }
  void SetUp() override {
    IntelModelFixture::SetUp();
    ReportedErrors::clear();
  }
  std::unique_ptr<devices::i40e::I40eModel> makeModel() override {
    return std::make_unique<devices::i40e::I40eModel>(*machine_, kSlot, profile(), &wire_, kStationMac);
  }
  bool serviceInterrupt(Intel40GbeNicAdapter& adapter) override {
    I40GbeMac* mac = adapter.mac;
    return mac != nullptr && mac->onInterrupt();
  }

  // The messages reported since SetUp, oldest first.
  static std::string reports() {
    std::string all;
    const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
    for (int i = kept - 1; i >= 0; --i) all += std::string(ReportedErrors::recent(i).message) + "\n";
    return all;
  }
};

}  // namespace QXC
