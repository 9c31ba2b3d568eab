// The event-handler thread: waits on one driver event of a camera block and
// runs its handler each time the kernel-side DLL sets the event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace NXI {

class VeloraEventHandler {
 public:
  VeloraEventHandler(int32_t event, int32_t waitFlags, int32_t sharedMemHandle, std::function<void()> handler,
                     std::function<void()> errorFunction);
  ~VeloraEventHandler();
  VeloraEventHandler(const VeloraEventHandler&) = delete;
  VeloraEventHandler& operator=(const VeloraEventHandler&) = delete;

  // Ends the thread; from the handler's own thread (an error function that
  // closes its owner) it only asks the loop to end.
  void stop();
  bool active() const { return m_state->active.load() != 0; }

 private:
  // What the thread touches: shared with it, so an owner that frees the
  // handler from inside its own handler (an error function that closes the
  // owner) leaves the thread something valid to finish on.
  struct State {
    std::atomic<uint8_t> running{1};
    int32_t event = 0;
    int32_t waitFlags = 0;
    int32_t sharedMemHandle = 0;
    std::function<void()> handler;
    std::atomic<uint8_t> active{1};  // from the start, so an early stop waits for the thread
    std::mutex mutex;
    std::condition_variable condition;
    std::function<void()> errorFunction;
    std::atomic<uint64_t> threadId{0};
  };
  static int32_t _threadMain(void* argument);
  static void _loop(State& state);

  std::shared_ptr<State> m_state;
};

}  // namespace NXI
