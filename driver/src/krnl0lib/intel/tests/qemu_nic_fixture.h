// One of QEMU's Ethernet controllers on the simulated PC's bus, driven over
// qtest with its rings and buffers in the shared guest RAM, and QEMU's tap
// joined by a bridge to the Linux stack in a network namespace of the test's
// own. The names carry the process id: other trees run peer tests at the same
// time. The hardware layer's PCI node of the function has a 32-bit DMA
// adapter. The adapter runs as the stack runs it: configured with its own
// packet pools, its interrupt routine on a vector of the first dedicated
// processor, and its receive and send tasks woken by that routine alone; the
// test is a consumer on it.
#pragma once

#include "../../network/tests/layer_frames.h"
#include "../../network/tests/test_adapter.h"
#include "node_dma_adapter.h"
#include "hw/clocks.h"
#include "krnl0lib/realtime/interrupthandler.h"
#include "hw/memory.h"
#include "hw/standins.h"
#include "kernel/pcinode.h"
#include "krnl0lib/network/macconsumer.h"
#include "machine/pci.h"
#include "machine/pci_sizing.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "nt/mm.h"
#include "qemu/qemu_pci.h"
#include "qemu/qtest.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QXC {

// The master clock of the driver's delays: the machine's virtual time.
class QemuNicMasterClock : public HardwareClock {
 public:
  explicit QemuNicMasterClock(Clocks* clocks) : HardwareClock(clocks, 64) { _setKnownFrequency(kUnitsPerSecond); }
  const char* getName() const override { return "VirtualMaster"; }
  int32_t getId() const override { return 99; }
  int32_t getIndex() const override { return 0; }
  int64_t read() override { return int64_t(machine::current()->clock().now()); }
};

// The test on the adapter: frames of the counted EtherType (a 32-bit
// sequence number after the header) are counted with their order as the
// adapter's receive task delivers them; other frames wait for the test task
// in a single-producer, single-consumer ring (the receive task preempts the
// test task on the same processor, so neither may wait for the other).
class QemuNicConsumer : public MacConsumer {
 public:
  static constexpr uint16_t kCountedType = 0x88B5;

  void receive(Packet* packet) override {
    const uint8_t* f = packet->data;
    const uint32_t length = packet->length;
    if (length >= 18 && frames::be16(f + 12) == kCountedType) {
      const uint32_t n = uint32_t(f[14]) << 24 | uint32_t(f[15]) << 16 | uint32_t(f[16]) << 8 | f[17];
      if (n != expected_) outOfOrder.fetch_add(1);
      expected_ = n + 1;
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (counted.load(std::memory_order_relaxed) == 0) firstCounted = now;
      lastCounted = now;
      counted.fetch_add(1);
      return;
    }
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= kSlots) {
      overflowed.fetch_add(1);
      return;
    }
    slots_[tail % kSlots].assign(f, f + length);
    tail_.store(tail + 1, std::memory_order_release);
  }
  void linkChanged() override { linkChanges.fetch_add(1); }

  std::vector<frames::Bytes> take() {
    std::vector<frames::Bytes> out;
    for (uint32_t head = head_.load(std::memory_order_relaxed); head != tail_.load(std::memory_order_acquire);
         ++head) {
      out.push_back(std::move(slots_[head % kSlots]));
      head_.store(head + 1, std::memory_order_release);
    }
    return out;
  }

  std::atomic<int> counted{0}, outOfOrder{0}, overflowed{0}, linkChanges{0};
  // When the first and the last counted frame arrived (host steady clock;
  // the receive task may keep the test task off its processor meanwhile).
  std::atomic<int64_t> firstCounted{0}, lastCounted{0};

 private:
  static constexpr uint32_t kSlots = 256;
  std::array<frames::Bytes, kSlots> slots_;
  std::atomic<uint32_t> head_{0}, tail_{0};
  uint32_t expected_ = 0;
};

class QemuNicFixture : public NetFixture {
 protected:
  static constexpr uint8_t kSlot = 3;
  static constexpr uint64_t kBarWindow = 0xE0000000;
  static constexpr uint16_t kPortWindow = 0xC000;
  // The hardware layer maps the first 16 KiB of a memory BAR: a smaller BAR
  // gets a forwarded window that covers what it maps.
  static constexpr uint64_t kMappedWindow = 0x4000;
  // Slot 3's INTA ends at input 23 of QEMU's I/O APIC; the firmware of the
  // simulated PC gives the function line 11.
  static constexpr int kQemuIntxInput = 23;
  static constexpr uint8_t kPcLine = 11;
  // The adapter's interrupt on the first dedicated processor.
  static constexpr int32_t kVector = 0x62;
  static constexpr int kTxPackets = 256;
  static constexpr int kTapQueue = 32768;
  // The guest RAM that QEMU's function writes its messages to.
  static constexpr SIZE_T kCellBytes = 64;

  static int system(const std::string& command) { return std::system(command.c_str()); }

  // Clock and memory root, the peer namespace at peerAddress (with its
  // prefix) behind a bridge to QEMU's tap, QEMU with device on the tap, the
  // function on the PC's bus and its PCI node. prefix shortens the names.
  void startQemuNic(const std::string& prefix, const std::string& peerAddress, const std::string& device,
                    const std::string& mac, uint16_t deviceId) {
    master_ = _Ptr<HardwareClock>(new QemuNicMasterClock(&clocks_));
    clocks_.master = master_.get();
    Clocks::_instance = &clocks_;
    memory_ = new (Memory::_allocSysPool(sizeof(Memory))) Memory();

    const std::string tag = std::to_string(getpid() % 100000);
    namespace_ = prefix + "n" + tag;
    peerEnd_ = prefix + "p" + tag;
    tap_ = prefix + "t" + tag;
    bridge_ = prefix + "b" + tag;
    const std::string hostEnd = prefix + "h" + tag;
    peer_ = std::make_unique<net::PeerNamespace>(namespace_, hostEnd, peerEnd_, peerAddress);
    ASSERT_TRUE(peer_->ready());
    removeLinks();
    // The tap's queue towards QEMU holds every frame of a run: QEMU reads it
    // only while the controller has descriptors, and a busy host must not
    // turn a slow receive task into lost frames.
    ASSERT_EQ(system("ip tuntap add dev " + tap_ + " mode tap && ip link set " + tap_ + " txqueuelen " +
                     std::to_string(kTapQueue) + " && ip link add " + bridge_ + " type bridge && " +
                     "sysctl -qw net.ipv6.conf." + bridge_ + ".disable_ipv6=1 && sysctl -qw net.ipv6.conf." + tap_ +
                     ".disable_ipv6=1 && ip link set " + tap_ + " master " + bridge_ + " && ip link set " + hostEnd +
                     " master " + bridge_ + " && ip link set " + tap_ + " up && ip link set " + bridge_ + " up"),
              0);

    qemu::QtestMachine::Options options;
    options.memoryFd = machine_->memory().fd();
    options.memorySize = machine_->memory().size();
    options.arguments = {"-netdev", "tap,id=nic0,ifname=" + tap_ + ",script=no,downscript=no", "-device",
                         device + ",netdev=nic0,mac=" + mac + ",addr=" + std::to_string(kSlot)};
    qemu_ = std::make_unique<qemu::QtestMachine>(options);
    ASSERT_TRUE(qemu_->running()) << qemu_->error();
    function_ = std::make_unique<qemu::QemuPciFunction>(*qemu_, 0, kSlot, 0);
    ASSERT_TRUE(function_->attach(machine_->pci()));
    place(*function_);

    pci_ = new PciNode(0, kSlot);
    node_ = _Ptr<DeviceNode>(pci_);
    ASSERT_EQ(pci_->configurationValid, 1);
    pci_->deviceId = uint16_t(pci_->configuration[2] | pci_->configuration[3] << 8);
    ASSERT_EQ(pci_->deviceId, deviceId);
    // A memory BAR is mapped (the first one, or the second behind an I/O BAR),
    // then mapped again whole, as Windows' start of the device maps it.
    ASSERT_TRUE(pci_->bars[0] != nullptr || pci_->bars[1] != nullptr);
    pci_->releaseResources();
    for (const PlacedWindow& w : windows_) {
      mapWholeBar(*pci_, w.index, w.address, w.size);
      ASSERT_FALSE(HasFatalFailure());
    }
    // The interrupt is the fixture's to connect (below), not the hardware
    // tree's, which this PC does not build.
    pci_->interruptMode = -1;
    giveDmaAdapter(*pci_, 32);
  }

  // ---- the interrupt ----------------------------------------------------------------

  // The function's INTx, a level-triggered line, reaches a vector of the
  // first dedicated processor whose handler is routine.
  void connectIntx(std::function<bool()> routine) {
    routine_ = std::move(routine);
    function_->writeConfig(machine::pci::kInterruptLine, 1, kPcLine);
    machine_->pci().setLineSink([this](uint8_t line, bool asserted) {
      if (line != kPcLine || !asserted) return;
      lineRaises_.fetch_add(1);
      machine_->cpu(kCpuA).raiseInterrupt(kVector);
    });
    ASSERT_TRUE(function_->routeIntx(kQemuIntxInput)) << qemu_->error();
    level_ = true;
    installHandler();
  }
  // The function's MSI, as the PC's interrupt connection programs it: a
  // message to the first dedicated processor with the vector as its data.
  void connectMsi(std::function<bool()> routine) {
    routine_ = std::move(routine);
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    cell_ = static_cast<uint32_t*>(MmAllocateContiguousMemory(kCellBytes, highest));
    ASSERT_NE(cell_, nullptr);
    ASSERT_TRUE(function_->routeMsi(uint64_t(MmGetPhysicalAddress(cell_).QuadPart), cell_));
    machine::PciBus& bus = machine_->pci();
    uint32_t cap = bus.readConfig(0, kSlot, 0, machine::pci::kCapabilityPointer, 1) & 0xFC;
    for (int steps = 0; cap != 0 && bus.readConfig(0, kSlot, 0, cap, 1) != machine::pci::kCapMsi && steps < 48; ++steps)
      cap = bus.readConfig(0, kSlot, 0, cap + 1, 1) & 0xFC;
    ASSERT_NE(cap, 0u);
    msiCap_ = cap;
    const uint16_t control = uint16_t(bus.readConfig(0, kSlot, 0, cap + 2, 2));
    const uint32_t dataAt = (control & machine::pci::kMsi64Bit) != 0 ? cap + 12 : cap + 8;
    bus.writeConfig(0, kSlot, 0, cap + 4, 4,
                    uint32_t(machine::pci::kInterruptAddressBase) | machine_->cpu(kCpuA).apicId() << 12);
    if ((control & machine::pci::kMsi64Bit) != 0) bus.writeConfig(0, kSlot, 0, cap + 8, 4, 0);
    bus.writeConfig(0, kSlot, 0, dataAt, 2, uint32_t(kVector));
    bus.writeConfig(0, kSlot, 0, cap + 2, 2, control | machine::pci::kMsiEnable);
    installHandler();
  }
  void installHandler() {
    handler_ = _Ptr<InterruptHandler>(new InterruptHandler(dispatcher(kCpuA), kVector));
    ASSERT_EQ(handler_->install(_Delegate<bool()>(this, &QemuNicFixture::_onInterrupt)), 0);
  }
  void disconnectInterrupt() {
    machine_->pci().setLineSink(nullptr);
    if (msiCap_ != 0) {
      machine::PciBus& bus = machine_->pci();
      const uint32_t control = bus.readConfig(0, kSlot, 0, msiCap_ + 2, 2);
      bus.writeConfig(0, kSlot, 0, msiCap_ + 2, 2, control & ~uint32_t(machine::pci::kMsiEnable));
    }
    // Deleting the handler waits until the processor has left it: only then
    // does the routine go.
    handler_ = nullptr;
    routine_ = nullptr;
  }
  bool _onInterrupt() {
    interrupts_.fetch_add(1);
    const bool ours = routine_ && routine_();
    // A level-triggered input that is still asserted once the routine has
    // acknowledged what it saw is taken again, as the I/O APIC does at the
    // end of the interrupt: a cause latched meanwhile gives no new edge.
    if (level_ && function_->intxAsserted()) {
      reRaises_.fetch_add(1);
      machine_->cpu(kCpuA).raiseInterrupt(kVector);
    }
    return ours;
  }

  // ---- the adapter as the stack runs it -------------------------------------------------

  // Configures adapter (made by the factory, held by holder_) on this Windows
  // thread with interrupt wake-ups on, attaches the test's consumer and fills
  // its transmit pool.
  void configureAdapter(NetworkAdapter* adapter, NetAdapterConfig config = {}) {
    adapter_ = adapter;
    int32_t configured = -1;
    whileAdvancing([&] { configured = adapter->configure(config); });
    ASSERT_EQ(configured, 0);
    consumerRef_ = _NetRef(new QemuNicConsumer());
    consumer_ = static_cast<QemuNicConsumer*>(consumerRef_.get());
    int32_t attached = -1;
    inTask([&] { attached = consumer_->attach(adapter); });
    ASSERT_EQ(attached, 0);
    int32_t allocated = -1;
    whileAdvancing([&] { allocated = tx_.allocateFor(consumer_, kTxPackets); });
    ASSERT_EQ(allocated, 0);
  }
  // The consumer leaves, the interrupt is disconnected and the adapter
  // closed while QEMU still answers.
  void closeAdapter() {
    if (consumer_ != nullptr) inTask([&] { consumerRef_.reset(); });
    consumer_ = nullptr;
    whileAdvancing([&] {
      tx_.freeAll();
      disconnectInterrupt();
      holder_.reset();
    });
    adapter_ = nullptr;
  }

  // Everything startQemuNic made, once the adapter is gone.
  void stopQemuNic() {
    function_.reset();
    qemu_.reset();
    if (cell_ != nullptr) MmFreeContiguousMemory(cell_);
    cell_ = nullptr;
    node_.reset();
    removeLinks();
    peer_.reset();
    // Task stacks come from the memory root: the tasks go before it.
    stopTasks();
    whileAdvancing([this] { tasks_.clear(); });
    if (memory_ != nullptr) {
      memory_->~Memory();
      Memory::free(nullptr, memory_);
      memory_ = nullptr;
    }
    NetFixture::TearDown();
    // The real-time CPUs read the master clock until the machine stops.
    Clocks::_instance = nullptr;
    clocks_.master = nullptr;
    master_.reset();
  }

  void removeLinks() {
    if (bridge_.empty()) return;
    system("ip link del " + bridge_ + " 2>/dev/null; ip link del " + tap_ + " 2>/dev/null");
  }

  // Sizes the BARs, places each on its natural alignment, forwards the memory
  // ranges to QEMU and turns decoding on.
  void place(qemu::QemuPciFunction& f) {
    auto read = [&f](uint32_t o, unsigned w) { return f.readConfig(o, w); };
    auto write = [&f](uint32_t o, unsigned w, uint32_t v) { f.writeConfig(o, w, v); };
    uint64_t memory = kBarWindow;
    uint16_t ports = kPortWindow;
    for (const machine::PciBarRange& bar : machine::sizePciBars(read, write)) {
      const uint32_t at = machine::pci::kBar0 + 4 * bar.index;
      if (bar.io) {
        ports = uint16_t((ports + bar.size - 1) & ~(bar.size - 1));
        f.writeConfig(at, 4, ports);
        ports = uint16_t(ports + bar.size);
        continue;
      }
      memory = (memory + bar.size - 1) & ~(bar.size - 1);
      f.writeConfig(at, 4, uint32_t(memory));
      if (bar.is64) f.writeConfig(at + 4, 4, uint32_t(memory >> 32));
      const uint64_t window = bar.size < kMappedWindow ? kMappedWindow : bar.size;
      ASSERT_TRUE(qemu_->forward(memory, window, registerWrites_));
      windows_.push_back({bar.index, memory, window});
      memory += window;
    }
    f.writeConfig(machine::pci::kCommand, 2,
                  machine::pci::kCommandIo | machine::pci::kCommandMemory | machine::pci::kCommandBusMaster);
  }

  // ---- frames with the peer, from inside a task --------------------------------

  // One frame out through the consumer (padded to the minimum); false when
  // the transmit pool is empty, as it stays when sent packets never come
  // back.
  bool send(const frames::Bytes& frame) {
    Packet* p = tx_.request();
    if (p == nullptr) return false;
    std::memcpy(p->data, frame.data(), frame.size());
    p->length = uint32_t(frame.size() < 60 ? 60 : frame.size());
    if (frame.size() < 60) std::memset(p->data + frame.size(), 0, 60 - frame.size());
    consumer_->send(p);
    return true;
  }
  // The frames delivered to the consumer since the last call, but those of
  // the counted EtherType.
  std::vector<frames::Bytes> drain() { return consumer_->take(); }

  // Waits (a hang guard in real time: QEMU runs on the host's clock) until
  // match finds a received frame.
  bool awaitFrame(const std::function<bool(const frames::Bytes&)>& match, int seconds, frames::Bytes* found) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (const frames::Bytes& f : drain()) {
        if (match(f)) {
          if (found != nullptr) *found = f;
          return true;
        }
      }
      Task::current()->waitForWakeup(10000);
    }
    return false;
  }
  // Our ARP request for peerIp, asked again each 2 s of silence (five times:
  // QEMU's e1000 holds received frames for about a second after each RCTL
  // write); the peer's MAC, or false.
  bool resolvePeer(const uint8_t* ours, const uint8_t* ourIp, const uint8_t* peerIp, uint8_t* peerMac) {
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    frames::Bytes reply;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!send(frames::arp(kBroadcast, 1, ours, ourIp, kBroadcast, peerIp))) return false;
      const bool answered = awaitFrame(
          [&](const frames::Bytes& f) {
            return f.size() >= 42 && frames::be16(&f[12]) == 0x0806 && frames::be16(&f[20]) == 2 &&
                   std::memcmp(&f[28], peerIp, 4) == 0;
          },
          2, &reply);
      if (answered) {
        std::memcpy(peerMac, &reply[22], 6);
        return true;
      }
    }
    return false;
  }
  // An ICMP echo request with id to the peer, answering the peer's ARP for us
  // meanwhile; true once the reply came (within 5 s).
  bool echoPeer(const uint8_t* ours, const uint8_t* ourIp, const uint8_t* peerMac, const uint8_t* peerIp,
                uint16_t id) {
    if (!send(frames::ipv4(frames::ethernet(peerMac, ours, 0x0800), ourIp, peerIp, 1, frames::icmpEcho(8, id, 1, 32))))
      return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      for (const frames::Bytes& f : drain()) {
        if (f.size() >= 42 && frames::be16(&f[12]) == 0x0806 && frames::be16(&f[20]) == 1 &&
            std::memcmp(&f[38], ourIp, 4) == 0) {
          send(frames::arp(&f[6], 2, ours, ourIp, &f[22], peerIp));
        }
        if (f.size() >= 42 && frames::be16(&f[12]) == 0x0800 && f[23] == 1 && f[34] == 0 &&
            frames::be16(&f[38]) == id) {
          return true;
        }
      }
      Task::current()->waitForWakeup(10000);
    }
    return false;
  }
  // In a task, our ARP request and the peer's reply, then an ICMP echo with
  // echoId (the peer resolves us by ARP first); the peer's MAC in peerMac.
  // Fatal when the ARP reply did not come.
  void reachPeer(const uint8_t* ours, const uint8_t* ourIp, const uint8_t* peerIp, uint16_t echoId,
                 uint8_t* peerMac) {
    bool arpAnswered = false, echoed = false;
    inTask([&] {
      arpAnswered = resolvePeer(ours, ourIp, peerIp, peerMac);
      echoed = arpAnswered && echoPeer(ours, ourIp, peerMac, peerIp, echoId);
    });
    ASSERT_TRUE(arpAnswered) << "ARP reply from the Linux peer";
    EXPECT_TRUE(echoed) << "ICMP echo reply from the Linux peer";
  }

  // count frames of the counted EtherType (a 16-bit sequence number after
  // the header) to the peer, with at most inFlight of them not yet given
  // back by the adapter. A receiver in the namespace counts the distinct
  // sequence numbers of that EtherType (other traffic of the link does not
  // count), with a socket buffer that holds them all, until all came or,
  // once the sender is done, the link stays silent for 3 s: a busy host may
  // stall QEMU for longer than that while frames are still being sent.
  // Bounded in real time (QEMU runs on the host's clock).
  struct ToPeer {
    int sent = 0;
    bool allBack = false;
    int arrived = 0;
    double seconds = 0;  // from the first frame handed to the driver until every packet was back
  };
  ToPeer sendToPeer(const uint8_t* peerMac, const uint8_t* ours, int count, int inFlight) {
    ToPeer result;
    PeerCount counter;
    startPeerCount(counter, count);
    inTask([&] {
      frames::Bytes frame = frames::ethernet(peerMac, ours, QemuNicConsumer::kCountedType);
      frame.resize(60, 0x5A);
      const auto begin = std::chrono::steady_clock::now();
      const auto end = begin + std::chrono::seconds(60);
      while (result.sent < count && std::chrono::steady_clock::now() < end) {
        frame[14] = uint8_t(result.sent >> 8), frame[15] = uint8_t(result.sent);
        if (kTxPackets - tx_.freeCount() < inFlight && send(frame)) {
          ++result.sent;
        } else {
          Task::current()->waitForWakeup(1000);
        }
      }
      while (!(result.allBack = tx_.freeCount() == kTxPackets) && std::chrono::steady_clock::now() < end)
        Task::current()->waitForWakeup(1000);
      result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    });
    result.arrived = finishPeerCount(counter);
    return result;
  }
  // The receiver of sendToPeer: started (and ready) before the first frame
  // goes, finished once the sender is done; what it counted.
  struct PeerCount {
    std::thread thread;
    std::string output, ready, sent;
  };
  void startPeerCount(PeerCount& c, int count) {
    c.ready = "/tmp/" + namespace_ + "ready";
    c.sent = "/tmp/" + namespace_ + "sent";
    std::remove(c.ready.c_str());
    std::remove(c.sent.c_str());
    c.thread = std::thread([this, &c, count] {
      c.output = net::runAndRead("ip netns exec " + namespace_ + " python3 -c \"import socket\n"
                                 "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(0x88b5))\n"
                                 "SO_RCVBUFFORCE=33\n"
                                 "s.setsockopt(socket.SOL_SOCKET,SO_RCVBUFFORCE,1<<25)\n"
                                 "s.bind(('" + peerEnd_ + "',0))\n"
                                 "s.settimeout(3)\n"
                                 "import os,time\n"
                                 "end=time.time()+90\n"
                                 "open('" + c.ready + "','w').close()\n"
                                 "seen=set()\n"
                                 "while len(seen)<" + std::to_string(count) + " and time.time()<end:\n"
                                 "  try: f=s.recv(2048)\n"
                                 "  except socket.timeout:\n"
                                 "    if os.path.exists('" + c.sent + "'): break\n"
                                 "    continue\n"
                                 "  seen.add(int.from_bytes(f[14:16],'big'))\n"
                                 "print(len(seen))\"");
    });
    for (int i = 0; i < 100 && access(c.ready.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int finishPeerCount(PeerCount& c) {
    std::FILE* done = std::fopen(c.sent.c_str(), "w");
    if (done != nullptr) std::fclose(done);
    c.thread.join();
    std::remove(c.ready.c_str());
    std::remove(c.sent.c_str());
    return std::atoi(c.output.c_str());
  }
  // sendToPeer, expecting every frame sent, every packet back and every
  // frame at the peer.
  void sendAllToPeer(const uint8_t* peerMac, const uint8_t* ours, int count, int inFlight) {
    const ToPeer toPeer = sendToPeer(peerMac, ours, count, inFlight);
    EXPECT_EQ(toPeer.sent, count);
    EXPECT_TRUE(toPeer.allBack) << "every sent packet came back";
    EXPECT_EQ(toPeer.arrived, count) << "every frame reached the peer";
  }

  // count frames of the counted EtherType from the peer to ours, in bursts
  // of burst: the peer sends a burst and waits for our credit frame (the
  // count taken so far) before the next one, so the bursts stay within the
  // descriptors in flight however slowly either side runs. A lost frame
  // withholds a credit and shows as a gap. Done when all arrived, or 3 s
  // (real time: QEMU drains the tap on the host's clock) after the sender
  // finished without one more; the consumer counts what came.
  static constexpr uint16_t kCreditType = 0x88B6;
  void receiveCreditedBursts(const uint8_t* peerMac, const uint8_t* ours, int count, int burst) {
    using Clock = std::chrono::steady_clock;
    char macHex[13];
    std::snprintf(macHex, sizeof macHex, "%02x%02x%02x%02x%02x%02x", ours[0], ours[1], ours[2], ours[3], ours[4],
                  ours[5]);
    std::atomic<bool> senderDone{false};
    std::thread sender([&] {
      peer_->run("python3 -c \"import socket\n"
                 "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(0x88b6))\n"
                 "s.bind(('" + peerEnd_ + "',0))\n"
                 "s.settimeout(2)\n"
                 "d=bytes.fromhex('" + std::string(macHex) + "')\n"
                 "src=open('/sys/class/net/" + peerEnd_ + "/address').read().strip()\n"
                 "h=d+bytes.fromhex(src.replace(':',''))+b'\\x88\\xb5'\n"
                 "for i in range(" + std::to_string(count) + "):\n"
                 "  s.send(h+i.to_bytes(4,'big')+bytes(42))\n"
                 "  if i%" + std::to_string(burst) + "==" + std::to_string(burst - 1) + ":\n"
                 "    try:\n"
                 "      while int.from_bytes(s.recv(64)[14:18],'big')<=i: pass\n"
                 "    except socket.timeout: pass\n\"");
      senderDone = true;
    });
    inTask([&] {
      const auto end = Clock::now() + std::chrono::seconds(90);
      frames::Bytes credit = frames::ethernet(peerMac, ours, kCreditType);
      credit.resize(60, 0);
      int last = 0, credited = 0;
      auto progress = Clock::now();
      while (consumer_->counted < count && Clock::now() < end &&
             !(senderDone && Clock::now() - progress > std::chrono::seconds(3))) {
        const int now = consumer_->counted;
        if (now / burst > credited / burst) {
          for (int i = 0; i < 4; ++i) credit[14 + i] = uint8_t(now >> (24 - 8 * i));
          if (send(credit)) credited = now;
        }
        if (now != last || !senderDone) progress = Clock::now();
        last = now;
        Task::current()->waitForWakeup(1000);
      }
    });
    sender.join();
  }

  Clocks clocks_{nullptr, nullptr, nullptr, nullptr};
  _Ptr<HardwareClock> master_;
  Memory* memory_ = nullptr;
  std::string namespace_, peerEnd_, tap_, bridge_;
  std::unique_ptr<net::PeerNamespace> peer_;
  std::unique_ptr<qemu::QtestMachine> qemu_;
  std::unique_ptr<qemu::QemuPciFunction> function_;
  // The memory windows place() gave the function's BARs, forwarded to QEMU.
  struct PlacedWindow {
    uint32_t index;
    uint64_t address, size;
  };
  std::vector<PlacedWindow> windows_;
  // The driver's register writes are posted, as on the PCI bus; a test sets
  // this before startQemuNic to have each one answered instead.
  qemu::QtestMachine::Writes registerWrites_ = qemu::QtestMachine::Writes::Posted;
  _Ptr<DeviceNode> node_;
  PciNode* pci_ = nullptr;
  NetworkAdapter* adapter_ = nullptr;
  _Ptr<Device> holder_;
  _NetRef consumerRef_;
  QemuNicConsumer* consumer_ = nullptr;
  PacketPool tx_;
  _Ptr<InterruptHandler> handler_;
  std::function<bool()> routine_;
  bool level_ = false;
  uint32_t* cell_ = nullptr;
  uint32_t msiCap_ = 0;
  std::atomic<int> interrupts_{0}, lineRaises_{0}, reRaises_{0};
};

}  // namespace QXC
