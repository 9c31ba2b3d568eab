// The handle on an Ethernet adapter, real or virtual: finds or creates the
// adapter by device name, on a connection or as a virtual adapter, shares it
// with other handles, builds its MAC consumer, runs the adapter commands,
// aggregates links and reads state and statistics.
#pragma once

#include "kptr.h"
#include "krnl0lib/network/krnlnetworkqueue.h"
#include "krnl0lib/network/networkadapter.h"

#include <cstdint>

namespace QXC {

class DeviceNode;
class LinkAggregator;
class MacConsumer;

constexpr int32_t kMulticastEntries = 32;
constexpr QXError kMulticastTableFull = qxErrorCode(QXERROR_NO_MEMORY, 8);
// Aggregation refusals.
constexpr QXError kAggregateIsLink = qxErrorCode(QXERROR_ALREADY_IN_USE, 1);
constexpr QXError kLinkIsAggregator = qxErrorCode(QXERROR_ALREADY_IN_USE, 2);
constexpr QXError kLinkIsLink = qxErrorCode(QXERROR_ALREADY_IN_USE, 3);
constexpr QXError kHasIpv4 = qxErrorCode(QXERROR_ALREADY_IN_USE, 4);
// A call runs on one of the two handles, or frames of one are lent out.
constexpr QXError kAdapterInUse = qxErrorCode(QXERROR_ALREADY_IN_USE, 5);
constexpr QXError kNodeAlreadyUsed = qxErrorCode(QXERROR_ALREADY_IN_USE, 1);

class KrnlNetworkAdapter : public KrnlNetworkIpInterface {
 public:
  static constexpr int32_t kType = kTypeNetworkAdapter;

  // name: the device name (empty on a connection or for a virtual adapter);
  // connection: the handle object given to open, or null; configuration may
  // be null; flags: the open flags.
  KrnlNetworkAdapter(int32_t type, const _string<char>& name, uint32_t flags, const _string<char>& deviceName,
                     KrnlObject* connection, const QXNetworkAdapterConfig* configuration);
  ~KrnlNetworkAdapter() override;

  int32_t createObject() override;
  Device* getDevice() override;
  NetConsumer* getNetConsumer() override { return macConsumer.get(); }
  int32_t execCommand(int32_t command, void* parameter, int32_t flags) override;
  void transmit(Packet* packet) override;
  int32_t attachAccess() override;
  void detachAccess() override;
  void pollSend() override;
  void pollRecv() override;

  int32_t aggregate(KrnlNetworkAdapter* link, int32_t flags);
  int32_t redirect(LinkAggregator* aggregator);
  int32_t getState(QXNetworkAdapterState* state);
  int32_t getStatistic(int32_t valueId, uint64_t* value, int32_t flags);

  NetworkAdapter* adapter() const;
  MacConsumer* mac() const;

  // The configuration record an open hands to the factory and to configure.
  static void _fillConfiguration(NetAdapterConfig* out, const QXNetworkAdapterConfig& configuration, uint32_t flags);

  _string<char> deviceName;
  uint8_t multicast[kMulticastEntries][6] = {};
  NetAdapterConfig config = {};
  _Ptr<Device> networkAdapter;
  _NetRef macConsumer;
  _NetRef access;
  DeviceNode* deviceNode = nullptr;
  KrnlObject* connection = nullptr;
  // The EtherCAT slave's handle this handle's EoE adapter uses, held until
  // the handle goes.
  KrnlHandle* heldConnection = nullptr;
  uint8_t promiscuous = 0;

 private:
  int32_t _createAdapter(_Ptr<Device>* out, DeviceNode* node);
  int32_t _createMacConsumer(SharedNetConsumer** out);
  int32_t _openOnNode(bool ownConsumer);
  int32_t _sharedMacConsumer();
};

}  // namespace QXC
