// The network service: as a container of adapter handle objects it holds
// every KrnlNetworkAdapter from its construction to its destruction.
#pragma once

#include "kernel/krnlobject.h"
#include "klist.h"
#include "klock.h"
#include "krnl0lib/frame/kernel.h"

namespace QXC {

class KrnlNetworkAdapter;

class PacketSvc final : public Service, public _SingleInstance<PacketSvc> {
 public:
  PacketSvc() : _SingleInstance<PacketSvc>(this) {}
  ~PacketSvc() override;
  const char* getName() const override { return "PacketSvc"; }

  // Entered by each adapter handle object when it is built; taken out when it goes.
  static void enter(KrnlNetworkAdapter* adapter);
  static void leave(KrnlNetworkAdapter* adapter);
  // The adapter handle objects alive now.
  int32_t adapterCount();

  // KrnlNetworkAdapter objects, kept by their object base.
  _List<KrnlObject*> adapters{false};
  SpinLock adaptersLock;
};

}  // namespace QXC
