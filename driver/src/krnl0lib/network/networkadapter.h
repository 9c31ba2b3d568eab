// The base of every Ethernet controller driver and the root of a consumer
// stack: the consumers with their addresses, the receive pool, the receive,
// send and link tasks, the fan-out of received frames, the four-class
// transmit backlog, time stamps, and the open and close sequences.
#pragma once

#include "kernel/packet.h"
#include "kernel/pcinode.h"
#include "kernel/task.h"
#include "klock.h"
#include "kptr.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/network/netconsumer.h"
#include "krnl0lib/network/packetmemory.h"

#include <cstdint>

namespace QXC {

class NetworkClock;

constexpr int kMaxAdapterConsumers = 6;
constexpr int kAdapterRxPackets = 1024;
constexpr int kMaxPostedRxBuffers = 1024;
constexpr int kMinFrameLength = 60;
constexpr int32_t kAdapterTaskPriority = 192;
constexpr int32_t kAdapterTaskStack = 0x10000;
// Frames a backlog class keeps before it drops and counts.
constexpr int32_t kMaxBacklogPerClass = 4096;
// Arrivals kept while the stack is held exclusively; beyond, they are dropped.
constexpr int32_t kMaxDeferredRx = 512;
constexpr uint32_t kOpenFlagAdapter = 0x100;
constexpr uint32_t kOpenFlagJumbo = 0x8000;

// Link word bits.
constexpr uint32_t kLinkUp = 0x1;
constexpr uint32_t kLinkSpeedMask = 0x3FF0000;
constexpr uint32_t kLink10M = 0x10000, kLink100M = 0x20000, kLink1G = 0x40000, kLink2500M = 0x80000,
                   kLink5G = 0x100000, kLink10G = 0x200000, kLink25G = 0x400000, kLink40G = 0x800000,
                   kLink100G = 0x2000000;

// Parcel record types of an adapter.
constexpr uint8_t kParcelLinkUp = 16, kParcelAdapterClosed = 17, kParcelPacketsSent = 18,
                  kParcelPacketsReceived = 19, kParcelLinkSpeed = 21;

// Result codes of the open sequence and of the configuration check.
constexpr QXError kHwTimestampNotSupported = qxErrorCode(QXERROR_FEATURE_NOT_SUPPORTED, 1);
constexpr QXError kPtpTimestampNotSupported = qxErrorCode(QXERROR_FEATURE_NOT_SUPPORTED, 2);
constexpr QXError kTargetCpuMismatch = qxErrorCode(QXERROR_WRONG_TYPE, 0xC);
constexpr QXError kConfigFlagMismatch = qxErrorCode(QXERROR_WRONG_TYPE, 1);  // + byte number + 1 (bytes 6..9: + 2)
constexpr QXError kConfigConnectionMismatch = qxErrorCode(QXERROR_WRONG_TYPE, 2);
constexpr QXError kConfigMacMismatch = qxErrorCode(QXERROR_WRONG_TYPE, 3);
constexpr QXError kConfigRxIntervalMismatch = qxErrorCode(QXERROR_WRONG_TYPE, 4);
constexpr QXError kConfigTxIntervalMismatch = qxErrorCode(QXERROR_WRONG_TYPE, 5);
constexpr QXError kConfigSizeThresholdMismatch = qxErrorCode(QXERROR_WRONG_TYPE, 6);
// The seventh consumer of an adapter is refused: the address filter has six entries.

// The adapter configuration the opening handle object gives.
struct NetAdapterConfig {
  enum Flag {
    kPromiscuous = 0,
    kVerifyIpv4Checksum,
    kRxWakeup,
    kTxWakeup,
    kWaitForLink,
    kRequireLink,
    kJumboFrames,
    kTimestampRx,
    kPtpTimestamps,
    kHwTimestamps,
    kFlagCount
  };
  static constexpr uint32_t kFlowControlBits = 0x30;

  uint8_t flags[kFlagCount];
  uint32_t connection;
  uint32_t packetSizeLimit;
  uint8_t macAddress[6];
  uint32_t rxInterruptInterval;
  uint32_t txInterruptInterval;
  uint32_t interruptSizeThreshold;
};

// An adapter on a PCI function uses its registers: the node's stop (removal,
// the switch back to Windows) ends the adapter's passes and sends, after
// which its handles' packet calls fail.
class NetworkAdapter : public NetConsumer, public Device, public PciRegisterUser {
 public:
  NetworkAdapter(DeviceNode* node, uint32_t openFlags);
  ~NetworkAdapter() override;

  void _retain() override { _atomicAdd32(&refCount, 1); }
  void _unretain() override;

  // Consumer slots.
  Type getType() override { return kAdapter; }
  _SharedLock* getLock() override { return &stackLock; }
  int getVlanLevel() override { return 0; }
  int addConsumer(NetConsumer* consumer) override;
  void removeConsumer(NetConsumer* consumer) override;
  NetworkAdapter* getAdapter() override { return this; }
  void send(Packet* packet) override;
  void receive(Packet* packet) override;

  // Driver slots with the base behaviour.
  virtual void setMulticastList(const uint8_t (*addresses)[6], int count) = 0;
  virtual int getMaxFrameSize() { return 1518; }
  virtual int getBufferSize() { return 1536; }
  virtual int getRxPacketBufferSize() { return 0; }
  virtual int setFlowControlConfig(const void*) { return QXERROR_NOT_SUPPORTED; }
  virtual int getFlowControlConfig(void*) { return QXERROR_NOT_SUPPORTED; }
  virtual int getTimestampBits() { return 0; }
  virtual int64_t readSystemTime() { return 0; }
  virtual int64_t readTxTimestamp() { return 0; }
  virtual bool supportsFlowControl() { return false; }
  virtual bool offloadChecksum() { return false; }
  virtual bool supportsHwTimestamp() { return false; }
  virtual bool supportsPtpTimestamp() { return false; }
  virtual int readModuleData(void*, int, int) { return QXERROR_NOT_SUPPORTED; }
  virtual bool hasGvspReceiver() { return false; }
  virtual int open() = 0;
  virtual int start() { return 0; }
  virtual void stop() = 0;
  virtual bool postRxBuffer(Packet* packet) = 0;
  virtual bool takeRxPacket(Packet** out) = 0;
  virtual bool isRxRingFull() = 0;
  virtual void forceRxInterrupt() {}
  virtual bool sendPacket(Packet* packet) = 0;
  virtual bool takeSentPacket(Packet** out) = 0;
  virtual bool isTxRingFull() = 0;
  virtual void forceTxInterrupt() {}
  virtual void setMacAddress(const uint8_t* address) = 0;
  virtual bool isLinkUp() = 0;
  virtual uint32_t getLinkState() = 0;
  virtual int readStatistic(uint32_t id, uint64_t* value) { return QXERROR_FEATURE_NOT_SUPPORTED; }

  void stopRegisterUse() override;
  bool registersGone() const { return __atomic_load_n(&registersGoneFlag, __ATOMIC_ACQUIRE) != 0; }

  int configure(const NetAdapterConfig& configuration);
  int checkConfiguration(const NetAdapterConfig& configuration);
  void close();
  int allocate(PacketPool* pool, int count);
  DeviceNode* getPciNode();
  // Loads the consumers' addresses (the address table) into the controller.
  void _loadAddressFilter();
  void _onLinkUp();
  void _traceLinkSpeed();
  void _transmit(Packet* packet);
  bool _reapSent();
  void _postRxBuffers();
  // One pass of each task's body.
  void _receivePass();
  void _sendPass();
  void _linkPass();
  // Hands the deferred arrivals to receive again (those still locked out stay).
  void _deliverDeferred();
  // The interrupt side of a driver: wakes the task.
  void triggerReceive() { rxTask->trigger(); }
  void triggerSend() { txTask->trigger(); }
  void triggerLink() { linkTask->trigger(); }

  // A packet that no pool takes any more goes back to its adapter's memory.
  static void _takeBackLatePacket(Packet* packet);
  // Memory of a pool of its own that still holds packets in use: freed with the adapter.
  void _adoptLateMemory(PacketMemory* memory);

  struct Backlog {
    int32_t count;
    Packet* first;
    Packet* last;
  };
  struct Statistic {
    uint32_t id;
    uint64_t value;
  };

  DeviceNode* deviceNode;
  uint8_t* parcelId;
  uint8_t ownParcelId = 0;
  NetShareMaster* macShareMaster;
  uint8_t macAddress[6] = {};
  uint32_t openFlags;
  uint8_t rxWakeupAllowed;
  uint8_t txWakeupAllowed;
  Backlog backlog[kPacketTxClasses] = {};
  SpinLock txLock;
  int32_t inFlight = 0;
  PacketPool rxPool;
  volatile int32_t rxErrors = 0;
  _SharedLock stackLock;
  // Set while close runs: the controller's events may still trigger the
  // adapter's tasks until stop has let it go, and a pass started then would
  // use what stop frees.
  volatile uint8_t stopping = 0;
  uint8_t addressTable[kMaxAdapterConsumers][6] = {};
  RealTimeTask* rxTask;
  RealTimeTask* txTask;
  RealTimeTask* linkTask;
  _LockFreeQueueEx<Packet> freePackets;
  PacketMemory packetMemory;
  NetAdapterConfig config = {};
  int32_t targetProcessor = kDefaultTargetProcessor;
  _Ptr<NetworkClock> clock;
  _Vector<Statistic> statistics;
  TaskMutex statisticsMutex;
  int32_t postedCount = 0;
  // Counters of the paths (read by tests and the statistics API).
  uint64_t txPackets = 0, txBytes = 0, rxPackets = 0, rxBytes = 0;
  volatile int32_t backlogDrops = 0;
  volatile int32_t rxDroppedLocked = 0;
  // Frames that arrived while the stack was held exclusively: delivered by
  // the next receive pass, which the release of the lock starts.
  _LockFreeQueueEx<Packet> deferredRx;
  volatile int32_t deferredCount = 0;
  // Frames refused on the send path: longer than their buffer or the wire takes.
  volatile int32_t txOversize = 0;
  _Vector<PacketMemory*> lateMemory;
  bool configured = false;
  // The PCI node of the adapter, held from the first open until the adapter
  // goes; registered as a user of its registers from each open to its close.
  PciNode* registeredNode = nullptr;
  uint8_t registered = 0;
  volatile uint8_t registersGoneFlag = 0;

 private:
  // The first free derived address, entered into the system-wide table.
  void _deriveAddress(uint8_t* out);
  void _stopTask(RealTimeTask* task);
  void _appendBacklog(Packet* packet);
  Packet* _popBacklog(uint32_t cls);
  int _attachClock();
  void _convertTimestamp(Packet* packet);
};

}  // namespace QXC
