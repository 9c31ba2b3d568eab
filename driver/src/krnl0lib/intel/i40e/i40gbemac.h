// The MAC of a 40 GbE function (X710, XL710, XXV710, X722): reset, the
// firmware's admin queue, link and flow control, interrupts, time stamps,
// the host memory cache, the VSI, the queues and the statistics.
#pragma once

#include "kclosure.h"
#include "kptr.h"
#include "krnl0lib/intel/i40e/i40gbeaccess.h"
#include "krnl0lib/intel/i40e/i40gbeadminqueue.h"
#include "krnl0lib/intel/i40e/i40gbehostmemorycache.h"
#include "krnl0lib/intel/i40e/i40gbequeue.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

struct I40GbeFlowControl {
  uint32_t pauseQuanta, refreshThreshold, highWater, lowWater;
};
static_assert(sizeof(I40GbeFlowControl) == 16);

struct I40GbeVsi {
  uint16_t vsiId;
  uint32_t statisticsIndex;
  uint32_t queueSetHandle;
};

constexpr int kI40GbeStatistics = 26;

class I40GbeMac : public I40GbeAccess {
 public:
  I40GbeMac(PciNode* node, uint16_t deviceId, const NetAdapterConfig* configuration, int32_t interruptWord);
  // Releases the queues, resets the function and frees what open built.
  ~I40GbeMac() override;

  // Brings the function up; the station address in use is copied to
  // adapterAddress. 0 or the failing step's code.
  int32_t open(uint8_t* adapterAddress, const _Delegate<void(uint32_t)>& notify);

  // Interrupt level.
  bool onInterrupt();
  void disableInterrupts();
  void enableInterrupts();

  int32_t reset();
  int32_t configureInterrupts();
  int32_t setupLink();
  void setupFlowControl();
  void setupPortFlowControl();
  void setupTimestamping();
  int32_t configureMac();
  int32_t createVsi(I40GbeVsi* out);
  void setMacAddress(const uint8_t* address);
  int32_t linkChanged();
  int32_t getLinkStatus(bool evaluate);
  int32_t getPhyAbilities(uint8_t* kept);
  // Link word from a Get Link Status answer or event.
  void evaluateLinkStatus(const I40GbeCommand& status);
  int32_t startRx();
  int32_t readStatistic(uint32_t id, uint64_t* value);
  int32_t readModuleData(uint8_t* buffer, int32_t offset, int32_t length);
  uint64_t readSystemTime();
  uint64_t readTxTimestamp();

  // One admin command: opcode, flags, length; parameters in command.
  int32_t command(I40GbeCommand* command, uint16_t opcode, uint16_t flags, uint16_t length, bool check = true);

  uint16_t deviceId;
  const NetAdapterConfig* configuration;
  I40GbeFlowControl flowControl = {};
  bool flowControlValid = false;
  int32_t interruptWord;
  uint32_t portNumber = 0;
  uint32_t pfNumber = 0;
  I40GbeAdminQueue adminQueue;
  int32_t queueFirst = 0, queueLast = 0;
  _Ptr<I40GbeRxQueue> rxQueues[1];
  _Ptr<I40GbeTxQueue> txQueues[1];
  int32_t rxCount = 0, txCount = 0;
  int32_t bufferSize = 2048;
  int32_t maxFrame = 1518;
  int32_t rxPacketBuffer = 0;
  uint8_t jumbo = 0;
  volatile uint32_t linkState = 0;
  int32_t phyType = 0;
  int32_t moduleType = 0;
  uint8_t macAddress[6] = {};
  uint64_t lastCounter[kI40GbeStatistics] = {};
  I40GbeVsi vsi = {};
  I40GbeHostMemoryCache hostMemoryCache;
  _Delegate<void(uint32_t)> notify;

  uint8_t phyAbilities[24] = {};
  bool interruptActive = false;

 private:
  _Delegate<bool()> _handler() { return _Delegate<bool()>(this, &I40GbeMac::onInterrupt); }
  void _notify(uint32_t flags) {
    if (!notify.isDefault()) notify(flags);
  }
};

// The link word of a Get Link Status answer (bytes 18 to 21 of the
// descriptor); sets *invalidSpeed when the speed code is unknown.
uint32_t _i40gbeLinkWord(const I40GbeCommand& status, bool* invalidSpeed);
// The Set PHY Config parameters from the kept abilities and the
// connection parameters.
void _i40gbePhyConfig(I40GbeCommand* command, const uint8_t* abilities, uint32_t connectionParams);
// Counter difference masked to its width.
uint64_t _counterDelta(uint64_t now, uint64_t before, uint32_t bits);

}  // namespace QXC
