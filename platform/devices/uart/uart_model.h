// A 16550 or 16C950 UART as a register model: receive and transmit FIFOs
// (16 deep, 128 on a 16C950 in enhanced or 950-trigger mode), the divisor
// latch, line control with parity and break, modem control and status with
// their deltas, the four interrupt sources by priority, and on the 16C950
// the enhanced feature register and the indexed control registers (ACR,
// CPR, TCR, TTL, RTL, FCL, FCH and the identification bytes).
//
// Characters take their real time on the machine clock: a character starts
// shifting out when it leaves the holding register or FIFO and reaches the
// far end (or the receiver itself in loop-back) one frame time later, at
// the rate the divisor, oversampling and prescaler give from the input
// clock.
#pragma once

#include "devices/uart/serial_line.h"
#include "machine/clock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace uart {

// Register offsets.
enum : unsigned {
  kRbr = 0, kThr = 0, kDll = 0, kIer = 1, kDlm = 1, kIir = 2, kFcr = 2, kEfr = 2,
  kLcr = 3, kMcr = 4, kLsr = 5, kIcr = 5, kMsr = 6, kSpr = 7,
};

// Indexed control registers of the 16C950 (through SPR and offset 5).
enum : uint8_t {
  kAcr = 0, kCpr = 1, kTcr = 2, kCks = 3, kTtl = 4, kRtl = 5, kFcl = 6, kFch = 7,
  kId1 = 8, kId2 = 9, kId3 = 10, kRev = 11,
};

class UartModel : public SerialEndpoint {
 public:
  enum class Kind { Uart16550, Uart16C950 };

  UartModel(machine::Clock& clock, Kind kind, uint32_t inputClockHz);
  ~UartModel() override;
  UartModel(const UartModel&) = delete;
  UartModel& operator=(const UartModel&) = delete;

  uint8_t read(unsigned offset);
  void write(unsigned offset, uint8_t value);

  // The far end of the line (null: nothing attached).
  void connect(SerialEndpoint* farEnd);
  // Called, without the model's lock, after anything that may have changed
  // the interrupt output.
  void setInterruptSink(std::function<void()> sink);
  // An enabled interrupt source is pending.
  bool interruptPending();
  // How often the interrupt output has fallen so far. A card that looks at
  // the output only now and then tells by it a new rise from a level that
  // merely stayed up.
  uint64_t interruptFalls() const { return interruptFalls_.load(std::memory_order_acquire); }

  // What the driver's polling sees: the number of register accesses so far.
  uint64_t accesses() const { return accesses_.load(std::memory_order_acquire); }
  Kind kind() const { return kind_; }
  uint32_t inputClock() const { return clockHz_; }
  // The line rate the registers give now (bits per second, rounded).
  uint32_t baudRate();
  // One frame time at the current setting, in clock units.
  uint64_t frameTime();
  uint16_t divisor();
  uint8_t lineControl();
  uint8_t fifoControl();
  // Nothing is on its way out and the receiver has room: a clock that moves
  // on while nobody looks at the chip loses nothing.
  bool settled();
  // The receive FIFO is half full or more: its driver has to read first.
  bool receiverBacklog();

  // SerialEndpoint.
  void receiveFrame(const SerialFrame& frame) override;
  void controlLines(uint8_t lines) override;

 private:
  struct Received {
    uint8_t data;
    uint8_t errors;  // LSR bits 1-4
  };

  uint32_t samplesLocked() const;
  uint32_t prescalerEighthsLocked() const;
  uint32_t baudLocked() const;
  uint64_t frameNumeratorLocked() const;  // frame time x input clock x 8
  uint64_t frameTimeLocked() const;
  uint32_t fifoDepthLocked() const;
  uint32_t rxTriggerLocked() const;
  uint8_t interruptIdLocked() const;
  uint8_t lineStatusLocked() const;
  void acceptLocked(const SerialFrame& frame);
  void startNextLocked();
  void onShiftDone(SerialFrame frame);
  void armTimeoutLocked();
  void setInputsLocked(uint8_t inputs);  // MSR bits 4-7
  void loopInputsLocked();
  void notify();
  // Counts a fall of the interrupt output; called at the end of every
  // change of state, under the same hold of the lock as the change.
  void noteInterruptLocked();

  // The lock held for a change of state: on release it notes what the
  // change did to the interrupt output.
  class ChangeGuard {
   public:
    explicit ChangeGuard(UartModel& model) : model_(model) { model_.lock_.lock(); }
    ~ChangeGuard() {
      model_.noteInterruptLocked();
      model_.lock_.unlock();
    }
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;

   private:
    UartModel& model_;
  };

  machine::Clock& clock_;
  const Kind kind_;
  const uint32_t clockHz_;
  std::mutex lock_;
  std::function<void()> sink_;
  SerialEndpoint* far_ = nullptr;
  std::atomic<uint64_t> accesses_{0};
  std::atomic<uint64_t> interruptFalls_{0};
  bool interruptOutput_ = false;

  std::deque<Received> rx_;
  std::deque<uint8_t> tx_;
  uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, msr_ = 0, spr_ = 0, dll_ = 0, dlm_ = 0, efr_ = 0;
  uint8_t fcr_ = 0;          // last value written (FIFO enable and trigger bits)
  uint8_t lineErrors_ = 0;   // sticky LSR bits 1-4 until LSR is read
  uint8_t farLines_ = 0;     // the far end's DTR and RTS
  uint8_t icr_[16] = {};
  bool shifting_ = false;
  bool thrEmptyPending_ = false;
  bool timeoutPending_ = false;
  machine::Clock::TimerId shiftTimer_ = 0;
  machine::Clock::TimerId timeoutTimer_ = 0;
  bool backToBack_ = false;   // the next frame starts where the last ended
  uint64_t lastFrameEnd_ = 0;
  uint64_t frameCarry_ = 0;
};

}  // namespace uart
