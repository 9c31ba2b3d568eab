// The thread service: the three calls through which the application's
// interface library learns its thread's identity and reads and sets the
// Windows scheduling priority of its threads.
#pragma once

#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/kernel.h"

#include <cstdint>

namespace QXC {

constexpr int32_t kThreadMinPriority = 1;
constexpr int32_t kThreadMaxPriority = 31;
// A thread identity that names no thread of the calling process.

class ThreadSvc final : public Service, public _SingleInstance<ThreadSvc> {
 public:
  ThreadSvc();
  ~ThreadSvc() override = default;
  const char* getName() const override { return "ThreadSvc"; }

  // Classic 32: word 1 the address of a pointer-sized variable that
  // receives the calling thread's identity.
  static int _currentThreadEntry(QXCallBlock* block);
  // Classic 39: word 1 the address of a uint32 for the calling thread's
  // Windows priority.
  static int _queryPriorityEntry(QXCallBlock* block);
  // Classic 98: word 1 the address of a thread identity (0: the calling
  // thread), word 2 the priority, clamped to 1..31.
  static int _setPriorityEntry(QXCallBlock* block);

  static int32_t _clampPriority(int32_t priority);
};

}  // namespace QXC
