// The ixgbe adapter on the ixgbe register model: a simulated PC with two
// dedicated CPUs running real-time dispatchers, the model's function on its
// PCI bus and on the virtual wire, and the hardware layer's PCI node of that
// function with a DMA adapter for the rings. The model's message interrupt
// goes to a vector of the first dedicated CPU, whose handler is the
// adapter's interrupt routine.
#pragma once

#include "../../../network/tests/test_adapter.h"
#include "devices/ixgbe/ixgbe_model.h"
#include "hw/clocks.h"
#include "hw/interrupthandler.h"
#include "hw/memory.h"
#include "hw/standins.h"
#include "kernel/pcinode.h"
#include "krnl0lib/intel/ixgbe/ixgbeadapter.h"
#include "krnl0lib/network/adapterfactory.h"
#include "machine/pci.h"
#include "net/switch.h"

#include <memory>
#include <string>

namespace QXC {

// The master clock of short driver delays: the machine's virtual time.
class XGbeMachineClock : public HardwareClock {
 public:
  explicit XGbeMachineClock(machine::Machine& machine) : HardwareClock(nullptr, 64), machine_(machine) {
    _publish({kUnitsPerSecond, 0, 0, kUnitsPerSecond, 0});
  }
  const char* getName() const override { return "XGbeMachineClock"; }
  int32_t getId() const override { return 98; }
  int32_t getIndex() const override { return 0; }
  int64_t read() override { return int64_t(machine_.clock().now()); }

 private:
  machine::Machine& machine_;
};

// A profile with the module in its cage (none for copper ports).
struct XGbeSetup {
  const char* name;
  const devices::ixgbe::IxgbeProfile* profile;
  devices::ixgbe::SfpModule module;
};

class IXGbeModelFixture : public NetFixture {
 protected:
  static constexpr uint8_t kSlot = 4;
  static constexpr int32_t kVector = 0x62;
  static constexpr uint64_t kBar0 = 0xF0000000;
  static constexpr uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x32};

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
    NetFixture::SetUp();
    Memory::_poolRoot();
    memoryRoot_ = new (Memory::_allocSysPool(sizeof(Memory))) Memory();
    clocks_ = std::make_unique<Clocks>(nullptr, nullptr, nullptr, nullptr);
    masterClock_ = std::make_unique<XGbeMachineClock>(*machine_);
    clocks_->master = masterClock_.get();
    Clocks::_instance = clocks_.get();
    model_ = std::make_unique<devices::ixgbe::IxgbeModel>(*machine_, kSlot, *profile_, &wire_, kStationMac, module_);
    node_ = new PciNode(0, kSlot);
    ASSERT_TRUE(node_->configurationValid);
    node_->vendorId = uint16_t(node_->configuration[0] | node_->configuration[1] << 8);
    node_->deviceId = uint16_t(node_->configuration[2] | node_->configuration[3] << 8);
    // What the PCI device table gives these ids in the running system.
    node_->driverKind = kKindIntelXGbe;
    node_->releaseResources();
    void* registers = Memory::mapPhysical(kBar0, devices::ixgbe::kBar0Size);
    ASSERT_NE(registers, nullptr);
    node_->barMappings[0] = {reinterpret_cast<uint64_t>(registers), devices::ixgbe::kBar0Size};
    node_->bars[0] = new MemoryAccess(reinterpret_cast<uint64_t>(registers), devices::ixgbe::kBar0Size, 4);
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

  void connectInterrupt(IntelXGbeNicAdapter* adapter) {
    armInterrupt();
    adapter_ = adapter;
  }
  // The handler and the function's message, before the adapter exists.
  void armInterrupt() {
    handler_ = _Ptr<InterruptHandler>(new InterruptHandler(dispatcher(kCpuA), kVector));
    ASSERT_EQ(handler_->install(_Delegate<bool()>(this, &IXGbeModelFixture::onInterrupt)), 0);
    machine::PciFunctionModel& f = *machine_->pci().function(0, kSlot, 0);
    const uint32_t cap = f.msiCapability();
    f.writeConfig(cap + 4, 4, 0xFEE00000u | machine_->cpu(kCpuA).apicId() << 12);
    f.writeConfig(cap + 8, 4, 0);
    f.writeConfig(cap + 12, 2, kVector);
    f.writeConfig(cap + 2, 2, machine::pci::kMsiEnable);
  }
  // Opens the adapter at passive level on a Windows thread, as an
  // application's open call does, with a recording consumer to attach.
  void openWithConsumer(IntelXGbeNicAdapter*& adapter, _Ptr<Device>& holder, _NetRef& ref, RecordingConsumer*& me,
                        const NetAdapterConfig& configuration = plainConfig()) {
    whileAdvancing([&] {
      adapter = new IntelXGbeNicAdapter(node_, kInterruptRealTime);
      holder = static_cast<Device*>(adapter);
      connectInterrupt(adapter);
      ASSERT_EQ(adapter->configure(configuration), 0) << reports();
      ref = _NetRef(new RecordingConsumer());
      me = static_cast<RecordingConsumer*>(ref.get());
    });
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
    IntelXGbeNicAdapter* a = adapter_;
    return a != nullptr && a->onInterrupt();
  }

  static std::string reports() {
    std::string all;
    const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) all += std::string(ReportedErrors::recent(i).text) + "\n";
    return all;
  }
  static bool reported(const char* text) {
    const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      if (std::string(ReportedErrors::recent(i).text).find(text) != std::string::npos) return true;
    }
    return false;
  }

  Memory* memoryRoot_ = nullptr;
  std::unique_ptr<Clocks> clocks_;
  std::unique_ptr<XGbeMachineClock> masterClock_;
  net::Switch wire_;
  std::unique_ptr<devices::ixgbe::IxgbeModel> model_;
  PciNode* node_ = nullptr;
  _Ptr<InterruptHandler> handler_;
  IntelXGbeNicAdapter* volatile adapter_ = nullptr;
  std::atomic<int> interruptCalls_{0};
};

}  // namespace QXC
