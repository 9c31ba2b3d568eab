// Moves virtual time to the next pending timer, but only while a dedicated
// CPU cannot get on by itself (it waits and has nothing queued): in virtual
// time the boot's waits would otherwise run out while the core is still busy
// with its start-up code.
#pragma once

#include "machine/cpu.h"
#include "machine/dedicated_thread.h"
#include "machine/machine.h"

#include <atomic>
#include <thread>

namespace QXC {

class CoreTicker {
 public:
  CoreTicker(machine::Machine& m, machine::Cpu& core) : machine_(m), core_(core) {
    if (m.clock().mode() != machine::ClockMode::Virtual) return;  // real time moves by itself
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto next = machine_.clock().nextDeadline();
        if (next && core_.dedicatedThread()->quiescent()) machine_.clock().advanceTo(*next);
        std::this_thread::yield();
      }
    });
  }
  ~CoreTicker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  machine::Machine& machine_;
  machine::Cpu& core_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs body while a ticker moves time for core; without a core, just body.
template <typename Body>
void whileCoreTicks(machine::Machine& m, machine::Cpu* core, Body body) {
  if (core == nullptr) return body();
  CoreTicker ticker(m, *core);
  body();
}

}  // namespace QXC
