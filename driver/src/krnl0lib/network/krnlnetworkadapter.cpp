// The adapter handle: opening (by device name, on a connection, virtual),
// sharing the adapter and its MAC consumer, the adapter commands,
// aggregation, state and statistics.
#include "krnl0lib/network/krnlnetworkadapter.h"

#include "cpl/errorreport.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/network/adapterfactory.h"
#include "krnl0lib/network/arp.h"
#include "krnl0lib/network/ecatdevice.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/linkaggregation.h"
#include "krnl0lib/network/macaddresstable.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/netaccess.h"
#include "krnl0lib/network/packetsvc.h"
#include "krnl0lib/network/virtualusbnetworkadapter.h"

#include <cstring>

namespace QXC {

namespace {
// Ties an open handle to a network adapter, a MAC consumer on that adapter and an access object
// that connects the handle's queue to the consumer. createObject builds these from the bottom up,
// and the destructor takes them down from the top. Handles on one device node share the adapter
// through the node's NodeShareMaster, under its mutex, and may share the consumer through the
// adapter's macShareMaster. Aggregation swaps a handle's consumer for an aggregator or a
// redirector, so access is detached before the swap and attached again afterwards. Commands, state
// and statistics work on whichever of these layers exist.
constexpr const char* kSource = "src/krnl0lib/packetsvc";
constexpr QXError kNullParameter = qxErrorCode(QXERROR_BAD_PARAMETER, 3);
constexpr int kNodeUserNetwork = 1;

// Holds a task mutex where there is a task to own it.
class _TaskMutexGuard {
 public:
  // mutex_ stays null when the mutex was not taken, and the destructor then releases nothing.
  explicit _TaskMutexGuard(TaskMutex& mutex) : mutex_(_requestIfTask(mutex)) {}
  ~_TaskMutexGuard() {
    if (mutex_ != nullptr) mutex_->release();
  }
  // A copy would release the mutex a second time.
  _TaskMutexGuard(const _TaskMutexGuard&) = delete;
  _TaskMutexGuard& operator=(const _TaskMutexGuard&) = delete;

 private:
  TaskMutex* mutex_;
};
}  // namespace

// Translates the caller's record and open flags into the adapter's form. The record is cleared
// first, so whatever is not assigned below is zero.
void KrnlNetworkAdapter::_fillConfiguration(NetAdapterConfig* out, const QXNetworkAdapterConfig& c, uint32_t flags) {
  std::memset(out, 0, sizeof *out);
  // The top 8 bits of flags are dropped before the link options are tested.
  const uint32_t f = flags & 0xFFFFFF;
  out->flags[NetAdapterConfig::kPromiscuous] = (c.configFlags & QX_NETWORK_PROMISCUOUS) != 0;
  out->flags[NetAdapterConfig::kVerifyIpv4Checksum] = (c.configFlags & QX_NETWORK_CHECK_IP_CHECKSUM) != 0;
  // An interval of -1 selects wakeup. The same value is also stored further down, where the cast
  // turns it into 0xFFFFFFFF.
  out->flags[NetAdapterConfig::kRxWakeup] = c.recvInterruptInterval == -1;
  out->flags[NetAdapterConfig::kTxWakeup] = c.sendInterruptInterval == -1;
  // Inverted: waiting for the link is the default, and the flag switches it off.
  out->flags[NetAdapterConfig::kWaitForLink] = (f & QXF_NO_LINK_WAIT) == 0;
  out->flags[NetAdapterConfig::kRequireLink] = (f & QXF_REQUIRE_LINK) != 0;
  out->flags[NetAdapterConfig::kJumboFrames] = (c.configFlags & QX_NETWORK_JUMBO_FRAMES) != 0;
  out->flags[NetAdapterConfig::kTimestampRx] = (c.configFlags & QX_NETWORK_RECV_TIMESTAMP) != 0;
  out->flags[NetAdapterConfig::kPtpTimestamps] = (c.configFlags & QX_NETWORK_PTP_TIMESTAMP) != 0;
  out->flags[NetAdapterConfig::kHwTimestamps] = (c.configFlags & QX_NETWORK_HW_TIMESTAMP) != 0;
  out->connection = c.connectionParams;
  out->packetSizeLimit = c.packetSizeLimit;
  std::memcpy(out->macAddress, c.macAddress, 6);
  out->rxInterruptInterval = uint32_t(c.recvInterruptInterval);
  out->txInterruptInterval = uint32_t(c.sendInterruptInterval);
  out->interruptSizeThreshold = c.interruptSizeThreshold;
}

KrnlNetworkAdapter::KrnlNetworkAdapter(int32_t type, const _string<char>& name, uint32_t flags,
                                       const _string<char>& deviceName, KrnlObject* connection,
                                       const QXNetworkAdapterConfig* configuration)
    : KrnlNetworkIpInterface(type, name, flags), deviceName(deviceName), connection(connection) {
  if (configuration != nullptr) {
    // A pool length of 0 asks for the default.
    recvPoolLength = configuration->recvPoolLength != 0 ? configuration->recvPoolLength : kDefaultNetworkPoolLength;
    sendPoolLength = configuration->sendPoolLength != 0 ? configuration->sendPoolLength : kDefaultNetworkPoolLength;
    _fillConfiguration(&config, *configuration, flags);
  } else {
    recvPoolLength = kDefaultNetworkPoolLength;
    sendPoolLength = kDefaultNetworkPoolLength;
    // Matches what _fillConfiguration gives when QXF_NO_LINK_WAIT is absent.
    config.flags[NetAdapterConfig::kWaitForLink] = 1;
  }
  promiscuous = config.flags[NetAdapterConfig::kPromiscuous];
  checksumMark = config.flags[NetAdapterConfig::kVerifyIpv4Checksum];
  usesUserPool = (flags & QXF_SHARED) != 0;
  // Comes after the fields are set; the destructor pairs it with leave.
  PacketSvc::enter(this);
}

// Releases from the top down: access, the IP layers, the MAC consumer, then the adapter beneath
// them. The node and the held connection follow last, because the adapter depends on them.
KrnlNetworkAdapter::~KrnlNetworkAdapter() {
  // A handle whose open failed half way was never cleaned up: its stack
  // access and pools go here.
  detachAccess();
  PacketSvc::leave(this);
  access.reset();
  ipv6.reset();
  ipv4.reset();
  macConsumer.reset();
  DeviceNode* node = deviceNode;
  if (node != nullptr && node->shareMaster != nullptr) {
    NodeShareMaster* share = node->shareMaster;
    // The same mutex createObject holds while it looks at share->device, so no open from a task
    // can pick up the adapter between the count check and the reset.
    _TaskMutexGuard guard(share->mutex);
    // This handle's reference goes first, so that a count of 1 below means that the share holds
    // the last one.
    networkAdapter.reset();
    // The last handle gives the adapter up: the node's share keeps no
    // adapter that no handle holds open.
    if (share->device && share->device->refCount == 1) {
      share->device.reset();
      share->exclusive = 0;
      // Gives back the claim taken in _createAdapter, so that the node can be opened again.
      node->claim(false, kNodeUserNetwork);
    }
  }
  // For an adapter without a node, which the block above did not release; otherwise the reference
  // is already empty.
  networkAdapter.reset();
  // The reference the lookup by name gave the handle.
  deviceNode = nullptr;
  // The guard above has ended by now, so the share's mutex is no longer held when the node may go.
  if (node != nullptr) node->_releaseOutsideTask();
  // Pairs with hold in _createAdapter and waits until this handle's adapter reference is gone,
  // since the adapter uses the slave.
  if (heldConnection != nullptr) heldConnection->releaseHold();
}

// Null until createObject has found or built an adapter, so callers that can run earlier must test
// it.
NetworkAdapter* KrnlNetworkAdapter::adapter() const {
  return networkAdapter ? static_cast<NetworkAdapter*>(networkAdapter.get()) : nullptr;
}

MacConsumer* KrnlNetworkAdapter::mac() const { return static_cast<MacConsumer*>(macConsumer.get()); }

Device* KrnlNetworkAdapter::getDevice() { return networkAdapter.get(); }

// ---- opening ---------------------------------------------------------------------------

int32_t KrnlNetworkAdapter::_createMacConsumer(SharedNetConsumer** out) {
  // Either flag selects the USB variant; QXF_MONITOR is also passed on to its constructor. On both
  // paths out is written only on success, and an object that failed to start or attach is deleted
  // here.
  if ((flags & (QXF_PASS_THROUGH | QXF_MONITOR)) != 0) {
    // The adapter is shown to Windows as well, as a USB network device.
    auto* shared = new VirtualUsbNetworkAdapter((flags & QXF_MONITOR) != 0, promiscuous != 0);
    int32_t result = shared->start(adapter());
    if (result != 0) {
      delete shared;
      return _reportError(result, "Failed to create Virtual USB network adapter", kSource, __LINE__);
    }
    *out = shared;
    return 0;
  }
  auto* consumer = new MacConsumer(promiscuous != 0);
  int32_t result = consumer->attach(adapter());
  if (result != 0) {
    delete consumer;
    return _reportError(result, "Could not attach to real adapter", kSource, __LINE__);
  }
  *out = consumer;
  return 0;
}

// Takes the consumer from the adapter's share. This handle's flags and promiscuous setting shape
// the consumer only when its own creator is the one that runs.
int32_t KrnlNetworkAdapter::_sharedMacConsumer() {
  NetworkAdapter* a = adapter();
  int32_t result = a->macShareMaster->getOrCreate(
      &macConsumer, NetShareMaster::Creator([this](SharedNetConsumer** out) { return _createMacConsumer(out); }));
  if (result != 0) return _reportError(result, "Failed to attach to MacConsumer", kSource, __LINE__);
  return 0;
}

int32_t KrnlNetworkAdapter::_createAdapter(_Ptr<Device>* out, DeviceNode* node) {
  // claim answers true when another user holds the node.
  if (node != nullptr && node->claim(true, kNodeUserNetwork)) {
    return _reportError(kNodeAlreadyUsed, "Node already used.", kSource, __LINE__);
  }
  // A connection that is an EtherCAT slave of the EtherCAT administration
  // becomes an EoE adapter in the factory.
  EtherCatDevice* ecat = node == nullptr && connection != nullptr ? dynamic_cast<EtherCatDevice*>(connection) : nullptr;
  int32_t result = createNetworkAdapter(out, node, ecat, config, flags);
  if (result != 0) {
    // Without this the node would stay claimed with no adapter on it, and the next open would fail
    // with kNodeAlreadyUsed.
    if (node != nullptr) node->claim(false, kNodeUserNetwork);
    return _reportError(result, "Failed to create real nicadapter", kSource, __LINE__);
  }
  // The adapter uses the slave until it goes: the slave's handle stays held
  // (its close waits) while this handle lives.
  if (ecat != nullptr && heldConnection == nullptr) {
    if (auto* handle = dynamic_cast<KrnlHandle*>(connection)) {
      // Held at most once per handle, as heldConnection is tested above; the destructor releases
      // it.
      handle->hold();
      heldConnection = handle;
    }
  }
  return 0;
}

// Finds the adapter in one of three ways: through the named device node, from another adapter
// handle passed as connection, or newly built without a node. Then it gets a MAC consumer and
// attaches. A failure returns at once and leaves what was gained so far to the destructor.
int32_t KrnlNetworkAdapter::createObject() {
  // Pass-through and monitor handles get a consumer of their own instead of the one in the
  // adapter's share.
  bool ownConsumer = (flags & (QXF_PASS_THROUGH | QXF_MONITOR)) != 0;
  const bool shared = (flags & QXF_SHARED) != 0;
  DeviceNodeSvc* nodes = DeviceNodeSvc::instance();
  if (!deviceName.isEmpty()) {
    DeviceNode* node = nullptr;
    int32_t result = nodes != nullptr ? nodes->switchByName(&node, deviceName.c_str(), "NET", "", int32_t(flags))
                                      : QXERROR_NOT_FOUND;
    if (result != 0 || node == nullptr) {
      // A lookup that succeeds but gives no node is turned into an error too, so 0 is not returned
      // for a failed open.
      return _reportError(result != 0 ? result : QXERROR_NOT_FOUND, "PCI node not found", kSource, __LINE__);
    }
    // Stored at once, so that the destructor gives the node's reference back even if a later step
    // fails.
    deviceNode = node;
  } else if (connection != nullptr && connection->getType() == kTypeNetworkAdapter) {
    // Uses the other handle's adapter as it is: the creation and configuration check below are
    // skipped, and this handle gets its own consumer.
    networkAdapter = static_cast<KrnlNetworkAdapter*>(connection)->networkAdapter;
    if (!networkAdapter) return _reportError(QXERROR_NOT_READY, "Network adapter not ready", kSource, __LINE__);
    ownConsumer = true;
  }
  if (!networkAdapter) {
    if (deviceNode != nullptr) {
      NodeShareMaster* share = deviceNode->shareMaster;
      // Held across the creation, so that two tasks opening the same node do not both find
      // share->device empty and build an adapter each.
      _TaskMutexGuard guard(share->mutex);
      if (share->device) {
        // Both sides must agree to share. After a first open with QXF_SHARED, a second one without
        // it is refused; after an exclusive first open, every further one is.
        if (share->exclusive || !shared) return QXERROR_ALREADY_IN_USE;
        networkAdapter = share->device;
      } else {
        int32_t result = _createAdapter(&networkAdapter, deviceNode);
        if (result != 0) return result;
        // The share keeps a reference of its own, which is why the destructor looks for a count of
        // 1.
        share->device = networkAdapter;
        share->exclusive = shared ? 0 : 1;
        // The first open built the adapter with this configuration.
      }
    } else {
      int32_t result = _createAdapter(&networkAdapter, nullptr);
      if (result != 0) return _reportError(result, "Failed to create network adapter", kSource, __LINE__);
    }
    if (shared) {
      // An adapter found in the share was built with the first opener's configuration, so a later
      // shared open must fit it.
      int32_t result = adapter()->checkConfiguration(config);
      if (result != 0) return _reportError(result, "Network adapter configuration mismatch", kSource, __LINE__);
    }
  }
  if (!macConsumer) {
    int32_t result = 0;
    if (!ownConsumer) {
      result = _sharedMacConsumer();
    } else {
      SharedNetConsumer* own = nullptr;
      result = _createMacConsumer(&own);
      if (result == 0) {
        macConsumer = _NetRef(own);
      } else {
        return _reportError(result, "Failed to create MacConsumer", kSource, __LINE__);
      }
    }
    if (result != 0) return result;
  }
  // Has to come last, because it attaches to the consumer chosen above.
  return attachAccess();
}

// ---- attach and detach ---------------------------------------------------------------

int32_t KrnlNetworkAdapter::attachAccess() {
  MacConsumer* consumer = mac();
  if (consumer == nullptr) return _reportError(QXERROR_BAD_CALL, "Could not attach to MAC access", kSource, __LINE__);
  auto* netAccess = new NetAccess(this);
  // access owns the object before the attach, so the reset on failure is all the cleanup it needs.
  access = _NetRef(netAccess);
  int32_t result = netAccess->attach(consumer);
  if (result != 0) {
    access.reset();
    return _reportError(result, "Could not attach to MAC access", kSource, __LINE__);
  }
  // Read again on every attach. aggregate may lower it afterwards to suit a link.
  maxPacketSize = adapter() != nullptr ? adapter()->getMaxFrameSize() : 0;
  result = KrnlNetworkQueue::attachAccess();
  if (result != 0) return result;
  // The hook is set only once the queue has attached as well.
  _hookAccess(netAccess);
  return 0;
}

// Reverse of attachAccess: the hook goes before the queue is detached. The destructor, aggregate
// and redirect all rely on this before they let the consumer go.
void KrnlNetworkAdapter::detachAccess() {
  _unhookAccess(access);
  KrnlNetworkQueue::detachAccess();
}

void KrnlNetworkAdapter::transmit(Packet* packet) { _sendThrough(access, packet); }

void KrnlNetworkAdapter::pollSend() {
  NetworkAdapter* a = adapter();
  // Does nothing, without an error, when there is no adapter or it does not allow the wakeup;
  // pollRecv works the same way.
  if (a != nullptr && a->txWakeupAllowed) a->triggerSend();
}

void KrnlNetworkAdapter::pollRecv() {
  NetworkAdapter* a = adapter();
  if (a != nullptr && a->rxWakeupAllowed) a->triggerReceive();
}

// ---- commands ------------------------------------------------------------------------------

int32_t KrnlNetworkAdapter::execCommand(int32_t command, void* parameter, int32_t flags) {
  // Either may be null, and each command decides what that means: setting the MAC address still
  // answers 0, while flow control reports that the adapter is not ready.
  NetworkAdapter* a = adapter();
  MacConsumer* consumer = mac();
  switch (command) {
    case QX_NETWORK_ADD_MULTICAST: {
      if (parameter == nullptr) return kNullParameter;
      static const uint8_t kFree[6] = {};
      // An all-zero entry marks a free slot. Slots fill from the front, so index + 1 is the new
      // count: with two in use, index stops at 2 and three are passed on. An address added twice
      // takes two slots.
      int index = 0;
      while (index < kMulticastEntries && std::memcmp(multicast[index], kFree, 6) != 0) ++index;
      if (index == kMulticastEntries) {
        return _reportError(kMulticastTableFull, "Mac multicast table full", kSource, __LINE__);
      }
      std::memcpy(multicast[index], parameter, 6);
      // The consumer gets no list of its own; it is switched to promiscuous, and the list goes to
      // the adapter.
      if (consumer != nullptr) consumer->promiscuous = 1;
      if (a != nullptr) a->setMulticastList(multicast, index + 1);
      return 0;
    }
    case QX_NETWORK_SET_MAC_ADDRESS: {
      if (parameter == nullptr) return kNullParameter;
      uint8_t address[6];
      // Works on a copy, so that the bytes checked are the bytes set.
      std::memcpy(address, parameter, 6);
      static const uint8_t kNone[6] = {};
      // A station address is one unicast address, and no other consumer's.
      if ((address[0] & 1) != 0 || std::memcmp(address, kNone, 6) == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
      if (consumer == nullptr) return 0;
      // The table is changed before the consumer, so when the address is taken the consumer keeps
      // its old one.
      if (!MacAddressTable::instance().replace(consumer->macAddress, address)) {
        return _reportError(QXERROR_ALREADY_IN_USE, "MAC address already in use", kSource, __LINE__);
      }
      consumer->setMacAddress(address);
      return 0;
    }
    case QX_NETWORK_GET_MAC_ADDRESS: {
      if (parameter == nullptr) return kNullParameter;
      uint8_t address[6] = {};
      // Without a consumer the caller gets six zero bytes and a result of 0.
      if (consumer != nullptr) std::memcpy(address, consumer->macAddress, 6);
      std::memcpy(parameter, address, 6);
      return 0;
    }
    case QX_NETWORK_GET_RECV_BUFFER_SIZE: {
      if (parameter == nullptr) return kNullParameter;
      if (a == nullptr) return QXERROR_NOT_SUPPORTED;
      const int32_t size = a->getRxPacketBufferSize();
      // A size of 0 stands for an adapter that cannot tell.
      if (size == 0) return _reportError(QXERROR_NOT_SUPPORTED, "Receive buffer size not available", kSource, __LINE__);
      std::memcpy(parameter, &size, sizeof size);
      return 0;
    }
    case QX_NETWORK_SET_FLOW_CONTROL: {
      if (parameter == nullptr) return kNullParameter;
      if (a == nullptr) return _reportError(QXERROR_NOT_READY, "Network adapter not ready", kSource, __LINE__);
      // Needed before the record is checked, because it is the upper limit for highThreshold.
      const int32_t bufferSize = a->getRxPacketBufferSize();
      if (bufferSize == 0) return _reportError(QXERROR_NOT_SUPPORTED, "Function not available", kSource, __LINE__);
      QXNetworkFlowControlConfig c;
      std::memcpy(&c, parameter, sizeof c);
      if (c.structSize != sizeof c) {
        // The last argument of qxErrorCode tells which field was refused, from 1 for structSize to
        // 5 for lowThreshold.
        return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3, 1), "QXNetworkFlowControlConfig.structSize invalid",
                            kSource, __LINE__);
      }
      // Pause time is a 16-bit field in an Ethernet PAUSE frame.
      if (c.pauseTimeQuanta > 0xFFFF) {
        return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3, 2),
                            "QXNetworkFlowControlConfig.pauseTimeQuanta invalid", kSource, __LINE__);
      }
      if (c.refreshTimeQuanta > 0xFFFF) {
        return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3, 3),
                            "QXNetworkFlowControlConfig.refreshTimeQuanta invalid", kSource, __LINE__);
      }
      // Together with the next check this keeps 0 <= lowThreshold <= highThreshold <= bufferSize.
      // With a buffer of 32768, 8192 and 24576 pass, while a high threshold of 40000 is refused.
      if (c.highThreshold < c.lowThreshold || c.highThreshold > bufferSize) {
        return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3, 4), "QXNetworkFlowControlConfig.highThreshold invalid",
                            kSource, __LINE__);
      }
      if (c.lowThreshold < 0) {
        return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3, 5), "QXNetworkFlowControlConfig.lowThreshold invalid",
                            kSource, __LINE__);
      }
      // The drivers take the four values, not the record with its size.
      uint32_t values[4];
      // Copies 16 bytes from pauseTimeQuanta on, so the four 32-bit fields must stay next to each
      // other in the record. The copy back in QX_NETWORK_GET_FLOW_CONTROL depends on the same
      // layout.
      std::memcpy(values, reinterpret_cast<const uint8_t*>(&c) + offsetof(QXNetworkFlowControlConfig, pauseTimeQuanta),
                  sizeof values);
      return a->setFlowControlConfig(values);
    }
    case QX_NETWORK_GET_FLOW_CONTROL: {
      if (parameter == nullptr) return kNullParameter;
      QXNetworkFlowControlConfig c;
      // The caller has to fill in structSize even for reading. Its record is written only at the
      // end, so a failure leaves it unchanged.
      std::memcpy(&c, parameter, sizeof c);
      if (c.structSize != sizeof c) {
        return _reportError(kNullParameter, "structSize of QXNetworkFlowControlConfig invalid", kSource, __LINE__);
      }
      if (a == nullptr) return _reportError(QXERROR_NOT_READY, "Network adapter not ready", kSource, __LINE__);
      uint32_t values[4];
      int32_t result = a->getFlowControlConfig(values);
      if (result != 0) return _reportError(result, "Failed to get flow control config", kSource, __LINE__);
      std::memcpy(reinterpret_cast<uint8_t*>(&c) + offsetof(QXNetworkFlowControlConfig, pauseTimeQuanta), values,
                  sizeof values);
      c.structSize = sizeof c;
      std::memcpy(parameter, &c, sizeof c);
      return 0;
    }
    default:
      return KrnlNetworkIpInterface::execCommand(command, parameter, flags);
  }
}

// ---- aggregation ----------------------------------------------------------------------------

int32_t KrnlNetworkAdapter::aggregate(KrnlNetworkAdapter* link, int32_t) {
  // Adds link to this handle's aggregation. Every condition is checked before anything changes:
  // neither handle may already be a link or carry IPv4, and link may not be an aggregator itself.
  MacConsumer* own = mac();
  if (own != nullptr && own->isRedirector()) return kAggregateIsLink;
  if (ipv4) return kHasIpv4;
  MacConsumer* other = link->mac();
  if (other != nullptr && other->isAggregator()) return kLinkIsAggregator;
  if (other != nullptr && other->isRedirector()) return kLinkIsLink;
  if (link->ipv4) return kHasIpv4;
  // Only the first link converts the handle; later ones join the aggregator that is already there.
  const bool convert = own == nullptr || !own->isAggregator();
  if (convert) {
    // The plain consumer has to be given up first, or the share could hand the same one back
    // instead of running the creator.
    detachAccess();
    macConsumer.reset();
    int32_t result = adapter()->macShareMaster->getOrCreate(
        &macConsumer, NetShareMaster::Creator([this](SharedNetConsumer** out) -> int {
          auto* aggregator = new LinkAggregator();
          aggregator->promiscuous = promiscuous;
          int r = aggregator->attach(adapter());
          if (r != 0) {
            delete aggregator;
            return _reportError(r, "Could not attach to real adapter", kSource, __LINE__);
          }
          *out = aggregator;
          return 0;
        }));
    if (result != 0) return _reportError(result, "Failed to attach to MacConsumer", kSource, __LINE__);
    // Another handle's plain consumer came back from the share: no aggregation on it.
    if (!mac()->isAggregator()) return _reportError(kLinkIsLink, "Failed to attach to MacConsumer", kSource, __LINE__);
  }
  // mac() is asked again, because own may point to the consumer given up above.
  int32_t result = link->redirect(static_cast<LinkAggregator*>(mac()));
  if (result != 0) return result;
  if (convert) {
    // The handle's access goes back on only after the link has joined. Without a conversion it was
    // not detached.
    result = attachAccess();
    if (result != 0) return result;
  }
  // A frame may leave by any link, so the smallest limit counts: 9014 here and 1514 on the link
  // give 1514.
  if (link->maxPacketSize < maxPacketSize) maxPacketSize = link->maxPacketSize;
  return 0;
}

// Runs on the link's handle, called from aggregate. It replaces the handle's consumer with a
// redirector tied to the aggregator, following the same order of detach, swap and attach.
int32_t KrnlNetworkAdapter::redirect(LinkAggregator* aggregator) {
  detachAccess();
  macConsumer.reset();
  int32_t result = adapter()->macShareMaster->getOrCreate(
      &macConsumer, NetShareMaster::Creator([this, aggregator](SharedNetConsumer** out) -> int {
        auto* redirector = new LinkRedirector();
        int r = redirector->attach(adapter());
        if (r != 0) {
          delete redirector;
          return _reportError(r, "Could not attach to real adapter", kSource, __LINE__);
        }
        // The redirector is tied to the aggregator before it is handed out. If that fails it is
        // deleted here, as the share has not received it yet.
        r = redirector->redirect(aggregator);
        if (r != 0) {
          delete redirector;
          return _reportError(r, "Too many links", kSource, __LINE__);
        }
        *out = redirector;
        return 0;
      }));
  if (result != 0) return _reportError(result, "Failed to attach to MacConsumer", kSource, __LINE__);
  // The share may return a consumer that another handle still holds, and that one is no
  // redirector.
  if (!mac()->isRedirector()) return _reportError(kLinkIsLink, "Failed to attach to MacConsumer", kSource, __LINE__);
  // Also refreshes maxPacketSize, which aggregate compares next.
  return attachAccess();
}

// ---- state and statistics ----------------------------------------------------------------------

int32_t KrnlNetworkAdapter::getState(QXNetworkAdapterState* state) {
  // Any of the layers may be missing; its counters then read 0 and the call still succeeds.
  MacConsumer* consumer = mac();
  auto* ip = static_cast<Ipv4*>(ipv4.get());
  Arp* arp = ip != nullptr ? static_cast<Arp*>(ip->arp.get()) : nullptr;
  NetworkAdapter* below = consumer != nullptr ? consumer->getAdapter() : nullptr;
  const uint32_t received = consumer != nullptr ? consumer->framesReceived : 0;
  const uint32_t errors = consumer != nullptr ? consumer->framesDropped : 0;
  // Read once, so that recvCount and dropCount in the same record agree. Relaxed order is enough,
  // as no other data depends on the counter.
  const uint32_t drops = uint32_t(__atomic_load_n(&dropCount, __ATOMIC_RELAXED));
  state->sendCount = consumer != nullptr ? consumer->framesSent : 0;
  state->reserved = 0;
  state->arpDropCount = arp != nullptr ? uint32_t(arp->dropped) : 0;
  state->arpPendingCount = arp != nullptr ? uint32_t(arp->pending.size()) : 0;
  // 1000 frames received with 5 drops and 3 errors give 992. The adapter's own rxErrors are added
  // to errorCount but not taken off here.
  state->recvCount = received - drops - errors;
  state->errorCount = errors + (below != nullptr ? uint32_t(below->rxErrors) : 0);
  state->dropCount = drops;
  // A board whose registers went has no link (they would read all ones).
  state->linkState = below != nullptr && !below->registersGone() ? below->getLinkState() : 0;
  std::memset(state->macAddress, 0, 6);
  if (consumer != nullptr) std::memcpy(state->macAddress, consumer->macAddress, 6);
  return 0;
}

// Keeps a running total per valueId in the adapter, so handles on one adapter share the totals and
// their resets. The first call for an id only creates its entry and answers 0. If readStatistic
// then gives 5 and 3, the answers are 5 and 8. QXF_ABORT sets the total back to 0 and answers 0.
int32_t KrnlNetworkAdapter::getStatistic(int32_t valueId, uint64_t* value, int32_t flags) {
  NetworkAdapter* a = adapter();
  if (a == nullptr) return _reportError(QXERROR_NOT_READY, "Network adapter not ready", kSource, __LINE__);
  uint64_t counted = 0;
  int32_t result = a->readStatistic(uint32_t(valueId), &counted);
  if (result != 0) return _reportError(result, "Failed to get statistic value", kSource, __LINE__);
  uint64_t total = 0;
  {
    // Covers both the search and the update, so that two tasks asking for a new id do not both
    // append an entry.
    _TaskMutexGuard guard(a->statisticsMutex);
    NetworkAdapter::Statistic* entry = nullptr;
    for (int32_t i = 0; i < a->statistics.size(); ++i) {
      if (a->statistics[i].id == uint32_t(valueId)) entry = &a->statistics[i];
    }
    if (entry != nullptr && (flags & QXF_ABORT) == 0) {
      // Adding is right only as long as readStatistic gives the increase since the previous read.
      entry->value += counted;
      total = entry->value;
    } else if (entry != nullptr) {
      entry->value = 0;
    } else {
      // The count just read is dropped, so the total starts from this call.
      a->statistics.append(NetworkAdapter::Statistic{uint32_t(valueId), 0});
    }
  }
  *value = total;
  return 0;
}

}  // namespace QXC
