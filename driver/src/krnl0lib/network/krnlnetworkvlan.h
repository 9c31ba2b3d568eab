// The handle on one VLAN of an adapter handle (or, stacked, of a VLAN handle):
// a VLAN consumer under the handle's consumer with its own pools.
#pragma once

#include "krnl0lib/network/krnlnetworkqueue.h"

namespace QXC {

class KrnlNetworkVlan : public KrnlNetworkIpInterface {
 public:
  static constexpr int32_t kType = kTypeNetworkVlan;

  KrnlNetworkVlan(int32_t type, const _string<char>& name, uint32_t flags, KrnlNetworkQueue* adapterHandle,
                  const QXNetworkVlanConfig& configuration);
  ~KrnlNetworkVlan() override;

  int32_t createObject() override;
  bool isVlan() override { return true; }
  NetConsumer* getNetConsumer() override { return vlanConsumer.get(); }
  void transmit(Packet* packet) override;
  int32_t attachAccess() override;
  void detachAccess() override;
  void pollSend() override {}
  void pollRecv() override {}

  // The handle it was opened on; kept referenced while the VLAN lives.
  KrnlNetworkQueue* adapterHandle;
  QXNetworkVlanConfig config;
  _NetRef vlanConsumer;
  _NetRef access;
};

}  // namespace QXC
