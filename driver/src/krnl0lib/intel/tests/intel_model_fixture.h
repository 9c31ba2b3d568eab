// An Intel adapter on its family's register model: a simulated PC with
// dedicated CPUs running real-time dispatchers, the model's function on its
// PCI bus and on the virtual wire, and the hardware layer's PCI node of that
// function with a DMA adapter for the rings. The model's message interrupt
// goes to a vector of the first dedicated CPU, whose handler is the
// adapter's interrupt routine. Each family's fixture names the slot, the
// register window, the model and how its adapter takes an interrupt.
#pragma once

#include "../../network/tests/test_adapter.h"
#include "hw/clocks.h"
#include "krnl0lib/realtime/interrupthandler.h"
#include "hw/memory.h"
#include "hw/standins.h"
#include "kernel/pcinode.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/network/adapterfactory.h"
#include "root/composition.h"
#include "machine/pci.h"
#include "net/recording_station.h"
#include "net/switch.h"
#include "node_dma_adapter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace QXC {

// The master clock of short driver delays: the machine's virtual time, in
// 100 ns units.
class MachineTimeClock : public HardwareClock {
 public:
  explicit MachineTimeClock(machine::Machine& machine) : HardwareClock(nullptr, 64), machine_(machine) {
    _publish({kUnitsPerSecond, 0, 0, kUnitsPerSecond, 0});
  }
  const char* getName() const override { return "MachineTimeClock"; }
  int32_t getId() const override { return 98; }
  int32_t getIndex() const override { return 0; }
  int64_t read() override {
    if (timePassesOnRead.load(std::memory_order_relaxed)) machine_.clock().advance(kReadTime);
    return int64_t(machine_.clock().now());
  }

  // Set: each read first moves the machine's clock on by a microsecond, as
  // a poll takes time on a real bus. A driver wait of millions of short polls
  // then does not need another thread to move time for every one of them.
  std::atomic<bool> timePassesOnRead{false};

 private:
  static constexpr uint64_t kReadTime = 10;  // 1 us

  machine::Machine& machine_;
};

using net::RecordingStation;

// Where a family's function sits on the PC.
struct ModelPlacement {
  uint8_t slot;
  int32_t vector;     // of the first dedicated CPU
  uint64_t bar0;      // the register window
  uint32_t bar0Size;
};

template <class AdapterType, class ModelType>
class IntelModelFixture : public NetFixture {
 protected:
  using Adapter = AdapterType;
  using Model = ModelType;

  explicit IntelModelFixture(const ModelPlacement& placement) : placement_(placement) {}

  // The family's model on the PC's bus and on wire_.
  virtual std::unique_ptr<Model> makeModel() = 0;
  // The family's interrupt routine of an open adapter; true when it was ours.
  virtual bool serviceInterrupt(Adapter& adapter) = 0;

  void SetUp() override {
    NetFixture::SetUp();
    // The hardware layer maps the BARs into driver memory.
    Memory::_poolRoot();
    memoryRoot_ = new (Memory::_allocSysPool(sizeof(Memory))) Memory();
    clocks_ = std::make_unique<Clocks>(nullptr, nullptr, nullptr, nullptr);
    masterClock_ = std::make_unique<MachineTimeClock>(*machine_);
    clocks_->master = masterClock_.get();
    Clocks::_instance = clocks_.get();
    model_ = makeModel();
    node_ = new PciNode(0, placement_.slot);
    ASSERT_TRUE(node_->configurationValid);
    node_->vendorId = uint16_t(node_->configuration[0] | node_->configuration[1] << 8);
    node_->deviceId = uint16_t(node_->configuration[2] | node_->configuration[3] << 8);
    // Windows' start of the device maps the whole register BAR; the hardware
    // layer's view of the function reaches only its first pages.
    node_->releaseResources();
    mapWholeBar(*node_, 0, placement_.bar0, placement_.bar0Size);
    ASSERT_FALSE(HasFatalFailure());
    // The interrupt is the fixture's to connect (below), not the hardware
    // tree's, which this PC does not build.
    node_->interruptMode = -1;
    giveDmaAdapter(*node_, 64);
  }

  void TearDown() override {
    disconnectInterrupt();
    // Task stacks come from driver memory, which goes below.
    stopTasks();
    whileAdvancing([this] { tasks_.clear(); });
    node_->releaseReference();
    node_ = nullptr;
    model_.reset();
    memoryRoot_->~Memory();
    Memory::free(nullptr, memoryRoot_);
    memoryRoot_ = nullptr;
    NetFixture::TearDown();
    // The real-time CPUs read the master clock until the machine stops.
    Clocks::_instance = nullptr;
    clocks_->master = nullptr;
    clocks_.reset();
    masterClock_.reset();
    _systemStatus = nullptr;
  }

  // The adapter's interrupt routine on the fixture's vector, where the
  // function's MSI message points.
  void connectInterrupt(Adapter* adapter) {
    adapter_ = adapter;
    armInterrupt();
  }
  // The handler and the function's message, before the adapter exists.
  void armInterrupt() {
    handler_ = _Ptr<InterruptHandler>(new InterruptHandler(dispatcher(kCpuA), placement_.vector));
    ASSERT_EQ(handler_->install(_Delegate<bool()>(this, &IntelModelFixture::onInterrupt)), 0);
    machine::PciFunctionModel& f = *machine_->pci().function(0, placement_.slot, 0);
    const uint32_t cap = f.msiCapability();
    f.writeConfig(cap + 4, 4, 0xFEE00000u | machine_->cpu(kCpuA).apicId() << 12);
    f.writeConfig(cap + 8, 4, 0);
    f.writeConfig(cap + 12, 2, placement_.vector);
    f.writeConfig(cap + 2, 2, machine::pci::kMsiEnable);
  }
  void disconnectInterrupt() {
    if (handler_.get() == nullptr) return;
    machine::PciFunctionModel& f = *machine_->pci().function(0, placement_.slot, 0);
    f.writeConfig(f.msiCapability() + 2, 2, 0);
    // Deleting the handler waits until the processor has left it: only then
    // is the adapter let go.
    handler_ = nullptr;
    adapter_ = nullptr;
  }
  virtual bool onInterrupt() {
    ++interruptCalls_;
    Adapter* a = adapter_;
    return a != nullptr && serviceInterrupt(*a);
  }
  // How an adapter being opened gets its interrupt.
  virtual void attachInterrupt(Adapter* adapter) { connectInterrupt(adapter); }

  // Opens (configures and starts) an adapter at passive level on a Windows
  // thread while the virtual clock runs, as an application's open call does;
  // the configure result.
  int openAdapter(Adapter*& adapter, _Ptr<Device>& holder, const NetAdapterConfig& config = plainConfig()) {
    int code = -1;
    whileAdvancing([&] {
      // The Pro/1000 adapter takes the device id the factory reads.
      if constexpr (std::is_constructible_v<Adapter, PciNode*, uint32_t>) {
        adapter = new Adapter(node_, kInterruptRealTime);
      } else {
        adapter = new Adapter(node_, kInterruptRealTime, node_->deviceId);
      }
      holder = static_cast<Device*>(adapter);
      attachInterrupt(adapter);
      code = adapter->configure(config);
    });
    return code;
  }
  // The same with a recording consumer to attach; the stack's work then runs
  // in tasks. me stays null when the open fails.
  void openWithConsumer(Adapter*& adapter, _Ptr<Device>& holder, _NetRef& ref, RecordingConsumer*& me,
                        const NetAdapterConfig& config = plainConfig()) {
    ASSERT_EQ(openAdapter(adapter, holder, config), 0) << reports();
    ref = _NetRef(new RecordingConsumer());
    me = static_cast<RecordingConsumer*>(ref.get());
  }
  // The driver kind the PCI device table gives the function's ids, its
  // subsystem included, as the node's creation takes it in the running
  // system (0 without a record).
  void takeKindFromTable() {
    uint32_t subsystem = 0;
    std::memcpy(&subsystem, node_->configuration + 0x2C, 4);
    const PciDeviceInfo* record = _findPciDevice(node_->vendorId, node_->deviceId, subsystem);
    node_->driverKind = record != nullptr ? uint32_t(record->driverKind) : 0;
  }
  // Maps the function's second register window (physical, size bytes) into
  // the node, as the node's creation maps the windows it finds.
  void mapSecondWindow(uint64_t physical, uint64_t size) { mapWholeBar(*node_, 1, physical, size); }
  // Opens the adapter the way the running system does: the system's own
  // factory, with the constructors the driver entry installs, picks the
  // driver by the node's kind and configures it; the factory's result.
  // adapter stays null unless the factory made one of this family.
  int openThroughFactory(Adapter*& adapter, _Ptr<Device>& holder, const NetAdapterConfig& config = plainConfig()) {
    int code = -1;
    adapter = nullptr;
    whileAdvancing([&] {
      armInterrupt();
      _installDriverComposition();
      code = createNetworkAdapter(&holder, node_, nullptr, config, kInterruptRealTime);
      if (code == 0) adapter = dynamic_cast<Adapter*>(static_cast<NetworkAdapter*>(holder.get()));
      adapter_ = adapter;
    });
    return code;
  }
  virtual void closeAdapter(_Ptr<Device>& holder) {
    whileAdvancing([&] {
      disconnectInterrupt();
      holder.reset();
    });
  }

  // Carries `frames` frames each way between the station on `port` and an
  // open adapter: a recording consumer is attached and given 8 packets of
  // tx, the station's frames (tag i in byte 14) go to adapterMac one after
  // the other, each awaited, then as many go back through tx; beforeSend
  // may mark each packet before it is sent. The consumer is released in its
  // task; the caller frees tx.
  template <class A>
  void carryFramesBothWays(A* adapter, const uint8_t* adapterMac, int port, RecordingStation& station,
                           PacketPool& tx, const uint8_t* stationMac, int frames,
                           const std::function<void(Packet*, int)>& beforeSend = nullptr) {
    _NetRef ref(new RecordingConsumer());
    auto* me = static_cast<RecordingConsumer*>(ref.get());
    inTask([&] { ASSERT_EQ(me->attach(adapter), 0); });
    whileAdvancing([&] { ASSERT_EQ(tx.allocateFor(me, 8), 0) << reports(); });
    inTask([&] {
      for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> f = frameTo(adapterMac, 60, uint8_t(i));
        std::memcpy(&f[6], stationMac, 6);
        wire_.transmit(port, f.data(), uint32_t(f.size()));
        ASSERT_TRUE(awaitInTask([&] { return int(me->frames.size()) == i + 1; })) << "frame " << i;
      }
      for (int i = 0; i < frames; ++i) EXPECT_EQ(me->frames[size_t(i)][14], uint8_t(i));
      for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(awaitInTask([&] { return tx.freeCount() > 0; }));
        Packet* p = tx.request();
        std::vector<uint8_t> f = frameTo(stationMac, 60, uint8_t(i));
        std::memcpy(&f[6], adapterMac, 6);
        std::memcpy(p->data, f.data(), f.size());
        p->length = uint32_t(f.size());
        if (beforeSend) beforeSend(p, i);
        me->send(p);
      }
      EXPECT_TRUE(awaitInTask([&] { return int(station.count()) == frames && tx.freeCount() == 8; }));
      ref.reset();
    });
  }

  // Frames the model writes back misreported are not passed up at a length
  // they do not have: one longer than the receive buffer or without its
  // end-of-packet bit is dropped, one with a header length beside its
  // packet length arrives at its own length; the good frame after each
  // arrives.
  void checkMisreportedReceives(bool headerLengthField) {
    struct Case {
      const char* what;
      uint32_t length;  // 0: the frame's own
      bool endOfPacket;
      uint32_t headerLength;
      bool arrives;
    };
    std::vector<Case> cases = {{"a length past the buffer", 3000, true, 0, false},
                               {"no end of packet", 0, false, 0, false}};
    if (headerLengthField) cases.push_back({"a header length beside the packet length", 0, true, 0x40, true});
    static constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x07};
    RecordingStation station;
    const int port = wire_.attach(&station);
    Adapter* adapter = nullptr;
    _Ptr<Device> holder;
    _NetRef ref;
    RecordingConsumer* me = nullptr;
    openWithConsumer(adapter, holder, ref, me);
    ASSERT_NE(me, nullptr);
    inTask([&] {
      ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
      ASSERT_EQ(me->attach(adapter), 0);
      uint8_t tag = 0;
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = me->frames.size();
        model_->misreportNextReceive(c.length, c.endOfPacket, c.headerLength);
        std::vector<uint8_t> bad = frameTo(adapter->macAddress, 60, ++tag);
        std::vector<uint8_t> good = frameTo(adapter->macAddress, 60, ++tag);
        std::memcpy(&bad[6], kPeer, 6);
        std::memcpy(&good[6], kPeer, 6);
        wire_.transmit(port, bad.data(), uint32_t(bad.size()));
        wire_.transmit(port, good.data(), uint32_t(good.size()));
        const bool arrived =
            awaitInTask([&] { return me->frames.size() > before && me->frames.back()[14] == good[14]; });
        EXPECT_TRUE(arrived);
        if (!arrived) break;  // the adapter still goes below
        EXPECT_EQ(me->frames.size(), before + (c.arrives ? 2 : 1));
        if (c.arrives && me->frames.size() == before + 2) EXPECT_EQ(me->frames[before], bad);
        EXPECT_EQ(me->frames.back(), good);
      }
      ref.reset();
    });
    closeAdapter(holder);
    wire_.detach(port);
  }

  // With a transmit interval the controller gathers a burst under one
  // interrupt: while the clock stands still every frame of the burst reaches
  // the wire but only the first raises one; once the interval has run, the
  // held interrupt hands every packet back to its pool.
  void checkTransmitBurstUnderOneInterrupt() {
    constexpr int kBurst = 16;
    NetAdapterConfig config = plainConfig();
    config.txInterruptInterval = 500;  // 50 us
    Adapter* adapter = nullptr;
    _Ptr<Device> holder;
    _NetRef ref;
    RecordingConsumer* me = nullptr;
    openWithConsumer(adapter, holder, ref, me, config);
    ASSERT_NE(me, nullptr);
    RecordingStation station;
    const int port = wire_.attach(&station);
    PacketPool pool;
    inTask([&] {
      ASSERT_TRUE(awaitInTask([&] { return adapter->isLinkUp(); }));
      ASSERT_EQ(me->attach(adapter), 0);
    });
    whileAdvancing([&] { ASSERT_EQ(pool.allocateFor(me, kBurst), 0) << reports(); });
    int burstInterrupts = -1;
    inTask(
        [&] {
          const int before = model_->interruptsSent();
          for (int i = 0; i < kBurst; ++i) {
            Packet* p = pool.request();
            ASSERT_NE(p, nullptr);
            std::memset(p->data, 0xFF, 60);
            p->length = 60;
            me->send(p);
          }
          burstInterrupts = model_->interruptsSent() - before;
        },
        100, 0);
    EXPECT_EQ(station.count(), size_t(kBurst));
    EXPECT_EQ(burstInterrupts, 1) << "the first frame's interrupt, the others held";
    inTask([&] {
      EXPECT_TRUE(awaitInTask([&] { return pool.freeCount() == kBurst; })) << "the held interrupt came";
      ref.reset();
    });
    whileAdvancing([&] { pool.freeAll(); });
    wire_.detach(port);
    closeAdapter(holder);
  }

  // The errors reported lately, for failure messages.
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

  const ModelPlacement placement_;
  Memory* memoryRoot_ = nullptr;
  std::unique_ptr<Clocks> clocks_;
  std::unique_ptr<MachineTimeClock> masterClock_;
  net::Switch wire_;
  std::unique_ptr<Model> model_;
  PciNode* node_ = nullptr;
  _Ptr<InterruptHandler> handler_;
  Adapter* volatile adapter_ = nullptr;
  std::atomic<int> interruptCalls_{0};
};

}  // namespace QXC
