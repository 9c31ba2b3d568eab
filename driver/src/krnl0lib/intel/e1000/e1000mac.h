// The controller-model layer of the Pro/1000 adapter: what every model
// shares (register window, configuration, addresses, rings, flow control and
// the common bring-up) and the six MAC classes of the controller generations.
#pragma once

#include "e1000nvm.h"
#include "e1000phy.h"
#include "e1000queue.h"
#include "krnl0lib/network/networkadapter.h"
#include "kvector.h"

namespace QXC {

struct E1000FlowControl {
  uint32_t pauseTime;
  uint32_t refreshTime;
  uint32_t highWater;
  uint32_t lowWater;
};
// Four 32-bit fields without padding; a field added or widened stops the build here.
static_assert(sizeof(E1000FlowControl) == 16);

// Inherits the register window, so its methods call read and write directly. Steps that differ
// between controllers are virtual: some have defaults that succeed without doing anything, while
// createComponents, reset and initHardware must be supplied by each concrete class.
class E1000MacBase : public E1000Chip {
 public:
  // MAC type numbers (the order is fixed: rules compare them).
  enum Type : int32_t {
    // The values count up from 0, so a type inserted in the middle moves all later ones and can
    // change the result of range checks such as the one in hasPtp. kTypeCount must stay last to
    // equal the number of entries.
    kUndefined = 0, k82544, k82540, k82545, k82545Rev3, k82546, k82546Rev3, k82541, k82541Rev2, k82547,
    k82547Rev2, k82571, k82572, k82573, k82574, k82583, k80003Es2Lan, kIch8, kIch9, kIch10, kPchLan,
    kPch2Lan, kPchLpt, kPchSpt, kPchCnp, kTypeCount
  };

  E1000MacBase(HwAccess* regs, int32_t type, uint16_t deviceId, PciNode* node, const NetAdapterConfig* config);
  virtual ~E1000MacBase();
  // Inherited by the derived classes, so their objects come from the same allocator. The virtual
  // destructor lets a delete through a base pointer work for them too. Arrays are not covered:
  // new[] would use the global operator.
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }

  // The default reports success without taking a lock, so shared code can pair acquire and release
  // without knowing the class.
  virtual bool acquireNvm() { return true; }
  virtual void releaseNvm() {}
  virtual bool acquirePhy() { return true; }
  virtual void releasePhy() {}
  virtual bool initPhyScript() { return true; }
  virtual bool waitConfigDone();
  virtual bool query() { return false; }
  virtual bool checkResetBlock() { return false; }
  virtual void updateLink();
  virtual bool hasExtendedTxDescriptors() { return false; }
  virtual bool createComponents() = 0;
  virtual bool reset() = 0;
  virtual bool initHardware() = 0;
  virtual bool setReceiveAddress(const uint8_t* address, uint32_t entry);
  virtual void writeVlanFilter(uint32_t index, uint32_t value);
  virtual void setMulticastBit(uint32_t hash);

  // Bring-up shared by every class.
  int32_t prepare(uint8_t* addressOut);
  int32_t reinit();
  // Splits the on-chip packet buffer (receive share in KB to 0x1000).
  void _allocatePacketBuffer();
  void setupReceive(bool promiscuous, bool moderation, bool jumbo);
  int32_t configureFlowControl();
  bool setupCopperLink();
  void initReceiveAddresses(uint32_t entries);
  void setMulticastList(const uint8_t (*list)[6], uint32_t count, uint32_t entries);
  void clearVlanFilter();
  void clearMulticastTable();
  int32_t readStatistic(uint32_t id, uint64_t* value);
  bool createQueues();

  // Common steps of the classes.
  void mask() {
    // Writing ones to this register disables the matching interrupt causes; zeros leave theirs
    // alone. It goes through write, so it also waits for the arbiter when arbiterWait is set.
    write(e1000::kImc, e1000::kAllCauses);
  }
  void quiesce();
  void finish();
  void tables();
  void disableMaster();
  bool waitAutoReadDone();
  // Whether the PHY was created and identified as required.
  bool _requirePhyId(uint32_t id);

  // This flag and the ones below are read through config at each call, not copied. config must
  // therefore still be valid whenever they are asked, and a changed flag shows at the next call.
  bool promiscuous() const { return config->flags[NetAdapterConfig::kPromiscuous] != 0; }
  bool jumboRequested() const { return config->flags[NetAdapterConfig::kJumboFrames] != 0; }
  bool ptpRequested() const { return config->flags[NetAdapterConfig::kPtpTimestamps] != 0; }
  bool waitForLink() const { return config->flags[NetAdapterConfig::kWaitForLink] != 0; }
  bool linkRequired() const { return config->flags[NetAdapterConfig::kRequireLink] != 0; }
  // Two types are named singly, the rest are a range by number: kPch2Lan is 21 and kPchCnp 24,
  // while kPchLan at 20 falls just outside. A type added after kPchCnp counts as having PTP
  // without a change here.
  bool hasPtp() const { return type == k82574 || type == k82583 || type >= kPch2Lan; }

  int32_t type;
  uint16_t deviceId;
  PciNode* node;
  uint8_t address[6] = {};
  // Null until a component is set; code that runs earlier must not call an NVM lock that goes
  // through it.
  E1000NvmBase* nvm = nullptr;
  uint8_t nvmOwned = 0;
  E1000PhyMdic* phy = nullptr;
  uint8_t phyOwned = 0;
  _Vector<_Ptr<E1000RxQueue>> rxQueues;
  _Vector<_Ptr<E1000TxQueue>> txQueues;
  uint32_t bufferSize = 0;
  uint32_t maxFrame = 0;
  uint32_t rxPacketBuffer = 0;
  uint8_t jumbo = 0;
  uint8_t txPause = 0;
  uint8_t rxPause = 0;
  uint8_t rxInterruptOff = 0;
  uint8_t txInterruptOff = 0;
  int32_t busType = 0;
  uint16_t mtaCount = 0;
  uint16_t rarCount = 0;
  const NetAdapterConfig* config;
  E1000FlowControl flowControl = {};
  uint8_t flowControlValid = 0;
};

// Keeps the default NVM and PHY locks, which always succeed, and replaces the VLAN filter and
// multicast table writes.
class E1000Mac82544 final : public E1000MacBase {
 public:
  using E1000MacBase::E1000MacBase;
  bool createComponents() override;
  bool reset() override;
  bool initHardware() override;
  void writeVlanFilter(uint32_t index, uint32_t value) override;
  void setMulticastBit(uint32_t hash) override;
};

class E1000Mac82540 final : public E1000MacBase {
 public:
  using E1000MacBase::E1000MacBase;
  // Passes the NVM object's own result on. There is no null check, so nvm must be set before the
  // first call.
  bool acquireNvm() override { return nvm->acquire(); }
  void releaseNvm() override { nvm->release(); }
  bool createComponents() override;
  bool reset() override;
  bool initHardware() override;
};

// Locks the NVM as E1000Mac82540 does and adds its own initPhyScript.
class E1000Mac82541 final : public E1000MacBase {
 public:
  using E1000MacBase::E1000MacBase;
  bool acquireNvm() override { return nvm->acquire(); }
  void releaseNvm() override { nvm->release(); }
  bool initPhyScript() override;
  bool createComponents() override;
  bool reset() override;
  bool initHardware() override;
};

// Brings its own locks for both NVM and PHY in place of the defaults, so a failed acquire has to
// be expected here. A caller that got a lock must also release it.
class E1000Mac82571 final : public E1000MacBase {
 public:
  using E1000MacBase::E1000MacBase;
  bool acquireNvm() override;
  void releaseNvm() override;
  bool acquirePhy() override;
  void releasePhy() override;
  bool waitConfigDone() override;
  bool checkResetBlock() override;
  bool hasExtendedTxDescriptors() override { return true; }
  bool createComponents() override;
  bool reset() override;
  bool initHardware() override;

  bool _semaphore();
  bool _mdioOwnership();
  void _lanInit();
};

// Not final, because E1000MacPchLan builds on it. It has its own PHY lock but keeps the default
// NVM lock, which does nothing.
class E1000MacIch8Lan : public E1000MacBase {
 public:
  using E1000MacBase::E1000MacBase;
  bool acquirePhy() override;
  void releasePhy() override;
  bool waitConfigDone() override;
  bool checkResetBlock() override;
  void updateLink() override;
  bool createComponents() override;
  bool reset() override;
  bool initHardware() override;

  void _lanInit();
  void _finishInit();
};

// Takes the PHY lock, waitConfigDone, checkResetBlock and updateLink from E1000MacIch8Lan, so a
// change to those there acts on this class too. Its bring-up steps and receive address writes are
// its own.
class E1000MacPchLan final : public E1000MacIch8Lan {
 public:
  using E1000MacIch8Lan::E1000MacIch8Lan;
  // The parent class keeps the default of false, so the two differ in transmit descriptor format
  // despite their shared code.
  bool hasExtendedTxDescriptors() override { return true; }
  bool createComponents() override;
  bool reset() override;
  bool initHardware() override;
  bool setReceiveAddress(const uint8_t* address, uint32_t entry) override;

  bool _leaveUlp();
  void _togglePowerPin();
  bool _postReset();
  bool _phyConfigFromNvm();
  bool _createPhy();
};

// The MAC type of a PCI device id (kUndefined when not listed), and the
// type's name and jumbo maximum.
int32_t _e1000MacType(uint16_t deviceId);
const char* _e1000TypeName(int32_t type);
uint32_t _e1000JumboMax(int32_t type);
// A MAC object of the type's class (null for types without one).
E1000MacBase* _createE1000Mac(HwAccess* regs, int32_t type, uint16_t deviceId, PciNode* node,
                              const NetAdapterConfig* config);

}  // namespace QXC
