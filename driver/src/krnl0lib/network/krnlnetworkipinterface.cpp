// The IP commands of adapter and VLAN handles: the handle's IPv4 access with
// its ARP layer and ICMP responder, and the IPv6 access.
#include "krnl0lib/network/krnlnetworkqueue.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/arp.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/ipv6.h"

#include <climits>
#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/packetsvc";
constexpr QXError kNullParameter = qxErrorCode(QXERROR_BAD_PARAMETER, 3);
}  // namespace

// Runs before the base destructor, so the handle's references to its stack layers are gone while
// the queue's pools and handler slots still exist. Either reference may be empty here.
KrnlNetworkIpInterface::~KrnlNetworkIpInterface() {
  ipv6.reset();
  ipv4.reset();
}

int32_t KrnlNetworkIpInterface::execCommand(int32_t command, void* parameter, int32_t flags) {
  // Both pointers are null while no IPv4 layer is configured, and the ARP commands then answer
  // QXERROR_NOT_SUPPORTED. They are valid only until ipv4 changes, so QX_NETWORK_SET_IP_CONFIG,
  // which resets or refills ipv4, reads the reference again and does not use ip.
  auto* ip = static_cast<Ipv4*>(ipv4.get());
  Arp* arp = ip != nullptr ? static_cast<Arp*>(ip->arp.get()) : nullptr;
  switch (command) {
    case QX_NETWORK_CLEAR_ARP_QUEUE:
      if (arp == nullptr) return QXERROR_NOT_SUPPORTED;
      arp->flushPending();
      return 0;
    case QX_NETWORK_ADD_ARP_ENTRY: {
      if (parameter == nullptr) return kNullParameter;
      if (arp == nullptr) return QXERROR_NOT_SUPPORTED;
      QXNetworkArpEntry entry;
      // Copied into a local record first, so the caller's buffer needs no particular alignment.
      // The other commands that take a record do the same.
      std::memcpy(&entry, parameter, sizeof entry);
      const bool taken = arp->cacheLock.request();
      Arp::Entry& e = arp->cache[_ipv4Key(entry.ipAddress)];
      std::memcpy(e.mac, entry.macAddress, 6);
      e.state = kArpResolved;
      // A permanent entry never ages out.
      e.resolvedAt = INT64_MAX;
      e.refreshing = 0;
      if (taken) arp->cacheLock.release();
      return 0;
    }
    case QX_NETWORK_SET_IP_CONFIG: {
      if (parameter == nullptr) return kNullParameter;
      QXIPConfig config;
      std::memcpy(config.localAddress, parameter, 4);
      static const uint8_t kNone[4] = {};
      if (std::memcmp(config.localAddress, kNone, 4) == 0) {
        ipv4.reset();
        return 0;
      }
      std::memcpy(&config, parameter, sizeof config);
      NetConsumer* consumer = getNetConsumer();
      _NetRef dispatcher;
      // A handle without a consumer yields QXERROR_BAD_CALL and takes the same error path as a
      // failed lookup. Up to here ipv4 is untouched, so a failure leaves an earlier configuration
      // in place.
      int32_t result = consumer != nullptr ? consumer->getDispatcher(NetConsumer::kIpv4, &dispatcher) : QXERROR_BAD_CALL;
      if (result != 0) return _reportError(result, "Failed to get ether-type dispatcher", kSource, __LINE__);
      Ipv4Config c;
      std::memcpy(c.address, config.localAddress, 4);
      std::memcpy(c.subnetMask, config.subnetMask, 4);
      std::memcpy(c.gateway, config.gatewayAddress, 4);
      result = static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv4(&ipv4, c, checksumMark != 0);
      if (result != 0) return _reportError(result, "Failed to create IpAccess", kSource, __LINE__);
      // A layer shared with another handle takes this handle's configuration.
      static_cast<Ipv4*>(ipv4.get())->setConfig(c);
      return 0;
    }
    case QX_NETWORK_ADD_ARP_ADDRESS:
      if (parameter == nullptr) return kNullParameter;
      if (arp == nullptr) return QXERROR_NOT_SUPPORTED;
      {
        uint8_t address[4];
        std::memcpy(address, parameter, 4);
        arp->setFurtherAddress(address);
      }
      return 0;
    case QX_NETWORK_GET_IP_CONFIG: {
      if (parameter == nullptr) return kNullParameter;
      if (ip == nullptr) return QXERROR_NOT_SUPPORTED;
      QXIPConfig config;
      // Reports what the layer holds now, which can differ from what this handle last set, since a
      // layer may be shared and takes the configuration of the handle that set it last.
      const Ipv4Config own = ip->currentConfig();
      std::memcpy(config.localAddress, own.address, 4);
      std::memcpy(config.subnetMask, own.subnetMask, 4);
      std::memcpy(config.gatewayAddress, own.gateway, 4);
      std::memcpy(parameter, &config, sizeof config);
      return 0;
    }
    case QX_NETWORK_SET_ICMP_CONFIG: {
      if (parameter == nullptr) return kNullParameter;
      // Without an IPv4 layer this command reports the error and answers QXERROR_BAD_VALUE, unlike
      // the ARP commands, which answer QXERROR_NOT_SUPPORTED without a report. The address
      // therefore has to be set before the ICMP configuration.
      if (ip == nullptr) return _reportError(QXERROR_BAD_VALUE, "IPv4 not configured", kSource, __LINE__);
      QXNetworkIcmpConfig config;
      std::memcpy(&config, parameter, sizeof config);
      return ip->setIcmpConfig(config);
    }
    case QX_NETWORK_SET_IPV6_CONFIG: {
      // Here a null parameter is a request and not an error: it removes the IPv6 access. IPv4 uses
      // a zero address for the same purpose and rejects null.
      if (parameter == nullptr) {
        ipv6.reset();
        return 0;
      }
      QXNetworkIpv6Config record;
      std::memcpy(&record, parameter, sizeof record);
      Ipv6Config c;
      std::memcpy(c.address, record.address, sizeof c.address);
      NetConsumer* consumer = getNetConsumer();
      _NetRef dispatcher;
      int32_t result = consumer != nullptr ? consumer->getDispatcher(NetConsumer::kIpv6, &dispatcher) : QXERROR_BAD_CALL;
      if (result != 0) return _reportError(result, "Failed to get ether-type dispatcher", kSource, __LINE__);
      result = static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv6(&ipv6, c);
      if (result != 0) return _reportError(result, "Failed to create Ipv6Access", kSource, __LINE__);
      return 0;
    }
    case QX_NETWORK_GET_IPV6_CONFIG:
      if (parameter == nullptr) return kNullParameter;
      return ipv6 ? QXERROR_NOT_IMPLEMENTED : QXERROR_NOT_SUPPORTED;
    default:
      // Commands that are not about IP belong to the packet queue, which also reports the ones it
      // does not know.
      return KrnlNetworkQueue::execCommand(command, parameter, flags);
  }
}

}  // namespace QXC
