// The RTL8168 adapter on the RTL8168 register model: a simulated PC with the
// model's function on its bus and wire, one chip (identification word) a
// test case.
#pragma once

#include "../../../intel/tests/intel_model_fixture.h"
#include "devices/rtl8168/rtl8168_model.h"
#include "krnl0lib/othernics/rtl81xx/realtek1000nicadapter.h"

#include <memory>

namespace QXC {

class Rtl81xxModelFixture : public IntelModelFixture<Realtek1000NicAdapter, devices::rtl8168::Rtl8168Model> {
 protected:
  static constexpr uint8_t kSlot = 3;
  static constexpr int32_t kVector = 0x63;
  static constexpr uint64_t kBar0 = 0xF0000000;
  static constexpr uint8_t kStationMac[6] = {0x00, 0xE0, 0x4C, 0x68, 0x00, 0x01};

  Rtl81xxModelFixture() : IntelModelFixture({kSlot, kVector, kBar0, devices::rtl8168::kBarSize}) {}

  // The chip the model presents.
  virtual devices::rtl8168::Rtl8168Chip chip() const { return {"8168e", 0x2C100000, false}; }

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::rtl8168::pciSpec(0x8168, kSlot, kBar0, 19)};
    return c;
  }
  std::unique_ptr<devices::rtl8168::Rtl8168Model> makeModel() override {
    return std::make_unique<devices::rtl8168::Rtl8168Model>(*machine_, kSlot, chip(), &wire_, kStationMac);
  }
  bool serviceInterrupt(Realtek1000NicAdapter& adapter) override { return adapter.handleInterrupt(); }

  // The model's log as text, only the events of the kinds given.
  std::vector<std::string> events(const char* kinds) {
    std::vector<std::string> out;
    for (const auto& e : model_->log()) {
      if (std::strchr(kinds, e.kind) != nullptr) out.push_back(e.text());
    }
    return out;
  }
};

}  // namespace QXC
