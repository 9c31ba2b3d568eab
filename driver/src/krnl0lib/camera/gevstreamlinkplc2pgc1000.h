// The stream receiver on a PGC1000 frame grabber port: the card filters the
// camera's GVSP stream and assembles whole blocks into posted buffers; a
// real-time task takes completed blocks back in posting order, decodes their
// leader and trailer and delivers them. Datagrams are not looked at.
#pragma once

#include "klock.h"
#include "qxerror.h"
#include "klockfree.h"
#include "krnl0lib/camera/gevadapter.h"
#include "krnl0lib/camera/gevstreamlinkbase.h"
#include "krnl0lib/sockets/udpsocket.h"

namespace QXC {

class GevBufferPlc2Pgc1000;
class GevStream;
class Plc2NicAdapter;
class RealTimeTask;

constexpr QXError kNoPgc1000Receiver = QXERROR_BAD_VALUE;

class GevStreamLinkPlc2Pgc1000 : public UdpSocket, public GevStreamLinkBase {
 public:
  GevStreamLinkPlc2Pgc1000(const GevAdapter& adapter, const SocketConfig& config, GevStream* stream);
  ~GevStreamLinkPlc2Pgc1000() override;

  int create() override;
  void onDatagram(IpPacket*) override {}
  int32_t createBuffer(GevBufferBase** buffer, int32_t size, uint64_t userContext) override;
  void flushPool() override;
  int32_t getQueuedCount() override;
  void queueBuffer(GevBufferBase* buffer) override;
  bool takeQueuedBuffer(GevBufferBase** buffer) override;
  void beginTestPacket() override;
  void endTestPacket() override;
  uint32_t localIpv4() override { return hostOrderOf(config._getLocalAddress()); }
  uint16_t localPort() override { return uint16_t(port); }
  int32_t sendDatagram(uint32_t ipv4, uint16_t toPort, const void* data, int32_t length) override;
  void releaseLink() override { releaseRef(); }
  void detachStream() override;

  // The receive task's body: every completed block, in posting order.
  void recvPacket();
  // Posts queued buffers while the card's ring takes them.
  void refill();

  GevStream* stream;
  GevAdapter adapter;
  Plc2NicAdapter* pgc = nullptr;
  RealTimeTask* recvTask = nullptr;
  volatile int32_t posted = 0;
  _LockFreeQueue<GevBufferPlc2Pgc1000*> inputQueue;
  SpinLock postLock;

 private:
  void _wakeTask();
  void _requeue(GevBufferPlc2Pgc1000* buffer);
  volatile uint8_t detached = 0;
};

}  // namespace QXC
