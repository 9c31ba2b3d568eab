// The E810 MAC object: reset, the firmware command channels, link set-up
// through the firmware, interrupts, flow control, time stamping, the queues
// and the statistics of one physical function.
#pragma once

#include "kclosure.h"
#include "kernel/pcinode.h"
#include "kptr.h"
#include "kvector.h"
#include "krnl0lib/intel/ice/iceaccess.h"
#include "krnl0lib/intel/ice/iceadminqueue.h"
#include "krnl0lib/intel/ice/icequeue.h"
#include "krnl0lib/intel/ice/iceregs.h"
#include "krnl0lib/network/networkadapter.h"

#include <cstdint>

namespace QXC::I100Gbe {

// The 16-byte flow-control record.
struct FlowControl {
  uint32_t pauseQuanta, refreshThreshold, highWater, lowWater;
};
static_assert(sizeof(FlowControl) == 16);

constexpr uint32_t kStatisticCount = 26;

class Mac final : public Access {
 public:
  Mac(PciNode* node, uint16_t deviceId, const NetAdapterConfig* configuration, int32_t interruptWord);
  ~Mac() override;

  // The open sequence; 0 or the reported code of the failing step.
  int32_t open(uint8_t* stationAddress, const _Delegate<void(uint32_t)>& handler);
  int32_t reset();
  void disableInterrupts();
  void enableInterrupts();
  int32_t configureInterrupts();
  // The interrupt handler: whether the interrupt was the controller's.
  bool onInterrupt();
  int32_t setupLink();
  int32_t setupFlowControl();
  void setupTimestamping(int32_t* result);
  int32_t configure();
  // Link status from linkStatusBuffer into linkState.
  void evaluateLinkStatus();
  int32_t getLinkStatus(bool evaluate);
  int32_t getPhyAbilities();
  int32_t manageMacWrite(const uint8_t* address);
  int32_t neighborDeviceRequest(uint32_t address, uint32_t* value, bool read);
  int32_t readStatistic(uint32_t id, uint64_t* value);
  uint64_t readTxTimestamp();

  // The admin commands, one each; 0 or the reported code.
  int32_t _command(CommandDescriptor& d, bool check = true) { return adminQueue.sendCommand(&d, check); }
  int32_t _getSwitchConfiguration();

  RxQueue* rxQueue() { return rxQueues.count > 0 ? rxQueues.data[0].get() : nullptr; }
  TxQueue* txQueue() { return txQueues.count > 0 ? txQueues.data[0].get() : nullptr; }

  PciNode* node;
  uint16_t deviceId;
  const NetAdapterConfig* configuration;
  int32_t interruptWord;
  uint32_t pfNumber = 0;
  uint32_t portNumber = 0;
  uint32_t switchId = 0;
  AdminQueue adminQueue;
  _DmaBuffer<16> infoBuffer;
  _DmaBuffer<16> linkStatusBuffer;
  SidebandQueue sidebandQueue;
  _DmaBuffer<16> sidebandBuffer;
  _Vector<_Ptr<RxQueue>> rxQueues;
  _Vector<_Ptr<TxQueue>> txQueues;
  int32_t rxFirst = 0, rxLast = 0, txFirst = 0, txLast = 0;
  volatile uint32_t linkState = 0;
  uint8_t jumbo = 0;
  uint8_t macAddress[6] = {};
  uint16_t vsiNumber = 0;
  int32_t bufferSize = kPlainBuffer;
  int32_t maxFrame = kPlainFrame;
  int32_t rxPacketBuffer = 0;
  uint32_t schedulerParent = 0;
  HostMemoryCache hostMemoryCache;
  FlowControl flowControl = {};
  uint8_t flowControlValid = 0;
  _Delegate<void(uint32_t)> notify;
  uint64_t lastCounter[kStatisticCount] = {};
  // The PHY abilities kept for Set PHY Config.
  uint8_t phyAbilities[24] = {};
  bool interruptActive = false;

 private:
  _Delegate<bool()> _handler() { return _Delegate<bool()>(this, &Mac::onInterrupt); }
  void _drainReceiveQueue(CommandQueue& queue, _Register<AccessMap::Mac_DEFAULT>& head,
                          _Register<AccessMap::Mac_DEFAULT>& tail, bool evaluate);
  bool _pfReset();
};

}  // namespace QXC::I100Gbe
