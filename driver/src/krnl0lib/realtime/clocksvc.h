// The numbered clocks (ids 0..63): hardware clocks under fixed ids, derived
// clocks that scale and shift another clock, UTC and PTP time, conversion
// between any two, and the active waits of the API.
#pragma once

#include "krnl0lib/frame/kernel.h"
#include "nt/callback.h"
#include "nt/dispatcher.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class HardwareClock;

constexpr int32_t kMaxClock = 63;
constexpr int32_t kClockCount = 64;

constexpr uint32_t kClockDelegateFlag = 0x1;
constexpr uint32_t kClockConvertFlag = 0x2;
constexpr uint32_t kClockUsable = 0x02000000;
constexpr uint32_t kClockNotAvailable = 0x10000000;
constexpr uint32_t kClockWindowsProvided = 0x40000000;

constexpr int64_t kPitFrequency = 1'193'182;
constexpr int64_t kPmTimerFrequency = 3'579'545;
constexpr int64_t kUnixEpochIn100ns = 116'444'736'000'000'000;  // 1970 on the 1601 scale
constexpr int64_t kAdjustLimit = 200'001;                        // 20.0001 ms
constexpr int64_t kAdjustInterval = 5'000'000;                   // 0.5 s between adjust passes

class ClockSource {
 public:
  ClockSource(int32_t id, uint32_t flags) : flags(flags), id(id) {}
  virtual ~ClockSource() = default;
  virtual int32_t getBaseId() { return 0; }
  virtual void setOffset(int64_t) {}
  virtual int64_t getOrigin() { return 0; }
  virtual int64_t getFrequency() = 0;
  virtual int64_t getOffset() { return 0; }
  virtual int64_t readScaled(int64_t* frequency) = 0;
  virtual int64_t read() = 0;
  virtual bool isMasterClock() { return false; }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* entry) { _freeBlock(entry); }

  uint32_t flags;
  int32_t id;
};

// A hardware clock of the hardware layer under a clock id.
class ClockHardwareEntry : public ClockSource {
 public:
  ClockHardwareEntry(int32_t id, int32_t hardwareIndex);
  int64_t getFrequency() override;
  int64_t getOffset() override { return calibrationOffset; }
  int64_t readScaled(int64_t* frequency) override;
  int64_t read() override;
  bool isMasterClock() override;

  HardwareClock* clock;  // null when the hardware layer has none
  int32_t hardwareIndex;
  int64_t calibrationOffset = 0;
  // The largest value a Windows thread read: time never runs back for them.
  alignas(8) int64_t largest = 0;
};

template <int32_t Id, int32_t Hardware>
class _ClockHardwareClock : public ClockHardwareEntry {
 public:
  _ClockHardwareClock() : ClockHardwareEntry(Id, Hardware) {}
};

class ClockPerformanceCounter final : public _ClockHardwareClock<1, 4> {
 public:
  int32_t runsOn = 0;  // the clock id the performance counter counts
};

class ClockDelegate final : public ClockSource {
 public:
  ClockDelegate(int32_t id, int64_t frequency, int64_t offset, int32_t baseId, ClockSource* base)
      : ClockSource(id, kClockUsable | kClockDelegateFlag), frequency(frequency), offset(offset), baseId(baseId),
        base(base) {}
  int32_t getBaseId() override { return baseId; }
  void setOffset(int64_t value) override { offset = value; }
  int64_t getOrigin() override;
  int64_t getFrequency() override;
  int64_t getOffset() override { return offset; }
  int64_t readScaled(int64_t* frequency) override;
  int64_t read() override;

  int64_t frequency;
  int64_t offset;
  int32_t baseId;
  ClockSource* base;
};

class ClockAbsoluteTimeUtc final : public ClockSource {
 public:
  ClockAbsoluteTimeUtc() : ClockSource(12, kClockUsable) {}
  int64_t getFrequency() override { return 10'000'000; }
  int64_t getOffset() override;
  int64_t readScaled(int64_t* frequency) override;
  int64_t read() override;
};

class ClockAbsoluteTimePtp final : public ClockSource {
 public:
  ClockAbsoluteTimePtp() : ClockSource(24, kClockUsable) {}
  int64_t getFrequency() override { return 1'000'000'000; }
  int64_t getOffset() override;
  int64_t readScaled(int64_t* frequency) override;
  int64_t read() override;
};

#pragma pack(push, 4)
struct QXClockSource {
  int32_t structSize;  // 28
  uint32_t flags;
  int64_t frequency;
  int64_t offset;
  int32_t baseClockId;
};
#pragma pack(pop)
static_assert(sizeof(QXClockSource) == 28 && offsetof(QXClockSource, frequency) == 8 &&
              offsetof(QXClockSource, offset) == 16 && offsetof(QXClockSource, baseClockId) == 24);

class ClockSvc final : public Service, public _SingleInstance<ClockSvc> {
 public:
  ClockSvc();
  ~ClockSvc() override;
  const char* getName() const override { return "ClockSvc"; }
  int32_t getConfig(int32_t type, void* data) override;
  // Sets the table up (true) or deletes every entry (false).
  int32_t activate(bool on) override;

  // The Windows callbacks on system-time changes and power transitions,
  // registered once; unregistered at deactivation.
  void _registerCallbacks();
  void _unregisterCallbacks();
  static void _onSystemTimeSet(PVOID context, PVOID argument1, PVOID argument2);
  static void _onPowerState(PVOID context, PVOID argument1, PVOID argument2);

  // The clock-adjust system thread: sets the table up, then every 0.5 s
  // keeps Windows' time within 20 ms of the driver's UTC.
  void _startAdjustThread();
  void _stopAdjustThread();
  static void _adjustClocksThread(PVOID context);
  void _adjustLoop();
  // One pass (the service mutex held): a Windows time change recomputes the
  // UTC offset, a drift of 20.0001 ms or more sets Windows' time.
  void _adjustPass();

  // Steps 2..7 of the set-up: the hardware, absolute and derived entries and
  // the offsets from Windows' time.
  void _setUpTable();
  // The UTC offset and local-time bias from Windows' system and local time
  // (100 ns since 1601), and the offsets of the entries that depend on them.
  void _updateOffsets(int64_t systemTime, int64_t localTime);
  // Step 7 of the set-up: the offsets from Windows' time now, while the
  // hardware clocks are active and the UTC offset is not frozen.
  void _recomputeOffsets();
  // The entry of id; an empty entry asked for with create becomes a delegate
  // of 10 MHz on clock 0.
  ClockSource* getClock(int32_t id, bool create);
  void _deleteTable();

  // frequency(to) * (value - origin(from)) / frequency(from) + origin(to).
  static int64_t _convert(int64_t value, ClockSource* from, ClockSource* to);
  // The driver's UTC as the adjust pass compares it with Windows' time.
  int64_t driverUtc();
  // One adjust decision: true when Windows' time must be set to driverUtc.
  static bool _needsAdjust(int64_t driverTime, int64_t windowsTime);

  int64_t spinDelay(int64_t delay);
  void _tableWait(uint32_t delay);
  void _fillWaitTable();
  uint32_t _measureTscKhz();

  ClockSource* table[kClockCount] = {};
  int64_t utcOffset = 0;    // master-time relative, includes the leap seconds
  int32_t leapSeconds = 0;
  bool utcFrozen = false;
  int64_t localBias = 0;
  volatile uint8_t timeSetByThread = 0;
  volatile uint8_t recomputeUtcOffset = 0;
  uint16_t pmTimerPort = 0;

  // Shared with the adjust thread: the event wakes it early, the mutex is
  // held while it sets the table up and during every pass.
  KEVENT event;
  KMUTEX mutex;
  // Set by the thread after its set-up and first pass, for the activation
  // that waits for both (the thread takes the mutex again at once, so the
  // mutex alone would not tell).
  KEVENT firstPassDone;
  volatile uint8_t stop = 0;
  PVOID thread = nullptr;
  PCALLBACK_OBJECT timeCallback = nullptr;
  PCALLBACK_OBJECT powerCallback = nullptr;
  PVOID timeRegistration = nullptr;
  PVOID powerRegistration = nullptr;
  // Passes the adjust thread has completed.
  volatile uint32_t adjustPasses = 0;

  // Active-wait table: TSC ticks of 8192 / 2^i units of 100 ns.
  int64_t waitTicks[14] = {};
  int64_t waitOverhead = 0;
  bool waitTableValid = false;
};

// The master hardware clock's reading in 100-ns units.
int64_t _masterTime();

void _registerClockApi();

int QX_getClock(int64_t* pClock, int32_t clockId);
int QX_getClockSource(QXClockSource* pClockSource, int32_t clockId);
int QX_setClockSource(QXClockSource* pClockSource, int32_t clockId);
int QX_convertClock(int64_t* pValue, int32_t clockIdFrom, int32_t clockIdTo, int32_t flags);
int QX_microDelay(uint32_t delay);
int QX_calibrateMachineTime(uint32_t* pFrequency, int32_t flags);
int QX_getSystemTicks(int64_t* pSystemTicks);
int QX_getSystemTime(int64_t* pSystemTime);
int QX_getMachineTime(int64_t* pMachineTime);
int QX_getAbsTime(int64_t* pAbsTime);

}  // namespace QXC
