// The CX5000 adapter on the FPGA's register model: the function's PCI node
// with both memory windows mapped, the model on wire_, and the adapter
// opened through the running system's adapter factory. The MAC raises no
// interrupt: the adapter's poll task wakes its tasks.
#pragma once

#include "../../../intel/tests/intel_model_fixture.h"
#include "devices/cx5000/cx5000_model.h"
#include "krnl0lib/network/adapterfactory.h"
#include "krnl0lib/othernics/cx5000/beckhoffcx5000nicadapter.h"
#include "root/composition.h"

#include <memory>

namespace QXC {

class Cx5000ModelFixture : public IntelModelFixture<BeckhoffCx5000NicAdapter, devices::cx5000::Cx5000Model> {
 protected:
  static constexpr uint8_t kSlot = 6;
  static constexpr uint64_t kBar0 = 0xF0000000, kBar1 = 0xF0100000;
  static constexpr uint8_t kStationMac[6] = {0x02, 0x01, 0x05, 0x10, 0x00, 0x50};

  Cx5000ModelFixture() : IntelModelFixture({kSlot, 0x64, kBar0, devices::cx5000::kBar0Size}) {}

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::cx5000::pciSpec(profile_, kSlot, kBar0, kBar1)};
    return c;
  }
  std::unique_ptr<devices::cx5000::Cx5000Model> makeModel() override {
    return std::make_unique<devices::cx5000::Cx5000Model>(*machine_, kSlot, profile_, &wire_, kStationMac);
  }
  bool serviceInterrupt(BeckhoffCx5000NicAdapter&) override { return false; }

  void SetUp() override {
    IntelModelFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(mapSecondWindow(kBar1, devices::cx5000::kBar1Size));
    takeKindFromTable();
    ASSERT_EQ(node_->driverKind, uint32_t(kKindBeckhoffCx5000));
  }

  int openAdapter(BeckhoffCx5000NicAdapter*& adapter, _Ptr<Device>& holder,
                  const NetAdapterConfig& config = plainConfig()) {
    int code = -1;
    whileAdvancing([&] {
      _installDriverComposition();
      code = createNetworkAdapter(&holder, node_, nullptr, config, kInterruptRealTime);
      adapter = code == 0 ? dynamic_cast<BeckhoffCx5000NicAdapter*>(static_cast<NetworkAdapter*>(holder.get()))
                          : nullptr;
    });
    return code;
  }
  void closeAdapter(_Ptr<Device>& holder) override {
    whileAdvancing([&] { holder.reset(); });
  }

  devices::cx5000::Cx5000Profile profile_;
};

}  // namespace QXC
