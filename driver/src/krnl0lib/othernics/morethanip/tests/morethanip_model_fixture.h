// The MoreThanIP adapter on the board's register model: the PCI node with
// both register windows mapped, the model on wire_, its message interrupt
// on a vector of the first dedicated CPU, and the adapter opened through
// the running system's adapter factory.
#pragma once

#include "../../../intel/tests/intel_model_fixture.h"
#include "devices/morethanip/morethanip_model.h"
#include "krnl0lib/network/adapterfactory.h"
#include "krnl0lib/othernics/morethanip/morethanipnicadapter.h"
#include "root/composition.h"

#include <memory>

namespace QXC {

class MoreThanIpModelFixture : public IntelModelFixture<MoreThanIpNicAdapter, devices::morethanip::MoreThanIpModel> {
 protected:
  static constexpr uint8_t kSlot = 7;
  static constexpr uint64_t kBar0 = 0xF0000000, kBar1 = 0xF0100000;
  static constexpr uint8_t kStationMac[6] = {0x00, 0xAB, 0x02, 0x03, 0x04, 0x05};

  MoreThanIpModelFixture() : IntelModelFixture({kSlot, 0x65, kBar0, devices::morethanip::kWindowBytes}) {}

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::morethanip::pciSpec(profile_, kSlot, kBar0, kBar1)};
    return c;
  }
  std::unique_ptr<devices::morethanip::MoreThanIpModel> makeModel() override {
    return std::make_unique<devices::morethanip::MoreThanIpModel>(*machine_, kSlot, profile_, &wire_);
  }
  bool serviceInterrupt(MoreThanIpNicAdapter& adapter) override { return adapter.handleInterrupt(); }

  void SetUp() override {
    IntelModelFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(mapSecondWindow(kBar1, devices::morethanip::kWindowBytes));
    takeKindFromTable();
    ASSERT_EQ(node_->driverKind, uint32_t(kKindMoreThanIp));
  }

  int openAdapter(MoreThanIpNicAdapter*& adapter, _Ptr<Device>& holder, const NetAdapterConfig& config = plainConfig()) {
    int code = -1;
    whileAdvancing([&] {
      if (handler_.get() == nullptr) armInterrupt();
      _installDriverComposition();
      code = createNetworkAdapter(&holder, node_, nullptr, config, kInterruptRealTime);
      adapter = code == 0 ? dynamic_cast<MoreThanIpNicAdapter*>(static_cast<NetworkAdapter*>(holder.get())) : nullptr;
      adapter_ = adapter;
    });
    return code;
  }

  devices::morethanip::MoreThanIpProfile profile_;
};

}  // namespace QXC
