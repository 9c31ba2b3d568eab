#include "win32/events.h"

#include "win32/device_io.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// As many handles as one Windows wait takes.
constexpr DWORD kMaximumWaitObjects = 64;

struct Event {
  bool manualReset = false;
  bool signalled = false;
};

// One lock and one condition for all events: a wait on several events
// wakes for any of them.
struct EventTable {
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_map<HANDLE, std::unique_ptr<Event>> events;
};

EventTable& table() {
  static EventTable* instance = new EventTable;  // outlives static destructors that close events
  return *instance;
}

Event* find(EventTable& t, HANDLE handle) {
  auto it = t.events.find(handle);
  return it == t.events.end() ? nullptr : it->second.get();
}

}  // namespace

HANDLE CreateEventA(LPVOID, BOOL manualReset, BOOL initialState, LPCSTR) {
  auto event = std::make_unique<Event>();
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  HANDLE handle = event.get();
  EventTable& t = table();
  std::lock_guard guard(t.lock);
  t.events.emplace(handle, std::move(event));
  return handle;
}

BOOL SetEvent(HANDLE handle) {
  EventTable& t = table();
  std::lock_guard guard(t.lock);
  Event* event = find(t, handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->signalled = true;
  t.changed.notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  EventTable& t = table();
  std::lock_guard guard(t.lock);
  Event* event = find(t, handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > kMaximumWaitObjects || objects == nullptr || waitAll != FALSE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  EventTable& t = table();
  std::unique_lock guard(t.lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      Event* event = find(t, objects[i]);
      if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (event->signalled) {
        if (!event->manualReset) event->signalled = false;
        return WAIT_OBJECT_0 + i;
      }
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;
    if (milliseconds == INFINITE) {
      t.changed.wait(guard);
    } else if (t.changed.wait_until(guard, deadline) == std::cv_status::timeout) {
      // One last look: a signal may have come with the time-out.
      milliseconds = 0;
    }
  }
}

namespace win32 {

bool closeEvent(HANDLE object) {
  EventTable& t = table();
  std::lock_guard guard(t.lock);
  if (t.events.erase(object) == 0) return false;
  // A thread still waiting on it finds it gone and fails its wait.
  t.changed.notify_all();
  return true;
}

}  // namespace win32
