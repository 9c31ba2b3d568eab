// Serial ports through the QX_ functions of an application: two PCI serial
// cards on the simulated PC (a two-port card with 16550s and MSI, a one-port
// card with a 16C950 on its interrupt line), handed to the driver by
// Windows; each port's far end is a device at the same setting.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "devices/uart/pci_serial_card.h"
#include "devices/uart/serial_peer.h"
#include "devices/uart/uart_model.h"
#include "krnl0lib/devices/uart/tests/uart_card_fixture.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"
#include "nt/registry.h"

#include <functional>
#include <memory>
#include <vector>

namespace orvane_test {
namespace {

using uart::SerialPeer;
using uart::UartModel;

// Open flag for nine-bit values. It is a different bit from kFifoMode (0x40000), which the rate
// test passes in the same argument.
constexpr int32_t kNineBit = 0x80000;

// Helpers shared by the tests. A driver call needs two things here: the application's thread,
// entered through ProcessThread, and a ticker that moves the simulated clock wherever the call or
// the line depends on time.
class UartApiTest : public UartCardFixture<UartApiTest> {
 protected:
  // Opens while the clock follows the chip through its measurement.
  int32_t open(int32_t* handle, const char* name, int32_t port, UartModel& model, QXUartProperties properties,
               int32_t flags, int32_t recvLength = 70000, int32_t xmitLength = 4096) {
    // The value is 10 * 16 * 32 = 5120 chip clocks expressed in units of 1/10000000 s: 51200000000
    // / 14745600 = 3472, so the ticker steps by 3472 / 64 = 54. The cast comes first because the
    // product does not fit in 32 bits.
    const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / kUartClock;
    QXC::UartTicker ticker(machine_.clock(), {&model}, character / 64, QXC::UartTicker::kMeasureSteps);
    win32::ProcessThread in(*app_);
    return ::QX_openUart(handle, name, port, &properties, recvLength, xmitLength, flags);
  }

  // Both directions at once until count bytes went each way; a bound on
  // the rounds without progress keeps a stuck port from hanging the test.
  // (Progress itself waits for the ticker, which a loaded host may run
  // seldom: a bound on all rounds would fail a port that is merely slow.)
  void exchange(int32_t handle, UartModel& model, SerialPeer& peer, size_t count, uint32_t seed) {
    std::vector<uint8_t> out(count), back(count);
    for (size_t i = 0; i < count; ++i) {
      // Both patterns depend on the seed and use different odd steps, so neighbouring bytes differ
      // and the two directions do not carry the same stream. With seed 9, out starts 9, 16, 23 and
      // back starts 10, 23, 36. A lost, doubled or echoed byte therefore shows up in the
      // comparison.
      out[i] = uint8_t(i * 7 + seed);
      back[i] = uint8_t(i * 13 + seed + 1);
    }
    std::vector<uint8_t> in;
    in.reserve(count);
    // The far end gets its whole stream before the ticker starts, so both directions are busy from
    // the first step.
    peer.send(back.data(), back.size());
    // Four characters per step: the FIFO holds 16.
    QXC::UartTicker ticker(machine_.clock(), {&model}, 4 * model.frameTime());
    win32::ProcessThread thread(*app_);
    size_t sent = 0;
    size_t progress = 0;
    for (int idle = 0; idle < 2000000 && (sent < count || in.size() < count || peer.receivedCount() < count);
         ++idle) {
      // The three counts only grow, so a changed sum means that at least one direction moved. The
      // idle bound then starts again.
      if (const size_t now = sent + in.size() + peer.receivedCount(); now != progress) {
        progress = now;
        idle = 0;
      }
      if (sent < count) {
        int32_t free = 0;
        // A call with no bytes queues nothing, and its count word is read as the free room in the
        // transmit buffer. With bytes, as below, the same word tells how many were queued.
        ASSERT_EQ(::QX_xmitUartBlock(handle, nullptr, 0, &free, QX_FLAG_QUIET), 0);
        if (free > 0) {
          int32_t queued = 0;
          // Limited by the free room, the bytes left and 1024. With 4096 free and 300 left, n is
          // 300. Asking for more than the free room could fail with the not-enough-space result
          // instead of queueing a part.
          const int32_t n = int32_t(std::min<size_t>(size_t(free), std::min<size_t>(count - sent, 1024)));
          ASSERT_EQ(::QX_xmitUartBlock(handle, out.data() + sent, n, &queued, QX_FLAG_QUIET), 0);
          sent += size_t(queued);
        }
      }
      uint8_t buffer[1024];
      int32_t got = 0;
      const int32_t code = ::QX_recvUartBlock(handle, buffer, int32_t(sizeof buffer), &got, QX_FLAG_QUIET);
      // An empty buffer is a normal answer while the line is still moving; got is then 0 and the
      // insert below adds nothing. A line error or another code ends the exchange. ASSERT leaves
      // only this helper, so the calling test still runs on to its own checks.
      ASSERT_TRUE(code == 0 || code == int32_t(QXERROR_NO_DATA)) << std::hex << code;
      in.insert(in.end(), buffer, buffer + got);
      // Without FIFO mode the interrupt routine alone moves the data; the
      // application looks at the line state meanwhile.
      if (got == 0) {
        QXUartState s{};
        s.structSize = sizeof s;
        ASSERT_EQ(::QX_getUartState(handle, &s, 0), 0);
      }
    }
    ASSERT_EQ(in.size(), count);
    EXPECT_TRUE(in == back) << "the far end's bytes arrive unchanged";
    const std::vector<SerialPeer::Received> received = peer.received();
    // Checked before the loop, which indexes received up to count. The loop adds up the mismatches
    // so that a bad run gives one failure and not thousands.
    ASSERT_EQ(received.size(), count);
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i)
      wrong += received[i].value != out[i] || received[i].parityError || received[i].framingError;
    EXPECT_EQ(wrong, 0u) << "the port's bytes reach the far end unchanged";
  }

  // Enters the application's thread itself. Predicates inside pollUntil call it with that thread
  // already entered, so the nesting has to keep working. A failed query is recorded with EXPECT,
  // because ASSERT cannot be used in a function that returns a value.
  QXUartState state(int32_t handle) {
    QXUartState s{};
    // The driver checks this size before it fills the record; ParameterChecksAndCommands shows the
    // error for a size of 36.
    s.structSize = sizeof s;
    win32::ProcessThread in(*app_);
    EXPECT_EQ(::QX_getUartState(handle, &s, 0), 0);
    return s;
  }

  // A close may wait on the clock (for an interrupt routine inside the
  // card, for the port's tasks): time moves meanwhile.
  int32_t close(int32_t handle) {
    // Declared before the thread guard and so destroyed after it: the clock runs for the whole
    // close.
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*app_);
    return ::QX_closeUart(handle, 0);
  }

};

// Opens, exchanges and closes once per rate, with a new far end each time. The counters must equal
// this round's bytes exactly, which also shows that a new open starts them at zero.
TEST_F(UartApiTest, SixtyFourKilobytesBothWaysAtEachRate) {
  // 64 KB at the top rate; the slower rates carry 16 KB to keep the test short.
  for (int32_t baud : {9600, 115200, 921600}) {
    const size_t kBytes = baud == 921600 ? 65536 : 16384;
    SCOPED_TRACE(baud);
    SerialPeer peer(machine_.clock(), {uint32_t(baud), 'n', 8, 1, false});
    peer.connect(dual0_.get());
    dual0_->connect(&peer);
    int32_t handle = 0;
    ASSERT_EQ(open(&handle, kDual, 0, *dual0_, QXUartProperties{baud, 'n', 8, 1, 0}, kFifoMode), 0);
    ASSERT_NE(handle, 0);
    // The rates divide the chip clock without remainder, so equality can be demanded: 14745600 /
    // 16 is 921600, giving divisors 96, 8 and 1 for 9600, 115200 and 921600.
    EXPECT_EQ(dual0_->baudRate(), uint32_t(baud));
    exchange(handle, *dual0_, peer, kBytes, uint32_t(baud));
    const QXUartState s = state(handle);
    EXPECT_EQ(s.properties.baudRate, baud);
    EXPECT_EQ(s.xmitCount, int32_t(kBytes));
    EXPECT_EQ(s.recvCount, int32_t(kBytes));
    EXPECT_EQ(s.errorCount, 0);
    EXPECT_EQ(s.overflowCount, 0);
    // 4096 is the helper's default transmit buffer length, so this means that the buffer has
    // drained completely.
    EXPECT_EQ(s.xmitFree, 4096);
    EXPECT_GT(dualCard_->interruptsSent(), 0u);
    EXPECT_EQ(s.recvAvailable, 0);
    EXPECT_EQ(close(handle), 0);
    // The peer is local to this round while the chip model belongs to the fixture, so the model
    // must let go of it before it is destroyed.
    dual0_->connect(nullptr);
  }
}

// Opens with flags 0, so without FIFO mode the interrupt routine has to move the data. 460800 baud
// is divisor 2 of the 14745600 Hz clock, and even parity adds a parity bit to the frames.
TEST_F(UartApiTest, The950OnItsInterruptLineCarriesBothWays) {
  SerialPeer peer(machine_.clock(), {460800, 'e', 8, 1, false});
  peer.connect(oxford_.get());
  oxford_->connect(&peer);
  int32_t handle = 0;
  ASSERT_EQ(open(&handle, kOxford, 0, *oxford_, QXUartProperties{460800, 'e', 8, 1, 0}, 0), 0);
  EXPECT_EQ(oxford_->baudRate(), 460800u);
  exchange(handle, *oxford_, peer, 16384, 5);
  EXPECT_GT(oxfordCard_->interruptsSent(), 100u) << "the line interrupt moved the data";
  EXPECT_EQ(state(handle).recvCount, 16384);
  EXPECT_EQ(close(handle), 0);
  oxford_->connect(nullptr);
}

// Polls the port's state (which moves the line on) until done() holds; false
// after a bound of rounds.
template <typename Done>
bool pollUntil(win32::Process& app, int32_t handle, Done done) {
  win32::ProcessThread in(app);
  for (int round = 0; round < 200000; ++round) {
    // Tested before the state call, so a condition that already holds costs no round. The
    // predicate may have effects, such as receiving a value, and it is not called again once it
    // has returned true.
    if (done()) return true;
    QXUartState s{};
    s.structSize = sizeof s;
    if (::QX_getUartState(handle, &s, QX_FLAG_QUIET) != 0) return false;
  }
  // One more look, because the last state call may have moved the line far enough.
  return done();
}

TEST_F(UartApiTest, NineBitModeSwitchesParityPerValue) {
  SerialPeer peer(machine_.clock(), {115200, 's', 8, 1, true});
  peer.connect(dual1_.get());
  dual1_->connect(&peer);
  int32_t handle = 0;
  ASSERT_EQ(open(&handle, kDual, 1, *dual1_, QXUartProperties{115200, 'n', 8, 1, 0}, kNineBit), 0);
  // Bits 3 to 5 of line control are parity enable, even parity and stick parity. All three set
  // (0x38) means space parity, a constant 0; without the even bit (0x28) it is mark parity, a
  // constant 1.
  EXPECT_EQ(dual1_->lineControl() & 0x38, 0x38) << "nine-bit mode starts with space parity";
  // Four steps per character, much finer than the four characters per step in exchange.
  QXC::UartTicker ticker(machine_.clock(), {dual1_.get()}, dual1_->frameTime() / 4);
  {
    win32::ProcessThread in(*app_);
    // 0x155 and 0x055 share the low byte 0x55, so only the parity bit can tell them apart. That
    // pair needs a switch from mark to space, 0x1AA switches back, and 0x1AB follows with the
    // parity unchanged.
    for (int32_t value : {0x155, 0x055, 0x1AA, 0x1AB}) ASSERT_EQ(::QX_xmitUart(handle, value, 0), 0);
  }
  ASSERT_TRUE(pollUntil(*app_, handle, [&] { return peer.receivedCount() == 4; }));
  const std::vector<SerialPeer::Received> got = peer.received();
  const uint16_t kSent[] = {0x155, 0x055, 0x1AA, 0x1AB};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].value, kSent[i]) << i << ": the ninth bit travels as the parity bit";
    EXPECT_FALSE(got[i].framingError);
  }
  EXPECT_EQ(dual1_->lineControl() & 0x38, 0x28) << "mark parity after a value with bit 8";

  // The port is still at mark parity after 0x1AB. 0x1C3 arrives with its ninth bit 1 and matches;
  // 0x03C arrives with 0 and mismatches, which must clear bit 8 of the value and not be reported
  // as an error.
  peer.send(std::vector<uint16_t>{0x1C3, 0x03C});
  struct Value {
    int32_t value, lineError;
  };
  std::vector<Value> values;
  ASSERT_TRUE(pollUntil(*app_, handle, [&] {
    // Starts at -1, so the 0 expected below must have been written by the call.
    int32_t value = 0, lineError = -1;
    if (::QX_recvUart(handle, &value, &lineError, QX_FLAG_QUIET) == 0) values.push_back({value, lineError});
    return values.size() == 2;
  }));
  EXPECT_EQ(values[0].value, 0x1C3);
  EXPECT_EQ(values[0].lineError, 0) << "a parity mismatch is the ninth bit, not an error";
  EXPECT_EQ(values[1].value, 0x03C);
  EXPECT_EQ(values[1].lineError, 0);
  EXPECT_EQ(close(handle), 0);
  dual1_->connect(nullptr);
}

// Installs one event per code and then creates the situations one at a time. The order matters:
// the codes for errors and breaks are checked as still unsignalled before the step that raises
// them.
TEST_F(UartApiTest, EachEventComesFromItsSituation) {
  SerialPeer peer(machine_.clock(), {115200, 'n', 8, 1, false});
  peer.connect(dual1_.get());
  dual1_->connect(&peer);
  int32_t handle = 0;
  ASSERT_EQ(open(&handle, kDual, 1, *dual1_, QXUartProperties{115200, 'n', 8, 1, 0}, 0), 0);
  int32_t events[7] = {};
  {
    win32::ProcessThread in(*app_);
    for (int32_t code = 0; code < 7; ++code) {
      ASSERT_EQ(::QX_createEvent(&events[code], nullptr, 0), 0);
      ASSERT_EQ(::QX_installUartHandler(handle, code, events[code], 0), 0);
    }
  }
  QXC::UartTicker ticker(machine_.clock(), {dual1_.get()}, dual1_->frameTime() / 4);
  // Does not enter the application's thread, so direct uses stand inside a ProcessThread block.
  // The raised helper gets the thread from pollUntil.
  auto signalled = [&](int32_t code) { return ::QX_waitForEvent(events[code], QX_FLAG_QUIET, -1) == 0; };
  auto raised = [&](int32_t code) { return pollUntil(*app_, handle, [&] { return signalled(code); }); };

  // 5: a modem input changes.
  peer.setControlLines(uart::kLineDtr | uart::kLineRts);
  EXPECT_TRUE(raised(5));
  // 0: a value arrives and is handed out; it stays for the application.
  peer.send(std::vector<uint16_t>{0x41});
  EXPECT_TRUE(raised(0));
  {
    win32::ProcessThread in(*app_);
    int32_t value = 0;
    EXPECT_EQ(::QX_recvUart(handle, &value, nullptr, 0), 0);
    EXPECT_EQ(value, 0x41);
  }
  // 2 and 3: the transmitter asks for data and then runs empty.
  {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(::QX_xmitUart(handle, 0x42, 0), 0);
  }
  EXPECT_TRUE(raised(2));
  EXPECT_TRUE(raised(3));
  EXPECT_TRUE(pollUntil(*app_, handle, [&] { return peer.receivedCount() == 1; }));
  {
    win32::ProcessThread in(*app_);
    EXPECT_FALSE(signalled(1) || signalled(4) || signalled(6)) << "no line error so far";
  }
  // 1 and 4: a value with a line error (the far end sends with parity).
  peer.setFormat({115200, 'o', 8, 1, false});
  // The port expects 8 data bits and no parity, so it takes the far end's parity bit for the stop
  // bit. 0x43 has three one bits, which makes the odd parity bit 0 and gives a framing error. A
  // byte such as 0x41, with two one bits, would send a 1 and pass as good.
  peer.send(std::vector<uint16_t>{0x43});
  EXPECT_TRUE(raised(4));
  EXPECT_TRUE(raised(1));
  {
    win32::ProcessThread in(*app_);
    EXPECT_FALSE(signalled(6)) << "no break yet";
  }
  // 6: a break.
  peer.sendBreak();
  EXPECT_TRUE(raised(6));
  {
    win32::ProcessThread in(*app_);
    // Removing a handler puts the empty closure back.
    EXPECT_EQ(::QX_installUartHandler(handle, 6, 0, 0), 0);
  }
  // Codes 0 to 5 still have their handlers, so the port is closed before the events they signal.
  EXPECT_EQ(close(handle), 0);
  {
    win32::ProcessThread in(*app_);
    for (int32_t e : events) EXPECT_EQ(::QX_closeEvent(e), 0);
  }
  dual1_->connect(nullptr);
}

TEST_F(UartApiTest, AFullReceiveBufferKeepsItsDataAndCountsTheDropped) {
  SerialPeer peer(machine_.clock(), {115200, 'n', 8, 1, false});
  peer.connect(dual0_.get());
  dual0_->connect(&peer);
  int32_t handle = 0;
  // A receive buffer of 4 against six bytes sent: recvCount reaches 6 because it includes the
  // dropped bytes, overflowCount is 6 - 4 = 2, and 4 stay available.
  ASSERT_EQ(open(&handle, kDual, 0, *dual0_, QXUartProperties{115200, 'n', 8, 1, 0}, 0, 4, 16), 0);
  QXC::UartTicker ticker(machine_.clock(), {dual0_.get()}, dual0_->frameTime() / 4);
  peer.send(std::vector<uint16_t>{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(pollUntil(*app_, handle, [&] { return state(handle).recvCount == 6; }));
  QXUartState s = state(handle);
  EXPECT_EQ(s.overflowCount, 2);
  EXPECT_EQ(s.recvAvailable, 4);
  {
    win32::ProcessThread in(*app_);
    uint8_t bytes[8] = {};
    int32_t count = 0;
    // Asking for 8 with 4 available succeeds, because the count word can tell the caller how many
    // came.
    EXPECT_EQ(::QX_recvUartBlock(handle, bytes, 8, &count, 0), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{1, 2, 3, 4})) << "the oldest stay";
  }
  // A parity error: the bytes come, with the line-error result.
  {
    win32::ProcessThread in(*app_);
    const QXUartProperties even{115200, 'e', 8, 1, 0};
    // Command 13 takes a whole properties record and changes the format of the open port. With the
    // port at even and the far end at odd parity, the parity bit is wrong for whatever byte is
    // sent.
    ASSERT_EQ(::QX_execUartCommand(handle, 13, &even, 0), 0);
  }
  peer.setFormat({115200, 'o', 8, 1, false});
  peer.send(std::vector<uint16_t>{0x55});
  ASSERT_TRUE(pollUntil(*app_, handle, [&] { return state(handle).recvAvailable == 1; }));
  {
    win32::ProcessThread in(*app_);
    uint8_t byte = 0;
    int32_t count = 0;
    // The result is not 0 although the byte and the count are delivered, so a caller must use the
    // count even when this code comes back.
    EXPECT_EQ(::QX_recvUartBlock(handle, &byte, 1, &count, 0), int32_t(QXERROR_LINE));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(byte, 0x55);
    EXPECT_TRUE(reported(int32_t(QXERROR_LINE), "Line Error occurred"));
  }
  EXPECT_EQ(close(handle), 0);
  dual0_->connect(nullptr);
}

// Runs a table of calls against one open port and checks the returned code and the reported text.
// Port 0 stays open throughout, so it serves the case of the taken port, while the other open
// cases by name use the free port 1.
TEST_F(UartApiTest, ParameterChecksAndCommands) {
  int32_t handle = 0;
  ASSERT_EQ(open(&handle, kDual, 0, *dual0_, QXUartProperties{115200, 'n', 8, 1, 0}, 0), 0);
  win32::ProcessThread in(*app_);
  const QXUartProperties good{9600, 'n', 8, 1, 0};
  const QXUartProperties upper{9600, 'N', 8, 1, 0};
  // Starts at -1, so the 0 checked after the table shows that a call has written it.
  int32_t out = -1;
  int32_t zero = 0, baud = 57600;
  QXUartState shortState{};
  shortState.structSize = 36;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    const char* text;
  };
  // In the codes of the form 0x1006N000, N is the number of the parameter that the text names:
  // 0x10064000 goes with the 4th. A null text marks a call that succeeds. The baud rate change
  // stands last, and the check after the table relies on its 57600.
  const Case kCases[] = {
      {"upper-case parity", [&] { return ::QX_openUart(&out, kDual, 1, &upper, 16, 16, 0); }, 0x10064000,
       "Bad value for 4th parameter 'pProperties' (!pProperties || !checkUartProperties(*pProperties))"},
      {"no receive buffer", [&] { return ::QX_openUart(&out, kDual, 1, &good, 0, 16, 0); }, 0x10065000,
       "Bad value for 5th parameter 'recvBufferLength' (recvBufferLength < 1)"},
      {"no name", [&] { return ::QX_openUart(&out, "", 1, &good, 16, 16, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'name' (!name || !*name)"},
      {"the port is taken", [&] { return ::QX_openUart(&out, kDual, 0, &good, 16, 16, 0); }, 0x10190000,
       "This Port is used already"},
      {"open by connection", [&] { return ::QX_openUartEx(&out, handle, 0, &good, 16, 16, 0); }, 0x100A0000,
       "QX_openUartEx returned an error"},
      {"state record too short", [&] { return ::QX_getUartState(handle, &shortState, 0); }, 0x10062000,
       "Member 'structSize' in QXUartState must be set correctly for 2nd parameter 'pUartState' or kernel version "
       "too old"},
      {"command 14", [&] { return ::QX_execUartCommand(handle, 14, nullptr, 0); }, 0x10461000,
       "QX_execUartCommand returned an error"},
      {"baud rate without a value", [&] { return ::QX_execUartCommand(handle, 12, nullptr, 0); }, 0x10462000,
       "QX_execUartCommand returned an error"},
      {"baud rate 0", [&] { return ::QX_execUartCommand(handle, 12, &zero, 0); }, 0x10462000,
       "QX_execUartCommand returned an error"},
      {"event code 7", [&] { return ::QX_installUartHandler(handle, 7, 0, 0); }, 0x10462000,
       "QX_installUartHandler returned an error"},
      {"removing a handler", [&] { return ::QX_installUartHandler(handle, 0, 0, 0); }, 0, nullptr},
      {"handle 0", [&] { return ::QX_xmitUart(0, 1, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hUart' (hUart == QX_INVALID_HANDLE)"},
      {"not a serial port", [&] { return ::QX_recvUart(0x7777, &out, nullptr, 0); }, 0x10111000,
       "Invalid handle for 1st parameter 'hUart'"},
      {"no value word", [&] { return ::QX_recvUart(handle, nullptr, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pValue' (pValue == null)"},
      {"nothing to receive", [&] { return ::QX_recvUart(handle, &out, nullptr, 0); }, 0x170B0000,
       "No data available"},
      {"a block that waits for more than there is", [&] {
         // The count word is null, so the driver could not report a short block: the call asks for
         // exactly 4 bytes and fails when they are not there.
         uint8_t b[4];
         return ::QX_recvUartBlock(handle, b, 4, nullptr, 0);
       }, 0x170B1000, "Not enough data available"},
      {"a block larger than the transmit buffer", [&] {
         // 5000 bytes exceed the 4096 of the helper's default transmit buffer, so this block could
         // not fit even when the buffer is empty.
         std::vector<uint8_t> b(5000, 1);
         return ::QX_xmitUartBlock(handle, b.data(), int32_t(b.size()), nullptr, 0);
       }, 0x100C1000, "Not enough space in xmit buffer"},
      {"a new baud rate", [&] { return ::QX_execUartCommand(handle, 12, &baud, 0); }, 0, nullptr},
  };
  for (const Case& c : kCases) {
    // Emptied before each call, so a matching report can only come from the case being checked.
    QXC::ReportedErrors::clear();
    EXPECT_EQ(c.call(), c.code) << c.what;
    if (c.text != nullptr) EXPECT_TRUE(reported(c.code, c.text)) << c.what;
  }
  EXPECT_EQ(out, 0) << "a failed open leaves 0 in the handle word";
  EXPECT_EQ(dual0_->baudRate(), 57600u);
  QXC::ReportedErrors::clear();
  // The same failing receive as in the table, now quiet: the code still reaches the caller, and
  // only the report is left out.
  EXPECT_EQ(::QX_recvUart(handle, &out, nullptr, QX_FLAG_QUIET), 0x170B0000);
  EXPECT_FALSE(reported(0x170B0000, "QX_recvUart returned an error")) << "quiet calls do not report their failure";
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  EXPECT_EQ(::QX_closeUart(handle, 0), 0);
  // A closed handle gives the same code as 0x7777 in the table, a value that was never a serial
  // port.
  EXPECT_EQ(::QX_closeUart(handle, 0), 0x10111000) << "closed";
}

// Both ports sit on one card and share its interrupt. The first is closed while the second is
// open, and the exchange on the second then shows that the interrupt is still connected.
TEST_F(UartApiTest, ClosingOnePortKeepsTheOtherPortsInterrupt) {
  SerialPeer peer0(machine_.clock(), {115200, 'n', 8, 1, false}), peer1(machine_.clock(), {115200, 'n', 8, 1, false});
  peer0.connect(dual0_.get());
  dual0_->connect(&peer0);
  peer1.connect(dual1_.get());
  dual1_->connect(&peer1);
  int32_t first = 0, second = 0;
  ASSERT_EQ(open(&first, kDual, 0, *dual0_, QXUartProperties{115200, 'n', 8, 1, 0}, 0), 0);
  ASSERT_EQ(open(&second, kDual, 1, *dual1_, QXUartProperties{115200, 'n', 8, 1, 0}, 0), 0);
  EXPECT_EQ(close(first), 0);
  // Without FIFO mode only the card's shared interrupt moves the data.
  exchange(second, *dual1_, peer1, 1024, 9);
  EXPECT_EQ(close(second), 0);
  // The card went with its last port: the next open makes it anew.
  ASSERT_EQ(open(&first, kDual, 0, *dual0_, QXUartProperties{115200, 'n', 8, 1, 0}, 0), 0);
  EXPECT_EQ(close(first), 0);
  dual0_->connect(nullptr);
  dual1_->connect(nullptr);
}

}  // namespace
}  // namespace orvane_test
