// Stand-in of the client-process record (see clientprocess_standin.h).
#include "krnl0lib/clientprocess_standin.h"

#include "nt/dispatcher.h"

namespace QXC {

void ClientProcess::waitAndDestroy(ClientProcess* record) {
  record->closing = true;
  // The request that runs this (a cleanup) may itself hold one count.
  LARGE_INTEGER step;
  step.QuadPart = -500000;  // 50 ms
  while (__atomic_load_n(&record->useCount, __ATOMIC_SEQ_CST) > 1) {
    KeDelayExecutionThread(KernelMode, FALSE, &step);
  }
}

}  // namespace QXC
