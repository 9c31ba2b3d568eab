/*
 * Tracks adapter handle objects in one list, under one spin lock. The static calls that add and
 * remove an entry look up the single service instance first and do nothing without one. The count
 * is read under the same lock.
 */
#include "krnl0lib/network/packetsvc.h"

#include "kernel/tasksync.h"
#include "krnl0lib/network/krnlnetworkadapter.h"

namespace QXC {

// Adapter handles belong to their processes: the list only forgets them.
PacketSvc::~PacketSvc() { adapters.clear(); }

void PacketSvc::enter(KrnlNetworkAdapter* adapter) {
  PacketSvc* service = instance();
  if (service == nullptr) return;
  _SpinGuard guard(service->adaptersLock);
  service->adapters.append(static_cast<KrnlObject*>(adapter));
}

void PacketSvc::leave(KrnlNetworkAdapter* adapter) {
  PacketSvc* service = instance();
  if (service == nullptr) return;
  _SpinGuard guard(service->adaptersLock);
  for (auto it = service->adapters.begin(); it != service->adapters.end(); ++it) {
    // Entries are stored as KrnlObject pointers, so the same cast is needed for the comparison.
    if (*it == static_cast<KrnlObject*>(adapter)) {
      service->adapters.erase(it);
      return;
    }
  }
}

int32_t PacketSvc::adapterCount() {
  _SpinGuard guard(adaptersLock);
  return adapters.size();
}

}  // namespace QXC
