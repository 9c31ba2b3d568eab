// The control channel of an opened GigE Vision camera: GVCP register and
// memory commands on the GenCP engine, control privilege taken at open, and
// the heartbeat task that keeps it and notices when the camera goes and
// comes back.
#pragma once

#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/gencp.h"
#include "krnl0lib/camera/gvcp.h"

#include <cstdint>

namespace QXC {

class GevDevice;

class GevControlChannel : public GenCpControlChannel {
 public:
  enum : int32_t { kClosed = 0, kConnected = 1, kLost = 2, kLostReported = 3 };
  enum : int32_t { kNoAnswer = 0, kRefused = 1, kExclusive = 2, kControl = 3 };
  static constexpr int32_t kDefaultCommandTimeout = 3'000'000, kDefaultHeartbeatTimeout = 30'000'000,
                           kDefaultRetries = 2;
  // 548 bytes of packet less the 12-byte memory command header.
  static constexpr int32_t kMaxMemoryBytes = 536;

  explicit GevControlChannel(GevDevice* device);
  ~GevControlChannel() override;

  int32_t open() override;
  int32_t close() override;
  int32_t writeMem(uint64_t address, const void* data, int32_t count, bool noAck) override;
  int32_t getMaxReadLength() override { return kMaxMemoryBytes; }
  int32_t getMaxWriteLength() override { return kMaxMemoryBytes; }
  int32_t setTimeouts(int32_t commandTimeout, int32_t retryCount, int32_t heartbeatTimeout) override;
  GenCpProtocol* getProtocol() override { return &protocol; }
  GenCpLink* getLink() override { return link; }

  int32_t readReg(uint32_t address, uint32_t* value);
  int32_t writeReg(uint32_t address, uint32_t value, bool noAck);
  int32_t action(const QXCameraAction* record, bool noAck);
  // One heartbeat pass.
  void keepAlive();
  // The heartbeat period for a time-out: 5/16 of it.
  static int32_t heartbeatPeriod(int32_t heartbeatTimeout) { return int32_t(int64_t(heartbeatTimeout) * 5 / 16); }

  GevDevice* device;
  GevProtocol protocol;
  GenCpLink* link = nullptr;  // owned
  volatile int32_t connectionState = kClosed;
  int32_t accessResult = kNoAnswer;
  RealTimeTask* heartbeatTask = nullptr;

 private:
  void _stop();
};

}  // namespace QXC
