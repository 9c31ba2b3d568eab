// The E810 adapter on the E810 register model. The interrupt is connected
// before any adapter exists and goes to the MAC once one is open.
#pragma once

#include "../../tests/intel_model_fixture.h"
#include "devices/ice/ice_model.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/intel/ice/iceadapter.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace QXC {

class IceModelFixture : public IntelModelFixture<Intel100GbeNicAdapter, devices::ice::IceModel> {
 protected:
  static constexpr uint8_t kSlot = 5;
  static constexpr int32_t kVector = 0x62;
  static constexpr uint64_t kBar0 = 0xE0000000;
  static constexpr uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x08, 0x10};

  IceModelFixture() : IntelModelFixture({kSlot, kVector, kBar0, devices::ice::kBar0Size}) {}

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::ice::pciSpec(kSlot, kBar0, 0xE1000000, 19)};
    return c;
  }
  void SetUp() override {
    IntelModelFixture::SetUp();
    if (HasFatalFailure()) return;
    takeKindFromTable();
    armInterrupt();
  }
  std::unique_ptr<devices::ice::IceModel> makeModel() override {
    return std::make_unique<devices::ice::IceModel>(*machine_, kSlot, &wire_, kStationMac);
  }
  bool serviceInterrupt(Intel100GbeNicAdapter& adapter) override {
    I100Gbe::Mac* mac = adapter.mac;
    return mac != nullptr && mac->interruptActive && mac->onInterrupt();
  }
  // Counts the routines still running, for closeAdapter.
  bool onInterrupt() override {
    ++inHandler_;
    const bool ours = IntelModelFixture::onInterrupt();
    --inHandler_;
    return ours;
  }
  void attachInterrupt(Intel100GbeNicAdapter* adapter) override { adapter_ = adapter; }
  // The interrupt routine lets go of the adapter first and no handler still
  // runs on it, so none reaches a MAC being deleted; the commands of the
  // shutdown then complete without their interrupt.
  void closeAdapter(_Ptr<Device>& holder) override {
    adapter_ = nullptr;
    while (inHandler_.load() != 0) std::this_thread::yield();
    whileAdvancing([&] { holder.reset(); });
  }

  std::atomic<int> inHandler_{0};
};

}  // namespace QXC
