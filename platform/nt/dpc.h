// Deferred procedure calls, kernel timers, high-resolution timers and the
// system work queue.
//
// Each Windows processor has a host worker thread that sits on that
// processor and runs its DPC queue at DISPATCH_LEVEL. A DPC queued without a
// target runs on the queuing processor, or, when queued from a dedicated
// processor (which Windows does not know), on the last Windows processor.
// Timers follow the machine clock; at expiry they are signalled and queue
// their DPC. Work items run on one system worker thread at PASSIVE_LEVEL.
#pragma once

#include "nt/dispatcher.h"
#include "nt/types.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

struct KDPC;
using KDEFERRED_ROUTINE = void (*)(KDPC* dpc, PVOID deferredContext, PVOID systemArgument1,
                                   PVOID systemArgument2);
using PKDEFERRED_ROUTINE = KDEFERRED_ROUTINE;

struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;  // 0: no target; else target processor index + 1
  LIST_ENTRY DpcListEntry;
  KDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
};
static_assert(sizeof(KDPC) == 64 && offsetof(KDPC, DeferredRoutine) == 24);
using PKDPC = KDPC*;
using PRKDPC = KDPC*;

enum KDPC_IMPORTANCE : int32_t { LowImportance, MediumImportance, HighImportance, MediumHighImportance };

void KeInitializeDpc(KDPC* dpc, KDEFERRED_ROUTINE routine, PVOID context);
void KeInitializeThreadedDpc(KDPC* dpc, KDEFERRED_ROUTINE routine, PVOID context);
void KeSetTargetProcessorDpc(KDPC* dpc, CCHAR number);
NTSTATUS KeSetTargetProcessorDpcEx(KDPC* dpc, PROCESSOR_NUMBER* number);
void KeSetImportanceDpc(KDPC* dpc, KDPC_IMPORTANCE importance);
BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(KDPC* dpc);
void KeFlushQueuedDpcs();

struct KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // machine-clock deadline while set
  LIST_ENTRY TimerListEntry;
  KDPC* Dpc;
  ULONG Processor;
  LONG Period;  // milliseconds
};
static_assert(sizeof(KTIMER) == 64);
using PKTIMER = KTIMER*;

void KeInitializeTimer(KTIMER* timer);
void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type);
BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc);
BOOLEAN KeSetTimerEx(KTIMER* timer, LARGE_INTEGER dueTime, LONG period, KDPC* dpc);
BOOLEAN KeCancelTimer(KTIMER* timer);
BOOLEAN KeReadStateTimer(KTIMER* timer);

// High-resolution timers. The callback runs at DISPATCH_LEVEL on a Windows
// processor.
struct EX_TIMER;
using PEX_TIMER = EX_TIMER*;
using EXT_CALLBACK = void (*)(PEX_TIMER timer, PVOID context);
constexpr ULONG EX_TIMER_HIGH_RESOLUTION = 0x4;
constexpr ULONG EX_TIMER_NO_WAKE = 0x8;

struct EXT_SET_PARAMETERS {
  ULONG Version;
  ULONG Reserved;
  LONGLONG NoWakeTolerance;
};
struct EXT_CANCEL_PARAMETERS {
  ULONG Version;
  ULONG Reserved;
  ULONGLONG Reserved1[4];
};
struct EXT_DELETE_PARAMETERS {
  ULONG Version;
  ULONG Reserved;
  PVOID DeleteCallback;
  PVOID DeleteContext;
};

void ExInitializeSetTimerParameters(EXT_SET_PARAMETERS* parameters);
PEX_TIMER ExAllocateTimer(EXT_CALLBACK callback, PVOID context, ULONG attributes);
// dueTime as for KeSetTimer; period in 100 ns units, 0 for one expiry.
BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG dueTime, LONGLONG period, EXT_SET_PARAMETERS* parameters);
BOOLEAN ExCancelTimer(PEX_TIMER timer, EXT_CANCEL_PARAMETERS* parameters);
BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN cancel, BOOLEAN wait, EXT_DELETE_PARAMETERS* parameters);

// System work queue.
using PWORKER_THREAD_ROUTINE = void (*)(PVOID parameter);
struct WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
};
enum WORK_QUEUE_TYPE : int32_t { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue };
inline void ExInitializeWorkItem(WORK_QUEUE_ITEM* item, PWORKER_THREAD_ROUTINE routine, PVOID parameter) {
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
  item->List.Flink = nullptr;
}
void ExQueueWorkItem(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE type);

// Time.
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);
void KeQuerySystemTime(LARGE_INTEGER* time);
void KeQuerySystemTimePrecise(LARGE_INTEGER* time);
ULONGLONG KeQueryInterruptTime();
void KeQueryTickCount(LARGE_INTEGER* tickCount);
ULONG KeQueryTimeIncrement();
void KeStallExecutionProcessor(ULONG microseconds);
// The performance counter counts at this rate.
constexpr LONGLONG kPerformanceFrequency = 10'000'000;
// 15.625 ms, the usual Windows clock tick, in 100 ns units.
constexpr ULONG kTimeIncrement = 156250;

namespace nt {

class DpcEngine {
 public:
  explicit DpcEngine(uint32_t processors);
  ~DpcEngine();

  bool insert(KDPC* dpc);
  bool remove(KDPC* dpc);
  void flush();
  uint32_t processors() const { return static_cast<uint32_t>(queues_.size()); }

  // Two workers run work at PASSIVE_LEVEL: one for the work items of
  // drivers, one for the PnP and power manager, so that a work item that
  // waits for a device to start does not block the start itself.
  enum class Worker { System = 0, Pnp = 1 };
  void queueWork(std::function<void()> work, Worker worker = Worker::System);
  // Waits until that worker's queue is empty and idle.
  void flushWork(Worker worker = Worker::System);

  // Timer bookkeeping (guarded by the engine's lock).
  std::mutex& timerLock() { return timerLock_; }
  std::map<const void*, uint64_t>& armedTimers() { return armedTimers_; }

 private:
  struct Queue {
    std::deque<KDPC*> dpcs;
    bool running = false;
    std::thread worker;
  };
  struct WorkQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> items;
    bool running = false;
    bool stop = false;
    std::thread thread;
  };
  void run(uint32_t index);
  void runWork(WorkQueue& queue);

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Queue> queues_;
  bool stop_ = false;
  size_t started_ = 0;

  WorkQueue workers_[2];

  std::mutex timerLock_;
  std::map<const void*, uint64_t> armedTimers_;
};

}  // namespace nt
