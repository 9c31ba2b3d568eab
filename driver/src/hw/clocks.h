// The machine's time sources as hardware clocks: each counter is extended to
// 64 bits, calibrated against the master clock and converted into 100-ns
// units through a pair of parameter records that are switched without a lock.
// Also the waiting functions of the whole driver.
#pragma once

#include "hw/hwcomponent.h"
#include "kclosure.h"
#include "klock.h"
#include "kptr.h"
#include "nt/dispatcher.h"

#include <cstdint>

namespace QXC {

class _BiosInterface;
class Clocks;
class Cpus;
class HpetChip;
class LocalApic;

constexpr int64_t kUnitsPerSecond = 10'000'000;

// One set of conversion parameters. Values below switchValue were converted
// with the previous pair before this record became current.
struct ClockCalibration {
  int64_t frequency;  // ticks per second; 0 = not calibrated
  int64_t offset;     // ticks added before conversion
  int64_t switchValue;
  int64_t previousFrequency;
  int64_t previousOffset;
};
static_assert(sizeof(ClockCalibration) == 40);

class HardwareClock : public _HwComponent<Clocks> {
 public:
  explicit HardwareClock(Clocks* clocks, int32_t width);

  virtual int32_t getIndex() const = 0;
  virtual int32_t getWidth() const { return width_; }
  virtual bool isAvailable() { return true; }
  virtual bool isExternal() const { return false; }
  virtual bool isClock() const { return true; }
  virtual void resetCalibration();
  virtual int32_t claim() { return 0; }
  virtual int64_t read() = 0;

  void prepareSleep() override { deactivate(); }
  void sleep() override { unprepare(); }
  int32_t prepareWake() override;
  int32_t wake() override { return activate(); }

  // The raw value extended to 64 bits (narrow counters only).
  int64_t extendCounter(int64_t value);
  // read(), extended when the counter is narrower than 64 bits.
  int64_t readExtended();
  int64_t ticksToUnits(int64_t value, int64_t unitsPerSecond);
  // Spins on this clock for time (100 ns).
  void busyWait(int64_t time);
  // Records that value was read at time (100 ns of the reference) and, from
  // the second point on, recalibrates from the two.
  void addCalibrationPoint(int64_t value, int64_t time);
  // Time (100 ns) after which the counter wraps; 0 for 64-bit counters.
  int64_t wrapPeriod();
  // A consistent copy of the current parameters.
  ClockCalibration parameters() const;
  int64_t frequency() const { return parameters().frequency; }
  // Makes record current (written into the spare record first).
  void _publish(const ClockCalibration& record);

  int32_t derived = 0;
  int32_t excluded = 0;
  ClockCalibration records[2] = {};
  ClockCalibration* volatile current = &records[0];
  int64_t calibrationStart = 0;
  int64_t calibrationEnd = 0;
  int64_t lastTime = 0;
  int64_t lastValue = 0;
  alignas(8) volatile int64_t lastFull = 0;
  int64_t mask = -1;
  int64_t backTolerance = 0;
  volatile int32_t sequence = 0;
  // Calibration points taken so far (pair samples against a reference).
  volatile int32_t samples = 0;

 protected:
  // Sets the frequency of a clock whose rate the hardware or Windows gives.
  void _setKnownFrequency(int64_t frequency);

 private:
  int32_t width_;
};

class TscClock : public HardwareClock {
 public:
  explicit TscClock(Clocks* clocks);
  ~TscClock() override;
  const char* getName() const override { return "TscClock"; }
  int32_t getId() const override { return 23; }
  int32_t getIndex() const override { return 0; }
  int64_t read() override;

  // Keeps the time-stamp counters of the processors in step while this
  // clock is master.
  int32_t startAdjustment();
  void stopAdjustment();
  // One pass of the adjustment over the samples of the last round.
  void _adjustPass();
  // One measurement of the processors' offsets: a pass over the last
  // round's samples, then a new round. The adjust thread makes one every
  // 500 ms; the boot of a dedicated processor makes two around a pause
  // while this clock adjusts (coreboot's _measureTscOffsets).
  void _measureOffsets();

  bool adjusting = false;
  volatile bool stop = false;
  bool broadcast = false;
  void* adjustThread = nullptr;
  uint8_t initialised[64] = {};
  int32_t maxStep = 0;
  int32_t rotation = 0;
  // Keeps the adjust thread's measurements and the boot's apart.
  KMUTEX measureMutex;
  // Shared with the vector-252 sampling interrupt of the dedicated
  // processors (TscIpiHandler), by processor index.
  static inline volatile uint64_t samples[64] = {};
  static inline volatile int32_t offsets[64] = {};

 private:
  static void _adjustThread(void* context);
  void _samplingRound();
};

class HpetClock : public HardwareClock {
 public:
  HpetClock(Clocks* clocks, HpetChip* chip);
  const char* getName() const override { return "HpetClock"; }
  int32_t getId() const override { return 24; }
  int32_t getIndex() const override { return 1; }
  int32_t prepare() override;
  int64_t read() override;

  HpetChip* chip;
};

class LocalApicTimerClock : public HardwareClock {
 public:
  LocalApicTimerClock(Clocks* clocks, Cpus* cpus);
  const char* getName() const override { return "LocalApicTimerClock"; }
  int32_t getId() const override { return 26; }
  int32_t getIndex() const override { return 2; }
  bool isAvailable() override { return available; }
  void resetCalibration() override;
  int32_t claim() override;
  int32_t prepare() override;
  int64_t read() override;

  Cpus* cpus;
  bool available = false;
  bool failed = false;
};

class PmTimerClock : public HardwareClock {
 public:
  PmTimerClock(Clocks* clocks, _BiosInterface* bios);
  const char* getName() const override { return "PmTimerClock"; }
  int32_t getId() const override { return 25; }
  int32_t getIndex() const override { return 3; }
  int32_t prepare() override;
  int64_t read() override;

  _BiosInterface* bios;
  uint16_t port = 0;
};

class PerformanceCounterClock : public HardwareClock {
 public:
  explicit PerformanceCounterClock(Clocks* clocks) : HardwareClock(clocks, 64) {}
  const char* getName() const override { return "PerformanceCounterClock"; }
  int32_t getId() const override { return 27; }
  int32_t getIndex() const override { return 4; }
  int32_t prepare() override;
  int64_t read() override;
};

// Counts Windows clock ticks, computed from the master clock; its frequency
// field holds the time increment (100 ns per tick).
class IntervalCounterClock : public HardwareClock {
 public:
  explicit IntervalCounterClock(Clocks* clocks);
  const char* getName() const override { return "IntervalCounterClock"; }
  int32_t getId() const override { return 28; }
  int32_t getIndex() const override { return 5; }
  int32_t prepare() override;
  int64_t read() override;

  volatile int64_t base = 0;
};

class WindowsSystemTimeClock : public HardwareClock {
 public:
  explicit WindowsSystemTimeClock(Clocks* clocks) : HardwareClock(clocks, 64) {}
  const char* getName() const override { return "WindowsSystemTimeClock"; }
  int32_t getId() const override { return 67; }
  int32_t getIndex() const override { return 6; }
  int32_t prepare() override;
  int64_t read() override;
};

// A system thread of the clocks, pinned to the last processor.
class _ClockThread : public _HwComponent<Clocks> {
 public:
  using _HwComponent<Clocks>::_HwComponent;
  ~_ClockThread() override;
  // Creates the thread unless it runs; raises XNtError on failure.
  void start(int32_t line);
  // Sets stop, waits up to 5 s for the thread and releases it.
  void stopThread();
  bool running() const { return thread != nullptr; }

  void* thread = nullptr;
  volatile bool stop = false;

 protected:
  virtual void _run() = 0;
  // Sleeps time unless stop is set first; false once stop is set.
  bool _pause(int64_t time);

 private:
  static void _entry(void* context);
};

class OverrunProtector : public _ClockThread {
 public:
  using _ClockThread::_ClockThread;
  const char* getName() const override { return "OverrunProtector"; }
  int32_t getId() const override { return 55; }
  // Computes the interval and starts the thread.
  int32_t startProtection();
  // Reads every narrow available clock once, so no wrap passes unseen.
  void _pass();

  int64_t interval = 0;

 protected:
  void _run() override;
};

class ClockAdjuster : public _ClockThread {
 public:
  using _ClockThread::_ClockThread;
  const char* getName() const override { return "ClockAdjuster"; }
  int32_t getId() const override { return 56; }
  // One recalibration of every clock against the master.
  void _pass();

 protected:
  void _run() override;
};

class Clocks : public _HwComponent<HwComponent> {
 public:
  // hpet and cpus may be null: their clocks are then not created.
  Clocks(HwComponent* hardware, _BiosInterface* bios, Cpus* cpus, HpetChip* hpet);
  ~Clocks() override;
  const char* getName() const override { return "Clocks"; }
  int32_t getId() const override { return 22; }
  int32_t prepare() override;
  int32_t activate() override;
  void deactivate() override;
  void unprepare() override;

  HardwareClock* masterClock();
  void startThreads();
  void stopThreads();
  // The first calibrated, not excluded clock in index order (the TSC only
  // while it may be master).
  HardwareClock* _chooseMaster();
  int32_t _calibrateAll();
  // Calibrates clock against the master.
  int32_t _calibrate(HardwareClock* clock);
  HardwareClock* clock(int32_t index) const { return index >= 0 && index < 7 ? table[index] : nullptr; }

  _SharedLock usage;
  HardwareClock* volatile master = nullptr;
  HardwareClock* externalReference = nullptr;
  // The seven clocks of the PC and the clocks of open network adapters.
  static constexpr int32_t kListCapacity = 16;
  _Ptr<HardwareClock> list[kListCapacity];  // in creation order
  int32_t count = 0;
  HardwareClock* table[7] = {};
  _Ptr<OverrunProtector> overrunProtector;
  _Ptr<ClockAdjuster> clockAdjuster;

  _BiosInterface* bios;
  Cpus* cpus;
  HpetChip* hpet;

  // The clocks prepared last, or null.
  static inline Clocks* _instance = nullptr;

 private:
  void _add(HardwareClock* clock);
};

// Samples A and B ten times and calibrates A against B at the narrowest
// window.
void _sampleClockPair(HardwareClock* a, HardwareClock* b);
int64_t _readMasterClock();
void _delay(int64_t time);
void _sleep(int64_t time);
bool _pollUntil(const _Closure<bool()>& condition, int32_t count, int64_t interval);

}  // namespace QXC
