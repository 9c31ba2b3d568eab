// The producer's own threads: a thread wrapper and the trigger-and-wait
// discovery thread that the system (and each interface) runs its list
// reading on.
#pragma once

#include "win32/types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class ZvGenTLThreadBase {
 public:
  virtual ~ZvGenTLThreadBase();
  virtual bool Start();
  bool IsRunning() const;
  // Waits for the thread to end without limit.
  void Join();

 protected:
  virtual void Run() = 0;

 private:
  mutable std::mutex lock_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

class ZvGenTLThreadDiscovery : public ZvGenTLThreadBase {
 public:
  ZvGenTLThreadDiscovery();
  ~ZvGenTLThreadDiscovery() override;
  bool Start() override;
  // Asks for one run and waits for its end: false when it did not end in
  // time (0 or below: no wait; all bits set: no limit).
  bool discoverAndWait(int64_t timeoutMs);
  // Signals the stop event and waits for the thread without limit.
  void StopAndWait();

 protected:
  virtual void discover() = 0;
  // Subclasses call it first in their destructor, while discover still has its object.
  void _shutdown();

 private:
  void Run() override;

  HANDLE triggerEvent_;
  HANDLE stopEvent_;
  std::mutex doneLock_;
  std::condition_variable doneChanged_;
  std::atomic<bool> done_{false};
  int64_t timeoutMs_ = 0;
};
