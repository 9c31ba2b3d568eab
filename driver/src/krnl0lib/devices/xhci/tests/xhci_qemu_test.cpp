// The XHCI driver against QEMU's qemu-xhci, a controller written by others
// from the XHCI specification: QEMU's function is shown on the simulated PC's
// bus and handed to OrvaneDrv by Windows, its registers are reached over
// qtest and its rings and contexts live in the guest RAM that is the PC's
// physical memory. QEMU's usb-serial (an FTDI-style adapter) hangs on the
// controller, its other side a socket chardev the test holds.
#include "xhci_fixture.h"

#include "krnl0lib/devices/xhci/xhcihost.h"

#include "machine/pci_sizing.h"
#include "qemu/qemu_pci.h"
#include "qemu/qtest.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kSlot = 6;
constexpr uint64_t kBarWindow = 0xE0000000;

class XhciQemuTest : public XhciDriverFixture<XhciQemuTest> {
 public:
  static machine::MachineConfig machineConfig() { return machine::MachineConfig::standard(2, 1); }
  static nt::WindowsConfig windowsConfig() {
    nt::WindowsConfig w;
    nt::PciFunction f;
    f.device = kSlot;
    f.vendorId = 0x1B36;
    f.deviceId = 0x000D;
    f.classCode = 0x0C0330;
    f.service = u"OrvaneDrv";
    w.pciFunctions.push_back(f);
    return w;
  }

 protected:
  void SetUp() override {
    socketPath_ = "/tmp/orvane-xhci-serial-" + std::to_string(getpid()) + ".sock";
    unlink(socketPath_.c_str());
    qemu::QtestMachine::Options options;
    options.memoryFd = machine_.memory().fd();
    options.memorySize = machine_.memory().size();
    options.arguments = {"-device", "qemu-xhci,id=xhci,addr=" + std::to_string(kSlot),
                         "-chardev", "socket,id=serial0,path=" + socketPath_ + ",server=on,wait=off",
                         "-device", "usb-serial,bus=xhci.0,chardev=serial0"};
    qemu_ = std::make_unique<qemu::QtestMachine>(options);
    ASSERT_TRUE(qemu_->running()) << qemu_->error();
    function_ = std::make_unique<qemu::QemuPciFunction>(*qemu_, 0, kSlot, 0);
    ASSERT_TRUE(function_->attach(machine_.pci()));
    place(*function_);
    peer_ = connectSerial();
    ASSERT_GE(peer_, 0) << "QEMU's serial chardev";

    XhciDriverFixture<XhciQemuTest>::SetUp();
    // QEMU's controller is not in the device table, so Windows' start of its
    // node starts no host: the test starts the same host on it.
    QXC::DeviceNode* found = nullptr;
    ASSERT_EQ(service_->findByName(&found, QXC::kMaskPnp, "PCI\\VEN_1B36&DEV_000D", "", ""), 0);
    found->releaseReference();
    int32_t code = -1;
    run([&] { code = QXC::_startXhciHost(static_cast<QXC::PciNode*>(found)); });
    ASSERT_EQ(code, 0);
    startController("PCI\\VEN_1B36&DEV_000D");
  }

  void TearDown() override {
    if (app_ != nullptr) XhciDriverFixture<XhciQemuTest>::TearDown();
    if (peer_ >= 0) close(peer_);
    function_.reset();
    qemu_.reset();
    unlink(socketPath_.c_str());
  }

  void place(qemu::QemuPciFunction& f) {
    auto read = [&f](uint32_t o, unsigned w) { return f.readConfig(o, w); };
    auto write = [&f](uint32_t o, unsigned w, uint32_t v) { f.writeConfig(o, w, v); };
    uint64_t memory = kBarWindow;
    for (const machine::PciBarRange& bar : machine::sizePciBars(read, write)) {
      if (bar.io) continue;
      const uint32_t at = machine::pci::kBar0 + 4 * bar.index;
      memory = (memory + bar.size - 1) & ~(bar.size - 1);
      f.writeConfig(at, 4, uint32_t(memory));
      if (bar.is64) f.writeConfig(at + 4, 4, uint32_t(memory >> 32));
      ASSERT_TRUE(qemu_->forward(memory, bar.size));
      memory += bar.size;
    }
    // No line routed: the driver polls the event ring.
    f.writeConfig(machine::pci::kInterruptLine, 1, 0xFF);
    f.writeConfig(machine::pci::kCommand, 2, machine::pci::kCommandMemory | machine::pci::kCommandBusMaster);
  }

  int connectSerial() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int s = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socketPath_.c_str(), sizeof(address.sun_path) - 1);
      if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return s;
      close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // What QEMU's serial port wrote to its chardev, until n bytes came or a
  // second passed.
  std::vector<uint8_t> readSerial(size_t n) {
    std::vector<uint8_t> bytes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bytes.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t chunk[256];
      const ssize_t got = ::read(peer_, chunk, sizeof(chunk));
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }

  // The root port QEMU put the adapter on.
  uint32_t connectedPort() {
    for (uint32_t port = 1; port <= controller_->maxPorts; ++port) {
      if (controller_->portStatus(port) & 1) return port;
    }
    return 0;
  }

  std::string socketPath_;
  std::unique_ptr<qemu::QtestMachine> qemu_;
  std::unique_ptr<qemu::QemuPciFunction> function_;
  int peer_ = -1;
};

TEST_F(XhciQemuTest, EnumeratesQemusSerialAdapterAndMovesBytesThroughItsChardev) {
  const uint32_t port = connectedPort();
  ASSERT_NE(port, 0u) << "QEMU reports the adapter on a root port";
  openDevice(port);
  ASSERT_NE(device_.get(), nullptr);
  // QEMU's adapter presents itself as an FT232 (0403:6001).
  const uint8_t* d = device_->deviceDescriptor;
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(d[8] | d[9] << 8, 0x0403);
  EXPECT_EQ(d[10] | d[11] << 8, 0x6001);

  // Bulk OUT to endpoint 2 reaches the chardev byte for byte.
  XhciEndPoint* out = open(0x02);
  XhciEndPoint* in = open(0x81);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  const std::string hello = "hello through qemu-xhci";
  int32_t code = -1;
  run([&] {
    void* data = nullptr;
    code = out->requestPacket(&data);
    if (code != 0) return;
    std::memcpy(data, hello.data(), hello.size());
    code = out->transmit(data, int32_t(hello.size()));
  });
  ASSERT_EQ(code, 0);
  const std::vector<uint8_t> written = readSerial(hello.size());
  EXPECT_EQ(std::string(written.begin(), written.end()), hello);

  // Bytes written into the chardev come back on bulk IN behind the
  // adapter's two modem-status bytes.
  // The controller's events are taken as they come: a packet received
  // before the first receive call goes back to the pool, so the test asks
  // once (and drops the status packets so far) before it writes.
  run([&] {
    void* data = nullptr;
    int32_t length = 0;
    while (in->receive(&data, &length) == 0) XhciEndPoint::releasePacket(data);
  });
  const std::string world = "and back";
  ASSERT_EQ(::write(peer_, world.data(), world.size()), ssize_t(world.size()));
  std::string received;
  for (int i = 0; i < 50 && received.size() < world.size(); ++i) {
    run([&] {
      void* data = nullptr;
      int32_t length = 0;
      if (in->receive(&data, &length) != 0) return;
      if (length > 2) received.append(static_cast<char*>(data) + 2, size_t(length - 2));
      XhciEndPoint::releasePacket(data);
    });
    if (received.size() < world.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(received, world);
}

}  // namespace
}  // namespace orvane_test
