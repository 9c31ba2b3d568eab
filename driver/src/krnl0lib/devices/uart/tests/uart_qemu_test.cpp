// The chip code against QEMU's pci-serial (a 16550) driven over qtest, and
// against our 16550 model, with the same sequences: both are found to be a
// 16550, take the same divisor and line format for each rate, and hand
// back in loop-back what was sent.
#include "clocks/clock_fixture.h"
#include "devices/uart/uart_model.h"
#include "kernel/pcinode.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"
#include "krnl0lib/devices/uart/uartchip.h"
#include "krnl0lib/devices/uart/uartregisters.h"
#include "machine/pci.h"
#include "machine/pci_sizing.h"
#include "qemu/qemu_pci.h"
#include "qemu/qtest.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QXC {
namespace {

// The slot goes both into QEMU's command line and into the QemuPciFunction that configures the
// card, so the two must stay the same number.
constexpr uint8_t kQemuSlot = 5;
constexpr uint16_t kQemuPorts = 0xC000;   // where the test places QEMU's BAR 0
constexpr uint16_t kQemuWindow = 0xD000;  // the simulated PC's ports forwarded there
// Each window is eight ports wide, 0xD000 to 0xD007 for QEMU and 0xD100 to 0xD107 for the model,
// so the two claims do not overlap.
constexpr uint16_t kModelWindow = 0xD100;
// QEMU's serial port runs from the PC's 1.8432 MHz clock.
constexpr int32_t kClock = 1843200;

// Puts two chips behind the simulated PC's port bus. A register access by the chip code goes
// through an IoPortAccess to a claimed window, whose handler passes it to QEMU or to the model, so
// the same code drives both.
class UartQemuTest : public ClockFixture {
 protected:
  void SetUp() override {
    ClockFixture::SetUp();
    prepareClocks(false);
    ASSERT_EQ(activateClocks(), 0);
    qemu::QtestMachine::Options options;
    options.memoryFd = machine_->memory().fd();
    options.memorySize = machine_->memory().size();
    options.arguments = {"-device", "pci-serial,addr=" + std::to_string(kQemuSlot)};
    qemu_ = std::make_unique<qemu::QtestMachine>(options);
    ASSERT_TRUE(qemu_->running()) << qemu_->error();
    function_ = std::make_unique<qemu::QemuPciFunction>(*qemu_, 0, kQemuSlot, 0);
    ASSERT_EQ(function_->readConfig(machine::pci::kVendorId, 2), 0x1B36u);
    ASSERT_EQ(function_->readConfig(machine::pci::kDeviceId, 2), 0x0002u);
    // BAR 0 needs its address, and the command register its I/O enable bit, before QEMU's card
    // answers at kQemuPorts.
    function_->writeConfig(machine::pci::kBar0, 4, kQemuPorts);
    function_->writeConfig(machine::pci::kCommand, 2, machine::pci::kCommandIo);
    // Moves a port from the window to QEMU's range: 0xD003 becomes 0xC000 + 0xD003 - 0xD000 =
    // 0xC003, the line control register. The handlers use qemu_, so the claim must be released
    // before qemu_ goes.
    qemuToken_ = machine_->ports().claim(
        kQemuWindow, 8, [this](uint16_t port, unsigned) { return qemu_->in(uint16_t(kQemuPorts + port - kQemuWindow), 1); },
        [this](uint16_t port, unsigned, uint32_t value) { qemu_->out(uint16_t(kQemuPorts + port - kQemuWindow), 1, value); });
    ASSERT_NE(qemuToken_, 0u);
    model_ = std::make_unique<uart::UartModel>(machine_->clock(), uart::UartModel::Kind::Uart16550, uint32_t(kClock));
    // The model takes register offsets, not ports: 0xD105 arrives as 5, the line status register.
    modelToken_ = machine_->ports().claim(
        kModelWindow, 8, [this](uint16_t port, unsigned) { return uint32_t(model_->read(port - kModelWindow)); },
        [this](uint16_t port, unsigned, uint32_t value) { model_->write(port - kModelWindow, uint8_t(value)); });
    ASSERT_NE(modelToken_, 0u);
    qemuAccess_ = std::make_unique<IoPortAccess>(kQemuWindow, 8, 1);
    modelAccess_ = std::make_unique<IoPortAccess>(kModelWindow, 8, 1);
  }
  // Takes things down from the users to the used: the accesses, then the claims whose handlers
  // call into QEMU and the model, then the PCI function that refers to the QEMU machine. A token
  // of 0 means that SetUp stopped before that claim.
  void TearDown() override {
    qemuAccess_.reset();
    modelAccess_.reset();
    if (qemuToken_ != 0) machine_->ports().release(qemuToken_);
    if (modelToken_ != 0) machine_->ports().release(modelToken_);
    function_.reset();
    qemu_.reset();
    model_.reset();
    ClockFixture::TearDown();
  }

  // DLL, DLM and LCR as the chip left them.
  static std::vector<uint8_t> latch(Uart16550Uart& chip) {
    const uint8_t lcr = chip.readRegister(UartReg::LCR);
    // With the divisor latch bit set, offsets 0 and 1 show the divisor instead of the data and
    // interrupt enable registers. The old LCR is put back afterwards, or later data reads would
    // return divisor bytes.
    chip.writeRegister(UartReg::LCR, uint8_t(lcr | UartReg::kLcrDivisorLatch));
    std::vector<uint8_t> bytes{chip.readRegister(UartReg::DLL), chip.readRegister(UartReg::DLM), lcr};
    chip.writeRegister(UartReg::LCR, lcr);
    return bytes;
  }

  // Sends text in loop-back and reads what comes back; wait(done) moves on
  // the chip's time until done holds or gives up.
  static std::string loopBack(Uart16550Uart& chip, const std::string& text,
                              const std::function<bool(const std::function<bool()>&)>& wait) {
    chip.writeRegister(UartReg::MCR, UartReg::kMcrLoop);
    chip.setFifo(1, 3);
    chip.resetFifo(3);
    std::string back;
    // One character at a time: the next is written only after the last was read back, so nothing
    // can overrun. A wait that gives up ends the loop, and the shorter string then fails the
    // caller's comparison.
    for (char c : text) {
      if (!wait([&] { return (chip.readRegister(UartReg::LSR) & UartReg::kLsrThrEmpty) != 0; })) break;
      chip.writeRegister(UartReg::THR, uint8_t(c));
      if (!wait([&] { return (chip.readRegister(UartReg::LSR) & UartReg::kLsrData) != 0; })) break;
      back += char(chip.readRegister(UartReg::RBR));
    }
    chip.writeRegister(UartReg::MCR, 0);
    return back;
  }

  std::unique_ptr<qemu::QtestMachine> qemu_;
  std::unique_ptr<qemu::QemuPciFunction> function_;
  std::unique_ptr<uart::UartModel> model_;
  std::unique_ptr<IoPortAccess> qemuAccess_, modelAccess_;
  machine::PortBus::Token qemuToken_ = 0, modelToken_ = 0;
};

TEST_F(UartQemuTest, DetectionDivisorsAndLoopBackAgreeWithTheModel) {
  EXPECT_FALSE(Uart16450Uart::_is16950(qemuAccess_.get())) << "QEMU's pci-serial is a 16550";
  EXPECT_FALSE(Uart16450Uart::_is16950(modelAccess_.get()));

  const QXUartProperties format{9600, 'e', 7, 2, 0};
  Uart16550Uart onQemu(qemuAccess_.get(), format), onModel(modelAccess_.get(), format);
  for (Uart16550Uart* chip : {&onQemu, &onModel}) {
    // Clock and cap are set by hand: 1843200 / 16 = 115200 is the highest rate, reached with
    // divisor 1.
    chip->clockFrequency = kClock;
    chip->maxBaudRate = kClock / 16;
  }
  // By the 16550's formula, clock / 16 / rate, 300 baud needs divisor 384 (DLM 1, DLL 0x80), so
  // the high byte is tested too. 200000 lies above the cap and must stay last, because the check
  // after the loop reads what it left.
  for (int32_t rate : {300, 9600, 38400, 115200, 200000}) {
    SCOPED_TRACE(rate);
    onQemu.setLineFormat(0);
    onModel.setLineFormat(0);
    onQemu.setBaudRate(rate);
    onModel.setBaudRate(rate);
    EXPECT_EQ(latch(onQemu), latch(onModel));
    EXPECT_EQ(onQemu.settings.baudRate, onModel.settings.baudRate);
  }
  // 0x1E is 0x02 for seven data bits, 0x04 for two stop bits, 0x08 for parity on and 0x10 for
  // even.
  EXPECT_EQ(latch(onQemu), (std::vector<uint8_t>{1, 0, 0x1E})) << "115200 is the cap: divisor 1, 7E2";

  // QEMU's clock runs in real time: its bytes come within a real bound.
  auto qemuWait = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
    }
    return true;
  };
  // The model's line moves only with the virtual clock. The polls in modelWait are register reads,
  // which this ticker sees and answers with an eighth of a frame per look; that is also why
  // modelWait is bounded by polls, not by real time.
  UartTicker ticker(machine_->clock(), {model_.get()}, model_->frameTime() / 8);
  auto modelWait = [](const std::function<bool()>& done) {
    for (int n = 0; n < 1000000; ++n) {
      if (done()) return true;
    }
    return false;
  };
  const std::string text = "Loop-back \x01\x7F\x80\xFF through the chip";
  // The text holds 0x80 and 0xFF, which seven data bits would cut, so both chips change to 8N1
  // before the loop-back.
  onQemu.settings = onModel.settings = QXUartProperties{115200, 'n', 8, 1, 0};
  onQemu.setLineFormat(0);
  onModel.setLineFormat(0);
  EXPECT_EQ(loopBack(onQemu, text, qemuWait), text);
  EXPECT_EQ(loopBack(onModel, text, modelWait), text);
}

}  // namespace
}  // namespace QXC
