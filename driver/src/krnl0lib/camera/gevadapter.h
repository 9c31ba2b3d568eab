// What the GigE Vision classes use of the network adapter a camera interface
// works on: its IPv4 interface, its MAC consumer (a link aggregator feeds
// one stack from several links), the controller and its largest frame.
#pragma once

#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/linkaggregation.h"
#include "krnl0lib/network/networkadapter.h"

#include <cstdint>

namespace QXC {

struct GevAdapter {
  Ipv4* ip = nullptr;  // null: the adapter has no IPv4 configuration
  MacConsumer* mac = nullptr;
  NetworkAdapter* controller = nullptr;
  int32_t maxFrameSize = 1518;

  uint32_t ipv4() const {
    const uint8_t* a = ip->config.address;
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
  }
  uint32_t netmask() const {
    const uint8_t* m = ip->config.subnetMask;
    return uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
  }
  bool aggregated() const { return mac != nullptr && mac->isAggregator(); }
  int32_t linkCount() const { return aggregated() ? static_cast<LinkAggregator*>(mac)->linkCount : 1; }
  uint8_t parcelId() const { return controller != nullptr && controller->parcelId != nullptr ? *controller->parcelId : 0; }
};

inline IpAddress ipv4Address(uint32_t hostOrder) {
  const uint8_t b[4] = {uint8_t(hostOrder >> 24), uint8_t(hostOrder >> 16), uint8_t(hostOrder >> 8), uint8_t(hostOrder)};
  return IpAddress::fromV4(b);
}
inline uint32_t hostOrderOf(const IpAddress& a) {
  const uint8_t* b = a.ipv4();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace QXC
