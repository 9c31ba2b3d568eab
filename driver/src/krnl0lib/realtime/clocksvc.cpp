/*
 * Serves a numbered table of clocks: hardware counters, absolute times built on the master clock,
 * and delegates that rescale and shift another entry. Activating ClockSvc builds the table, either
 * directly or on a system thread that goes on to compare driver time with Windows time at
 * intervals and sets Windows time when the two drift apart. The system-time and power callbacks
 * leave a flag on the service, which the thread acts on in its next pass. The QX_ functions check
 * their arguments, look an entry up through the service instance, then read, describe, redirect or
 * convert it. Delegates hold plain pointers to their bases, so a base has to be in the table
 * before anything built on it.
 */
#include "krnl0lib/realtime/clocksvc.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/hardware.h"
#include "hw/percpu.h"
#include "kernel/krnlobject.h"
#include "kksyslib/sysreg.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/realtime/applicationtime.h"
#include "krnl0lib/frame/exportregistry.h"
#include "machine/instructions.h"
#include "nt/dpc.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/rtl_string.h"
#include "nt/seh.h"
#include "nt/status.h"
#include "nt/sysinfo.h"
#include "nt/systime.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/clocksvc";
constexpr int32_t kNotAvailable = qxErrorCode(QXERROR_NOT_SUPPORTED, 0xD);

bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }
// Quiet calls are left out of the trace as well as out of the error reports.
bool _tracing(int32_t flags) { return _tracingOn != 0 && !_quiet(flags); }

// Origins add up along chains of delegates, each scaled by a rate an
// application chose: the sums are taken in 128 bits and a result past the
// 64-bit range stops at its end rather than wrapping round to the other sign.
int64_t _saturate(__int128 value) {
  if (value > INT64_MAX) return INT64_MAX;
  if (value < INT64_MIN) return INT64_MIN;
  return int64_t(value);
}

// The product is formed before the division, so only the final quotient is truncated, toward zero:
// 3 * 10 / 4 gives 7. A divisor of 0, which is what an absent clock reports as its frequency,
// gives 0 instead of a divide fault.
__int128 _scaleWide(__int128 value, int64_t multiplier, int64_t divisor) {
  return divisor == 0 ? 0 : value * multiplier / divisor;
}

int64_t _scale(int64_t value, int64_t multiplier, int64_t divisor) {
  return _saturate(_scaleWide(value, multiplier, divisor));
}

Clocks* _clocks() { return Clocks::_instance; }

// kMaxClock is itself a valid index, hence the inclusive test. A null result covers three cases
// alike: no service, an id out of range and an empty slot.
ClockSource* _entry(int32_t id) {
  ClockSvc* service = ClockSvc::instance();
  return service != nullptr && id >= 0 && id <= kMaxClock ? service->table[id] : nullptr;
}

int64_t _tsc() { return int64_t(machine::rdtsc()); }

}  // namespace

// Master clock reading converted to units of kUnitsPerSecond (100 ns). With no master to convert
// by, the raw read is still called, so that its own handling of a missing master takes effect.
int64_t _masterTime() {
  Clocks* clocks = _clocks();
  HardwareClock* master = clocks != nullptr ? clocks->master : nullptr;
  return master != nullptr ? master->ticksToUnits(_readMasterClock(), kUnitsPerSecond) : _readMasterClock();
}

// ---- hardware entries ----------------------------------------------------------------

ClockHardwareEntry::ClockHardwareEntry(int32_t id, int32_t hardwareIndex)
    : ClockSource(id, kClockNotAvailable), clock(nullptr), hardwareIndex(hardwareIndex) {
  Clocks* clocks = _clocks();
  if (clocks == nullptr || clocks->state != HwComponent::kActive) return;
  clock = clocks->clock(hardwareIndex);
  if (clock == nullptr) return;
  flags = kClockUsable;
  if ((hardwareIndex == 4 || hardwareIndex == 5) && _currentRealTimeMode()) flags |= kClockWindowsProvided;
}

// Also stores the offset of the same calibration in calibrationOffset, so asking for the frequency
// refreshes that field.
int64_t ClockHardwareEntry::getFrequency() {
  if (clock == nullptr) return 0;
  // parameters() copies the pair under the clock's own switch, so the two
  // values always belong to one calibration.
  const ClockCalibration pair = clock->parameters();
  calibrationOffset = pair.offset;
  return pair.frequency;
}

// Rate and offset come from one parameters() call, so a recalibration between two calls cannot
// pair an old rate with a new offset. Unlike read(), this neither consults nor raises the largest
// value seen.
int64_t ClockHardwareEntry::readScaled(int64_t* frequency) {
  if (clock == nullptr) {
    *frequency = 0;
    return 0;
  }
  const ClockCalibration pair = clock->parameters();
  *frequency = pair.frequency;
  return clock->readExtended() + pair.offset;
}

// At Windows level the result does not run backwards between callers: the highest value handed out
// is kept in largest. At other execution levels the counter value is returned as read.
int64_t ClockHardwareEntry::read() {
  if (clock == nullptr) return 0;
  const int64_t value = clock->readExtended();
  if (_executionLevel() != kLevelWindows) return value;
  int64_t seen = __atomic_load_n(&largest, __ATOMIC_ACQUIRE);
  // A failed exchange reloads seen, so the loop ends either by storing value or by finding that
  // another processor has stored one at least as high. With value 100 and largest already 105, the
  // loop is skipped and 105 is returned.
  while (value > seen) {
    if (__atomic_compare_exchange_n(&largest, &seen, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return value;
  }
  return std::max(value, seen);
}

bool ClockHardwareEntry::isMasterClock() {
  Clocks* clocks = _clocks();
  if (clocks == nullptr || clocks->master == nullptr) _readMasterClock();  // raises "MasterClock not available"
  return clock != nullptr && clock == clocks->master;
}

// ---- derived and absolute entries ----------------------------------------------------

int64_t ClockDelegate::getFrequency() { return frequency != 0 ? frequency : base->getFrequency(); }

// Works down the chain recursively and gives the origin in this delegate's own units. A base
// origin of 20,000,000 at 10,000,000 per second, seen by a delegate of 1,000 per second with
// offset 5, gives 2,000 + 5 = 2,005.
int64_t ClockDelegate::getOrigin() {
  const int64_t baseOrigin = base->getOrigin();
  const __int128 scaled = baseOrigin == 0 ? 0 : _scaleWide(baseOrigin, getFrequency(), base->getFrequency());
  return _saturate(scaled + offset);
}

// Passes straight down, so the value and rate come from the clock at the end of the chain, with no
// delegate's rate or offset applied.
int64_t ClockDelegate::readScaled(int64_t* frequencyOut) { return base->readScaled(frequencyOut); }

// Scales the bottom clock's count in one step instead of once per link, so rounding does not build
// up along the chain; the offsets of all links come in through getOrigin(). A count of 50,000,019
// at 10,000,000 per second, read at 1,000,000 per second with origin 7, gives 5,000,001 + 7 =
// 5,000,008.
int64_t ClockDelegate::read() {
  int64_t baseFrequency = 0;
  __int128 value = base->readScaled(&baseFrequency);
  if (frequency != 0 && frequency != baseFrequency) value = _scaleWide(value, frequency, baseFrequency);
  return _saturate(value + getOrigin());
}

// _updateOffsets() puts the leap seconds into utcOffset; taking them out again here leaves the
// plain distance from master time to Windows system time.
int64_t ClockAbsoluteTimeUtc::getOffset() {
  ClockSvc* service = ClockSvc::instance();
  return service != nullptr ? service->utcOffset - int64_t(service->leapSeconds) * kUnitsPerSecond : 0;
}
int64_t ClockAbsoluteTimeUtc::read() { return _masterTime() + getOffset(); }
int64_t ClockAbsoluteTimeUtc::readScaled(int64_t* frequency) {
  *frequency = getFrequency();
  return read();
}

// Leap seconds stay in, unlike in the UTC entry. The factor 100 turns 100 ns units into
// nanoseconds, matching the factor that read() applies to the master time.
int64_t ClockAbsoluteTimePtp::getOffset() {
  ClockSvc* service = ClockSvc::instance();
  return ((service != nullptr ? service->utcOffset : 0) - kUnixEpochIn100ns) * 100;
}
int64_t ClockAbsoluteTimePtp::read() { return _masterTime() * 100 + getOffset(); }
int64_t ClockAbsoluteTimePtp::readScaled(int64_t* frequency) {
  *frequency = getFrequency();
  return read();
}

// ---- the table -----------------------------------------------------------------------

ClockSvc::ClockSvc() : _SingleInstance<ClockSvc>(this) {
  // A synchronization event wakes the thread once per set and then resets itself. firstPassDone is
  // a notification event, which stays set until _startAdjustThread() clears it.
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  KeInitializeMutex(&mutex, 0);
  KeInitializeEvent(&firstPassDone, NotificationEvent, FALSE);
  if (_kernel() != nullptr) _registerClockApi();
}

// The thread goes first because it works on the table and the offsets; the table goes last. Each
// step copes with having been done already, so destroying a deactivated service is fine.
ClockSvc::~ClockSvc() {
  _stopAdjustThread();
  _unregisterCallbacks();
  _deleteTable();
}

// Callbacks are registered before the table is built, so a time change during the setup is already
// noticed. A non-zero DisableAdjustClocks builds the table on the calling thread and starts no
// adjust thread; a missing value counts as 0.
int32_t ClockSvc::activate(bool on) {
  if (on) {
    _registerCallbacks();
    const int absent = 0;
    if (_readModuleDword(_string<char>("Clock"), _string<char>("DisableAdjustClocks"), &absent) != 0) {
      _setUpTable();
    } else {
      _startAdjustThread();
    }
  } else {
    _stopAdjustThread();
    _unregisterCallbacks();
    _deleteTable();
  }
  return Service::activate(on);
}

// ---- Windows callbacks -------------------------------------------------------------------

namespace {

// Create is FALSE, so this opens an existing system callback object and makes no new one. A
// non-null result carries a reference that _unregisterCallbacks() gives back.
PCALLBACK_OBJECT _openCallback(const WCHAR* path) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  PCALLBACK_OBJECT object = nullptr;
  return NT_SUCCESS(ExCreateCallback(&object, &attributes, FALSE, TRUE)) ? object : nullptr;
}

}  // namespace

// The null tests keep a second activation from registering the same routine twice. If one object
// cannot be opened, the other is still tried.
void ClockSvc::_registerCallbacks() {
  if (timeCallback == nullptr && (timeCallback = _openCallback(u"\\Callback\\SetSystemTime")) != nullptr)
    timeRegistration = ExRegisterCallback(timeCallback, &ClockSvc::_onSystemTimeSet, this);
  if (powerCallback == nullptr && (powerCallback = _openCallback(u"\\Callback\\PowerState")) != nullptr)
    powerRegistration = ExRegisterCallback(powerCallback, &ClockSvc::_onPowerState, this);
}

void ClockSvc::_unregisterCallbacks() {
  // The pairs hold addresses of the fields so that the loop can clear them. Unregistering comes
  // before dropping the reference to the object it was registered on, and the cleared fields let a
  // later activation register afresh.
  for (auto [object, registration] : {std::pair{&timeCallback, &timeRegistration},
                                      std::pair{&powerCallback, &powerRegistration}}) {
    if (*registration != nullptr) ExUnregisterCallback(*registration);
    if (*object != nullptr) ObDereferenceObject(*object);
    *registration = nullptr;
    *object = nullptr;
  }
}

// Sorts out who changed the time: timeSetByThread is raised by _adjustPass() just before its own
// change and used up here, while a change from elsewhere asks the next pass to recompute the
// offset.
void ClockSvc::_onSystemTimeSet(PVOID context, PVOID, PVOID) {
  auto* self = static_cast<ClockSvc*>(context);
  // The thread's own change must not move the UTC offset it was made from.
  if (self->timeSetByThread != 0) {
    self->timeSetByThread = 0;
  } else {
    self->recomputeUtcOffset = 1;
  }
}

// For PO_CB_SYSTEM_STATE_LOCK the second argument is 0 when the system is about to leave the
// working state and 1 when it has come back to it, so 0 leads to sleep and 1 to wake.
void ClockSvc::_onPowerState(PVOID context, PVOID argument1, PVOID argument2) {
  if (reinterpret_cast<uintptr_t>(argument1) != PO_CB_SYSTEM_STATE_LOCK) return;
  auto* self = static_cast<ClockSvc*>(context);
  const uintptr_t entering = reinterpret_cast<uintptr_t>(argument2);
  if (entering == 0) {
    _sleepHardware();
    // The master clock may stop or restart across the sleep.
    self->recomputeUtcOffset = 1;
  } else if (entering == 1) {
    _wakeHardware();  // reports "Failed to wake hardware" itself
  }
}

// ---- the clock-adjust thread ---------------------------------------------------------------

void ClockSvc::_startAdjustThread() {
  // stop and firstPassDone are reset before the thread exists; a leftover stop would end the new
  // thread at once, and a leftover firstPassDone would end the wait below early. If a thread is
  // already running, the call just triggers an extra pass.
  if (thread == nullptr) {
    stop = 0;
    KeClearEvent(&firstPassDone);
    HANDLE handle = nullptr;
    const NTSTATUS status =
        PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, &ClockSvc::_adjustClocksThread, this);
    if (!NT_SUCCESS(status)) {
      SourcePosition position(kSource, __LINE__);
      XNtError error("PsCreateSystemThread", status);
      _throwException(position, error);
    }
    // The object reference outlives the handle and is what _stopAdjustThread() later waits on and
    // releases.
    ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr);
    ZwClose(handle);
  }
  // Until the thread has set the table up and made one pass (20 s at most).
  KeSetEvent(&event, 0, FALSE);
  LARGE_INTEGER limit;
  // Negative limits are relative times in 100 ns units. The result of the wait is not examined, so
  // activation goes on after the limit even if the pass is still under way.
  limit.QuadPart = -200'000'000;
  KeWaitForSingleObject(&firstPassDone, Executive, KernelMode, FALSE, &limit);
}

// stop is set before the event, so the woken thread sees it and skips its pass. The adjust thread
// must not call this itself, since it would wait for its own end.
void ClockSvc::_stopAdjustThread() {
  if (thread == nullptr) return;
  stop = 1;
  KeSetEvent(&event, 0, FALSE);
  LARGE_INTEGER limit;
  limit.QuadPart = -50'000'000;
  if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
    // The thread still works on this service and its table: letting go of
    // it now would leave it running on freed memory.
    _logWarning("ClockSvc: the clock-adjust thread did not stop within 5 s");
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  }
  ObDereferenceObject(thread);
  thread = nullptr;
}

void ClockSvc::_adjustClocksThread(PVOID context) {
  static_cast<ClockSvc*>(context)->_adjustLoop();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Body of the adjust thread. The mutex is taken before the table is built and first released after
// the first pass, so another holder of the mutex cannot come in between; held records whether
// there is something to release when the guard is left early.
void ClockSvc::_adjustLoop() {
  const ULONG processors = KeQueryActiveProcessorCount(nullptr);
  // Pins the thread to the last processor, for example mask 0x80 with 8 processors, so the counter
  // readings compared during setup come from one processor. Beyond 64 processors the mask has no
  // bit for it and the affinity is left alone.
  const KAFFINITY previous =
      processors > 0 && processors <= 64 ? KeSetSystemAffinityThreadEx(KAFFINITY(1) << (processors - 1)) : 0;
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  bool held = true;
  const NTSTATUS crash = SehGuard([&] {
    PKTHREAD self = KeGetCurrentThread();
    // 31 is the highest priority and keeps other threads from interrupting the timing loops in
    // _fillWaitTable(). The old priority comes back before the long-running loop begins.
    const KPRIORITY priority = KeSetPriorityThread(self, 31);
    _setUpTable();
    KeSetPriorityThread(self, priority);
    while (stop == 0) {
      if (!held) {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        held = true;
      }
      LARGE_INTEGER interval;
      interval.QuadPart = -kAdjustInterval;
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &interval);
      // The wait may have ended because of a stop request, so the flag is tested again.
      // firstPassDone is set in that case too, which frees a starter that is still waiting.
      if (stop == 0) _adjustPass();
      KeReleaseMutex(&mutex, FALSE);
      held = false;
      KeSetEvent(&firstPassDone, 0, FALSE);
    }
  });
  if (crash != STATUS_SUCCESS) _reportError(crash, "ClockSvc::_adjustClocksThread; crashed", kSource, __LINE__);
  if (held) KeReleaseMutex(&mutex, FALSE);
  // Repeated here for the paths that never reach the end of a loop turn, such as a crash in the
  // setup; otherwise the starter would sit out its full limit.
  KeSetEvent(&firstPassDone, 0, FALSE);
  KeRevertToUserAffinityThreadEx(previous);
}

void ClockSvc::_adjustPass() {
  Clocks* clocks = _clocks();
  if (clocks != nullptr && clocks->state == HwComponent::kActive) {
    if (recomputeUtcOffset != 0) {
      // Cleared before the work, so a time change reported while the offsets are being recomputed
      // is picked up by the next pass. Recomputing ahead of the comparison makes the driver accept
      // a time set by somebody else instead of setting it back.
      recomputeUtcOffset = 0;
      _recomputeOffsets();
    }
    LARGE_INTEGER windowsTime;
    KeQuerySystemTime(&windowsTime);
    const int64_t driverTime = driverUtc();
    if (_needsAdjust(driverTime, windowsTime.QuadPart)) {
      // Raised ahead of the call because the notification may arrive before ZwSetSystemTime
      // returns. If the call fails, the flag is taken back, or the next change made by someone
      // else would be mistaken for the thread's own.
      timeSetByThread = 1;
      LARGE_INTEGER time;
      time.QuadPart = driverTime;
      if (!NT_SUCCESS(ZwSetSystemTime(&time, nullptr))) timeSetByThread = 0;
    }
  }
  __atomic_add_fetch(&adjustPasses, 1, __ATOMIC_SEQ_CST);
}

// The table owns its entries. Clearing waitTableValid sends QX_microDelay() to spinDelay(), which
// returns at once while entry 0 is missing.
void ClockSvc::_deleteTable() {
  for (ClockSource*& entry : table) {
    delete entry;
    entry = nullptr;
  }
  waitTableValid = false;
}

// With create, an empty slot gets a delegate of entry 0 running at kUnitsPerSecond with no offset.
// Without an entry 0 there is nothing to build on and the result stays null.
ClockSource* ClockSvc::getClock(int32_t id, bool create) {
  if (id < 0 || id > kMaxClock) return nullptr;
  if (table[id] == nullptr && create && table[0] != nullptr)
    table[id] = new ClockDelegate(id, kUnitsPerSecond, 0, 0, table[0]);
  return table[id];
}

void ClockSvc::_setUpTable() {
  // Hands ownership to the table and deletes whatever held the slot before, so the slot's old
  // pointer must not be used afterwards.
  auto place = [this](ClockSource* entry) {
    delete table[entry->id];
    table[entry->id] = entry;
  };
  auto* performance = new ClockPerformanceCounter;
  place(performance);
  place(new _ClockHardwareClock<2, 0>);
  place(new _ClockHardwareClock<3, 2>);
  place(new _ClockHardwareClock<4, 3>);
  place(new _ClockHardwareClock<6, 5>);
  place(new _ClockHardwareClock<7, 1>);
  place(new ClockAbsoluteTimeUtc);
  place(new ClockAbsoluteTimePtp);

  // Master: the last usable hardware entry in id order that is the master.
  int32_t masterId = -1;
  Clocks* hardware = _clocks();
  // Tested before the loop because isMasterClock() would otherwise call the master read that
  // raises an error when there is no master.
  const bool hasMaster = hardware != nullptr && hardware->master != nullptr;
  for (int32_t id = 1; id <= 7 && hasMaster; ++id) {
    ClockSource* entry = table[id];
    if (entry == nullptr || (entry->flags & kClockUsable) == 0) continue;
    if ((entry->flags & (kClockNotAvailable | kClockDelegateFlag)) != 0) continue;
    if (entry->isMasterClock()) masterId = id;
  }
  // Frequency 0 and offset 0 make entry 0 a plain view of the master, at the master's own rate.
  // With no master found, it is not placed here.
  if (masterId > 0) place(new ClockDelegate(0, 0, 0, masterId, table[masterId]));

  // Works out from its rate which entry the performance counter runs on. Exact matches are tested
  // first; then entry 7 is chosen if the rates differ by less than a sixteenth of the master's.
  // With a master of 3,200,000,000 the margin is 200,000,000, so a counter of 10,000,000 against
  // 14,318,180 gives 7, while a counter of 3,200,000,000 falls to 2. Without an entry 0 the margin
  // is 0 and cannot be met.
  const int64_t counterFrequency = performance->getFrequency();
  const bool hpetUsable = (table[7]->flags & kClockNotAvailable) == 0;
  const int64_t fast = counterFrequency > 1'000'000'000 ? 2 : 0;
  if (counterFrequency == kPitFrequency) {
    performance->runsOn = 5;
  } else if (counterFrequency == kPmTimerFrequency) {
    performance->runsOn = 4;
  } else if (!hpetUsable) {
    performance->runsOn = int32_t(fast);
  } else {
    const int64_t masterFrequency = table[0] != nullptr ? table[0]->getFrequency() : 0;
    const int64_t difference = counterFrequency - table[7]->getFrequency();
    performance->runsOn = (difference < 0 ? -difference : difference) < masterFrequency / 16 ? 7 : int32_t(fast);
  }

  _fillWaitTable();

  // Each constructor below receives its base pointer straight from the table, so the order
  // matters: 8 before 9, 11 before 14 and 17, 15 before 16, 18 before 19, 22 before 23.
  if (table[8] == nullptr && table[0] != nullptr) {
    ClockSource* zero = table[0];
    // When the counter runs at the PM timer rate but entry 4 has no usable hardware, the counter
    // stands in for it through a delegate of entry 1.
    if (performance->runsOn == 4 && (table[4]->flags & kClockUsable) == 0)
      place(new ClockDelegate(4, kPmTimerFrequency, 0, 1, performance));
    if (performance->runsOn == 4 || performance->runsOn == 5)
      place(new ClockDelegate(5, kPitFrequency, 0, 1, performance));
    place(new ClockDelegate(8, 0, 0, 0, zero));
    auto* nine = new ClockDelegate(9, kUnitsPerSecond, 0, 8, table[8]);
    // Marks an entry that converts the caller's value instead of reading a clock; _readClock()
    // holds that branch.
    nine->flags |= kClockConvertFlag;
    place(nine);
    place(new ClockDelegate(10, kPitFrequency, 0, 0, zero));
    place(new ClockDelegate(11, kUnitsPerSecond, 0, 0, zero));
    place(new ClockDelegate(14, 1'000'000, 0, 11, table[11]));
    place(new ClockDelegate(17, 1'000, 0, 11, table[11]));
    place(new ClockDelegate(13, kUnitsPerSecond, 0, 12, table[12]));
    // Offsets are in the delegate's own units, here 1,000,000 per second. The constants in this
    // block appear again in _updateOffsets(), which writes over them, so both places must change
    // together.
    place(new ClockDelegate(15, 1'000'000, -11'644'473'600'000'000, 12, table[12]));
    place(new ClockDelegate(16, 1'000'000, 0, 15, table[15]));
    place(new ClockDelegate(18, 1'000, -11'960'006'400'000, 12, table[12]));
    place(new ClockDelegate(19, 1'000, 0, 18, table[18]));
    place(new ClockDelegate(20, 1'000'000'000, -946'684'800'000'000'000, 24, table[24]));
    auto* twentyOne = new ClockDelegate(21, 1'000'000'000, -946'684'800'000'000'000, 24, table[24]);
    twentyOne->flags |= kClockConvertFlag;
    place(twentyOne);
    place(new ClockDelegate(22, 1'000, -441'763'235'000, 24, table[24]));
    place(new ClockDelegate(23, 1'000, 0, 22, table[22]));
  }

  // Comes last because the offsets are written into entries that must already be in the table.
  _recomputeOffsets();
}

// Does nothing while utcFrozen is set, while the hardware clocks are inactive or before entry 0
// exists; the previous offsets then stay in force.
void ClockSvc::_recomputeOffsets() {
  Clocks* clocks = _clocks();
  if (clocks != nullptr && clocks->state == HwComponent::kActive && !utcFrozen && table[0] != nullptr) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // No time zone is known to the simulated Windows: local time is UTC.
    _updateOffsets(now.QuadPart, now.QuadPart);
  }
}

// Chooses utcOffset so that driverUtc() equals systemTime at this moment. In seconds: system time
// 1,000, leap seconds 37 and master time 400 give 637, and driverUtc() then yields 400 + 637 - 37
// = 1,000.
void ClockSvc::_updateOffsets(int64_t systemTime, int64_t localTime) {
  utcOffset = systemTime + int64_t(leapSeconds) * kUnitsPerSecond - _masterTime();
  // Rounded to whole minutes: time zones differ from UTC by minutes only.
  localBias = ((localTime - systemTime) / kUnitsPerSecond + 30) / 60 * 600'000'000;
  // The bias is divided down to each entry's rate. Two hours are 72,000,000,000 units, which
  // become 7,200,000,000 for entry 16 and 7,200,000 for entry 19. Every recompute writes this
  // list, so an offset that an application set on one of these ids lasts until the next one.
  const struct {
    int32_t id;
    int64_t offset;
  } offsets[] = {
      {13, localBias},
      {15, -11'644'473'600'000'000},
      {16, localBias / 10},
      {18, -11'960'006'400'000},
      {19, localBias / 10'000},
      {20, -946'684'800'000'000'000},
      {21, -946'684'800'000'000'000},
      {22, -441'763'235'000},
      {23, localBias / 10'000},
  };
  for (const auto& o : offsets)
    if (table[o.id] != nullptr) table[o.id]->setOffset(o.offset);
}

// Removes the source's origin, rescales the elapsed count and adds the target's origin. From 5,100
// with origin 100 at 1,000 per second to a clock of 1,000,000 per second with origin 7, the result
// is 5,000,000 + 7 = 5,000,007. A source frequency of 0 yields just the target's origin.
int64_t ClockSvc::_convert(int64_t value, ClockSource* from, ClockSource* to) {
  // A difference of two 64-bit values times a 64-bit rate fits in 128 bits.
  return _saturate(_scaleWide(__int128(value) - from->getOrigin(), to->getFrequency(), from->getFrequency()) +
                   to->getOrigin());
}

int64_t ClockSvc::driverUtc() { return _masterTime() + utcOffset - int64_t(leapSeconds) * kUnitsPerSecond; }

// A difference of exactly kAdjustLimit, in either direction, already counts as too large.
bool ClockSvc::_needsAdjust(int64_t driverTime, int64_t windowsTime) {
  const int64_t difference = driverTime - windowsTime;
  return difference >= kAdjustLimit || difference <= -kAdjustLimit;
}

// Only type 1 is known. data must have room for pmTimerPort, and a port of 0 means there is none
// to report.
int32_t ClockSvc::getConfig(int32_t type, void* data) {
  if (type != 1) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (pmTimerPort == 0) return QXERROR_UNSUPPORTED_DEVICE;
  std::memcpy(data, &pmTimerPort, sizeof pmTimerPort);
  return 0;
}

// ---- active waits ----------------------------------------------------------------------

void ClockSvc::_fillWaitTable() {
  waitTableValid = false;
  ClockSource* tsc = table[2];
  if (tsc == nullptr || (tsc->flags & (kClockNotAvailable | kClockWindowsProvided)) != 0) return;
  // Ticks for 8192 units of 100 ns, halved for each following entry. At 3,000,000,000 ticks per
  // second the first entry is 2,457,600 and the one for a single unit is 300, so a wait can be put
  // together by addition alone.
  int64_t ticks = _scale(tsc->getFrequency(), 8192, kUnitsPerSecond);
  for (int64_t& entry : waitTicks) {
    entry = ticks;
    ticks /= 2;
  }
  if ((tsc->flags & kClockUsable) == 0) return;
  // Taking the smallest of 1,000 runs drops those stretched by interrupts. _tableWait(0) returns
  // before its spin loop, so the second series measures the fixed cost of a call, from which the
  // cost of the two counter reads is taken. With 25 and 85 ticks the overhead becomes 85 - 25 + 30
  // = 90.
  int64_t back = INT64_MAX, wait = INT64_MAX;
  waitOverhead = 0;
  for (int i = 0; i < 1000; ++i) {
    const int64_t a = _tsc();
    back = std::min(back, _tsc() - a);
  }
  for (int i = 0; i < 1000; ++i) {
    const int64_t a = _tsc();
    _tableWait(0);
    wait = std::min(wait, _tsc() - a);
  }
  waitOverhead = wait - back + 30;
  // Set last, once ticks and overhead are both in place, because QX_microDelay() uses the table as
  // soon as it sees this flag.
  waitTableValid = true;
}

// Waits delay units of 100 ns. The start is read first, so the time spent adding up counts toward
// the wait. A delay of 10,000 splits into 8192 + 1024 + 512 + 256 + 16, which at 3,000,000,000
// ticks per second adds up to 3,000,000 ticks.
void ClockSvc::_tableWait(uint32_t delay) {
  const int64_t start = _tsc();
  int64_t sum = 0;
  while (delay >= 8192) {
    sum += waitTicks[0];
    delay -= 8192;
  }
  for (int bit = 0; bit < 13; ++bit)
    if ((delay & (4096u >> bit)) != 0) sum += waitTicks[bit + 1];
  // A wait no longer than the call's own overhead is already over.
  if (waitOverhead >= sum) return;
  const int64_t ticks = sum - waitOverhead;
  while (_tsc() - start < ticks) {
  }
}

// Spins on the clock directly beneath entry 0 and needs no wait table. delay is in 100 ns units,
// but the return value is in ticks of that clock; it is 0 when there is no clock to wait on.
int64_t ClockSvc::spinDelay(int64_t delay) {
  ClockSource* zero = table[0];
  if (zero == nullptr) return 0;
  ClockSource* base = getClock(zero->getBaseId(), false);
  if (base == nullptr) return 0;
  const int64_t ticks = _scale(base->getFrequency(), delay, kUnitsPerSecond);
  const int64_t start = base->read();
  int64_t waited = 0;
  while ((waited = base->read() - start) < ticks) {
  }
  return waited;
}

uint32_t ClockSvc::_measureTscKhz() {
  ClockSource* tsc = table[2];
  if (tsc == nullptr) return uint32_t((table[0] != nullptr ? table[0]->getFrequency() : 0) / 1000);
  int64_t samples[12];
  for (int64_t& sample : samples) {
    const int64_t a = _tsc();
    _delay(1000);
    sample = _tsc() - a;
  }
  // Sorting lets the smallest and largest of the 12 samples be dropped, so a single disturbed
  // delay does not shift the mean of the other ten. A mean of 300,000 ticks per 1,000 units gives
  // 3,000,000,000 per second, returned as 3,000,000 kHz.
  std::sort(samples, samples + 12);
  int64_t sum = 0;
  for (int i = 1; i < 11; ++i) sum += samples[i];
  const int64_t frequency = sum / 10 * kUnitsPerSecond / 1000;
  return uint32_t(frequency / 1000);
}

// ---- API -------------------------------------------------------------------------------

namespace {

// The text goes in as an argument to "%s", so a percent sign in a message is not taken for a
// format.
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }

int32_t _readClock(int64_t* pClock, int32_t clockId, bool quiet) {
  ClockSource* entry = _entry(clockId);
  if (entry == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Clock source not found", __LINE__);
  if ((entry->flags & kClockNotAvailable) != 0) return kNotAvailable;
  int64_t value = 0;
  // For a converting entry pClock is input as well as output: the caller's reading of clock 8
  // comes in and its value in 100 ns units goes out. With clock 8 at 2,000,000,000 per second and
  // origin 0, 6,000,000 becomes 30,000.
  if ((entry->flags & kClockConvertFlag) != 0) {
    if (nt::copyFromUser(&value, pClock, sizeof value) != 0) return QXERROR_INVALID_ADDRESS;
    ClockSource* eight = _entry(8);
    value = eight == nullptr
                ? 0
                : _saturate(_scaleWide(__int128(value) - eight->getOrigin(), kUnitsPerSecond, eight->getFrequency()));
  } else {
    value = entry->read();
  }
  return nt::copyToUser(pClock, &value, sizeof value) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

// Takes one copy of the caller's structure, and the callers work from that copy from then on.
// Quiet calls skip the structSize and id tests, so each caller still has to check the id itself.
bool _checkSource(QXClockSource* pClockSource, int32_t id, bool quiet, int32_t* result, QXClockSource* copy) {
  if (!quiet) {
    if (pClockSource == nullptr) {
      *result = _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                     "Bad value for 1st parameter 'pClockSource' (pClockSource == null)", __LINE__);
      return false;
    }
  }
  if (pClockSource == nullptr || nt::copyFromUser(copy, pClockSource, sizeof *copy) != 0) {
    *result = qxErrorCode(QXERROR_BAD_PARAMETER, 1);
    return false;
  }
  if (!quiet) {
    if (copy->structSize != int32_t(sizeof(QXClockSource))) {
      *result = _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                     "Member 'structSize' in QXClockSource must be set correctly for 1st parameter 'pClockSource' or "
                     "kernel version too old",
                     __LINE__);
      return false;
    }
    if (id > kMaxClock || id < 0) {
      *result = _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                     "Bad value for 2nd parameter 'clockId' (clockId > MAX_CLOCK)", __LINE__);
      return false;
    }
  }
  return true;
}

}  // namespace

// The quiet flag travels inside clockId and has to be masked off before the id is compared or used
// as an index. Quiet calls skip the range test here and rely on the one in _entry().
int QX_getClock(int64_t* pClock, int32_t clockId) {
  const bool quiet = (clockId & QX_FLAG_QUIET) != 0;
  const int32_t id = clockId & ~QX_FLAG_QUIET;
  if (_tracing(clockId)) _logApi(kMsgIdApi, "QX_getClock(pClock=%p, clockId=%d)", static_cast<void*>(pClock), id);
  if (!quiet) {
    if (pClock == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'pClock' (pClock == null)",
                  __LINE__);
    if (id > kMaxClock || id < 0)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'clockId' (clockId > MAX_CLOCK)",
                  __LINE__);
  }
  if (pClock == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  return _readClock(pClock, id, quiet);
}

int QX_getClockSource(QXClockSource* pClockSource, int32_t clockId) {
  const bool quiet = (clockId & QX_FLAG_QUIET) != 0;
  const int32_t id = clockId & ~QX_FLAG_QUIET;
  if (_tracing(clockId))
    _logApi(kMsgIdApi, "QX_getClockSource(pClockSource=%p, clockId=%d)", static_cast<void*>(pClockSource), id);
  QXClockSource copy{};
  int32_t result = 0;
  if (!_checkSource(pClockSource, id, quiet, &result, &copy)) return result;
  ClockSource* entry = _entry(id);
  if (entry == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Clock source not found", __LINE__);
  copy.flags = entry->flags;
  // An unavailable clock is still described, with its flags and base id, but its rate and offset
  // are reported as 0 without asking the entry.
  const bool missing = (entry->flags & kClockNotAvailable) != 0;
  copy.frequency = missing ? 0 : entry->getFrequency();
  copy.offset = missing ? 0 : entry->getOffset();
  copy.baseClockId = entry->getBaseId();
  return nt::copyToUser(pClockSource, &copy, sizeof copy) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

// Redirects a delegate to another base, rate and offset. Ids below 8 are refused, and an unused id
// from 8 up first gets a default delegate. Everything is checked before the first field of the
// delegate is written, so a refused call leaves an existing one as it was.
int QX_setClockSource(QXClockSource* pClockSource, int32_t clockId) {
  const bool quiet = (clockId & QX_FLAG_QUIET) != 0;
  const int32_t id = clockId & ~QX_FLAG_QUIET;
  if (_tracing(clockId))
    _logApi(kMsgIdApi, "QX_setClockSource(pClockSource=%p, clockId=%d)", static_cast<void*>(pClockSource), id);
  QXClockSource copy{};
  int32_t result = 0;
  if (!_checkSource(pClockSource, id, quiet, &result, &copy)) return result;
  if (!_applicationTimeInRange(copy.offset))
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'pClockSource' (offset out of range)", __LINE__);
  ClockSvc* service = ClockSvc::instance();
  if (service == nullptr || id < 8 || id > kMaxClock)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Clock source not found", __LINE__);
  ClockSource* entry = service->getClock(id, true);
  if (entry == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Clock source not found", __LINE__);
  if ((entry->flags & kClockDelegateFlag) == 0)
    return quiet ? QXERROR_ACCESS_FAILED : _bad(QXERROR_ACCESS_FAILED, "ClockSource is not a clock delegate", __LINE__);
  // A delegate must end on a clock that exists and must not lead back to
  // itself, or every reading would follow a loop.
  ClockSource* base = service->getClock(copy.baseClockId, false);
  // Reaching the entry itself means a loop. Entry 14 rests on 11, so giving 11 the base 14 walks
  // 14, then 11, and is refused. The walk ends because accepted changes keep the existing chains
  // free of loops.
  for (ClockSource* walk = base; walk != nullptr;) {
    if (walk == entry) {
      base = nullptr;
      break;
    }
    auto* next = dynamic_cast<ClockDelegate*>(walk);
    walk = next != nullptr ? next->base : nullptr;
  }
  if (base == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Clock source not found", __LINE__);
  // The delegate flag tested above is what justifies this cast. It is put back into the caller's
  // flags, or a later call would no longer accept the entry as a delegate.
  auto* delegate = static_cast<ClockDelegate*>(entry);
  delegate->flags = copy.flags | kClockDelegateFlag;
  delegate->frequency = copy.frequency;
  delegate->offset = copy.offset;
  delegate->baseId = copy.baseClockId;
  delegate->base = base;
  return 0;
}

// pValue is both input and output, and it is left untouched when a check fails. The quiet flag
// comes in flags here, so the clock ids are used as passed.
int QX_convertClock(int64_t* pValue, int32_t clockIdFrom, int32_t clockIdTo, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_convertClock(pValue=%p, clockIdFrom=%d, clockIdTo=%d, flags=%08X)",
            static_cast<void*>(pValue), clockIdFrom, clockIdTo, unsigned(flags));
  if (pValue == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                                "Bad value for 1st parameter 'pValue' (pValue == null)", __LINE__);
  ClockSource* from = _entry(clockIdFrom);
  if (from == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Clock source not found", __LINE__);
  ClockSource* to = _entry(clockIdTo);
  if (to == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Clock source not found", __LINE__);
  int64_t value = 0;
  if (nt::copyFromUser(&value, pValue, sizeof value) != 0) return QXERROR_INVALID_ADDRESS;
  if (!_applicationTimeInRange(value))
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                                "Bad value for 1st parameter 'pValue' (*pValue out of range)", __LINE__);
  value = ClockSvc::_convert(value, from, to);
  return nt::copyToUser(pValue, &value, sizeof value) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

int QX_microDelay(uint32_t delay) {
  ClockSvc* service = ClockSvc::instance();
  if (service == nullptr) return 0;
  // Waits of up to 10,000 units (1 ms) take the measured path and are not traced, since a log call
  // could take longer than the wait itself.
  if (delay <= 10'000 && service->waitTableValid) {
    service->_tableWait(delay);
    return 0;
  }
  if (_tracingOn != 0) _logApi(kMsgIdApi, "QX_microDelay(delay=%u)", delay);
  service->spinDelay(delay);
  return 0;
}

int QX_calibrateMachineTime(uint32_t* pFrequency, int32_t flags) {
  _logWarning("QX_calibrateMachineTime is obsolete, do not use it anymore");
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_calibrateMachineTime(pFrequency=%p, flags=%08X)", static_cast<void*>(pFrequency),
            unsigned(flags));
  if (pFrequency == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                                "Bad value for 1st parameter 'pFrequency' (pFrequency == null)", __LINE__);
  _logWarning("Do not use obsolete function 'QX_calibrateMachineTime'!");
  // Any flag other than quiet ends the call with success and leaves *pFrequency unwritten.
  if ((flags & ~QX_FLAG_QUIET) != 0) return 0;
  ClockSvc* service = ClockSvc::instance();
  const uint32_t khz = service != nullptr ? service->_measureTscKhz() : 0;
  nt::copyToUser(pFrequency, &khz, sizeof khz);
  return 0;
}

namespace {

int32_t _obsoleteRead(int64_t* p, int32_t clockId, const char* name, const char* parameter, const char* nullText) {
  _logWarning("%s is obsolete, do not use it anymore", name);
  if (_tracingOn != 0) _logApi(kMsgIdApi, "%s(%s=%p)", name, parameter, static_cast<void*>(p));
  if (p == nullptr) return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), nullText, __LINE__);
  _logWarning("Do not use obsolete function '%s'!", name);
  // The quiet flag keeps QX_getClock() from tracing the call a second time under another name; the
  // null pointer has already been reported above.
  return QX_getClock(p, clockId | QX_FLAG_QUIET);
}

}  // namespace

int QX_getSystemTicks(int64_t* pSystemTicks) {
  return _obsoleteRead(pSystemTicks, 10, "QX_getSystemTicks", "pSystemTicks",
                       "Bad value for 1st parameter 'pSystemTicks' (pSystemTicks == null)");
}
// Entry 17 runs at 1,000 per second on entry 11, so the result is in milliseconds.
int QX_getSystemTime(int64_t* pSystemTime) {
  return _obsoleteRead(pSystemTime, 17, "QX_getSystemTime", "pSystemTime",
                       "Bad value for 1st parameter 'pSystemTime' (pSystemTime == null)");
}
int QX_getMachineTime(int64_t* pMachineTime) {
  return _obsoleteRead(pMachineTime, 11, "QX_getMachineTime", "pMachineTime",
                       "Bad value for 1st parameter 'pMachineTime' (pMachineTime == null)");
}
int QX_getAbsTime(int64_t* pAbsTime) {
  return _obsoleteRead(pAbsTime, 12, "QX_getAbsTime", "pAbsTime",
                       "Bad value for 1st parameter 'pAbsTime' (pAbsTime == null)");
}

// Called from the ClockSvc constructor when a kernel object exists. Each name is paired with its
// function by hand, so renaming one means changing both.
void _registerClockApi() {
  _registerApiFunction(539, 120, "QX_calibrateMachineTime", &QX_calibrateMachineTime);
  _registerApiFunction(56, 121, "QX_getSystemTicks", &QX_getSystemTicks);
  _registerApiFunction(415, 122, "QX_getSystemTime", &QX_getSystemTime);
  _registerApiFunction(535, 123, "QX_getMachineTime", &QX_getMachineTime);
  _registerApiFunction(588, 124, "QX_getAbsTime", &QX_getAbsTime);
  _registerApiFunction(134, 125, "QX_getClock", &QX_getClock);
  _registerApiFunction(839, 126, "QX_getClockSource", &QX_getClockSource);
  _registerApiFunction(421, 127, "QX_setClockSource", &QX_setClockSource);
  _registerApiFunction(84, 128, "QX_microDelay", &QX_microDelay);
  _registerApiFunction(910, 129, "QX_convertClock", &QX_convertClock);
}

}  // namespace QXC
