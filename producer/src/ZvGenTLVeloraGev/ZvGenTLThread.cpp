/*
 * Runs work on a joinable thread, and on top of it a discovery loop driven by two events.
 * discoverAndWait clears the done flag and sets the trigger; Run wakes, calls discover and reports
 * back through the condition variable. The stop event ends the loop between two runs.
 */
#include "ZvGenTLThread.h"

#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/events.h"
#include "win32/process.h"

#include <chrono>
#include <optional>

ZvGenTLThreadBase::~ZvGenTLThreadBase() { Join(); }

bool ZvGenTLThreadBase::Start() {
  std::lock_guard guard(lock_);
  // A thread that has ended stays joinable, so Join must come before another Start.
  if (thread_.joinable()) return false;
  running_ = true;
  // As on Windows, the new thread belongs to its creator's process (once
  // the simulated Windows runs): the backend's driver calls depend on it.
  win32::Process* creator = nt::Windows::current() != nullptr ? &win32::Process::current() : nullptr;
  try {
    thread_ = std::thread([this, creator] {
      std::optional<win32::ProcessThread> inCreator;
      if (creator != nullptr) inCreator.emplace(*creator);
      Run();
      running_ = false;
    });
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  }
  return true;
}

bool ZvGenTLThreadBase::IsRunning() const { return running_; }

void ZvGenTLThreadBase::Join() {
  // The thread is moved out so the lock is free during the wait; a second caller finds nothing to
  // join and returns at once.
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

ZvGenTLThreadDiscovery::ZvGenTLThreadDiscovery()
    : triggerEvent_(CreateEventA(nullptr, FALSE, FALSE, nullptr)), stopEvent_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

ZvGenTLThreadDiscovery::~ZvGenTLThreadDiscovery() {
  // The thread must be gone before the handles it waits on are closed.
  _shutdown();
  CloseHandle(triggerEvent_);
  CloseHandle(stopEvent_);
}

void ZvGenTLThreadDiscovery::_shutdown() { StopAndWait(); }

bool ZvGenTLThreadDiscovery::Start() {
  if (IsRunning()) return false;
  // A stop asked for while no thread ran must not end the new one.
  ResetEvent(stopEvent_);
  return ZvGenTLThreadBase::Start();
}

bool ZvGenTLThreadDiscovery::discoverAndWait(int64_t timeoutMs) {
  std::unique_lock guard(doneLock_);
  timeoutMs_ = timeoutMs;
  done_ = false;
  SetEvent(triggerEvent_);
  if (timeoutMs == -1) {
    doneChanged_.wait(guard, [this] { return done_.load(); });
    return true;
  }
  // The trigger is already set, so the run still takes place without being waited for.
  if (timeoutMs <= 0) return false;
  return doneChanged_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return done_.load(); });
}

void ZvGenTLThreadDiscovery::StopAndWait() {
  SetEvent(stopEvent_);
  Join();
}

void ZvGenTLThreadDiscovery::Run() {
  // Stop comes first because the lowest signalled index is reported, so it wins over a pending
  // trigger.
  HANDLE handles[2] = {stopEvent_, triggerEvent_};
  for (;;) {
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return;
    if (result == WAIT_FAILED) return;
    if (result != WAIT_OBJECT_0 + 1) continue;
    discover();
    std::lock_guard guard(doneLock_);
    done_ = true;
    doneChanged_.notify_all();
  }
}
