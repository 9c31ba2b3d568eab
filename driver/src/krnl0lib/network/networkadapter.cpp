// The adapter base: construction with its three tasks, the consumers and
// their addresses, the packet supply, and the open and close sequences.
#include "krnl0lib/network/networkadapter.h"

#include "cpl/errorreport.h"
#include "hw/scheduler.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/macaddresstable.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkclock.h"
#include "krnl0lib/realtime/parcelsvc.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/networkadapter";
constexpr int kStatisticIds = 25;
// Counted in 100 ns units: 5,000,000 x 100 ns = 0.5 s. _stopTask waits this long at most for one
// task before it kills it.
constexpr int32_t kTaskStopLimit = 5'000'000;  // 0.5 s
constexpr uint32_t kWakeupRxBit = 0x20, kWakeupTxBit = 0x40;
}  // namespace

// Without a node the parcel id is ownParcelId; with one, parcelId points into the node, so a later
// change of the node's id shows in the next parcel. The two wakeup values hold only until
// configure overwrites them.
NetworkAdapter::NetworkAdapter(DeviceNode* node, uint32_t flags)
    : deviceNode(node),
      parcelId(node != nullptr ? &node->parcelId : &ownParcelId),
      macShareMaster(NetShareMaster::create()),
      openFlags(flags | kOpenFlagAdapter),
      rxWakeupAllowed((flags & kWakeupRxBit) ? 1 : 0),
      txWakeupAllowed((flags & kWakeupTxBit) ? 1 : 0) {
  Device::node = node;
  // The tasks are bound to this adapter by a raw pointer, so they must be stopped and deleted
  // before the members their passes use go away; the destructor keeps that order.
  rxTask = new RealTimeTask(_Delegate<void()>(this, &NetworkAdapter::_receivePass), kAdapterTaskPriority,
                            kAdapterTaskStack, nullptr, nullptr);
  txTask = new RealTimeTask(_Delegate<void()>(this, &NetworkAdapter::_sendPass), kAdapterTaskPriority,
                            kAdapterTaskStack, nullptr, nullptr);
  linkTask = new RealTimeTask(_Delegate<void()>(this, &NetworkAdapter::_linkPass), kAdapterTaskPriority,
                              kAdapterTaskStack, nullptr, nullptr);
  // Received frames go before sending, link changes before both.
  rxTask->setPriorityRelative(txTask, 1);
  linkTask->setPriorityRelative(rxTask, 2);
}

NetworkAdapter::~NetworkAdapter() {
  if (configured) close();
  for (RealTimeTask* t : {rxTask, txTask, linkTask}) {
    _stopTask(t);
    delete t;
  }
  // Backlog packets go home before the memory that holds them.
  for (uint32_t c = 0; c < kPacketTxClasses; ++c) {
    while (Packet* p = _popBacklog(c)) p->dropRef();
  }
  rxPool.retired = 1;
  // Packets popped from the two queues are only unlinked: their storage belongs to packetMemory
  // and the adopted lateMemory blocks, which are freed further down.
  while (rxPool.freeQueue.pop() != nullptr) {
  }
  while (freePackets.pop() != nullptr) {
  }
  clock.reset();
  macShareMaster->release();
  packetMemory.freeAll();
  for (int32_t i = 0; i < lateMemory.size(); ++i) delete lateMemory[i];
  if (deviceNode != nullptr) deviceNode->claim(false, 0);
  // Last: the adapter's own hold keeps the node until here.
  if (registeredNode != nullptr) registeredNode->_releaseOutsideTask();
}

// Unlike close, this neither calls the driver's stop() nor clears configured, so close still has
// to run. Once the mark is set, configure answers QXERROR_DEVICE_GONE.
void NetworkAdapter::stopRegisterUse() {
  // As close does up to the driver's stop, which the adapter's close still
  // runs (its register writes go nowhere then): no pass starts, the running
  // ones are waited out, and a send under way ends before the mark.
  stopping = 1;
  for (RealTimeTask* t : {txTask, rxTask, linkTask}) _stopTask(t);
  _SpinGuard guard(txLock);
  __atomic_store_n(&registersGoneFlag, uint8_t(1), __ATOMIC_RELEASE);
}

// The fetch gives the count from before the decrement: at 2 the adapter stays, at 1 the last
// reference has just gone and it is deleted.
void NetworkAdapter::_unretain() {
  if (_atomicFetchDec32(&refCount) == 1) delete static_cast<Device*>(this);
}

// ---- consumers ---------------------------------------------------------------------

int NetworkAdapter::addConsumer(NetConsumer* consumer) {
  // Declared before the guard and therefore destroyed after it: _stackLockReleased runs on every
  // return path once the exclusive lock is free. Swapping the two declarations would call it with
  // the lock still held.
  struct AfterRelease {
    NetworkAdapter* adapter;
    ~AfterRelease() { _stackLockReleased(adapter); }
  } after{this};
  ExclusiveGuard guard(&stackLock);
  if (consumers.size() >= kMaxAdapterConsumers) {
    return _reportError(QXERROR_NO_MEMORY, "Too many consumers on network adapter", kSource, __LINE__);
  }
  // The address is derived before the consumer enters the list, so a failure leaves the list as it
  // was. Without a MAC consumer no address is derived, and the array is not read.
  MacConsumer* mac = consumer->getMacConsumer();
  uint8_t address[6];
  if (mac != nullptr && !MacAddressTable::instance().derive(macAddress, address)) {
    return _reportError(QXERROR_NO_MEMORY, "No free MAC address for the consumer", kSource, __LINE__);
  }
  NetConsumer::addConsumer(consumer);
  if (mac != nullptr) mac->setMacAddress(address);
  return 0;
}

void NetworkAdapter::removeConsumer(NetConsumer* consumer) {
  struct AfterRelease {
    NetworkAdapter* adapter;
    ~AfterRelease() { _stackLockReleased(adapter); }
  } after{this};
  ExclusiveGuard guard(&stackLock);
  // A consumer that is not in the list is ignored, so a second removal does nothing.
  bool attached = false;
  for (NetConsumer* c : consumers) attached = attached || c == consumer;
  if (!attached) return;
  if (MacConsumer* mac = consumer->getMacConsumer()) MacAddressTable::instance().remove(mac->macAddress);
  NetConsumer::removeConsumer(consumer);
  // Rows follow the list position, and a consumer without a MAC consumer still uses up a row of
  // zeros: if only the second of three has none, rows 0 and 2 are filled. This changes the table
  // in memory; the driver gets it through _loadAddressFilter.
  int i = 0;
  std::memset(addressTable, 0, sizeof addressTable);
  for (NetConsumer* c : consumers) {
    if (MacConsumer* mac = c->getMacConsumer()) std::memcpy(addressTable[i], mac->macAddress, 6);
    ++i;
  }
}

// Rebuilds the table from the current list and hands it to the driver. The count passed on is the
// number of rows, zero rows included, not the number of addresses.
void NetworkAdapter::_loadAddressFilter() {
  int i = 0;
  std::memset(addressTable, 0, sizeof addressTable);
  for (NetConsumer* c : consumers) {
    if (i == kMaxAdapterConsumers) break;
    if (MacConsumer* mac = c->getMacConsumer()) std::memcpy(addressTable[i], mac->macAddress, 6);
    ++i;
  }
  setMulticastList(addressTable, i);
}

// ---- packet supply -----------------------------------------------------------------

int NetworkAdapter::allocate(PacketPool* pool, int count) {
  // Reuses packets from freePackets first and creates only the shortfall: with 1024 asked for and
  // 24 free, packetMemory makes 1000. If that fails, the packets already moved stay in the pool.
  int moved = 0;
  while (moved < count) {
    Packet* p = freePackets.pop();
    if (p == nullptr) break;
    // The pool is stored before free() makes the packet available, so whoever takes it next
    // already finds its new owner.
    __atomic_store_n(&p->pool, pool, __ATOMIC_RELEASE);
    pool->free(p);
    ++moved;
  }
  if (moved == count) return 0;
  int result = packetMemory.allocate(count - moved, uint32_t(getBufferSize()), getPciNode(), this,
                                     [this, pool](void* m, uint8_t* frame, uint64_t physical, uint32_t) {
                                       auto* p = static_cast<Packet*>(m);
                                       p->init(m, frame, this, physical);
                                       p->pool = pool;
                                       pool->free(p);
                                     });
  if (result != 0) return _reportError(result, "Failed to allocate packets", kSource, __LINE__);
  return 0;
}

// Ends the packet's tie to its pool. One that is poolOwned or has no allocator stops there; any
// other goes to its adapter's freePackets, where allocate can pick it up for another pool.
void NetworkAdapter::_takeBackLatePacket(Packet* packet) {
  __atomic_store_n(&packet->pool, static_cast<PacketPool*>(nullptr), __ATOMIC_RELEASE);
  if (packet->poolOwned || packet->allocator == nullptr) return;
  packet->allocator->freePackets.push(packet);
}

// The adapter owns the block from here on; its destructor deletes it.
void NetworkAdapter::_adoptLateMemory(PacketMemory* memory) { lateMemory.append(memory); }

// Accepts the adapter's own node if it is a PCI node, or the PCI parent of an interface node.
// Anything else gives null, and configure then skips the registration as a register user.
DeviceNode* NetworkAdapter::getPciNode() {
  if (deviceNode == nullptr) return nullptr;
  if (deviceNode->getType() & kNodePci) return deviceNode;
  auto* parent = static_cast<DeviceNode*>(deviceNode->parent);
  if ((deviceNode->getType() & kNodeInterface) && parent != nullptr && (parent->getType() & kNodePci)) return parent;
  return nullptr;
}

// ---- link --------------------------------------------------------------------------

void NetworkAdapter::_onLinkUp() {
  ParcelSvc::postParcel(kParcelLinkUp, *parcelId, 0, 0);
  _traceLinkSpeed();
}

// The rate is posted as multiplier times base, since the fastest ones do not fit 32 bits: 100G is
// 1000 x 100,000,000. A speed word that equals no row, such as one with two speed bits, is posted
// as 1 x 0.
void NetworkAdapter::_traceLinkSpeed() {
  struct Rate {
    uint32_t bit;
    uint16_t multiplier;
    uint32_t base;
  };
  static const Rate kRates[] = {{kLink10M, 1, 10000000},   {kLink100M, 1, 100000000}, {kLink1G, 10, 100000000},
                                {kLink2500M, 10, 250000000}, {kLink5G, 10, 500000000},  {kLink10G, 100, 100000000},
                                {kLink25G, 100, 250000000},  {kLink40G, 100, 400000000}, {kLink100G, 1000, 100000000}};
  const uint32_t speed = getLinkState() & kLinkSpeedMask;
  uint16_t multiplier = 1;
  uint32_t base = 0;
  for (const Rate& r : kRates) {
    if (speed == r.bit) {
      multiplier = r.multiplier;
      base = r.base;
    }
  }
  ParcelSvc::postParcel(kParcelLinkSpeed, *parcelId, multiplier, base);
}

// Tries the lock once instead of waiting for an exclusive holder. The shared hold keeps the
// consumer list still during the loop, because addConsumer and removeConsumer change it under the
// exclusive lock.
void NetworkAdapter::_linkPass() {
  if (stopping || !stackLock.tryLockShared()) return;
  linkChanged();
  for (NetConsumer* c : consumers) c->linkChanged();
  stackLock.unlock();
}

// ---- open and close ----------------------------------------------------------------

int NetworkAdapter::configure(const NetAdapterConfig& configuration) {
  if ((configuration.connection & NetAdapterConfig::kFlowControlBits) && !supportsFlowControl()) {
    return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Flow control not supported by the driver for this adapter",
                        kSource, __LINE__);
  }
  if (registersGone()) return QXERROR_DEVICE_GONE;
  config = configuration;
  stopping = 0;
  targetProcessor = int32_t(Scheduler::getTargetProcessor());
  rxWakeupAllowed = config.flags[NetAdapterConfig::kRxWakeup];
  txWakeupAllowed = config.flags[NetAdapterConfig::kTxWakeup];
  DeviceNode* pci = getPciNode();
  // The adapter is registered before open, so the node can already stop it while open runs. The
  // node reference is taken once and kept across closes until the destructor drops it.
  if (registered == 0 && pci != nullptr) {
    auto* node = static_cast<PciNode*>(pci);
    if (node->addRegisterUser(this) != 0)
      return _reportError(QXERROR_DEVICE_GONE, "Failed to open adapter", kSource, __LINE__);
    registered = 1;
    if (registeredNode == nullptr) {
      registeredNode = node;
      __atomic_add_fetch(&node->references, 1, __ATOMIC_ACQ_REL);
    }
  }
  int result = open();
  if (result != 0) {
    // Not open: nothing of the adapter for the node to stop.
    if (registered != 0) registeredNode->removeRegisterUser(this);
    registered = 0;
    return result;
  }
  // Set as soon as open has succeeded: if a later step fails, configure returns with the adapter
  // still open, and close, run by the destructor at the latest, undoes it.
  configured = true;
  {
    TaskMutex* held = _requestIfTask(statisticsMutex);
    // Probes ids 1 to 25 and lists those the driver can read. The value read is dropped; each
    // entry starts at 0.
    for (uint32_t id = 1; id <= kStatisticIds; ++id) {
      uint64_t value = 0;
      if (readStatistic(id, &value) == 0) statistics.append(Statistic{id, 0});
    }
    if (held) held->release();
  }
  const bool rxStamps = config.flags[NetAdapterConfig::kTimestampRx] != 0;
  const bool ptp = config.flags[NetAdapterConfig::kPtpTimestamps] != 0;
  // Receive stamps are refused only if the hardware flag is set as well. For PTP stamps either
  // kind of hardware support is enough.
  if (rxStamps && config.flags[NetAdapterConfig::kHwTimestamps] && !supportsHwTimestamp()) {
    return _reportError(kHwTimestampNotSupported, "Hardware timestamping not supported", kSource, __LINE__);
  }
  if (ptp && !supportsPtpTimestamp() && !supportsHwTimestamp()) {
    return _reportError(kPtpTimestampNotSupported, "PTP hardware timestamping not supported", kSource, __LINE__);
  }
  if (ptp || (rxStamps && supportsHwTimestamp())) {
    result = _attachClock();
    if (result != 0) return result;
  }
  result = rxPool.allocate(this, kAdapterRxPackets);
  if (result != 0) return _reportError(result, "Failed to allocate adapter recv pool", kSource, __LINE__);
  rxPool.setName("Adapter_Rx");
  _postRxBuffers();
  result = start();
  if (result != 0) return result;
  _onLinkUp();
  return 0;
}

int NetworkAdapter::_attachClock() {
  NetworkClock* created = nullptr;
  int result = NetworkClock::create(Clocks::_instance, this, getTimestampBits(), &created);
  if (result != 0) return result;
  clock = created;
  return 0;
}

// Compares c with the configuration in force and returns the first difference. Flags are checked
// one way: a flag the adapter has but c does not ask for is accepted. The other compared values
// must be equal.
int NetworkAdapter::checkConfiguration(const NetAdapterConfig& c) {
  const int32_t caller = int32_t(Scheduler::getTargetProcessor());
  if (targetProcessor != kDefaultTargetProcessor && caller != targetProcessor) {
    return _reportError(kTargetCpuMismatch, "Network adapter target cpu mismatch", kSource, __LINE__);
  }
  static const char* const kMismatch = "Network adapter configuration mismatch";
  for (int byte = 0; byte < NetAdapterConfig::kFlagCount; ++byte) {
    if (c.flags[byte] && !config.flags[byte]) {
      // Detail 7 is not used: bytes 6..9 answer 8..11.
      const int detail = byte < 6 ? byte + 1 : byte + 2;
      return _reportError(qxErrorCode(QXERROR_WRONG_TYPE, 1, detail), kMismatch, kSource, __LINE__);
    }
  }
  if (c.connection != config.connection) return _reportError(kConfigConnectionMismatch, kMismatch, kSource, __LINE__);
  if (std::memcmp(c.macAddress, config.macAddress, 6) != 0) {
    return _reportError(kConfigMacMismatch, kMismatch, kSource, __LINE__);
  }
  if (c.rxInterruptInterval != config.rxInterruptInterval) {
    return _reportError(kConfigRxIntervalMismatch, kMismatch, kSource, __LINE__);
  }
  if (c.txInterruptInterval != config.txInterruptInterval) {
    return _reportError(kConfigTxIntervalMismatch, kMismatch, kSource, __LINE__);
  }
  if (c.interruptSizeThreshold != config.interruptSizeThreshold) {
    return _reportError(kConfigSizeThresholdMismatch, kMismatch, kSource, __LINE__);
  }
  return 0;
}

// Asks first and kills last: only a task still running after the abort request and the full wait
// is killed. A dormant, inactive task returns at once, so stopping it again costs nothing.
void NetworkAdapter::_stopTask(RealTimeTask* task) {
  if (task->dormant && !task->isActive()) return;
  task->stopTimer();
  task->requestAbort();
  task->reschedule();
  if (!task->pollStopped(kTaskStopLimit)) task->kill(0);
}

void NetworkAdapter::close() {
  // A stop of the node under way ends first: it stops the same tasks.
  if (registered != 0) {
    registeredNode->removeRegisterUser(this);
    registered = 0;
  }
  // Passes that start from here on return at once (until the next
  // configure); one already running is waited for by the task stops.
  stopping = 1;
  for (RealTimeTask* t : {txTask, rxTask, linkTask}) _stopTask(t);
  if (clock) clock->_leaveClocks();
  stop();
  // No receive pass is left to deliver these frames. The count falls with each pop, so it stays in
  // step with the queue for the next configure.
  while (Packet* p = deferredRx.pop()) {
    __atomic_sub_fetch(&deferredCount, 1, __ATOMIC_SEQ_CST);
    p->dropRef();
  }
  clock.reset();
  ParcelSvc::postParcel(kParcelLinkSpeed, *parcelId, 0, 0);
  ParcelSvc::postParcel(kParcelAdapterClosed, *parcelId, 0, 0);
  // Cleared last; the destructor tests it and so does not close a second time.
  configured = false;
}

}  // namespace QXC
