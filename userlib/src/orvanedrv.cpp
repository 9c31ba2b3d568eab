// The call path of the user-mode library: one handle of the system device per
// process, and the call block of every QX_ function.
#include "OrvaneDrv.h"

#include "callbackthread.h"
#include "drivercall.h"

#include "nt/process.h"
#include "win32/device_io.h"
#include "win32/process.h"

#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

namespace {

constexpr int32_t kNotOpen = 0x10370000;
constexpr int32_t kBadAddress = 0x10090000;
constexpr int32_t kAlreadyOpen = 0x10190000;
constexpr int32_t kRequestFailed = 0x10160000;

const char kSystemDevice[] = "\\\\.\\GLOBALROOT\\Device\\Velora-OrvaneDrv-System-Device";

std::mutex handlesLock;
// The open handle of each process that opened the driver.
std::map<EPROCESS*, HANDLE> handles;

EPROCESS* currentProcess() { return win32::Process::current().kernel(); }

HANDLE handleOfCurrent() {
  std::lock_guard guard(handlesLock);
  auto it = handles.find(currentProcess());
  if (it == handles.end() || win32::Process::current().fileOf(it->second) == nullptr) return INVALID_HANDLE_VALUE;
  return it->second;
}

int32_t requestFailed() { return int32_t(uint32_t(kRequestFailed) | (GetLastError() & 0xFFF)); }

// Argument -> word: 32-bit values zero-extended (the driver reads their low
// half), pointers and references by address, 64-bit values whole.
template <typename T>
uint64_t toWord(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (sizeof(T) <= 4) {
    return static_cast<uint32_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <typename... A>
int32_t call(int32_t code, A... arguments) {
  const uint64_t words[sizeof...(A) + 1] = {toWord(arguments)..., 0};
  return QX_callDriver(code, words, sizeof...(A));
}

}  // namespace

int32_t QX_openDriver() {
  EPROCESS* process = currentProcess();
  {
    // A record left by an ended process whose address came round again
    // holds a handle this process does not have.
    std::lock_guard guard(handlesLock);
    auto it = handles.find(process);
    if (it != handles.end()) {
      if (win32::Process::current().fileOf(it->second) != nullptr) return kAlreadyOpen;
      handles.erase(it);
    }
  }
  HANDLE handle = CreateFileA(kSystemDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return requestFailed();
  std::lock_guard guard(handlesLock);
  handles[process] = handle;
  return 0;
}

int32_t QX_closeDriver() {
  orvanedrv::stopFileAgent(currentProcess());
  HANDLE handle;
  {
    std::lock_guard guard(handlesLock);
    auto it = handles.find(currentProcess());
    if (it == handles.end()) return kNotOpen;
    handle = it->second;
    handles.erase(it);
  }
  const bool closed = CloseHandle(handle);
  // Closing ended the process's callbacks and so woke their threads.
  orvanedrv::joinCallBackThreads(currentProcess());
  return closed ? 0 : requestFailed();
}

int32_t QX_callDriver(int32_t code, const uint64_t* arguments, uint32_t count) {
  uint64_t words[QX_CALL_WORDS - 1] = {};
  if (count > QX_CALL_WORDS - 1) count = QX_CALL_WORDS - 1;
  for (uint32_t i = 0; i < count; ++i) words[i] = arguments[i];
  return orvanedrv::callDriverWords(code, words, count);
}

int32_t orvanedrv::callDriverWords(int32_t code, uint64_t* arguments, uint32_t count) {
  if (count > QX_CALL_WORDS - 1) count = QX_CALL_WORDS - 1;
  HANDLE handle = handleOfCurrent();
  if (handle == INVALID_HANDLE_VALUE) return kNotOpen;
  DWORD returned = 0;
  if (currentProcess()->is32Bit) {
    uint32_t block[QX_CALL_WORDS] = {uint32_t(code)};
    for (uint32_t i = 0; i < count; ++i) {
      if (arguments[i] >> 32 != 0) return kBadAddress;
      block[i + 1] = uint32_t(arguments[i]);
    }
    if (!DeviceIoControl(handle, IOCTL_QX_CALL32, block, sizeof block, block, sizeof block, &returned, nullptr)) {
      return requestFailed();
    }
    for (uint32_t i = 0; i < count; ++i) arguments[i] = block[i + 1];
    return int32_t(block[0]);
  }
  uint64_t block[QX_CALL_WORDS] = {uint32_t(code)};
  for (uint32_t i = 0; i < count; ++i) block[i + 1] = arguments[i];
  if (!DeviceIoControl(handle, IOCTL_QX_CALL64, block, sizeof block, block, sizeof block, &returned, nullptr)) {
    return requestFailed();
  }
  for (uint32_t i = 0; i < count; ++i) arguments[i] = block[i + 1];
  return int32_t(uint32_t(block[0]));
}

// The comma goes only before a non-empty argument list (QX_yieldTask has none).
#define QX_COMMA_ARGUMENTS(...) __VA_OPT__(, ) __VA_ARGS__
#define QX_API_USER_BODY(name, parameters, arguments) \
  int32_t name parameters { return call(QXCODE_##name QX_COMMA_ARGUMENTS arguments); }
#define QX_API_USER_DEFINE_NEW QX_API_USER_BODY
#define QX_API_USER_DEFINE_CLASSIC QX_API_USER_BODY
// Written by hand (callbackthread.cpp).
#define QX_API_USER_DEFINE_CLASSIC_LIB(name, parameters, arguments)
#define QX_API_USER_DEFINE(kind, index, name, parameters, arguments) \
  QX_API_USER_DEFINE_##kind(name, parameters, arguments)
QX_API_TABLE(QX_API_USER_DEFINE)
