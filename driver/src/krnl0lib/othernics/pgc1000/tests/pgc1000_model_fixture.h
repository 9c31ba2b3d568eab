// PGC1000 ports on the frame grabber's register model: the card's PCI node
// with its four interface nodes (as the device table's record makes them),
// port 0 on wire_, and the card's message interrupt on a vector of the
// first dedicated CPU, whose handler is the card's interrupt routine. Ports
// open through the running system's adapter factory.
#pragma once

#include "../../../intel/tests/intel_model_fixture.h"
#include "devices/pgc1000/pgc1000_model.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/network/adapterfactory.h"
#include "krnl0lib/othernics/pgc1000/plc2nicadapter.h"
#include "root/composition.h"

#include <memory>

namespace QXC {

class Pgc1000ModelFixture : public IntelModelFixture<Plc2NicAdapter, devices::pgc1000::Pgc1000Model> {
 protected:
  static constexpr uint8_t kSlot = 5;
  static constexpr int32_t kVector = 0x63;
  static constexpr uint64_t kBar0 = 0xF0000000;
  static constexpr uint8_t kFactoryMac[6] = {0x02, 0x50, 0x47, 0x43, 0x00, 0x10};

  Pgc1000ModelFixture() : IntelModelFixture({kSlot, kVector, kBar0, devices::pgc1000::kBar0Size}) {}

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::pgc1000::pciSpec(profile_, kSlot, kBar0, 0xF0100000, 19)};
    return c;
  }
  std::unique_ptr<devices::pgc1000::Pgc1000Model> makeModel() override {
    return std::make_unique<devices::pgc1000::Pgc1000Model>(
        *machine_, kSlot, profile_, std::array<net::Switch*, 4>{&wire_, &wire1_, nullptr, nullptr}, kFactoryMac);
  }
  bool serviceInterrupt(Plc2NicAdapter&) override { return false; }
  bool onInterrupt() override {
    ++interruptCalls_;
    Pgc1000Device* card = card_;
    return card != nullptr && card->handleInterrupt();
  }

  void SetUp() override {
    IntelModelFixture::SetUp();
    if (HasFatalFailure()) return;
    // The record's kind makes the card's interface nodes.
    node_->driverKind = kDriverKindPlc2Board;
    ASSERT_EQ(_createInterfaceNodes(node_), 0);
    ASSERT_EQ(node_->childCount, 8u);
  }
  void TearDown() override {
    card_ = nullptr;
    IntelModelFixture::TearDown();
  }

  DeviceNode* portNode(int port) { return node_->children[port].get(); }

  // Opens a port through the factory, as an application's open does.
  int openPort(int port, Plc2NicAdapter*& adapter, _Ptr<Device>& holder, const NetAdapterConfig& config = plainConfig()) {
    int code = -1;
    whileAdvancing([&] {
      if (handler_.get() == nullptr) armInterrupt();
      _installDriverComposition();
      code = createNetworkAdapter(&holder, portNode(port), nullptr, config, kInterruptRealTime);
      adapter = code == 0 ? dynamic_cast<Plc2NicAdapter*>(static_cast<NetworkAdapter*>(holder.get())) : nullptr;
      if (adapter != nullptr && adapter->mac != nullptr) card_ = adapter->mac->device();
    });
    return code;
  }
  // ModelPeerTest's open: port 0.
  int openAdapter(Plc2NicAdapter*& adapter, _Ptr<Device>& holder, const NetAdapterConfig& config = plainConfig()) {
    return openPort(0, adapter, holder, config);
  }
  void closeAdapter(_Ptr<Device>& holder) override {
    whileAdvancing([&] { holder.reset(); });
  }
  void closeAll() {
    whileAdvancing([&] { disconnectInterrupt(); });
    card_ = nullptr;
  }

  devices::pgc1000::Pgc1000Profile profile_;
  net::Switch wire1_;
  Pgc1000Device* volatile card_ = nullptr;
};

}  // namespace QXC
