/*
 * Forwards clock, memory and processor requests to the current machine or to the calling thread's
 * processor, looked up afresh for each request. Where neither exists, queries answer with a fixed
 * value, while the two routines that return references throw. The state kept here is two atomics:
 * the stop flag and the counter that spreads new threads over the Windows processors.
 */
#include "nt/machine_link.h"

#include "machine/machine.h"

#include <atomic>
#include <stdexcept>

namespace nt {

namespace {
std::atomic<bool> stopped{false};
std::atomic<uint32_t> nextCpu{0};
}  // namespace

machine::Machine* currentMachine() { return machine::current(); }

machine::Clock& machineClock() {
  machine::Machine* m = machine::current();
  if (m == nullptr) throw std::logic_error("no simulated machine");
  return m->clock();
}

machine::PhysicalMemory& physicalMemory() {
  machine::Machine* m = machine::current();
  if (m == nullptr) throw std::logic_error("no simulated machine");
  return m->memory();
}

uint64_t machineTime() {
  machine::Machine* m = machine::current();
  return m == nullptr ? 0 : m->clock().now();
}

// Goes through machineClock, so it throws without a machine, where cancelClockTimer just returns
// false.
uint64_t armClockTimer(uint64_t deadline, std::function<void()> callback) {
  return machineClock().addTimer(deadline, std::move(callback));
}

void waitOutClockHolds() {
  machine::Machine* m = machine::current();
  if (m != nullptr) m->clock().waitOutHolds();
}

bool cancelClockTimer(uint64_t id) {
  machine::Machine* m = machine::current();
  return m != nullptr && m->clock().cancel(id);
}

uint32_t windowsCpuCount() {
  machine::Machine* m = machine::current();
  return m == nullptr ? 1 : static_cast<uint32_t>(m->windowsCpuCount());
}

int currentWindowsCpu() {
  machine::Cpu* cpu = machine::currentCpu();
  return cpu == nullptr ? -1 : cpu->windowsIndex();
}

bool onDedicatedCpu() {
  machine::Cpu* cpu = machine::currentCpu();
  return cpu != nullptr && cpu->isDedicated();
}

void ensureOnWindowsCpu() {
  machine::Machine* m = machine::current();
  // A thread that already has a processor, dedicated or not, stays there. The zero count must
  // leave here because the remainder below divides by it.
  if (m == nullptr || machine::currentCpu() != nullptr || m->windowsCpuCount() == 0) return;
  // New threads spread over the Windows processors as the Windows scheduler
  // would place them.
  uint32_t index = nextCpu.fetch_add(1) % static_cast<uint32_t>(m->windowsCpuCount());
  // windowsCpu counts Windows processors only, while attaching takes the machine's own index,
  // hence the conversion.
  machine::attachCurrentThread(m->windowsCpu(index).index());
}

void moveToWindowsCpu(uint32_t index) {
  machine::Machine* m = machine::current();
  if (m == nullptr || index >= m->windowsCpuCount()) return;
  machine::attachCurrentThread(m->windowsCpu(index).index());
}

void leaveWindowsCpu() {
  if (machine::currentCpu() != nullptr) machine::detachCurrentThread();
}

uint32_t numaNodeOfWindowsCpu(uint32_t index) {
  machine::Machine* m = machine::current();
  if (m == nullptr || index >= m->windowsCpuCount()) return 0;
  return m->windowsCpu(index).numaNode();
}

uint32_t highestNumaNode() {
  machine::Machine* m = machine::current();
  if (m == nullptr) return 0;
  uint32_t highest = 0;
  for (size_t i = 0; i < m->cpuCount(); ++i) highest = std::max(highest, m->cpu(i).numaNode());
  auto& nodes = m->config().numaNodes;
  // A configured node may have no processor, so the configuration counts too: three nodes give at
  // least 2.
  if (!nodes.empty()) highest = std::max<uint32_t>(highest, static_cast<uint32_t>(nodes.size() - 1));
  return highest;
}

KIRQL readIrql() {
  if (machine::currentCpu() == nullptr) return 0;
  return static_cast<KIRQL>(machine::readCr8());
}

// CR8 belongs to a processor, so the thread is placed on one first; if that is not possible, the
// write is dropped.
void writeIrql(KIRQL irql) {
  ensureOnWindowsCpu();
  if (machine::currentCpu() == nullptr) return;
  machine::writeCr8(irql);
}

void stopMachine() { stopped = true; }
bool machineStopped() { return stopped.load(); }
void resetMachineStop() { stopped = false; }

}  // namespace nt
