// The chip layer against the 16550 and 16C950 register models: which chip
// create finds, the input clock it measures, and the divisors, oversampling
// and FIFO settings it programs.
#include "krnl0lib/devices/uart/uartchip.h"

#include "clocks/clock_fixture.h"
#include "cpl/tests/reported.h"
#include "devices/uart/uart_model.h"
#include "kernel/pcinode.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"
#include "krnl0lib/devices/uart/uartregisters.h"

#include <memory>

namespace QXC {
namespace {

using uart::UartModel;

constexpr uint16_t kPorts = 0xD000;
constexpr QXUartProperties k8N1{115200, 'n', 8, 1, 0};

class UartChipTest : public ClockFixture {
 protected:
  void SetUp() override {
    ClockFixture::SetUp();
    prepareClocks(false);
    ASSERT_EQ(activateClocks(), 0);
  }
  void TearDown() override {
    if (token_ != 0) machine_->ports().release(token_);
    access_.reset();  // driver memory, gone with the fixture's memory root
    model_.reset();
    ClockFixture::TearDown();
  }

  // A model at the fixture's ports, reached through a port accessor.
  void place(UartModel::Kind kind, uint32_t clockHz) {
    if (token_ != 0) machine_->ports().release(token_);
    model_ = std::make_unique<UartModel>(machine_->clock(), kind, clockHz);
    token_ = machine_->ports().claim(
        kPorts, 8, [this](uint16_t port, unsigned) { return uint32_t(model_->read(port - kPorts)); },
        [this](uint16_t port, unsigned, uint32_t value) { model_->write(port - kPorts, uint8_t(value)); });
    ASSERT_NE(token_, 0u);
    access_ = std::make_unique<IoPortAccess>(kPorts, 8, 1);
  }

  // create while the clock follows the chip: steps of 1/64 of a character
  // at the measuring divisor.
  Uart16450Uart* create() {
    const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / model_->inputClock();
    UartTicker ticker(machine_->clock(), {model_.get()}, character / 64);
    return Uart16450Uart::create(access_.get(), k8N1);
  }

  std::unique_ptr<UartModel> model_;
  std::unique_ptr<IoPortAccess> access_;
  machine::PortBus::Token token_ = 0;
};

TEST_F(UartChipTest, CreateTellsTheChipsApartAndMeasuresTheirClock) {
  struct Case {
    UartModel::Kind kind;
    uint32_t clockHz;
    int32_t typeId;
    int32_t maxBaudRate;  // clock / 16 for a 16550, clock / 4 for a 16C950
  };
  const Case kCases[] = {
      {UartModel::Kind::Uart16550, 1843200, kUart16550TypeId, 115200},
      {UartModel::Kind::Uart16550, 14745600, kUart16550TypeId, 921600},
      {UartModel::Kind::Uart16C950, 1843200, kUart16950TypeId, 460800},
      {UartModel::Kind::Uart16C950, 14745600, kUart16950TypeId, 3686400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.clockHz << " Hz, type " << std::hex << c.typeId);
    place(c.kind, c.clockHz);
    std::unique_ptr<Uart16450Uart> chip(create());
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->getTypeId(), c.typeId);
    EXPECT_EQ(static_cast<Uart16550Uart*>(chip.get())->clockFrequency, int32_t(c.clockHz));
    EXPECT_EQ(chip->maxBaudRate, c.maxBaudRate);
    // The measurement leaves the chip as it found it: no loop-back, 8N1.
    EXPECT_EQ(model_->read(uart::kMcr) & UartReg::kMcrLoop, 0);
  }
}

TEST_F(UartChipTest, DivisorsAndOversamplingFollowTheClockAndTheCap) {
  struct Case {
    UartModel::Kind kind;
    int32_t clockHz;
    int32_t requested;
    int32_t stored;      // the rate the chip keeps
    uint16_t divisor;
    uint8_t tcr;         // 16C950 only: 0 means 16 samples
    uint32_t lineRate;   // what the model then sends at
  };
  const Case kCases[] = {
      {UartModel::Kind::Uart16550, 1843200, 9600, 9600, 12, 0, 9600},
      {UartModel::Kind::Uart16550, 1843200, 115200, 115200, 1, 0, 115200},
      {UartModel::Kind::Uart16550, 14745600, 115200, 115200, 8, 0, 115200},
      {UartModel::Kind::Uart16550, 14745600, 921600, 921600, 1, 0, 921600},
      {UartModel::Kind::Uart16550, 14745600, 1000000, 921600, 1, 0, 921600},  // the cap
      // Below 1 becomes 1; the divisor stops at the latch's 16 bits.
      {UartModel::Kind::Uart16550, 14745600, 0, 1, 0xFFFF, 0, 14},
      {UartModel::Kind::Uart16C950, 14745600, 115200, 115200, 8, 0, 115200},
      {UartModel::Kind::Uart16C950, 14745600, 9600, 9600, 96, 0, 9600},
      {UartModel::Kind::Uart16C950, 14745600, 921600, 921600, 1, 0, 921600},
      {UartModel::Kind::Uart16C950, 14745600, 1843200, 1843200, 1, 8, 1843200},
      {UartModel::Kind::Uart16C950, 14745600, 5000000, 3686400, 1, 4, 3686400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.clockHz << " Hz, " << c.requested << " baud");
    place(c.kind, uint32_t(c.clockHz));
    std::unique_ptr<Uart16550Uart> chip;
    if (c.kind == UartModel::Kind::Uart16550) {
      chip = std::make_unique<Uart16550Uart>(access_.get(), k8N1);
      chip->maxBaudRate = c.clockHz / 16;
    } else {
      auto* chip950 = new Uart16950Uart(access_.get(), k8N1);
      chip950->maxBaudRate = c.clockHz / 4;
      chip.reset(chip950);
    }
    chip->clockFrequency = c.clockHz;
    chip->settings.baudRate = c.requested;
    // A request of 0 keeps the stored rate; this row stores 0 first.
    chip->setBaudRate(c.requested);
    chip->setLineFormat(0);
    EXPECT_EQ(chip->settings.baudRate, c.stored);
    EXPECT_EQ(model_->divisor(), c.divisor);
    if (c.kind == UartModel::Kind::Uart16C950) {
      auto* chip950 = static_cast<Uart16950Uart*>(chip.get());
      EXPECT_EQ(chip950->readIcr(UartReg::TCR), c.tcr);
      EXPECT_EQ(chip950->oversampling, c.tcr == 0 ? 16 : c.tcr);
    }
    EXPECT_EQ(model_->baudRate(), c.lineRate);
  }
}

TEST_F(UartChipTest, LineFormatAndFifoRegisters) {
  place(UartModel::Kind::Uart16550, 1843200);
  Uart16550Uart chip(access_.get(), QXUartProperties{9600, 'e', 7, 2, 0});
  struct Format {
    char parity;
    uint8_t lcr;
  };
  // 7 data bits (2), two stop bits (4), then the parity bits; upper case counts.
  for (const Format& f : {Format{'n', 0x06}, Format{'o', 0x0E}, Format{'e', 0x1E}, Format{'m', 0x2E},
                          Format{'s', 0x3E}, Format{'M', 0x2E}}) {
    chip.setLineFormat(f.parity);
    EXPECT_EQ(model_->lineControl(), f.lcr) << f.parity;
  }
  chip.setLineFormat(0);
  EXPECT_EQ(model_->lineControl(), 0x1E) << "the stored parity";

  struct Level {
    int32_t level;
    uint8_t fcr;
  };
  for (const Level& l : {Level{0, 0x00}, Level{1, 0x01}, Level{2, 0x41}, Level{4, 0x41}, Level{5, 0x81},
                         Level{8, 0x81}, Level{9, 0xC1}, Level{100, 0xC1}}) {
    chip.setFifo(l.level, 3);
    EXPECT_EQ(model_->fifoControl(), l.fcr) << l.level;
    EXPECT_EQ(chip.fcrShadow, l.fcr);
  }
}

TEST_F(UartChipTest, The950TakesItsOwnTriggerLevels) {
  place(UartModel::Kind::Uart16C950, 14745600);
  Uart16950Uart chip(access_.get(), k8N1);
  chip.setFifo(200, 3);
  EXPECT_EQ(model_->fifoControl(), UartReg::kFcrEnable);
  EXPECT_EQ(chip.readIcr(UartReg::TTL), 127) << "limited to 127";
  EXPECT_EQ(chip.readIcr(UartReg::RTL), 127);
  chip.setFifo(16, 2);
  EXPECT_EQ(chip.readIcr(UartReg::RTL), 16);
  EXPECT_EQ(chip.readIcr(UartReg::TTL), 127) << "which 2 leaves the transmit level";
  EXPECT_NE(chip.readIcr(UartReg::ACR) & UartReg::kAcr950Triggers, 0);
  chip.setFifo(0, 3);
  EXPECT_EQ(model_->fifoControl(), 0);
}

// A transmitter that never becomes idle (here: no chip at the ports, all
// ones but never the idle bits together... a chip that stays busy) fails the
// measurement with the register error after its 100 tests.
TEST_F(UartChipTest, ATransmitterThatStaysBusyFailsTheCreation) {
  place(UartModel::Kind::Uart16550, 1843200);
  machine_->ports().release(token_);
  // Line status reads 0 for ever: neither THR empty nor idle.
  token_ = machine_->ports().claim(kPorts, 8, [](uint16_t, unsigned) { return 0u; }, [](uint16_t, unsigned, uint32_t) {});
  ReportedErrors::clear();
  Uart16450Uart* chip;
  {
    Ticker ticker(machine_->clock(), Ticker::kDeadlines);
    chip = Uart16450Uart::create(access_.get(), k8N1);
  }
  EXPECT_EQ(chip, nullptr);
  EXPECT_TRUE(_reported(int32_t(QXERROR_INTERNAL), "Register error"));
}

// A card that reads all ones (pulled, or no chip at the ports) looks like a
// 16550 whose transmitter is always done: the 256 characters take next to
// no time, and the clock they give does not fit the chip's fields.
TEST_F(UartChipTest, AChipThatIsAlwaysDoneFailsTheCreation) {
  place(UartModel::Kind::Uart16550, 1843200);
  machine_->ports().release(token_);
  machine::Clock& clock = machine_->clock();
  // Each read takes 100 ns of the clock.
  token_ = machine_->ports().claim(
      kPorts, 8,
      [&clock](uint16_t, unsigned) {
        clock.advance(1);
        return 0xFFu;
      },
      [](uint16_t, unsigned, uint32_t) {});
  ReportedErrors::clear();
  Uart16450Uart* chip;
  {
    Ticker ticker(machine_->clock(), Ticker::kDeadlines);
    chip = Uart16450Uart::create(access_.get(), k8N1);
  }
  if (chip != nullptr) ADD_FAILURE() << "clock " << static_cast<Uart16550Uart*>(chip)->clockFrequency << " Hz";
  delete chip;
  EXPECT_TRUE(_reported(int32_t(QXERROR_INTERNAL), "Register error"));
}

}  // namespace
}  // namespace QXC
