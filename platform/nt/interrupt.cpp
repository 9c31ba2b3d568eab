#include "nt/interrupt.h"

#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/pci.h"
#include "nt/machine_link.h"
#include "nt/pnp.h"
#include "nt/status.h"
#include "nt/system.h"

#include <map>
#include <mutex>

struct KINTERRUPT {
  KMESSAGE_SERVICE_ROUTINE messageRoutine;
  KSERVICE_ROUTINE lineRoutine;
  PVOID context;
  KSPIN_LOCK* spinLock;
  KSPIN_LOCK ownLock;
  KIRQL irql;
  bool message;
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
} connections;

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

void onMessage(machine::Cpu& target, uint8_t vector) {
  std::lock_guard guard(connections.lock);
  auto found = connections.messages.find(vector);
  if (found == connections.messages.end()) return;
  // Taken and ended at the local APIC, as Windows' entry would.
  if (target.apic().accept() >= 0) target.apic().eoi();
  if (onWindowsProcessor()) runRoutine(found->second);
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
    if (connections.messages.count(uint8_t(v)) == 0) return uint8_t(v);
  return 0;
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

}  // namespace

NTSTATUS IoConnectInterruptEx(IO_CONNECT_INTERRUPT_PARAMETERS* parameters) {
  if (parameters == nullptr || parameters->Version != CONNECT_MESSAGE_BASED) return STATUS_INVALID_PARAMETER;
  IO_CONNECT_INTERRUPT_MESSAGE_BASED_PARAMETERS& p = parameters->MessageBased;
  if (p.ConnectionContext.Generic == nullptr || (p.MessageServiceRoutine == nullptr && p.FallBackServiceRoutine == nullptr))
    return STATUS_INVALID_PARAMETER;
  machine::PciFunctionModel* f = functionOf(p.PhysicalDeviceObject);
  if (f == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  machine::Machine* m = machine::current();

  auto* k = new KINTERRUPT{};
  k->messageRoutine = p.MessageServiceRoutine;
  k->lineRoutine = p.FallBackServiceRoutine;
  k->context = p.ServiceContext;
  KeInitializeSpinLock(&k->ownLock);
  k->spinLock = p.SpinLock != nullptr ? p.SpinLock : &k->ownLock;
  k->function = f;
  std::lock_guard guard(connections.lock);
  if (f->msiCapability() != 0 && p.MessageServiceRoutine != nullptr) {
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
    k->table = new IO_INTERRUPT_MESSAGE_INFO{};
    k->table->UnifiedIrql = k->irql;
    k->table->MessageCount = 1;
    IO_INTERRUPT_MESSAGE_INFO_ENTRY& e = k->table->MessageInfo[0];
    e.MessageAddress.QuadPart = address;
    e.TargetProcessorSet = 1;
    e.InterruptObject = k;
    e.MessageData = vector;
    e.Vector = vector;
    e.Irql = k->irql;
    e.Mode = 1;
    connections.messages[vector] = k;
    m->setWindowsInterruptHook(onMessage);
    setMsi(f, true, address, vector);
    *p.ConnectionContext.InterruptMessageTable = k->table;
    parameters->Version = CONNECT_MESSAGE_BASED;
    return STATUS_SUCCESS;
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
  std::lock_guard guard(connections.lock);
  KINTERRUPT* k = nullptr;
  if (parameters->Version == CONNECT_MESSAGE_BASED) {
    k = parameters->ConnectionContext.InterruptMessageTable->MessageInfo[0].InterruptObject;
    connections.messages.erase(k->vector);
    setMsi(k->function, false, 0, 0);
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
