// The MAC object of the igbe adapter: the register window, NVM and PHY
// creation, the software/firmware semaphores, reset and initialisation, link
// set-up and state, address and multicast tables, receive and transmit
// configuration, flow control, interrupt causes, statistics and time stamps.
#pragma once

#include "kptr.h"
#include "krnl0lib/intel/igbe/igbechip.h"
#include "krnl0lib/intel/igbe/igbenvm.h"
#include "krnl0lib/intel/igbe/igbephy.h"
#include "krnl0lib/intel/igbe/igbequeue.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

// The MAC types, fixed by the PCI device id.
enum IgbeMacType : int32_t {
  kIgbeUndefined = 0,
  kIgbe82575 = 1,
  kIgbe82576 = 2,
  kIgbe82580 = 3,
  kIgbeI350 = 4,
  kIgbeI210 = 5,
  kIgbeI211 = 6,
  kIgbeI225 = 7,
};

struct IgbeMacTypeInfo {
  const char* name;
  bool jumbo;
  uint32_t largestFrame;
};
const IgbeMacTypeInfo& _igbeTypeInfo(int32_t type);
// The MAC type of a PCI device id; kIgbeUndefined for ids of other families.
int32_t _igbeMacTypeOf(uint16_t deviceId);

// The adapter configuration as this driver reads it.
struct IgbeConfig {
  bool promiscuous, noRecvInterrupt, noSendInterrupt, waitForLink, requireLink, jumboFrames, hwTimestamps,
      ptpTimestamps;
  uint32_t connectionParams;
  uint8_t macAddress[6];
  uint32_t recvInterruptInterval, sendInterruptInterval, interruptSizeThreshold;
};

// The 16-byte flow-control record.
struct IgbeFlowControl {
  uint32_t pauseTime, refreshTime, highWater, lowWater;
};
static_assert(sizeof(IgbeFlowControl) == 16);

class IgbeMac : public IgbeChip {
 public:
  IgbeMac(PciNode* node, int32_t type, uint16_t deviceId, const IgbeConfig* configuration, uint32_t interruptFlags);
  virtual ~IgbeMac();

  virtual bool isLinkUp();
  virtual uint32_t getLinkState();
  virtual bool acquireNvm() = 0;
  virtual void releaseNvm() = 0;
  virtual bool acquirePhy() = 0;
  virtual void releasePhy() = 0;
  virtual bool phyResetDone() { return true; }
  virtual bool waitConfigDone();
  virtual bool isPhyResetBlocked() { return false; }
  virtual bool createComponents() = 0;
  virtual bool reset() = 0;
  virtual bool init() = 0;
  virtual bool powerUpSerdesLink() { return true; }
  virtual void shutdownSerdesLink() {}
  virtual bool setupLink();
  virtual void writeVlanFilter(uint32_t index, uint32_t value);
  virtual void setMulticastBit(uint32_t hash);
  virtual bool configureTx();
  virtual bool configureRx(bool promiscuous, bool jumbo);

  // The open sequence's initialisation and re-initialisation; 0 or a reported code.
  int initialise();
  int reinitialise();
  // Queue creation (transmit first); false when a ring was not allocated.
  bool createQueues();
  void writeReceiveAddress(uint32_t index, const uint8_t* address);
  void setMulticastList(const uint8_t (*addresses)[6], int count);
  static uint32_t multicastHash(const uint8_t* address);
  int applyFlowControl();
  // Interrupt causes: bit 0 transmit, bit 1 receive, bit 2 link.
  uint32_t decodeCauses();
  void unmaskVectors(uint32_t firedEicr);
  int readStatistic(uint32_t index, uint64_t* value);
  uint64_t convertTime(uint32_t lo, uint32_t hi) const { return convertTime(type, lo, hi); }
  // The two time registers as the stack's 64-bit value for a MAC type.
  static uint64_t convertTime(int32_t type, uint32_t lo, uint32_t hi);
  uint64_t readSystemTime();
  uint64_t readTxTimestamp();
  static uint32_t eitrValue(uint32_t interval);
  bool timestampsSupported() const { return type >= kIgbe82580; }

  // The software/firmware semaphore with mask (1 NVM, 2 PHY).
  bool _acquireSwFw(uint32_t mask);
  void _releaseSwFw(uint32_t mask);
  bool _hardwareSemaphore();
  void _wait(int64_t units);

  HwAccess* registers;
  uint8_t* adapterId;
  int32_t type;
  uint16_t deviceId;
  PciNode* node;
  uint32_t interruptFlags;
  IgbeNvm* nvm = nullptr;
  uint8_t nvmOwned = 0;
  IgbePhy* phy = nullptr;
  uint8_t phyOwned = 0;
  uint16_t multicastTableSize = 0;
  uint16_t receiveAddressCount = 0;
  uint8_t stationAddress[6] = {};
  const IgbeConfig* configuration;
  IgbeFlowControl flowControl = {};
  bool flowControlValid = false;
  bool rxInterruptOff;
  bool txInterruptOff;
  _Ptr<IgbeRxQueue> rxQueues[1];
  _Ptr<IgbeTxQueue> txQueues[1];
  bool txPause = false, rxPause = false;
  // The last flow-control apply resolved the pauses with the partner's
  // ability: open keeps that result instead of the configured bits.
  bool pauseNegotiated = false;
  uint32_t bufferSize = 0, maxFrameSize = 0, rxPacketBufferSize = 0;
  bool jumboFrames = false;
  bool sgmii = false;
  bool pcsLink = false;
  // Receive overruns seen by the interrupt routine.
  uint32_t missedPackets = 0, droppedPackets = 0;

 protected:
  void _replaceNvm(IgbeNvm* created);
  void _replacePhy(IgbePhy* created);
  bool _copperSetup();
};

class IgbeMac82575 : public IgbeMac {
 public:
  using IgbeMac::IgbeMac;
  bool isLinkUp() override;
  uint32_t getLinkState() override;
  bool acquireNvm() override;
  void releaseNvm() override;
  bool acquirePhy() override { return _acquireSwFw(2); }
  void releasePhy() override { _releaseSwFw(2); }
  bool waitConfigDone() override;
  bool createComponents() override;
  bool reset() override;
  bool init() override;
  bool powerUpSerdesLink() override;
  void shutdownSerdesLink() override;
  bool setupLink() override;
};

class IgbeMacI225 final : public IgbeMac82575 {
 public:
  using IgbeMac82575::IgbeMac82575;
  uint32_t getLinkState() override;
  bool isPhyResetBlocked() override;
  bool createComponents() override;
};

}  // namespace QXC
