// The application side of ring-3 callbacks. Creating a ring-3 callback starts
// one thread of the calling process for it; the thread waits in the driver
// (classic entry 59) for the next call, receives the call's 256 data bytes in
// its own buffer, runs the routine in user mode and hands the routine's
// result to the driver with its next wait. It ends when the driver answers
// the wait with anything but 0: the callback was removed, aborted by a
// failed call, or the driver is gone.
#include "callbackthread.h"

#include "OrvaneDrv.h"
#include "machine/cpu.h"
#include "nt/process.h"
#include "win32/process.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kWaitForCall = int32_t(0x80000000u | 59);
constexpr uint32_t kRing0 = 0x4;
constexpr uint32_t kNoContext = 0x8000;
constexpr int32_t kRequestFailed = 0x10160000;
constexpr size_t kCallDataBytes = 256;

using Key = std::pair<EPROCESS*, int32_t>;

std::mutex threadsLock;
// Never destroyed: a thread still running at exit must not meet a
// destructor that ends the program.
auto* threads = new std::map<Key, std::thread>;

void serve(win32::Process* process, int cpu, int32_t handle, QXCallBackRoutine routine, void* pArgs,
           bool noContext) {
  win32::ProcessThread in(*process);
  std::unique_ptr<machine::ThreadAttachment> on;
  if (cpu >= 0) on = std::make_unique<machine::ThreadAttachment>(uint32_t(cpu));
  alignas(16) unsigned char buffer[kCallDataBytes];
  void* context = buffer;
  int32_t result = 0;
  for (;;) {
    const uint64_t words[4] = {uint32_t(handle), uint64_t(reinterpret_cast<uintptr_t>(&context)),
                               uint64_t(reinterpret_cast<uintptr_t>(&result)), 0};
    if (QX_callDriver(kWaitForCall, words, 4) != 0) return;
    // Without a context the routine gets pArgs alone (null in the second place).
    result = routine(pArgs, noContext ? nullptr : context);
  }
}

int32_t callCreate(int32_t* phCallBack, QXCallBackRoutine routine, void* pArgs, int32_t flags, int32_t prio) {
  const uint64_t words[5] = {uint64_t(reinterpret_cast<uintptr_t>(phCallBack)),
                             uint64_t(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(routine))),
                             uint64_t(reinterpret_cast<uintptr_t>(pArgs)), uint32_t(flags), uint32_t(prio)};
  return QX_callDriver(QXCODE_QX_createCallBack, words, 5);
}

int32_t callRemove(int32_t hCallBack) {
  const uint64_t words[1] = {uint32_t(hCallBack)};
  return QX_callDriver(QXCODE_QX_removeCallBack, words, 1);
}

}  // namespace

int32_t QX_createCallBack(int32_t* phCallBack, QXCallBackRoutine routine, void* pArgs, int32_t flags, int32_t prio) {
  const int32_t result = callCreate(phCallBack, routine, pArgs, flags, prio);
  if (result != 0 || (uint32_t(flags) & kRing0) != 0 || phCallBack == nullptr || routine == nullptr) return result;
  const int32_t handle = *phCallBack;
  if (handle == 0) return result;
  win32::Process* process = &win32::Process::current();
  try {
    std::lock_guard guard(threadsLock);
    (*threads)[{process->kernel(), handle}] =
        std::thread(&serve, process, machine::currentCpuIndex(), handle, routine, pArgs,
                    (uint32_t(flags) & kNoContext) != 0);
  } catch (const std::system_error&) {
    callRemove(handle);
    *phCallBack = 0;
    return kRequestFailed;
  }
  return 0;
}

int32_t QX_removeCallBack(int32_t hCallBack) {
  const int32_t result = callRemove(hCallBack);
  if (result != 0) return result;
  // The removal woke the callback's thread, which leaves its wait now.
  std::thread thread;
  {
    std::lock_guard guard(threadsLock);
    auto it = threads->find({win32::Process::current().kernel(), hCallBack & ~QX_FLAG_QUIET});
    if (it == threads->end()) return result;
    thread = std::move(it->second);
    threads->erase(it);
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // a routine that removes its own callback
  } else if (thread.joinable()) {
    thread.join();
  }
  return result;
}

namespace orvanedrv {

void joinCallBackThreads(EPROCESS* process) {
  std::vector<std::thread> ending;
  {
    std::lock_guard guard(threadsLock);
    for (auto it = threads->begin(); it != threads->end();) {
      if (it->first.first == process) {
        ending.push_back(std::move(it->second));
        it = threads->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : ending) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace orvanedrv
