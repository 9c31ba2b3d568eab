// One of QEMU's Ethernet controllers on the simulated PC's bus, driven over
// qtest with its rings and buffers in the shared guest RAM, and QEMU's tap
// joined by a bridge to the Linux stack in a network namespace of the test's
// own. The names carry the process id: other trees run peer tests at the same
// time. The hardware layer's PCI node of the function has a 32-bit DMA
// adapter; the test's packets belong to no pool.
#pragma once

#include "../../network/tests/layer_frames.h"
#include "../../network/tests/test_adapter.h"
#include "hw/clocks.h"
#include "hw/memory.h"
#include "hw/standins.h"
#include "kernel/pcinode.h"
#include "machine/pci.h"
#include "machine/pci_sizing.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "nt/mm.h"
#include "qemu/qemu_pci.h"
#include "qemu/qtest.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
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

class QemuNicFixture : public NetFixture {
 protected:
  static constexpr uint8_t kSlot = 3;
  static constexpr uint64_t kBarWindow = 0xE0000000;
  static constexpr uint16_t kPortWindow = 0xC000;
  // The hardware layer maps the first 16 KiB of a memory BAR: a smaller BAR
  // gets a forwarded window that covers what it maps.
  static constexpr uint64_t kMappedWindow = 0x4000;

  static int system(const std::string& command) { return std::system(command.c_str()); }

  // Clock and memory root, the peer namespace at peerAddress (with its
  // prefix) behind a bridge to QEMU's tap, QEMU with device on the tap, the
  // function on the PC's bus and its PCI node. prefix shortens the names;
  // placed runs once the function's BARs are placed, before the node reads
  // its configuration.
  void startQemuNic(const std::string& prefix, const std::string& peerAddress, const std::string& device,
                    const std::string& mac, uint16_t deviceId, const std::function<void()>& placed = {}) {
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
    ASSERT_EQ(system("ip tuntap add dev " + tap_ + " mode tap && ip link add " + bridge_ + " type bridge && " +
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
    if (placed) placed();

    pci_ = new PciNode(0, kSlot);
    node_ = _Ptr<DeviceNode>(pci_);
    ASSERT_EQ(pci_->configurationValid, 1);
    pci_->deviceId = uint16_t(pci_->configuration[2] | pci_->configuration[3] << 8);
    ASSERT_EQ(pci_->deviceId, deviceId);
    ASSERT_NE(pci_->bars[0], nullptr);
    DEVICE_DESCRIPTION description{};
    description.Version = 3;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.DmaAddressWidth = 32;
    ULONG mapRegisters = 0;
    pci_->dmaAdapter = new (_allocBlock(sizeof(DmaAdapter))) DmaAdapter();
    pci_->dmaAdapter->windowsAdapter = IoGetDmaAdapter(nullptr, &description, &mapRegisters);
    pci_->dmaAdapterOwned = 1;
  }

  // count packet records over buffers of bytes each below 4 GiB, their data
  // headroom bytes into the buffer.
  void allocatePackets(int count, uint32_t bytes, uint32_t headroom) {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    buffers_ = static_cast<uint8_t*>(MmAllocateContiguousMemory(SIZE_T(count) * bytes, highest));
    ASSERT_NE(buffers_, nullptr);
    for (int i = 0; i < count; ++i) {
      records_.emplace_back(new uint8_t[sizeof(Packet)]());
      auto* p = reinterpret_cast<Packet*>(records_.back().get());
      p->data = buffers_ + size_t(i) * bytes + headroom;
      p->dataPhysicalAddress = uint64_t(MmGetPhysicalAddress(p->data).QuadPart);
      free_.push_back(p);
    }
  }

  // Everything startQemuNic made, once the adapter is gone.
  void stopQemuNic() {
    function_.reset();
    qemu_.reset();
    if (buffers_ != nullptr) MmFreeContiguousMemory(buffers_);
    buffers_ = nullptr;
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

  // A counter of the peer's end, from its statistics.
  long long peerCount(const std::string& counter) {
    return std::atoll(
        net::runAndRead("ip netns exec " + namespace_ + " cat /sys/class/net/" + peerEnd_ + "/statistics/" + counter)
            .c_str());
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
      ASSERT_TRUE(qemu_->forward(memory, window));
      memory += window;
    }
    f.writeConfig(machine::pci::kCommand, 2,
                  machine::pci::kCommandIo | machine::pci::kCommandMemory | machine::pci::kCommandBusMaster);
  }

  // ---- frames with the peer, from inside a task --------------------------------

  // The test's own rings: one frame out; the frames received, their buffers
  // posted again.
  virtual bool send(const frames::Bytes& frame) = 0;
  virtual std::vector<frames::Bytes> drain(int* bad) = 0;

  // Waits (a hang guard in real time: QEMU runs on the host's clock) until
  // match finds a received frame.
  bool awaitFrame(const std::function<bool(const frames::Bytes&)>& match, int seconds, frames::Bytes* found) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (const frames::Bytes& f : drain(nullptr)) {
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
      for (const frames::Bytes& f : drain(nullptr)) {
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

  Clocks clocks_{nullptr, nullptr, nullptr, nullptr};
  _Ptr<HardwareClock> master_;
  Memory* memory_ = nullptr;
  std::string namespace_, peerEnd_, tap_, bridge_;
  std::unique_ptr<net::PeerNamespace> peer_;
  std::unique_ptr<qemu::QtestMachine> qemu_;
  std::unique_ptr<qemu::QemuPciFunction> function_;
  _Ptr<DeviceNode> node_;
  PciNode* pci_ = nullptr;
  uint8_t* buffers_ = nullptr;
  std::vector<std::unique_ptr<uint8_t[]>> records_;
  std::vector<Packet*> free_;
};

}  // namespace QXC
