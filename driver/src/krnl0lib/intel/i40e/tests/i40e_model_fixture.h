// The 40 GbE adapter on the i40e register model: a simulated PC with
// dedicated CPUs running real-time dispatchers, the model's function on its
// PCI bus and on the virtual wire, and the hardware layer's PCI node of that
// function with a DMA adapter for rings, admin queue and host memory cache.
// The model's message interrupt goes to a vector of the first dedicated CPU,
// whose handler is the MAC's interrupt routine.
#pragma once

#include "../../../network/tests/test_adapter.h"
#include "devices/i40e/i40e_model.h"
#include "hw/clocks.h"
#include "hw/interrupthandler.h"
#include "hw/memory.h"
#include "hw/standins.h"
#include "kernel/pcinode.h"
#include "krnl0lib/intel/i40e/intel40gbenicadapter.h"
#include "machine/pci.h"
#include "net/switch.h"

#include <memory>
#include <string>

namespace QXC {

// The master clock of short driver delays: the machine's virtual time, in
// 100 ns units.
class I40eMachineClock : public HardwareClock {
 public:
  explicit I40eMachineClock(machine::Machine& machine) : HardwareClock(nullptr, 64), machine_(machine) {
    _publish({kUnitsPerSecond, 0, 0, kUnitsPerSecond, 0});
  }
  const char* getName() const override { return "MachineTimeClock"; }
  int32_t getId() const override { return 98; }
  int32_t getIndex() const override { return 0; }
  int64_t read() override { return int64_t(machine_.clock().now()); }

 private:
  machine::Machine& machine_;
};

class I40eModelFixture : public NetFixture, public ::testing::WithParamInterface<const devices::i40e::I40eProfile*> {
 protected:
  static constexpr uint8_t kSlot = 4;
  static constexpr int32_t kVector = 0x62;
  static constexpr uint64_t kBar0 = 0xE0000000;
  static constexpr uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x40};

  const devices::i40e::I40eProfile& profile() const { return *GetParam(); }

  machine::MachineConfig machineConfig() override {
    machine::MachineConfig c = NetFixture::machineConfig();
    c.pciDevices = {devices::i40e::pciSpec(profile(), kSlot, kBar0, 0xE0800000, 19)};
    return c;
  }

  void SetUp() override {
    NetFixture::SetUp();
    Memory::_poolRoot();
    memoryRoot_ = new (Memory::_allocSysPool(sizeof(Memory))) Memory();
    clocks_ = std::make_unique<Clocks>(nullptr, nullptr, nullptr, nullptr);
    masterClock_ = std::make_unique<I40eMachineClock>(*machine_);
    clocks_->master = masterClock_.get();
    Clocks::_instance = clocks_.get();
    model_ = std::make_unique<devices::i40e::I40eModel>(*machine_, kSlot, profile(), &wire_, kStationMac);
    node_ = new PciNode(0, kSlot);
    ASSERT_TRUE(node_->configurationValid);
    node_->vendorId = uint16_t(node_->configuration[0] | node_->configuration[1] << 8);
    node_->deviceId = uint16_t(node_->configuration[2] | node_->configuration[3] << 8);
    node_->releaseResources();
    void* registers = Memory::mapPhysical(kBar0, devices::i40e::kBar0Size);
    ASSERT_NE(registers, nullptr);
    node_->barMappings[0] = {reinterpret_cast<uint64_t>(registers), devices::i40e::kBar0Size};
    node_->bars[0] = new MemoryAccess(reinterpret_cast<uint64_t>(registers), devices::i40e::kBar0Size, 4);
    // The fixture connects the interrupt itself (below).
    node_->interruptMode = -1;
    DEVICE_DESCRIPTION description{};
    description.Version = 3;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.Dma64BitAddresses = TRUE;
    description.DmaAddressWidth = 64;
    ULONG mapRegisters = 0;
    node_->dmaAdapter = new (_allocBlock(sizeof(DmaAdapter))) DmaAdapter();
    node_->dmaAdapter->windowsAdapter = IoGetDmaAdapter(nullptr, &description, &mapRegisters);
    node_->dmaAdapterOwned = 1;
    ReportedErrors::clear();
  }

  void TearDown() override {
    disconnectInterrupt();
    stopTasks();
    whileAdvancing([this] { tasks_.clear(); });
    node_->releaseReference();
    node_ = nullptr;
    model_.reset();
    memoryRoot_->~Memory();
    Memory::free(nullptr, memoryRoot_);
    memoryRoot_ = nullptr;
    NetFixture::TearDown();
    Clocks::_instance = nullptr;
    clocks_->master = nullptr;
    clocks_.reset();
    masterClock_.reset();
    _systemStatus = nullptr;
  }

  void connectInterrupt(Intel40GbeNicAdapter* adapter) {
    adapter_ = adapter;
    handler_ = _Ptr<InterruptHandler>(new InterruptHandler(dispatcher(kCpuA), kVector));
    ASSERT_EQ(handler_->install(_Delegate<bool()>(this, &I40eModelFixture::onInterrupt)), 0);
    machine::PciFunctionModel& f = *machine_->pci().function(0, kSlot, 0);
    const uint32_t cap = f.msiCapability();
    f.writeConfig(cap + 4, 4, 0xFEE00000u | machine_->cpu(kCpuA).apicId() << 12);
    f.writeConfig(cap + 8, 4, 0);
    f.writeConfig(cap + 12, 2, kVector);
    f.writeConfig(cap + 2, 2, machine::pci::kMsiEnable);
  }
  void disconnectInterrupt() {
    if (handler_.get() == nullptr) return;
    machine::PciFunctionModel& f = *machine_->pci().function(0, kSlot, 0);
    f.writeConfig(f.msiCapability() + 2, 2, 0);
    handler_->uninstall();
    handler_ = nullptr;
    adapter_ = nullptr;
  }
  bool onInterrupt() {
    ++interruptCalls_;
    Intel40GbeNicAdapter* a = adapter_;
    I40GbeMac* mac = a != nullptr ? a->mac : nullptr;
    return mac != nullptr && mac->onInterrupt();
  }

  // Configures (opens and starts) an adapter on a Windows thread while the
  // virtual clock runs; the adapter's code.
  int configure(Intel40GbeNicAdapter*& adapter, _Ptr<Device>& holder, const NetAdapterConfig& config) {
    int code = -1;
    whileAdvancing([&] {
      adapter = new Intel40GbeNicAdapter(node_, kInterruptRealTime);
      holder = static_cast<Device*>(adapter);
      connectInterrupt(adapter);
      code = adapter->configure(config);
    });
    return code;
  }
  void release(_Ptr<Device>& holder) {
    whileAdvancing([&] {
      disconnectInterrupt();
      holder.reset();
    });
  }

  static std::string reports() {
    std::string all;
    const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
    for (int i = kept - 1; i >= 0; --i) all += std::string(ReportedErrors::recent(i).message) + "\n";
    return all;
  }

  Memory* memoryRoot_ = nullptr;
  std::unique_ptr<Clocks> clocks_;
  std::unique_ptr<I40eMachineClock> masterClock_;
  net::Switch wire_;
  std::unique_ptr<devices::i40e::I40eModel> model_;
  PciNode* node_ = nullptr;
  _Ptr<InterruptHandler> handler_;
  Intel40GbeNicAdapter* volatile adapter_ = nullptr;
  std::atomic<int> interruptCalls_{0};
};

}  // namespace QXC
