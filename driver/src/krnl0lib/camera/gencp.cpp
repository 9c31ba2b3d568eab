/*
 * Carries commands and events between the driver and a camera over a packet link, with the packet
 * layouts left to a protocol object. On the control channel, readMem and writeMem hand a build and
 * a parse function to transact, which sends the command, waits for its acknowledge and repeats it
 * on time-out, all under one mutex. On the event channel the link's signal wakes a task that
 * drains the link, acknowledges events where asked and passes them to eventHandler. Both channels
 * need installLinkHandler to have connected the link's receive signal. Packets taken from the link
 * must be handed back to it.
 */
#include "krnl0lib/camera/gencp.h"

#include "krnl0lib/camera/cameraerror.h"
#include "cpl/errorreport.h"
#include "krnl0lib/realtime/realtimer.h"

#include <algorithm>
#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/gencp";
constexpr int32_t kEventTaskPriority = 138;
constexpr int32_t kEventTaskStack = 64 * 1024;
constexpr int64_t kTaskStopLimit = 5'000'000;
// A pending acknowledge moves the deadline to its announced time plus this.
constexpr int64_t kPendingMargin = 500'000;
// GenCP bootstrap registers read when a channel opens.
constexpr uint64_t kDeviceCapability = 0x1C4, kMaxResponseTime = 0x1CC;

// The upper 16 bits of a code name its family; the lower 16 carry the detail, such as the status a
// camera returned.
bool isFamily(int32_t code, QXError family) { return (uint32_t(code) & 0xFFFF0000u) == uint32_t(family); }

// Deadlines are master time (100 ns), the time every clock of the clock
// service follows.
int64_t now() { return _taskMasterTime(); }

}  // namespace

uint16_t GenCpProtocol::nextRequestId(RequestIdState& state) {
  if (state.restart) {
    state.restart = 0;
    state.id = 1;
  } else {
    // The id after 0xFFFF is 1, so 0 is never handed out.
    state.id = uint16_t(state.id == 0xFFFF ? 1 : state.id + 1);
  }
  return state.id;
}

// Copies the bytes, so the event stays valid after the link's buffer has been released. dataSize
// is set only when the copy exists; the getters rely on it before they touch data.
GenCpEvent::GenCpEvent(const uint8_t* bytes, int32_t size, bool isEventData) : eventData(isEventData ? 1 : 0) {
  if (size > 0) {
    data = new (std::nothrow) uint8_t[size_t(size)];
    if (data != nullptr) {
      std::memcpy(data, bytes, size_t(size));
      dataSize = size;
    }
  }
}

GenCpEvent::~GenCpEvent() { delete[] data; }

// The USB3 Vision layout: little-endian id at byte 2, time stamp at byte 4.
uint16_t GenCpEvent::getEventId() {
  if (dataSize < 12) return 0;
  return uint16_t(data[2] | data[3] << 8);
}

uint64_t GenCpEvent::getTimestamp() {
  if (dataSize < 12) return 0;
  uint64_t v = 0;
  // Runs from byte 11 down to byte 4, so the lowest address ends up as the lowest byte.
  for (int i = 7; i >= 0; --i) v = v << 8 | data[4 + i];
  return v;
}

// --- control channel --------------------------------------------------------------

GenCpControlChannel::GenCpControlChannel() = default;
GenCpControlChannel::~GenCpControlChannel() = default;

void GenCpControlChannel::installLinkHandler() {
  getLink()->receiveSignal = _Delegate<void()>(this, &GenCpControlChannel::_signalAcknowledge);
}

int32_t GenCpControlChannel::transact(const GenCpBuild& build, const GenCpParse& parse) {
  GenCpLink* link = getLink();
  GenCpProtocol* protocol = getProtocol();
  // The mutex is recursive: only the call that took it gives it back.
  const bool took = mutex.owner() != Task::current();
  mutex.request(0);
  int32_t result = CAMERA_COMMAND_TIMEOUT;
  bool done = false;
  // The id is drawn once for all attempts, so a late answer to the first sending still matches
  // after a resend.
  const uint16_t id = protocol->nextRequestId(requestIdState);

  // Stale answers of earlier commands are dropped here.
  uint8_t* buffer;
  uint32_t length;
  while (link->receive(&buffer, &length)) link->release(buffer);

  // retryCount counts repeats: 3 allows four sendings. Every exit sets done and breaks instead of
  // returning, because the mutex is given back after the loop.
  for (int32_t attempt = 0; attempt <= retryCount && !done; ++attempt) {
    uint8_t* out = link->requestPacket();
    if (out == nullptr) {
      result = _reportError(QXERROR_NO_MEMORY, "Cannot execute camera command, no packet available.", kSource,
                            __LINE__);
      done = true;
      break;
    }
    GenCpProtocol::GenCpPacket packet{out, link->getMaxPacketSize(), 0};
    uint16_t flags = 0;
    if (!parse.isDefault()) flags |= GenCpProtocol::kAckWanted;
    if (attempt > 0) flags |= GenCpProtocol::kResend;
    const int32_t built = build(packet, id, flags);
    if (built != 0) {
      link->send(out, 0);
      result = _reportError(built, "Could not build camera command.", kSource, __LINE__);
      done = true;
      break;
    }
    if (!link->send(out, packet.length)) {
      result = _reportError(CAMERA_SEND_FAILED, "Cannot execute camera command, sending failed.", kSource, __LINE__);
      done = true;
      break;
    }
    // Without a parse function no answer is expected, so success means only that the packet was
    // sent.
    if (parse.isDefault()) {
      result = 0;
      done = true;
      break;
    }
    int64_t deadline = now() + commandTimeout;
    bool pendingSeen = false;
    // With a time-out of 0 no answer is waited for: the remaining attempts are sent and the
    // command ends as timed out.
    if (commandTimeout <= 0) continue;
    for (;;) {
      // The remaining time is worked out anew after each wake-up, so unrelated packets cannot
      // prolong the wait.
      const int64_t left = deadline - now();
      if (left <= 0) break;
      // A wait of 0 would mean no limit: the smallest wait is one unit.
      const int32_t wait = left > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(left);
      acknowledge.wait(wait);
      while (!done && link->receive(&buffer, &length)) {
        const GenCpProtocol::GenCpPacket in{buffer, length, length};
        const int32_t r = parse(in, id);
        if (isFamily(r, CAMERA_PENDING)) {
          uint32_t ms = 0;
          // The pending answer is parsed before its buffer goes back to the link, as it is read
          // from there.
          const int32_t p = protocol->parsePendingAck(in, id, &ms);
          link->release(buffer);
          if (p == 0) {
            if (!pendingSeen) {
              // An announced 200 ms gives 2,000,000 + 500,000 units, a deadline 250 ms from now.
              // It replaces the old deadline, and further pending answers in the same attempt do
              // not move it again.
              deadline = now() + kPendingMargin + int64_t(ms) * 10'000;
              pendingSeen = true;
            }
            break;  // wait again
          }
          _reportError(p, "Received unrecognized packet while waiting for camera command pending acknowledge.",
                       kSource, __LINE__);
          continue;
        }
        // The buffer can go back before r is examined: parse has already taken what it needs from
        // it.
        link->release(buffer);
        if (r == 0) {
          result = 0;
          done = true;
        } else if (isFamily(r, CAMERA_STATUS)) {
          // The camera has answered and refused, so the command ends here and is not repeated.
          result = _reportError(r, "Execution of camera command failed, status=0x%X", kSource, __LINE__,
                                unsigned(r & 0xFFFF));
          done = true;
        } else {
          // A packet that is no answer to this command is reported and dropped, and the wait goes
          // on until the deadline.
          _reportError(r, "Received unrecognized packet while waiting for camera command acknowledge.", kSource,
                       __LINE__);
        }
      }
      if (done) break;
    }
  }
  if (!done) result = _reportError(CAMERA_COMMAND_TIMEOUT, "Execution of camera command timed out.", kSource, __LINE__);
  if (took) mutex.release();
  return result;
}

int32_t GenCpControlChannel::open() {
  uint64_t capability = 0;
  int32_t r = readMem(kDeviceCapability, &capability, 8);
  if (r != 0) return r;
  uint32_t responseTime = 0;
  r = readMem(kMaxResponseTime, &responseTime, 4);
  if (r != 0) return r;
  // Milliseconds to 100 ns units, held to what the 32-bit time-out takes.
  if (responseTime != 0) commandTimeout = int32_t(std::min<int64_t>(int64_t(responseTime) * 10'000, 0x7FFFFFFF));
  return 0;
}

int32_t GenCpControlChannel::readMem(uint64_t address, void* data, int32_t count) {
  GenCpProtocol* protocol = getProtocol();
  int32_t received = 0;
  // The parse function writes to received by reference, which holds because transact returns only
  // when the exchange is over. It may call the build function once per attempt.
  int32_t r = transact(
      [protocol, address, count](GenCpProtocol::GenCpPacket& p, uint16_t id, uint16_t flags) {
        return protocol->buildReadMem(p, id, flags, address, count);
      },
      [protocol, data, count, &received](const GenCpProtocol::GenCpPacket& p, uint16_t id) {
        return protocol->parseReadMemAck(p, id, data, count, &received);
      });
  if (r == 0 && received != count)
    r = _reportError(CAMERA_TRANSFER_INCOMPLETE, "Reading camera memory failed, not all bytes read.", kSource,
                     __LINE__);
  return r;
}

int32_t GenCpControlChannel::writeMem(uint64_t address, const void* data, int32_t count, bool noAck) {
  GenCpProtocol* protocol = getProtocol();
  int32_t written = 0;
  // Left default for noAck, which tells transact to ask for no acknowledge and not to wait.
  GenCpParse parse;
  if (!noAck) {
    parse = [protocol, &written](const GenCpProtocol::GenCpPacket& p, uint16_t id) {
      return protocol->parseWriteMemAck(p, id, &written);
    };
  }
  int32_t r = transact(
      [protocol, address, data, count](GenCpProtocol::GenCpPacket& p, uint16_t id, uint16_t flags) {
        return protocol->buildWriteMem(p, id, flags, address, data, count);
      },
      parse);
  // -1: the acknowledge gave no count, which is success as it stands.
  if (r == 0 && !noAck && written != count && written != -1)
    r = _reportError(CAMERA_TRANSFER_INCOMPLETE, "Writing camera memory failed, not all bytes written.", kSource,
                     __LINE__);
  return r;
}

void GenCpControlChannel::getTimeouts(int32_t* command, int32_t* retries, int32_t* heartbeat) {
  if (command) *command = commandTimeout;
  if (retries) *retries = retryCount;
  if (heartbeat) *heartbeat = heartbeatTimeout;
}

int32_t GenCpControlChannel::setTimeouts(int32_t command, int32_t retries, int32_t heartbeat) {
  if (command < 0 || retries < 0 || heartbeat < 0)
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot set camera timeouts, invalid values.", kSource, __LINE__);
  // All attempts together must fit into the heartbeat: 2,000,000 units with 3 retries need at
  // least 8,000,000. The product is formed in 64 bits because it can exceed 32. Nothing is stored
  // until all checks have passed.
  if (int64_t(heartbeat) < int64_t(command) * (int64_t(retries) + 1))
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot set camera timeouts, total timeout is larger than heartbeat.",
                        kSource, __LINE__);
  commandTimeout = command, retryCount = retries, heartbeatTimeout = heartbeat;
  return 0;
}

// --- event channel ----------------------------------------------------------------

GenCpEventChannel::GenCpEventChannel() {
  task = new RealTimeTask(_Delegate<void()>(this, &GenCpEventChannel::_taskBody), kEventTaskPriority, kEventTaskStack,
                          nullptr, nullptr);
}

GenCpEventChannel::~GenCpEventChannel() {
  // The task's body runs on this object, so it has to be stopped before the task is deleted.
  stopTask();
  delete task;
}

void GenCpEventChannel::stopTask() {
  if (task->dormant && !task->isActive()) return;
  // The task is first asked to end by itself and rescheduled so that it can notice; it is killed
  // only if it has not stopped within the limit.
  task->requestAbort();
  task->reschedule();
  if (!task->pollStopped(kTaskStopLimit)) task->kill(0);
}

void GenCpEventChannel::installLinkHandler() {
  getLink()->receiveSignal = _Delegate<void()>(this, &GenCpEventChannel::_wakeTask);
}

// The signal does no more than trigger the task, so parsing and the event handler run in the task
// and not in the link's signal.
void GenCpEventChannel::_wakeTask() { task->trigger(); }

void GenCpEventChannel::_taskBody() { receiveEvents(); }

void GenCpEventChannel::receiveEvents() {
  GenCpLink* link = getLink();
  GenCpProtocol* protocol = getProtocol();
  uint8_t* buffer;
  uint32_t length;
  // Drains the link completely, since several packets may have arrived by the time the task runs.
  while (link->receive(&buffer, &length)) {
    uint16_t id = 0, flags = 0;
    GenCpEvent* event = nullptr;
    const int32_t r = protocol->parseEvent(GenCpProtocol::GenCpPacket{buffer, length, length}, &id, &flags, &event);
    link->release(buffer);
    // An event that could not be parsed or made is dropped: no acknowledge
    // is built from it and no handler sees it.
    if (r != 0 || event == nullptr) continue;
    // Keeps the event until the handler below has returned.
    _Ptr<GenCpEvent> hold(event);
    // The acknowledge goes out before the handler runs, so a slow handler does not delay it. When
    // no packet is free the acknowledge is left out, but the handler still gets the event.
    if (flags & GenCpProtocol::kAckWanted) {
      uint8_t* out = link->requestPacket();
      if (out != nullptr) {
        GenCpProtocol::GenCpPacket ack{out, link->getMaxPacketSize(), 0};
        if (protocol->buildEventAck(ack, id, 0, event->isEventData()) != 0) link->release(out);
        else link->send(out, ack.length);
      }
    }
    eventHandler(*event);
  }
}

}  // namespace QXC
