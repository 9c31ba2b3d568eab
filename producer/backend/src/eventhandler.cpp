// The event-handler thread and its stop protocol.
#include "nxi/eventhandler.h"

#include "sharedblock.h"

#include "OrvaneDrv.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace NXI {
namespace {

constexpr int32_t kPrepareThreadValue = 31;
constexpr int32_t kNoTimeLimit = 0;

// Turns the id into a plain number that State can hold and stop can compare.
uint64_t thisThreadId() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

}  // namespace

VeloraEventHandler::VeloraEventHandler(int32_t event, int32_t waitFlags, int32_t sharedMemHandle,
                                       std::function<void()> handler, std::function<void()> errorFunction)
    : m_state(std::make_shared<State>()) {
  m_state->event = event;
  m_state->waitFlags = waitFlags;
  m_state->sharedMemHandle = sharedMemHandle;
  m_state->handler = std::move(handler);
  m_state->errorFunction = std::move(errorFunction);
  // The thread gets its own reference, boxed on the heap to fit a void pointer. State therefore
  // outlives this object when stop returns early on the handler's own thread.
  auto* forThread = new std::shared_ptr<State>(m_state);
  const int32_t result = QX_createThread(&VeloraEventHandler::_threadMain, forThread, 0);
  if (result != 0) {
    // No thread took over the box, so it has to be freed here.
    delete forThread;
    m_state->active = 0;
    throw std::runtime_error("Failed to start event handler thread! Error code (QXError): " + std::to_string(result));
  }
}

VeloraEventHandler::~VeloraEventHandler() { stop(); }

int32_t VeloraEventHandler::_threadMain(void* argument) {
  QX_prepareThread(kPrepareThreadValue);
  if (argument == nullptr) {
    QX_finishThread();
    return 0;
  }
  std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(argument));
  delete static_cast<std::shared_ptr<State>*>(argument);
  // Set before the loop, so a stop called from within a handler recognises its own thread.
  state->threadId = thisThreadId();
  try {
    _loop(*state);
  } catch (...) {
    if (state->errorFunction) {
      try {
        // Runs while active is still set. A second exception is swallowed so that active is
        // cleared below and a waiting stop can return.
        state->errorFunction();
      } catch (...) {
      }
    }
  }
  // Changing active under the mutex means stop can't miss the notification between its test and
  // its wait. The guard is declared after state, so it unlocks before the reference is dropped.
  std::lock_guard guard(state->mutex);
  state->active = 0;
  state->condition.notify_all();
  return -1;
}

void VeloraEventHandler::_loop(State& state) {
  mapSharedData(state.sharedMemHandle, "QX_getSharedMemEx(m_sharedMemHandle, (void**)&sd, 0)");
  while (state.running.load() != 0) {
    // running is tested again after the wait because stop wakes the thread with the same event;
    // that wake-up must not reach the handler.
    if (QX_waitForEvent(state.event, state.waitFlags, kNoTimeLimit) != 0 || state.running.load() == 0) {
      // A failing wait (the event gone) is not reported; other threads run
      // instead of this one spinning on it.
      if (state.running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!state.handler) throw std::bad_function_call();
    state.handler();
  }
}

void VeloraEventHandler::stop() {
  State& state = *m_state;
  // From the handler's own thread (its error function closing the owner) the
  // loop is only told to end: waiting here would wait for this very call.
  if (state.threadId.load() == thisThreadId()) {
    state.running.exchange(0);
    return;
  }
  std::unique_lock lock(state.mutex);
  // Covers a second stop and a loop that has already ended by an exception.
  if (state.active.load() == 0) return;
  // Cleared before the event is set, so the woken thread sees it.
  state.running.exchange(0);
  QX_setEvent(state.event);
  while (state.active.load() != 0) {
    // Waiting releases the mutex, which the thread needs to clear active. There is no overall
    // limit: a handler that is still busy keeps stop here, with the event set again after each
    // second.
    if (state.condition.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout) QX_setEvent(state.event);
  }
}

}  // namespace NXI
