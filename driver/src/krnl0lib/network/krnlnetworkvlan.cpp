// The VLAN handle: a VLAN consumer under the consumer of the handle it was
// opened on, with the handle's own pools and network access.
#include "krnl0lib/network/krnlnetworkvlan.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/netaccess.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/network/vlan.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/packetsvc";
}

KrnlNetworkVlan::KrnlNetworkVlan(int32_t type, const _string<char>& name, uint32_t flags,
                                 KrnlNetworkQueue* adapterHandle, const QXNetworkVlanConfig& configuration)
    : KrnlNetworkIpInterface(type, name, flags), adapterHandle(adapterHandle), config(configuration) {
  recvPoolLength = configuration.recvPoolLength;
  sendPoolLength = configuration.sendPoolLength;
}

KrnlNetworkVlan::~KrnlNetworkVlan() {
  // A handle whose open failed half way was never cleaned up: its stack
  // access and pools go here.
  detachAccess();
  access.reset();
  ipv6.reset();
  ipv4.reset();
  vlanConsumer.reset();
}

int32_t KrnlNetworkVlan::createObject() {
  NetConsumer* below = adapterHandle != nullptr ? adapterHandle->getNetConsumer() : nullptr;
  // The handle below is only needed to find its consumer.
  adapterHandle = nullptr;
  auto* consumer = new VlanConsumer(config.id, uint16_t(config.priority), config.dropEligible != 0);
  vlanConsumer = _NetRef(consumer);
  int32_t result = below != nullptr ? consumer->attachTo(below) : QXERROR_BAD_CALL;
  if (result != 0) {
    vlanConsumer.reset();
    _reportError(result, "Failed to attach VlanConsumer", kSource, __LINE__);
    _reportError(result, "Could not attach to real adapter", kSource, __LINE__);
    return _reportError(result, "Failed to create VLAN access", kSource, __LINE__);
  }
  consumer->tagLevel = consumer->getVlanLevel();
  result = attachAccess();
  if (result != 0) return _reportError(result, "Failed to create network stack access", kSource, __LINE__);
  return 0;
}

int32_t KrnlNetworkVlan::attachAccess() {
  NetConsumer* consumer = vlanConsumer.get();
  if (consumer == nullptr) return _reportError(QXERROR_BAD_CALL, "Could not attach to MAC access", kSource, __LINE__);
  auto* netAccess = new NetAccess(this);
  access = _NetRef(netAccess);
  int32_t result = netAccess->attach(consumer);
  if (result != 0) {
    access.reset();
    return _reportError(result, "Could not attach to MAC access", kSource, __LINE__);
  }
  NetworkAdapter* adapter = consumer->getAdapter();
  maxPacketSize = adapter != nullptr ? adapter->getMaxFrameSize() : 0;
  result = KrnlNetworkQueue::attachAccess();
  if (result != 0) return result;
  _hookAccess(netAccess);
  return 0;
}

void KrnlNetworkVlan::detachAccess() {
  _unhookAccess(access);
  KrnlNetworkQueue::detachAccess();
}

void KrnlNetworkVlan::transmit(Packet* packet) { _sendThrough(access, packet); }

}  // namespace QXC
