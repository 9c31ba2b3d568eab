// The adapter without a controller: every sent frame is looped back into the
// adapter's own consumers, so consumers on one machine talk through the stack.
#pragma once

#include "krnl0lib/network/networkadapter.h"

namespace QXC {

constexpr int kJumboMaxFrameSize = 16362;
constexpr int kJumboBufferSize = 16384;

class NullNicAdapter : public NetworkAdapter {
 public:
  NullNicAdapter(uint32_t flags, int maxFrameSize = 1518, int bufferSize = 1536);
  ~NullNicAdapter() override;

  void send(Packet* packet) override { receive(packet); }
  void setMulticastList(const uint8_t (*)[6], int) override {}
  int getMaxFrameSize() override { return maxFrameSize; }
  int getBufferSize() override { return bufferSize; }
  int open() override;
  void stop() override {}
  bool postRxBuffer(Packet*) override { return false; }
  bool takeRxPacket(Packet** out) override {
    *out = nullptr;
    return false;
  }
  bool isRxRingFull() override { return true; }
  bool sendPacket(Packet*) override { return false; }
  bool takeSentPacket(Packet** out) override {
    *out = nullptr;
    return false;
  }
  bool isTxRingFull() override { return false; }
  void setMacAddress(const uint8_t*) override {}
  bool isLinkUp() override { return true; }
  uint32_t getLinkState() override { return kLinkUp | kLink100M; }

  int32_t maxFrameSize;
  int32_t bufferSize;
};

}  // namespace QXC
