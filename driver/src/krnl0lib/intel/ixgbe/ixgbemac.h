// The MAC object of the ixgbe adapter: components, software/firmware
// semaphores, reset, start, the 10 GbE link machinery (SerDes modes, SFP
// modules, multi-speed fibre, copper PHYs), flow control, address tables,
// statistics and time stamps, and the open sequence that ties them together.
#pragma once

#include "kptr.h"
#include "krnl0lib/intel/ixgbe/ixgbechip.h"
#include "krnl0lib/intel/ixgbe/ixgbephy.h"
#include "krnl0lib/intel/ixgbe/ixgbequeue.h"

namespace QXC {

enum IXGbeMacType : int32_t { kIXGbeUndefined = 0, kIXGbe82599 = 1, kIXGbeX540 = 2, kIXGbeX550 = 3 };

// The MAC type of a PCI device id; kIXGbeUndefined for ids of other families.
int32_t _ixgbeMacTypeOf(uint16_t deviceId);
// The name the open log prints for a MAC type.
const char* _ixgbeMacTypeName(int32_t type);

// The adapter configuration as this driver reads it.
struct IXGbeConfig {
  bool promiscuous, waitForLink, requireLink, jumboFrames, ptpTimestamps;
  uint32_t connectionParams;
  uint8_t macAddress[6];
  uint32_t recvInterruptInterval, sendInterruptInterval, interruptSizeThreshold;
};

// The 16-byte flow-control record.
struct IXGbeFlowControl {
  uint32_t pauseTime, refreshTime, highWater, lowWater;
};
static_assert(sizeof(IXGbeFlowControl) == 16);

class IXGbeMac : public IXGbeChip {
 public:
  enum Media : int32_t { kMediaOther = 0, kMediaFiber, kMediaFiberQsfp, kMediaCopper, kMediaBackplane, kMediaCx4 };
  static constexpr uint32_t kQueueCount = 128;

  IXGbeMac(PciNode* node, int32_t type, uint16_t deviceId, const IXGbeConfig* configuration, uint32_t interruptFlags);
  virtual ~IXGbeMac();

  virtual bool acquireSwFw(uint32_t mask);
  virtual void releaseSwFw(uint32_t mask);
  virtual uint32_t getLinkState() { return linkState; }
  virtual int onLinkChange();
  virtual int32_t getMediaType() = 0;
  virtual int createComponents() = 0;
  virtual void _unused() {}
  virtual int reset() = 0;
  virtual int start();
  virtual int setupLink(uint32_t speeds, bool autoneg, bool wait) = 0;
  virtual int getLinkCapabilities(uint32_t* speeds, bool* autoneg) = 0;
  virtual bool checkLink(uint32_t* speed, bool wait);
  virtual void clearVlanFilter();
  virtual void setupPacketBuffers(uint32_t count, uint32_t headroom);

  // The open sequence of the adapter; 0 or a reported code.
  int openSequence();
  void stopController();
  int configure();
  int configureRx();
  int phaseTwo();
  int defaultLinkConfig();
  int applyFlowControl();
  int setupFlowControl();
  // The base link evaluation: stores and returns the link word.
  uint32_t evaluateLink();
  void restartLinkPipeline(uint32_t autoc);
  bool firmwareLinkManagerActive();
  bool writeReceiveAddress(uint32_t index, const uint8_t* address);
  void setMulticastList(const uint8_t (*addresses)[6], int count);
  void takeStationAddress();
  void initAddressTables();
  int readStatistic(uint32_t index, uint64_t* value);
  uint64_t convertTime(uint32_t lo, uint32_t hi) const { return convertTime(type, lo, hi); }
  static uint64_t convertTime(int32_t type, uint32_t lo, uint32_t hi);
  uint64_t readSystemTime();
  uint64_t readTxTimestamp();
  // The EITR value of an interrupt interval for a MAC type.
  static uint32_t eitrValue(int32_t type, uint32_t interval);
  // The semaphore mask of this port's PHY and module bus.
  uint32_t phySemaphoreMask();
  bool pauseAutonegSupported() const;

  bool _hardwareSemaphore();
  void _freeHardwareSemaphore();
  void _relaxedOrderingOff();
  int _commonStart();
  void _replacePhy(IXGbePhy* created);

  HwAccess* registers;
  uint8_t* adapterId;
  PciNode* node;
  uint16_t deviceId;
  int32_t type;
  uint32_t interruptFlags;
  const IXGbeConfig* configuration;
  uint32_t vlanFilterCount = 128, multicastTableCount = 128, receiveAddressCount = 128;
  uint32_t multicastControl = 0;
  uint32_t packetBufferTotal = 512;  // kilobytes
  uint32_t txQueueCount = kQueueCount, rxQueueCount = kQueueCount;
  IXGbePhy* phy = nullptr;
  IXGbePhySfp* sfp = nullptr;  // the PHY when it is the module
  IXGbeEeprom* eeprom = nullptr;
  IXGbeI2c* i2c = nullptr;
  bool promiscuous = false;
  uint32_t linkState = 0;
  int32_t media = kMediaOther;
  uint8_t stationAddress[6] = {};
  bool txPause = false, rxPause = false;
  IXGbeFlowControl flowControl = {};
  bool flowControlValid = false;
  uint32_t bufferSize = 2048, maxFrameSize = 1518, rxPacketBufferSize = 0;
  _Ptr<IXGbeRxQueue> rxQueues[1];
  _Ptr<IXGbeTxQueue> txQueues[1];
  uint32_t missedPackets = 0, droppedPackets = 0;
};

class IXGbeMac82599 : public IXGbeMac {
 public:
  using IXGbeMac::IXGbeMac;
  int onLinkChange() override;
  int32_t getMediaType() override;
  int createComponents() override;
  int reset() override;
  int start() override;
  int setupLink(uint32_t speeds, bool autoneg, bool wait) override;
  int getLinkCapabilities(uint32_t* speeds, bool* autoneg) override;

  int macLinkSetup(uint32_t speeds, bool wait);
  int multiSpeedFiberSetup(uint32_t speeds, bool wait, bool retry);
  int sfpInitSequence();
  void laserFlap();
  int checkFirmwareVersion();

  bool sfpSetupDone = false;
  bool laserFlapPending = false;

 private:
  int _createPhy();
};

class IXGbeMacX540 : public IXGbeMac {
 public:
  using IXGbeMac::IXGbeMac;
  bool acquireSwFw(uint32_t mask) override;
  void releaseSwFw(uint32_t mask) override;
  int32_t getMediaType() override { return kMediaCopper; }
  int createComponents() override;
  int reset() override;
  int start() override;
  int setupLink(uint32_t speeds, bool autoneg, bool wait) override;
  int getLinkCapabilities(uint32_t* speeds, bool* autoneg) override;

  bool _hardwareSemaphoreX540();
  void _freeX540();
};

class IXGbeMacX550 final : public IXGbeMacX540 {
 public:
  using IXGbeMacX540::IXGbeMacX540;
  int createComponents() override;
};

}  // namespace QXC
