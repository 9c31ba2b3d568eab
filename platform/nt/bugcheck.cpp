/*
 * Records a bug check, runs the callbacks registered for it and unwinds the caller by throwing the
 * stop as a C++ exception. Registration links the caller's own records into one of two lists, and
 * a record's State tells whether it is linked. The first KeBugCheckEx fills lastStop, walks both
 * lists, collecting pages into dumpPages, and then calls stopMachine. Later stops only throw until
 * clearBugCheck empties lastStop.
 */
#include "nt/bugcheck.h"

#include "nt/machine_link.h"
#include "nt/system.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace nt {
namespace {

// Not recursive, so it must not be held while callbacks run: a callback that raises a stop takes
// it again in KeBugCheckEx.
std::mutex bugCheckLock;
std::optional<BugCheck> lastStop;
std::vector<DumpPages> dumpPages;
// An empty list head points to itself, which is what ends the walk in runCallbacks.
LIST_ENTRY callbacks{&callbacks, &callbacks};
LIST_ENTRY reasonCallbacks{&reasonCallbacks, &reasonCallbacks};
// Set while this thread runs callbacks. If a callback clears the recorded stop and raises another,
// that one counts as first again, and this flag keeps the callbacks from being entered a second
// time.
thread_local bool inBugCheck = false;

// An add-pages callback that keeps asking for more is cut off here.
constexpr int maxAddPagesCalls = 4096;

void runCallbacks(ULONG code) {
  // The lists are walked without the lock: on a real stop every other
  // processor is frozen, and a callback may not register or deregister.
  for (LIST_ENTRY* e = callbacks.Flink; e != &callbacks; e = e->Flink) {
    auto* record = CONTAINING_RECORD(e, KBUGCHECK_CALLBACK_RECORD, Entry);
    record->State = BufferStarted;
    record->CallbackRoutine(record->Buffer, record->Length);
    record->State = BufferFinished;
  }
  for (LIST_ENTRY* e = reasonCallbacks.Flink; e != &reasonCallbacks; e = e->Flink) {
    auto* record = CONTAINING_RECORD(e, KBUGCHECK_REASON_CALLBACK_RECORD, Entry);
    record->State = BufferStarted;
    switch (record->Reason) {
      case KbCallbackAddPages: {
        KBUGCHECK_ADD_PAGES pages{};
        pages.BugCheckCode = code;
        // The fields the callback answers in are zeroed before each call, so one that leaves them
        // alone adds nothing and ends the loop. The rest of pages is kept between calls. A
        // callback that sets the additional-pages flag twice and then leaves it clear is called
        // three times.
        for (int call = 0; call < maxAddPagesCalls; ++call) {
          pages.Flags = 0;
          pages.Address = 0;
          pages.Count = 0;
          record->CallbackRoutine(record->Reason, record, &pages, sizeof(pages));
          if (pages.Count != 0) dumpPages.push_back({pages.Address, pages.Count, pages.Flags});
          if ((pages.Flags & KB_ADD_PAGES_FLAG_ADDITIONAL_PAGES) == 0) break;
        }
        break;
      }
      case KbCallbackSecondaryDumpData: {
        // One buffer serves all secondary-data records, so what a callback writes lasts only until
        // the next one writes.
        static UCHAR scratch[4096];
        KBUGCHECK_SECONDARY_DUMP_DATA data{};
        data.InBuffer = scratch;
        data.InBufferLength = sizeof(scratch);
        data.MaximumAllowed = sizeof(scratch);
        record->CallbackRoutine(record->Reason, record, &data, sizeof(data));
        break;
      }
      case KbCallbackDumpIo: {
        KBUGCHECK_DUMP_IO io{};
        record->CallbackRoutine(record->Reason, record, &io, sizeof(io));
        break;
      }
      default:
        record->CallbackRoutine(record->Reason, record, nullptr, 0);
        break;
    }
    record->State = BufferFinished;
  }
}

}  // namespace

std::optional<BugCheck> lastBugCheck() {
  std::lock_guard guard(bugCheckLock);
  return lastStop;
}

// Registered records stay in their lists, so the next stop runs them again.
void clearBugCheck() {
  std::lock_guard guard(bugCheckLock);
  lastStop.reset();
  dumpPages.clear();
}

std::vector<DumpPages> lastDumpPages() {
  std::lock_guard guard(bugCheckLock);
  return dumpPages;
}

}  // namespace nt

// Does not return: each path ends in the throw. If a callback for stop A raises stop B, lastStop
// stays A, B unwinds out of the callback and is caught here, and the caller receives A.
void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  nt::BugCheck stop{code, {p1, p2, p3, p4}};
  bool first = false;
  {
    std::lock_guard guard(nt::bugCheckLock);
    if (!nt::lastStop) {
      nt::lastStop = stop;
      nt::dumpPages.clear();
      first = true;
    }
  }
  // Only the first stop runs the callbacks; a stop raised inside a callback
  // (or by another processor meanwhile) only unwinds.
  if (first && !nt::inBugCheck) {
    nt::inBugCheck = true;
    // An exception from one callback ends the whole walk, so the records behind it do not run, but
    // the machine is still stopped.
    try {
      nt::runCallbacks(code);
    } catch (...) {
    }
    nt::inBugCheck = false;
    nt::stopMachine();
  }
  throw stop;
}

void KeBugCheck(ULONG code) { KeBugCheckEx(code, 0, 0, 0, 0); }

// Needed before the first registration, which accepts only BufferEmpty. A linked record must not
// be passed, as this wipes its list links.
void KeInitializeCallbackRecord(KBUGCHECK_CALLBACK_RECORD* record) {
  std::memset(record, 0, sizeof(*record));
  record->State = BufferEmpty;
}

// The record itself is linked, not copied, so it must stay in memory until it is deregistered.
BOOLEAN KeRegisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record,
                                   KBUGCHECK_CALLBACK_ROUTINE routine, PVOID buffer, ULONG length,
                                   const UCHAR* component) {
  std::lock_guard guard(nt::bugCheckLock);
  if (record->State != BufferEmpty || routine == nullptr) return FALSE;  // registered already
  record->CallbackRoutine = routine;
  record->Buffer = buffer;
  record->Length = length;
  record->Component = component;
  // A plain sum: routine 0x1000, buffer 0x2000, length 0x10 and component 0x3000 give 0x6010.
  record->Checksum = reinterpret_cast<ULONG_PTR>(routine) + reinterpret_cast<ULONG_PTR>(buffer) +
                     length + reinterpret_cast<ULONG_PTR>(component);
  record->State = BufferInserted;
  InsertTailList(&nt::callbacks, &record->Entry);
  return TRUE;
}

BOOLEAN KeDeregisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record) {
  std::lock_guard guard(nt::bugCheckLock);
  // A record that ran during a stop is still in the list.
  if (record->State == BufferEmpty) return FALSE;
  RemoveEntryList(&record->Entry);
  record->State = BufferEmpty;
  return TRUE;
}

BOOLEAN KeRegisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                         KBUGCHECK_REASON_CALLBACK_ROUTINE routine,
                                         KBUGCHECK_CALLBACK_REASON reason, const UCHAR* component) {
  std::lock_guard guard(nt::bugCheckLock);
  if (routine == nullptr || reason == KbCallbackInvalid) return FALSE;
  if (record->State != BufferEmpty) return FALSE;
  record->CallbackRoutine = routine;
  record->Component = component;
  record->Reason = reason;
  record->Checksum = reinterpret_cast<ULONG_PTR>(routine) + reinterpret_cast<ULONG_PTR>(component);
  record->State = BufferInserted;
  InsertTailList(&nt::reasonCallbacks, &record->Entry);
  return TRUE;
}

// Returning State to BufferEmpty lets the same record be registered again and makes a second
// deregistration return FALSE instead of unlinking twice.
BOOLEAN KeDeregisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record) {
  std::lock_guard guard(nt::bugCheckLock);
  if (record->State == BufferEmpty) return FALSE;
  RemoveEntryList(&record->Entry);
  record->State = BufferEmpty;
  return TRUE;
}
