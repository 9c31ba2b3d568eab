/*
 * Takes control of a camera through its control privilege register and keeps it with a periodic
 * task. keepAlive() is both the connection attempt made by open() and the later heartbeat pass; it
 * moves connectionState between connected, lost and lost-and-reported, and remembers in
 * accessResult which privilege it holds or why it has none. Register commands are built and parsed
 * by small functions handed to transact(). The timer starts after a successful first pass and is
 * stopped before the privilege is given back.
 */
#include "krnl0lib/camera/gevcontrolchannel.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevevents.h"

#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/gevcontrolchannel";
constexpr int32_t kHeartbeatPriority = 139;
constexpr int32_t kHeartbeatStack = 64 * 1024;
constexpr uint32_t kHeartbeatTaskExit = 2;
// Times here are in units of 100 ns, so this is 0.5 s.
constexpr int32_t kMinHeartbeatTimeout = 5'000'000;

using namespace gevreg;

}  // namespace

GevControlChannel::GevControlChannel(GevDevice* device) : device(device) {
  commandTimeout = kDefaultCommandTimeout;
  heartbeatTimeout = kDefaultHeartbeatTimeout;
  retryCount = kDefaultRetries;
  heartbeatTask = new RealTimeTask(_Delegate<void()>(this, &GevControlChannel::keepAlive), kHeartbeatPriority,
                                   kHeartbeatStack, nullptr, nullptr);
}

// _stop() still needs the link to give up control and the task to end its timer, so both are
// deleted after it.
GevControlChannel::~GevControlChannel() {
  _stop();
  delete heartbeatTask;
  delete link;
}

int32_t GevControlChannel::readReg(uint32_t address, uint32_t* value) {
  return transact(
      [address](GenCpProtocol::GenCpPacket& p, uint16_t id, uint16_t flags) {
        return buildReadReg(p, id, flags, address);
      },
      [value](const GenCpProtocol::GenCpPacket& p, uint16_t id) { return parseReadRegAck(p, id, value); });
}

int32_t GevControlChannel::writeReg(uint32_t address, uint32_t value, bool noAck) {
  GenCpParse parse;
  // Without an acknowledge there is nothing to parse, and parse stays empty.
  if (!noAck) parse = [](const GenCpProtocol::GenCpPacket& p, uint16_t id) { return parseWriteRegAck(p, id); };
  return transact(
      [address, value](GenCpProtocol::GenCpPacket& p, uint16_t id, uint16_t flags) {
        return buildWriteReg(p, id, flags, address, value);
      },
      parse);
}

// A connected pass reads the privilege back, and that command also refreshes the camera's
// heartbeat. If the read fails or the bit is gone, the same pass tries to regain control, so a
// loss repaired at once raises no error. Otherwise the loss is raised once, later passes keep
// trying, and the first success raises CAMERA_RECONNECTED.
void GevControlChannel::keepAlive() {
  const int32_t before = connectionState;
  const uint32_t wanted = accessResult == kExclusive ? kCcpExclusive : kCcpControl;
  if (connectionState == kConnected) {
    uint32_t ccp = 0;
    if (readReg(kCcp, &ccp) == 0 && (ccp & wanted)) return;
    connectionState = kLost;
  }
  bool granted = false;
  // Control is asked for first, unless exclusive access was held before; then the same exclusive
  // access is requested again.
  if (accessResult != kExclusive) {
    const int32_t r = writeReg(kCcp, kCcpControl, false);
    if (r == 0) {
      accessResult = kControl;
      granted = true;
    } else {
      // A code of the CAMERA_STATUS family means the camera answered and declined. Any other
      // failure counts as no answer, which skips the exclusive attempt below.
      accessResult = isCodeFamily(r, CAMERA_STATUS) ? kRefused : kNoAnswer;
    }
  }
  if (!granted && (accessResult == kExclusive || accessResult == kRefused)) {
    const int32_t r = writeReg(kCcp, kCcpExclusive, false);
    if (r == 0) {
      accessResult = kExclusive;
      granted = true;
    } else {
      accessResult = isCodeFamily(r, CAMERA_STATUS) ? kRefused : kNoAnswer;
    }
  }
  if (granted) {
    const uint32_t bit = accessResult == kExclusive ? kCcpExclusive : kCcpControl;
    uint32_t ccp = 0;
    // An accepted write is not enough: the channel counts as connected once the bit reads back as
    // set and the heartbeat time-out is written too. The register takes milliseconds, so
    // 30,000,000 becomes 3,000.
    if (readReg(kCcp, &ccp) == 0) {
      if (ccp & bit) {
        if (writeReg(kHeartbeatTimeout, uint32_t(heartbeatTimeout / 10'000), false) == 0) {
          connectionState = kConnected;
          if (before == kLostReported) device->raiseError(CAMERA_RECONNECTED);
        }
      } else {
        _reportError(CAMERA_TRANSFER_INCOMPLETE, "Camera access read back (%08x) mismatches desired access (%d)",
                     kSource, __LINE__, ccp, accessResult);
      }
    }
  }
  if (connectionState != kConnected) {
    if (accessResult == kRefused)
      _reportError(QXERROR_ALREADY_IN_USE, "Camera denied exclusive or control connection", kSource, __LINE__);
    else
      _reportError(QXERROR_TRANSFER, "Camera connection could not be established", kSource, __LINE__);
  }
  // A failed first attempt leaves the state at kClosed, so open() reports it to its caller and the
  // device raises nothing.
  if (connectionState == kLost) {
    connectionState = kLostReported;
    device->raiseError(QXERROR_TRANSFER);
  }
}

int32_t GevControlChannel::open() {
  if (connectionState != kClosed) return 0;
  keepAlive();
  if (connectionState != kConnected) {
    switch (accessResult) {
      case kNoAnswer:
        return _reportError(QXERROR_NOT_READY, "Cannot open GigE Vision camera, unresponsive device", kSource,
                            __LINE__);
      case kRefused:
        return _reportError(QXERROR_ALREADY_IN_USE, "Cannot open GigE Vision camera, device already in use",
                            kSource, __LINE__);
      // Reached when the privilege was granted but the read-back or the heartbeat time-out write
      // failed.
      default:
        return _reportError(qxErrorCode(QXERROR_INTERNAL, 1), "Cannot open GigE Vision camera", kSource, __LINE__);
    }
  }
  // The default time-out of 3 s gives a period of 0.9375 s, so three periods fit into it.
  heartbeatTask->startTimer(0, heartbeatPeriod(heartbeatTimeout));
  return 0;
}

void GevControlChannel::_stop() {
  if (connectionState == kClosed) return;
  // The timer stops first, so that no further pass takes back the privilege released by the next
  // write. That write is skipped when the connection is lost.
  heartbeatTask->stopTimer();
  if (connectionState == kConnected) writeReg(kCcp, 0, false);
  connectionState = kClosed;
  accessResult = kNoAnswer;
  heartbeatTask->kill(kHeartbeatTaskExit);
}

int32_t GevControlChannel::close() {
  _stop();
  return 0;
}

int32_t GevControlChannel::writeMem(uint64_t address, const void* data, int32_t count, bool noAck) {
  if (device->hasGvcpCapability(kCapWriteMem)) return GenCpControlChannel::writeMem(address, data, count, noAck);
  // The fallback writes registers one by one, and their addresses have 32 bits.
  if (address > 0xFFFFFFFFull)
    return _reportError(CAMERA_BAD_ALIGNMENT, "Bad address alignment for writing camera memory",
                        kSource, __LINE__);
  const bool bigEndian = device->isBigEndian();
  for (int32_t i = 0; i < count / 4; ++i) {
    uint32_t word;
    std::memcpy(&word, static_cast<const uint8_t*>(data) + 4 * i, 4);
    // writeReg() takes the value in host order, while data holds the camera's byte order. From a
    // big-endian camera's bytes 00 00 00 01 the copy gives 0x01000000, and the swap turns it into
    // 1.
    if (bigEndian) word = __builtin_bswap32(word);
    const int32_t r = writeReg(uint32_t(address) + 4 * uint32_t(i), word, noAck);
    // Words written before the failure stay written.
    if (r != 0) return r;
  }
  return 0;
}

int32_t GevControlChannel::setTimeouts(int32_t command, int32_t retries, int32_t heartbeat) {
  if (heartbeat < kMinHeartbeatTimeout)
    return _reportError(QXERROR_BAD_PARAMETER, "Camera heartbeat timeout is too small", kSource, __LINE__);
  if (retries < 0) return _reportError(QXERROR_BAD_PARAMETER, "Camera retry count is too small", kSource, __LINE__);
  if (command <= 0)
    return _reportError(QXERROR_BAD_PARAMETER, "Camera command timeout is too small", kSource, __LINE__);
  // The camera must accept the new heartbeat before anything is stored; on failure the three old
  // settings remain. A closed channel has no timer to restart, and open() uses the stored value.
  if (heartbeat != heartbeatTimeout) {
    const int32_t r = writeReg(kHeartbeatTimeout, uint32_t(heartbeat / 10'000), false);
    if (r != 0) return r;
    heartbeatTimeout = heartbeat;
    if (connectionState != kClosed) {
      const int32_t period = heartbeatPeriod(heartbeat);
      heartbeatTask->startTimer(-period, period);
    }
  }
  retryCount = retries;
  commandTimeout = command;
  return 0;
}

int32_t GevControlChannel::action(const QXCameraAction* record, bool noAck) {
  if (!(device->gvcpCapability & kCapAction))
    return _reportError(qxErrorCode(QXERROR_NOT_SUPPORTED, 1), "Camera device does not support action command",
                        kSource, __LINE__);
  const bool scheduled = (record->flags & kCameraActionScheduled) != 0;
  // Scheduling is a capability of its own; the subcodes 1 and 2 tell the caller which of the two
  // is absent.
  if (scheduled && !(device->gvcpCapability & kCapScheduledAction))
    return _reportError(qxErrorCode(QXERROR_NOT_SUPPORTED, 2), "Camera device does not support scheduled actions",
                        kSource, __LINE__);
  const QXCameraAction a = *record;
  GenCpParse parse;
  if (!noAck) parse = [](const GenCpProtocol::GenCpPacket& p, uint16_t id) { return parseActionAck(p, id); };
  return transact(
      [a, scheduled](GenCpProtocol::GenCpPacket& p, uint16_t id, uint16_t flags) {
        return buildAction(p, id, flags, a.deviceKey, a.groupKey, a.groupMask, scheduled, a.actionTime);
      },
      parse);
}

}  // namespace QXC
