#include "w32/ui/gdi32dibbits.h"

#include "w32/core/w32handles.h"

namespace QXC::W32 {

namespace {

// Every table made, newest first, linked without a lock so that no
// allocation happens under one. A record made again at the same address for
// another process is told apart by the process id and gets a new table.
W32DibBits* volatile tables = nullptr;

W32DibBits* _find(Process* process) {
  for (W32DibBits* t = __atomic_load_n(&tables, __ATOMIC_ACQUIRE); t != nullptr; t = t->next) {
    if (t->process == process && t->processId == process->processId) return t;
  }
  return nullptr;
}

}  // namespace

W32DibBits* W32DibBits::current() {
  Process* process = Process::current();
  if (process == nullptr) return nullptr;
  if (W32DibBits* found = _find(process)) return found;
  auto* made = new W32DibBits;
  made->process = process;
  made->processId = process->processId;
  W32DibBits* head = __atomic_load_n(&tables, __ATOMIC_ACQUIRE);
  do {
    // Another task of the process may have linked its table meanwhile.
    for (W32DibBits* t = head; t != nullptr; t = t->next) {
      if (t->process == process && t->processId == process->processId) {
        delete made;
        return t;
      }
    }
    made->next = head;
  } while (!__atomic_compare_exchange_n(&tables, &head, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return made;
}

void W32DibBits::record(uint64_t appAddress, uint64_t kernelAddress) {
  _W32TaskGuard guard(mutex);
  dibBits[appAddress] = kernelAddress;
}

uint64_t W32DibBits::findKernelBits(uint64_t appAddress) {
  _W32TaskGuard guard(mutex);
  auto found = dibBits.find(appAddress);
  return found != dibBits.end() ? found->value : 0;
}

}  // namespace QXC::W32
