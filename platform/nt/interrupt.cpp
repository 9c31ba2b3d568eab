#include "nt/interrupt.h"

#include "machine/device_windows.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/pci.h"
#include "nt/machine_link.h"
#include "nt/pnp.h"
#include "nt/process.h"
#include "nt/status.h"
#include "nt/system.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

struct KINTERRUPT {
  KMESSAGE_SERVICE_ROUTINE messageRoutine;
  KSERVICE_ROUTINE lineRoutine;
  PVOID context;
  KSPIN_LOCK* spinLock;
  KSPIN_LOCK ownLock;
  KIRQL irql;
  bool message;
  bool msix;  // the function's MSI-X entry 0 carries the message
  uint8_t vector;
  uint8_t line;
  machine::PciFunctionModel* function;
  IO_INTERRUPT_MESSAGE_INFO* table;
};

namespace {

// Windows' vectors for device messages; IRQL = vector / 16.
constexpr uint8_t kFirstVector = 0x90;
constexpr uint8_t kLastVector = 0xDF;
constexpr KIRQL kLineIrql = 5;

struct Connections {
  std::mutex lock;  // also held while a routine runs: a disconnect waits for it
  std::map<uint8_t, KINTERRUPT*> messages;
  std::multimap<uint8_t, KINTERRUPT*> lines;
  std::set<uint8_t> reserved;  // message vectors assigned with a device's resources
  // Message connections: while there is one, the Windows processors'
  // interrupt threads take the messages that other processors send.
  size_t messageConnections = 0;
} connections;

// ---- interrupt threads of the Windows processors ---------------------------------
//
// A message that a dedicated processor sends must not wait for anything on
// the sender's side: the sender may be real-time code that is preempted
// while it holds a lock. It only sets the vector's pending bit of the target
// processor and wakes that processor's interrupt thread with a futex.

constexpr uint32_t kMaxWindowsProcessors = 64;

struct InterruptThread {
  std::atomic<uint64_t> pending[4] = {};
  std::atomic<uint32_t> wake{0};
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::thread thread;
};
// Never freed: a sender may still look at a slot while its thread ends.
InterruptThread interruptThreads[kMaxWindowsProcessors];
std::mutex interruptThreadsLock;  // starts and stops the threads

void futexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void futexWait(std::atomic<uint32_t>* word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

int windowsIndexOf(machine::Machine* m, const machine::Cpu& cpu) {
  for (size_t i = 0; i < m->windowsCpuCount() && i < kMaxWindowsProcessors; ++i)
    if (&m->windowsCpu(i) == &cpu) return int(i);
  return -1;
}

void runRoutine(KINTERRUPT* k) {
  KIRQL old;
  KeRaiseIrql(k->irql, &old);
  KeAcquireSpinLockAtDpcLevel(k->spinLock);
  if (k->message) {
    k->messageRoutine(k, k->context, 0);
  } else {
    k->lineRoutine(k, k->context);
  }
  KeReleaseSpinLockFromDpcLevel(k->spinLock);
  KeLowerIrql(old);
}

// A routine runs on a Windows processor; the device model may signal from a
// thread that is on none yet.
bool onWindowsProcessor() {
  if (nt::onDedicatedCpu()) return false;
  nt::ensureOnWindowsCpu();
  return nt::currentWindowsCpu() >= 0;
}

void takeMessage(machine::Cpu& target, uint8_t vector) {
  std::lock_guard guard(connections.lock);
  auto found = connections.messages.find(vector);
  if (found == connections.messages.end()) return;  // nobody connected: dropped
  // Taken and ended at the local APIC, as Windows' entry would.
  if (target.apic().accept() >= 0) target.apic().eoi();
  runRoutine(found->second);
}

void runInterruptThread(uint32_t index) {
  InterruptThread& t = interruptThreads[index];
  auto& processes = nt::windows().processes();
  processes.adoptCurrentThread(processes.systemProcess(), true);
  nt::moveToWindowsCpu(index);
  machine::Machine* m = machine::current();
  for (;;) {
    const uint32_t seen = t.wake.load(std::memory_order_acquire);
    for (int word = 3; word >= 0; --word) {
      uint64_t bits = t.pending[word].exchange(0, std::memory_order_acq_rel);
      while (bits != 0) {
        const int bit = 63 - __builtin_clzll(bits);
        bits &= ~(uint64_t(1) << bit);
        if (m != nullptr && !nt::machineStopped()) takeMessage(m->windowsCpu(index), uint8_t(word * 64 + bit));
      }
    }
    if (t.stop.load(std::memory_order_acquire)) break;
    futexWait(&t.wake, seen);
  }
  processes.releaseCurrentThread(STATUS_SUCCESS);
  if (machine::currentCpu() != nullptr) machine::detachCurrentThread();
}

void startInterruptThreads() {
  std::lock_guard guard(interruptThreadsLock);
  machine::Machine* m = machine::current();
  const uint32_t count = m == nullptr ? 0 : uint32_t(std::min<size_t>(m->windowsCpuCount(), kMaxWindowsProcessors));
  for (uint32_t i = 0; i < count; ++i) {
    InterruptThread& t = interruptThreads[i];
    if (t.running.load()) continue;
    for (auto& word : t.pending) word.store(0);
    t.stop.store(false);
    t.thread = std::thread(runInterruptThread, i);
    t.running.store(true, std::memory_order_release);
  }
}

void stopInterruptThreads() {
  std::lock_guard guard(interruptThreadsLock);
  for (InterruptThread& t : interruptThreads) {
    if (!t.running.load()) continue;
    t.running.store(false, std::memory_order_release);
    t.stop.store(true, std::memory_order_release);
    t.wake.fetch_add(1, std::memory_order_acq_rel);
    futexWake(&t.wake);
    // A routine that disconnects its own interrupt ends its thread later.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

void onMessage(machine::Cpu& target, uint8_t vector) {
  machine::Machine* m = machine::current();
  const int index = m != nullptr ? windowsIndexOf(m, target) : -1;
  // A processor takes its own message at once; so does the thread that made
  // a device signal while no interrupt thread runs.
  if (!nt::onDedicatedCpu() && (index < 0 || nt::currentWindowsCpu() == index || !interruptThreads[index].running.load())) {
    if (onWindowsProcessor()) takeMessage(target, vector);
    return;
  }
  if (index < 0 || !interruptThreads[index].running.load(std::memory_order_acquire)) return;  // dropped
  InterruptThread& t = interruptThreads[index];
  t.pending[vector >> 6].fetch_or(uint64_t(1) << (vector & 63), std::memory_order_acq_rel);
  t.wake.fetch_add(1, std::memory_order_acq_rel);
  futexWake(&t.wake);
}

void onLine(uint8_t line, bool asserted) {
  if (!asserted) return;
  std::lock_guard guard(connections.lock);
  if (!onWindowsProcessor()) return;
  auto [first, last] = connections.lines.equal_range(line);
  for (auto it = first; it != last; ++it) {
    KINTERRUPT* k = it->second;
    KIRQL old;
    KeRaiseIrql(k->irql, &old);
    KeAcquireSpinLockAtDpcLevel(k->spinLock);
    const BOOLEAN claimed = k->lineRoutine(k, k->context);
    KeReleaseSpinLockFromDpcLevel(k->spinLock);
    KeLowerIrql(old);
    if (claimed) break;
  }
}

machine::PciFunctionModel* functionOf(DEVICE_OBJECT* pdo) {
  machine::Machine* m = machine::current();
  nt::DeviceNode* node = pdo != nullptr ? nt::windows().pnp().nodeOf(pdo) : nullptr;
  if (m == nullptr || node == nullptr) return nullptr;
  return m->pci().function(node->busNumber, node->address >> 16, node->address & 0xFFFF);
}

uint8_t freeVectorLocked() {
  for (uint32_t v = kFirstVector; v <= kLastVector; ++v)
    if (connections.messages.count(uint8_t(v)) == 0 && connections.reserved.count(uint8_t(v)) == 0) return uint8_t(v);
  return 0;
}

// The message table of a connection: one message, to the processors of
// affinity, at address for the first of them.
IO_INTERRUPT_MESSAGE_INFO* messageTable(KINTERRUPT* k, uint32_t address, KAFFINITY affinity) {
  auto* table = new IO_INTERRUPT_MESSAGE_INFO{};
  table->UnifiedIrql = k->irql;
  table->MessageCount = 1;
  IO_INTERRUPT_MESSAGE_INFO_ENTRY& e = table->MessageInfo[0];
  e.MessageAddress.QuadPart = address;
  e.TargetProcessorSet = affinity;
  e.InterruptObject = k;
  e.MessageData = k->vector;
  e.Vector = k->vector;
  e.Irql = k->irql;
  e.Mode = 1;
  return table;
}

// The interrupt object of a connection: its routines, their context and the
// spin lock they run under (the object's own when the caller gives none).
KINTERRUPT* newInterrupt(const IO_CONNECT_INTERRUPT_MESSAGE_BASED_PARAMETERS& p) {
  auto* k = new KINTERRUPT{};
  k->messageRoutine = p.MessageServiceRoutine;
  k->lineRoutine = p.FallBackServiceRoutine;
  k->context = p.ServiceContext;
  KeInitializeSpinLock(&k->ownLock);
  k->spinLock = p.SpinLock != nullptr ? p.SpinLock : &k->ownLock;
  return k;
}

// A device that a driver enumerated: connected with what the PnP manager
// assigned to it.
NTSTATUS connectAssigned(IO_CONNECT_INTERRUPT_PARAMETERS* parameters, const nt::AssignedInterrupt& assigned) {
  IO_CONNECT_INTERRUPT_MESSAGE_BASED_PARAMETERS& p = parameters->MessageBased;
  machine::Machine* m = machine::current();
  if (m == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  KINTERRUPT* k = newInterrupt(p);
  {
    std::lock_guard guard(connections.lock);
    if (assigned.message && p.MessageServiceRoutine != nullptr) {
      k->message = true;
      k->vector = uint8_t(assigned.vector);
      if (connections.messages.count(k->vector) != 0) {
        delete k;
        return STATUS_CONFLICTING_ADDRESSES;
      }
      k->irql = p.SynchronizeIrql > assigned.irql ? p.SynchronizeIrql : assigned.irql;
      int first = 0;
      while (first < 63 && !(assigned.affinity >> first & 1)) ++first;
      const uint32_t apicId = size_t(first) < m->windowsCpuCount() ? m->windowsCpu(size_t(first)).apicId() : 0;
      k->table = messageTable(k, uint32_t(machine::pci::kInterruptAddressBase) | (apicId & 0xFF) << 12, assigned.affinity);
      connections.messages[k->vector] = k;
      ++connections.messageConnections;
      m->setWindowsInterruptHook(onMessage);
      *p.ConnectionContext.InterruptMessageTable = k->table;
      parameters->Version = CONNECT_MESSAGE_BASED;
    } else if (!assigned.message && p.FallBackServiceRoutine != nullptr) {
      k->line = uint8_t(assigned.vector);
      k->irql = p.SynchronizeIrql > assigned.irql ? p.SynchronizeIrql : assigned.irql;
      connections.lines.emplace(k->line, k);
      m->pci().setLineSink(onLine);
      *p.ConnectionContext.InterruptObject = k;
      parameters->Version = CONNECT_LINE_BASED;
      return STATUS_SUCCESS;
    } else {
      delete k;
      return STATUS_INVALID_PARAMETER;
    }
  }
  startInterruptThreads();
  return STATUS_SUCCESS;
}

void setMsi(machine::PciFunctionModel* f, bool enable, uint32_t address, uint8_t vector) {
  const uint32_t cap = f->msiCapability();
  uint16_t control = uint16_t(f->readConfig(cap + 2, 2));
  if (enable) {
    f->writeConfig(cap + 4, 4, address);
    if (control & machine::pci::kMsi64Bit) {
      f->writeConfig(cap + 8, 4, 0);
      f->writeConfig(cap + 12, 2, vector);
    } else {
      f->writeConfig(cap + 8, 2, vector);
    }
    control = uint16_t((control & ~(7u << machine::pci::kMsiMultipleEnableShift)) | machine::pci::kMsiEnable);
  } else {
    control = uint16_t(control & ~(machine::pci::kMsiEnable | 7u << machine::pci::kMsiMultipleEnableShift));
  }
  f->writeConfig(cap + 2, 2, control);
}

// Entry 0 of the function's MSI-X table, reached through the BAR that holds
// it, as the PCI bus driver writes it; false when that BAR decodes nothing.
bool writeMsixEntry(machine::PciFunctionModel* f, uint32_t address, uint32_t data, uint32_t vectorControl) {
  const uint32_t table = f->readConfig(f->msixCapability() + 4, 4);
  const uint64_t base = f->barAddress(table & 7);
  if (base == 0) return false;
  void* entry = machine::DeviceWindows::map(base + (table & ~7u), machine::pci::kMsiXEntrySize);
  if (entry == nullptr) return false;
  auto* words = static_cast<volatile uint32_t*>(entry);
  // Masked while its words change, so no half-written message goes out.
  machine::DeviceWindows::write(&words[3], 4, machine::pci::kMsiXVectorMasked);
  machine::DeviceWindows::write(&words[0], 4, address);
  machine::DeviceWindows::write(&words[1], 4, 0);
  machine::DeviceWindows::write(&words[2], 4, data);
  machine::DeviceWindows::write(&words[3], 4, vectorControl);
  machine::DeviceWindows::unmap(entry);
  return true;
}

// One message through MSI-X entry 0: the entry first, then the capability
// enabled with the function unmasked. False when the table is out of reach.
bool setMsix(machine::PciFunctionModel* f, bool enable, uint32_t address, uint8_t vector) {
  const uint32_t cap = f->msixCapability();
  uint16_t control = uint16_t(f->readConfig(cap + 2, 2));
  if (enable) {
    if (!writeMsixEntry(f, address, vector, 0)) return false;
    control = uint16_t((control & ~machine::pci::kMsiXFunctionMask) | machine::pci::kMsiXEnable);
  } else {
    writeMsixEntry(f, 0, 0, machine::pci::kMsiXVectorMasked);
    control = uint16_t(control & ~(machine::pci::kMsiXEnable | machine::pci::kMsiXFunctionMask));
  }
  f->writeConfig(cap + 2, 2, control);
  return true;
}

}  // namespace

NTSTATUS IoConnectInterruptEx(IO_CONNECT_INTERRUPT_PARAMETERS* parameters) {
  if (parameters == nullptr || parameters->Version != CONNECT_MESSAGE_BASED) return STATUS_INVALID_PARAMETER;
  IO_CONNECT_INTERRUPT_MESSAGE_BASED_PARAMETERS& p = parameters->MessageBased;
  if (p.ConnectionContext.Generic == nullptr || (p.MessageServiceRoutine == nullptr && p.FallBackServiceRoutine == nullptr))
    return STATUS_INVALID_PARAMETER;
  machine::PciFunctionModel* f = functionOf(p.PhysicalDeviceObject);
  if (f == nullptr) {
    nt::DeviceNode* node = p.PhysicalDeviceObject != nullptr ? nt::windows().pnp().nodeOf(p.PhysicalDeviceObject) : nullptr;
    if (node != nullptr && node->interrupt.present) return connectAssigned(parameters, node->interrupt);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  machine::Machine* m = machine::current();

  KINTERRUPT* k = newInterrupt(p);
  k->function = f;
  std::unique_lock guard(connections.lock);
  // Windows takes MSI-X over MSI, and either over the line.
  if ((f->msixCapability() != 0 || f->msiCapability() != 0) && p.MessageServiceRoutine != nullptr) {
    const uint8_t vector = freeVectorLocked();
    if (vector == 0) {
      delete k;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    machine::Cpu& cpu = m->windowsCpu(0);
    const uint32_t address = uint32_t(machine::pci::kInterruptAddressBase) | (cpu.apicId() & 0xFF) << 12;
    k->message = true;
    k->vector = vector;
    k->irql = KIRQL(vector >> 4);
    if (p.SynchronizeIrql > k->irql) k->irql = p.SynchronizeIrql;
    k->table = messageTable(k, address, 1);
    connections.messages[vector] = k;
    m->setWindowsInterruptHook(onMessage);
    k->msix = f->msixCapability() != 0 && setMsix(f, true, address, vector);
    if (!k->msix && f->msiCapability() == 0) {
      // The table is out of reach: the line serves.
      connections.messages.erase(vector);
      delete k->table;
      k->table = nullptr;
      k->message = false;
    } else {
      if (!k->msix) setMsi(f, true, address, vector);
      ++connections.messageConnections;
      *p.ConnectionContext.InterruptMessageTable = k->table;
      parameters->Version = CONNECT_MESSAGE_BASED;
      guard.unlock();
      // A message that a dedicated processor's code makes the function send
      // is taken by the interrupt thread of the processor it names.
      startInterruptThreads();
      return STATUS_SUCCESS;
    }
  }
  if (p.FallBackServiceRoutine == nullptr || f->spec().interruptPin == 0) {
    delete k;
    return STATUS_INVALID_PARAMETER;
  }
  k->line = uint8_t(f->readConfig(machine::pci::kInterruptLine, 1));
  k->irql = p.SynchronizeIrql > kLineIrql ? p.SynchronizeIrql : kLineIrql;
  connections.lines.emplace(k->line, k);
  m->pci().setLineSink(onLine);
  *p.ConnectionContext.InterruptObject = k;
  parameters->Version = CONNECT_LINE_BASED;
  return STATUS_SUCCESS;
}

void IoDisconnectInterruptEx(IO_DISCONNECT_INTERRUPT_PARAMETERS* parameters) {
  if (parameters == nullptr || parameters->ConnectionContext.Generic == nullptr) return;
  bool lastMessage = false;
  {
    std::lock_guard guard(connections.lock);
    KINTERRUPT* k = nullptr;
    if (parameters->Version == CONNECT_MESSAGE_BASED) {
      k = parameters->ConnectionContext.InterruptMessageTable->MessageInfo[0].InterruptObject;
      connections.messages.erase(k->vector);
      if (k->function != nullptr && k->msix) {
        setMsix(k->function, false, 0, 0);
      } else if (k->function != nullptr) {
        setMsi(k->function, false, 0, 0);
      }
      if (connections.messageConnections > 0) lastMessage = --connections.messageConnections == 0;
      delete k->table;
    } else if (parameters->Version == CONNECT_LINE_BASED) {
      k = parameters->ConnectionContext.InterruptObject;
      auto [first, last] = connections.lines.equal_range(k->line);
      for (auto it = first; it != last; ++it) {
        if (it->second == k) {
          connections.lines.erase(it);
          break;
        }
      }
    }
    delete k;
  }
  // Outside the connection lock: the thread may be waiting for it.
  if (lastMessage) stopInterruptThreads();
}

namespace nt {

uint8_t reserveMessageVector() {
  std::lock_guard guard(connections.lock);
  const uint8_t vector = freeVectorLocked();
  if (vector != 0) connections.reserved.insert(vector);
  return vector;
}

void releaseMessageVector(uint8_t vector) {
  std::lock_guard guard(connections.lock);
  connections.reserved.erase(vector);
}

KIRQL messageIrql(uint8_t vector) { return KIRQL(vector >> 4); }

KIRQL lineIrql(ULONG) { return kLineIrql; }

}  // namespace nt
