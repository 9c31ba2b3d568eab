// Bug check: the stop of the whole system.
//
// KeBugCheckEx records its five parameters, runs the registered bug-check
// callbacks, stops the simulated machine and then throws nt::BugCheck, a C++
// exception that no structured-exception guard catches (it does not derive
// from nt::RaisedStatus). A test expects a bug check with
// EXPECT_THROW(..., nt::BugCheck) or reads nt::lastBugCheck() afterwards.
// Threads that the platform runs itself (DPC workers, system threads, timer
// callbacks) catch it at their top so that the record survives and the thread
// ends quietly.
#pragma once

#include "nt/list.h"
#include "nt/types.h"

#include <optional>
#include <vector>

constexpr ULONG APC_INDEX_MISMATCH = 0x01;
constexpr ULONG IRQL_NOT_DISPATCH_LEVEL = 0x08;
constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x09;
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0F;
constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x10;
constexpr ULONG REFERENCE_BY_POINTER = 0x18;
constexpr ULONG BAD_POOL_HEADER = 0x19;
constexpr ULONG MEMORY_MANAGEMENT = 0x1A;
constexpr ULONG KMODE_EXCEPTION_NOT_HANDLED = 0x1E;
constexpr ULONG SYSTEM_EXIT_OWNED_MUTEX = 0x39;
constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x35;
constexpr ULONG PFN_LIST_CORRUPT = 0x4E;
constexpr ULONG SYSTEM_THREAD_EXCEPTION_NOT_HANDLED = 0x7E;
constexpr ULONG DRIVER_POWER_STATE_FAILURE = 0x9F;
constexpr ULONG BAD_POOL_CALLER = 0xC2;
constexpr ULONG DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4;
constexpr ULONG DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS = 0xCE;
constexpr ULONG DRIVER_IRQL_NOT_LESS_OR_EQUAL = 0xD1;
constexpr ULONG MANUALLY_INITIATED_CRASH = 0xE2;
// Used by the object manager for a reference to something that is no object.
constexpr ULONG INVALID_OBJECT_REFERENCE = REFERENCE_BY_POINTER;

namespace nt {

struct BugCheck {
  ULONG code;
  ULONG_PTR parameters[4];
};

// The last bug check since the current Windows instance started, if any.
std::optional<BugCheck> lastBugCheck();
void clearBugCheck();

}  // namespace nt

[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
[[noreturn]] void KeBugCheck(ULONG code);

// Bug-check callbacks: the plain form gets its buffer; the reason form gets a
// reason and reason-specific data.
using KBUGCHECK_CALLBACK_ROUTINE = void (*)(PVOID buffer, ULONG length);

enum KBUGCHECK_BUFFER_DUMP_STATE : int32_t {
  BufferEmpty,
  BufferInserted,
  BufferStarted,
  BufferFinished,
  BufferIncomplete,
};

struct KBUGCHECK_CALLBACK_RECORD {
  LIST_ENTRY Entry;
  KBUGCHECK_CALLBACK_ROUTINE CallbackRoutine;
  PVOID Buffer;
  ULONG Length;
  const UCHAR* Component;
  ULONG_PTR Checksum;
  UCHAR State;
};

enum KBUGCHECK_CALLBACK_REASON : int32_t {
  KbCallbackInvalid = 0,
  KbCallbackReserved1 = 1,
  KbCallbackSecondaryDumpData = 2,
  KbCallbackDumpIo = 3,
  KbCallbackAddPages = 4,
};

struct KBUGCHECK_REASON_CALLBACK_RECORD;
using KBUGCHECK_REASON_CALLBACK_ROUTINE = void (*)(KBUGCHECK_CALLBACK_REASON reason,
                                                   KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                                   PVOID reasonSpecificData,
                                                   ULONG reasonSpecificDataLength);

struct KBUGCHECK_REASON_CALLBACK_RECORD {
  LIST_ENTRY Entry;
  KBUGCHECK_REASON_CALLBACK_ROUTINE CallbackRoutine;
  const UCHAR* Component;
  ULONG_PTR Checksum;
  KBUGCHECK_CALLBACK_REASON Reason;
  UCHAR State;
};

// Data of a secondary-dump-data callback: the callback may point OutBuffer at
// up to MaximumAllowed bytes of its own.
struct KBUGCHECK_SECONDARY_DUMP_DATA {
  PVOID InBuffer;
  ULONG InBufferLength;
  ULONG MaximumAllowed;
  GUID Guid;
  PVOID OutBuffer;
  ULONG OutBufferLength;
};

// Data of an add-pages callback: the callback names Count pages at Address
// (a virtual address unless KB_ADD_PAGES_FLAG_PHYSICAL_ADDRESS) and sets
// KB_ADD_PAGES_FLAG_ADDITIONAL_PAGES to be called again.
struct KBUGCHECK_ADD_PAGES {
  PVOID Context;
  ULONG Flags;
  ULONG BugCheckCode;
  ULONG_PTR Address;
  ULONG_PTR Count;
};
constexpr ULONG KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS = 0x1;
constexpr ULONG KB_ADD_PAGES_FLAG_PHYSICAL_ADDRESS = 0x2;
constexpr ULONG KB_ADD_PAGES_FLAG_ADDITIONAL_PAGES = 0x80000000;

struct KBUGCHECK_DUMP_IO {
  ULONG64 Offset;
  PVOID Buffer;
  ULONG BufferLength;
  int32_t Type;
};

void KeInitializeCallbackRecord(KBUGCHECK_CALLBACK_RECORD* record);
BOOLEAN KeRegisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record,
                                   KBUGCHECK_CALLBACK_ROUTINE routine, PVOID buffer, ULONG length,
                                   const UCHAR* component);
BOOLEAN KeDeregisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record);
BOOLEAN KeRegisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                         KBUGCHECK_REASON_CALLBACK_ROUTINE routine,
                                         KBUGCHECK_CALLBACK_REASON reason, const UCHAR* component);
BOOLEAN KeDeregisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record);

namespace nt {
// What the add-pages callbacks handed in during the last bug check: one
// (address, count, flags) triple per call.
struct DumpPages {
  ULONG_PTR address;
  ULONG_PTR count;
  ULONG flags;
};
std::vector<DumpPages> lastDumpPages();
}  // namespace nt
