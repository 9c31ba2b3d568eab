// A stream buffer on a PGC1000 port: the card assembles a block straight
// into its packet record's three DMA regions (leader, trailer, payload);
// the payload region is what the application sees.
#pragma once

#include "krnl0lib/camera/gevbuffer.h"
#include "krnl0lib/othernics/pgc1000/gvsppacket.h"

namespace QXC {

class Plc2NicAdapter;

class GevBufferPlc2Pgc1000 final : public GevBufferBase {
 public:
  GevBufferPlc2Pgc1000(Plc2NicAdapter* adapter) : adapter(adapter) {}
  ~GevBufferPlc2Pgc1000() override;

  void* getBase() override { return driverAddress; }
  void* getUserBase() override { return applicationAddress; }
  int32_t getSizeFilled() override { return int32_t(filled); }
  bool isIncomplete() override { return status != uint32_t(GVSP_BLOCK_COMPLETE); }
  bool isDataLargerThanBuffer() override { return false; }

  // The record's regions on the card's PCI node, the payload mapped into
  // the calling application; 0 or a reported code.
  int32_t allocateGrabberMemory(PciNode* node, int32_t bytes);

  volatile uint32_t status = uint32_t(GVSP_BLOCK_IN_PROGRESS);
  Plc2NicAdapter* adapter;
  GvspPacket* packet = nullptr;
  void* driverAddress = nullptr;
  void* applicationAddress = nullptr;
  uint32_t filled = 0;
};

}  // namespace QXC
