// The functions of the library that exist only in user mode and that the
// producer's backend needs: shared blocks it creates and frees, error texts,
// threads of the application, and the device queries it lists adapters with.
#include "OrvaneDrv.h"

#include "machine/cpu.h"
#include "machine/instructions.h"
#include "qxerror.h"
#include "win32/process.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Dispatch code of the call that makes a shared block and answers with a handle and two addresses.
constexpr int32_t kCreateMapped = 900;
constexpr int32_t kFreeSharedMem = QX_API_CODE_CLASSIC(28);
constexpr int32_t kEnumDevicesEx = 176;

// Each family is written with its low 16 bits zero. The names are string literals, so a pointer
// handed out by QX_getErrorName stays valid for the life of the program.
struct ErrorName {
  uint32_t family;
  const char* name;
};
// The error families by number (bits 29-16); sub-code and detail are not part of a name.
constexpr ErrorName kErrorNames[] = {
    {0x10050000, "QXERROR_OUT_OF_RANGE"},
    {0x10060000, "QXERROR_BAD_PARAMETER"},
    {0x10080000, "QXERROR_INTERNAL"},
    {0x10090000, "QXERROR_INVALID_ADDRESS"},
    {0x100A0000, "QXERROR_NOT_SUPPORTED"},
    {0x100C0000, "QXERROR_NO_MEMORY"},
    {0x10110000, "QXERROR_INVALID_HANDLE"},
    {0x10120000, "QXERROR_BAD_CALL"},
    {0x10130000, "QXERROR_REGISTRY"},
    {0x10160000, "QXERROR_ACCESS_FAILED"},
    {0x10170000, "QXERROR_NOT_CREATED"},
    {0x10180000, "QXERROR_DISABLED"},
    {0x10190000, "QXERROR_ALREADY_IN_USE"},
    {0x101A0000, "QXERROR_BUFFER_FULL"},
    {0x101D0000, "QXERROR_TERMINATED"},
    {0x101E0000, "QXERROR_FILE_NOT_FOUND"},
    {0x101F0000, "QXERROR_NOT_FOUND"},
    {0x10210000, "QXERROR_FAILED"},
    {0x10220000, "QXERROR_ABORTED"},
    {0x10230000, "QXERROR_TIMEOUT"},
    {0x10250000, "QXERROR_DEFERRED"},
    {0x10260000, "QXERROR_DEVICE_OBJECT"},
    {0x10270000, "QXERROR_DEVICE_GONE"},
    {0x10290000, "QXERROR_NOT_IMPLEMENTED"},
    {0x102A0000, "QXERROR_TRANSFER"},
    {0x10370000, "QXERROR_NOT_READY"},
    {0x10390000, "QXERROR_PENDING"},
    {0x103B0000, "QXERROR_TOO_MANY_CPUS"},
    {0x103C0000, "QXERROR_WRONG_CONTEXT"},
    {0x103D0000, "QXERROR_FILE"},
    {0x103E0000, "QXERROR_INTERRUPT_SETUP"},
    {0x103F0000, "QXERROR_SHARED_INTERRUPT"},
    {0x10400000, "QXERROR_NO_REALTIME"},
    {0x10410000, "QXERROR_UNSUPPORTED_DEVICE"},
    {0x10440000, "QXERROR_LINE"},
    {0x10450000, "QXERROR_STACK_CORRUPTION"},
    {0x10460000, "QXERROR_BAD_VALUE"},
    {0x10480000, "QXERROR_NAME_TOO_LONG"},
    {0x10490000, "QXERROR_REALTIME_CLAIMED"},
    {0x104C0000, "QXERROR_BAD_INDEX"},
    {0x104D0000, "QXERROR_REALTIME_DEVICE"},
    {0x104E0000, "QXERROR_NO_PACKETS"},
    {0x104F0000, "QXERROR_RPC_TASK_ENDED"},
    {0x10500000, "QXERROR_EXCEPTION_DISPATCH"},
    {0x10510000, "QXERROR_NO_VECTOR"},
    {0x10520000, "QXERROR_WRONG_TYPE"},
    {0x10530000, "QXERROR_AMBIGUOUS"},
    {0x10550000, "QXERROR_FEATURE_NOT_SUPPORTED"},
    {0x110A0000, "QXERROR_RPC_NOT_ENABLED"},
    {0x110F0000, "QXERROR_NOT_AN_OBJECT"},
    {0x11110000, "QXERROR_TOO_MANY"},
    {0x11120000, "QXERROR_MISSING_MODULE"},
    {0x12000000, "QXERROR_MAP_VIEW"},
    {0x12030000, "QXERROR_MAPPING_MEMORY"},
    {0x12040000, "QXERROR_NO_MDL"},
    {0x13010000, "QXERROR_IDT"},
    {0x14010000, "QXERROR_NO_BUS"},
    {0x14020000, "QXERROR_NO_DEVICE"},
    {0x16020000, "QXERROR_DISABLE_REFUSED"},
    {0x16030000, "QXERROR_ENABLE_REFUSED"},
    {0x16060000, "QXERROR_CANCELLED"},
    {0x16090000, "QXERROR_TIMER_REFUSED"},
    {0x17020000, "QXERROR_WAIT_FAILED"},
    {0x17050000, "QXERROR_APP_MAPPING"},
    {0x17090000, "QXERROR_NOT_SIGNALED"},
    {0x170B0000, "QXERROR_NO_DATA"},
    {0x170C0000, "QXERROR_ALREADY_HELD"},
    {0x18040000, "QXERROR_BAD_IMAGE"},
    {0x18050000, "QXERROR_IMAGE_LOAD"},
    {0x18060000, "QXERROR_IMAGE_LOADED"},
    {0x2A000000, "QXERROR_USB_TRANSFER"},
    {0x2A010000, "QXERROR_XHCI"},
    {0x2A020000, "QXERROR_XHCI_COMMAND"},
    {0x2A040000, "QXERROR_USB_DROPPED"},
    {0x2A050000, "QXERROR_USB_ENDPOINT"},
    {0x3F000000, "QXERROR_CPU_EXCEPTION"},
};

}  // namespace

// Makes the block with one driver call and keeps only its handle. *phMem is cleared before the
// size check, so a refused size or a failed call leaves 0 there.
int32_t QX_createSharedMemEx(int32_t* phMem, const char* name, int32_t size, int32_t flags) {
  // The second argument of qxErrorCode is the position of the refused parameter: 1 for phMem here,
  // 3 for size below.
  if (phMem == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  *phMem = 0;
  // The size is later widened as unsigned: without this check, -1 would ask for 4294967295 bytes.
  if (size <= 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  uint32_t handle = 0;
  // The call takes places for both addresses, but callers of this function get neither.
  uint64_t app = 0, sys = 0;
  // The order of the words is the entry's argument order. Integers pass through uint32_t so that a
  // set top bit is not sign-extended: flags of -1 travel as 0x00000000FFFFFFFF.
  const uint64_t words[6] = {uint64_t(reinterpret_cast<uintptr_t>(&handle)), uint64_t(reinterpret_cast<uintptr_t>(&app)),
                             uint64_t(reinterpret_cast<uintptr_t>(&sys)), uint64_t(reinterpret_cast<uintptr_t>(name)),
                             uint64_t(uint32_t(size)), uint32_t(flags)};
  if (int32_t code = QX_callDriver(kCreateMapped, words, 6)) return code;
  *phMem = int32_t(handle);
  return 0;
}

// The flags are ignored, and the handle is not checked here: the driver's answer is returned
// unchanged.
int32_t QX_freeSharedMemEx(int32_t hMem, int32_t) {
  const uint64_t words[1] = {uint32_t(hMem)};
  return QX_callDriver(kFreeSharedMem, words, 1);
}

// Forwards all six arguments unchecked, null pointers as 0. No length goes with pDeviceNameBuf, so
// the caller must provide enough room for the name.
int32_t QX_enumDevicesEx(const char* className, const char* busType, int32_t hEnumerator, int32_t index,
                         char* pDeviceNameBuf, int32_t flags) {
  const uint64_t words[6] = {uint64_t(reinterpret_cast<uintptr_t>(className)),
                             uint64_t(reinterpret_cast<uintptr_t>(busType)), uint32_t(hEnumerator), uint32_t(index),
                             uint64_t(reinterpret_cast<uintptr_t>(pDeviceNameBuf)), uint32_t(flags)};
  return QX_callDriver(kEnumDevicesEx, words, 6);
}

// Checks its pointers and then finds nothing; pInfo is never written, so its contents stay the
// caller's own.
int32_t QX_getDeviceInfo(const char* deviceName, void* pInfo, int32_t) {
  if (deviceName == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (pInfo == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  // The driver keeps no descriptive texts of its devices that an application
  // can ask for: the caller falls back to the device name.
  return QXERROR_NOT_FOUND;
}

int32_t QX_getErrorName(int32_t result, const char** ppName, int32_t) {
  if (ppName == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  // Drops bits 31-30 and the low 16 bits: 0x90160005 becomes 0x10160000, which is named
  // QXERROR_ACCESS_FAILED.
  const uint32_t family = uint32_t(result) & 0x3FFF0000u;
  *ppName = result == 0 ? "QXERROR_SUCCESS" : "QXERROR_UNKNOWN";
  // No entry has family 0, so the name set above survives for 0 (success) and for a bare sub-code
  // such as 5 (unknown).
  for (const ErrorName& entry : kErrorNames) {
    if ((entry.family & 0x3FFF0000u) == family) {
      *ppName = entry.name;
      break;
    }
  }
  // An unknown code is still a success here; only a null ppName fails.
  return 0;
}

// Unlike ppName above, ppText may be null. Otherwise it is set to null, so the caller is not left
// with an old pointer.
int32_t QX_getErrorDescription(int32_t, const char*, const char** ppText, int32_t) {
  if (ppText != nullptr) *ppText = nullptr;
  // No long descriptions are kept.
  return QXERROR_NOT_FOUND;
}

// Nothing is left to prepare: QX_createThread sets up its threads before the routine runs.
int32_t QX_prepareThread(int32_t) { return 0; }

// Returns without waiting for the routine, so argument must stay valid until the routine has
// finished with it. The caller gets no handle to the thread and cannot join it.
int32_t QX_createThread(int32_t (*routine)(void*), void* argument, int32_t) {
  if (routine == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  // Process and processor are read here, on the calling thread; inside the lambda the questions
  // would be about the new thread.
  win32::Process* process = &win32::Process::current();
  const int cpu = machine::currentCpuIndex();
  // The std::thread constructor throws when no thread can be started. Detaching is required,
  // because destroying a joinable std::thread ends the program.
  try {
    // The thread runs in the caller's process, on the caller's processor.
    std::thread([process, cpu, routine, argument] {
      // Declared before the attachment and therefore destroyed after it: the thread leaves its
      // processor first, then the process.
      win32::ProcessThread in(*process);
      std::unique_ptr<machine::ThreadAttachment> on;
      // A negative index means there is no processor to take over, and the routine then runs
      // without an attachment.
      if (cpu >= 0) on = std::make_unique<machine::ThreadAttachment>(uint32_t(cpu));
      // The routine's result is dropped. An exception leaving it would end the program, since the
      // catch below covers only starting the thread.
      routine(argument);
    }).detach();
  } catch (const std::system_error&) {
    return QXERROR_NO_MEMORY;
  }
  return 0;
}

// Does not end the calling thread: code after it goes on, and the thread ends when its routine
// returns.
int32_t QX_finishThread() { return 0; }
