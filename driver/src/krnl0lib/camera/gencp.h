// The request/acknowledge engine that GigE Vision and USB3 Vision share: a
// control channel that runs one command at a time with time-out, retries and
// pending acknowledges, and an event channel whose task drains events,
// acknowledges them and hands them to a handler. Each transport brings its
// packet transport (GenCpLink) and its packet formats (GenCpProtocol).
#pragma once

#include "kclosure.h"
#include "kernel/task.h"
#include "kernel/tasksync.h"
#include "kptr.h"

#include <cstdint>

namespace QXC {

class GenCpEvent;

class GenCpProtocol {
 public:
  // The packet given to every builder and parser: capacity is the room of the
  // buffer for builders and the bytes received for parsers; builders set length.
  struct GenCpPacket {
    uint8_t* data;
    uint32_t capacity;
    uint32_t length;
  };
  // Request ids of one channel: 1 first after construction, then counting up,
  // 65535 followed by 1; 0 is never used.
  struct RequestIdState {
    uint16_t id = 0;
    uint8_t restart = 1;
  };
  // Flag word given to the builders.
  static constexpr uint16_t kAckWanted = 0x4000, kResend = 0x8000;

  virtual uint16_t nextRequestId(RequestIdState& state);
  virtual int32_t buildReadMem(GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint64_t address,
                               int32_t count) = 0;
  virtual int32_t buildWriteMem(GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint64_t address,
                                const void* data, int32_t count) = 0;
  virtual int32_t parsePendingAck(const GenCpPacket& packet, uint16_t requestId, uint32_t* milliseconds) = 0;
  virtual int32_t parseReadMemAck(const GenCpPacket& packet, uint16_t requestId, void* destination, int32_t count,
                                  int32_t* received) = 0;
  virtual int32_t parseWriteMemAck(const GenCpPacket& packet, uint16_t requestId, int32_t* written) = 0;
  virtual int32_t parseEvent(const GenCpPacket& packet, uint16_t* requestId, uint16_t* flags, GenCpEvent** event) = 0;
  virtual int32_t buildEventAck(GenCpPacket& packet, uint16_t requestId, uint16_t status, bool isEventData) = 0;

 protected:
  ~GenCpProtocol() = default;
};

// The packet transport of one channel.
class GenCpLink {
 public:
  virtual ~GenCpLink() = default;
  // A free packet buffer, or null.
  virtual uint8_t* requestPacket() = 0;
  // Sends length bytes; the buffer goes back to the link whether or not it was
  // sent (length 0 only gives it back).
  virtual bool send(uint8_t* buffer, uint32_t length) = 0;
  // The next packet from the camera, or false when none is waiting.
  virtual bool receive(uint8_t** buffer, uint32_t* length) = 0;
  virtual void release(uint8_t* buffer) = 0;
  virtual uint32_t getMaxPacketSize() = 0;

  // Invoked whenever a packet has arrived (the packet stays queued until
  // receive).
  _Delegate<void()> receiveSignal;
};

// A received event: a private copy of its bytes.
class GenCpEvent : public SmartObj {
 public:
  GenCpEvent(const uint8_t* data, int32_t size, bool isEventData);
  ~GenCpEvent() override;
  // Four letters naming the class, in memory order.
  virtual uint32_t getTag() { return 0x45504347; }  // "GCPE"
  virtual uint16_t getEventId();
  virtual uint64_t getTimestamp();
  virtual bool isEventData() { return eventData != 0; }

  const uint8_t* bytes() const { return data; }
  int32_t size() const { return dataSize; }

 protected:
  uint8_t* data = nullptr;
  int32_t dataSize = 0;
  uint8_t eventData = 0;
};

using GenCpBuild = _Delegate<int32_t(GenCpProtocol::GenCpPacket&, uint16_t, uint16_t)>;
using GenCpParse = _Delegate<int32_t(const GenCpProtocol::GenCpPacket&, uint16_t)>;

class GenCpControlChannel {
 public:
  GenCpControlChannel();
  virtual ~GenCpControlChannel();

  virtual int32_t open();
  virtual int32_t close() { return 0; }
  virtual int32_t readMem(uint64_t address, void* data, int32_t count);
  virtual int32_t writeMem(uint64_t address, const void* data, int32_t count, bool noAck);
  virtual int32_t getMaxReadLength() = 0;
  virtual int32_t getMaxWriteLength() = 0;
  virtual void getTimeouts(int32_t* commandTimeout, int32_t* retryCount, int32_t* heartbeatTimeout);
  virtual int32_t setTimeouts(int32_t commandTimeout, int32_t retryCount, int32_t heartbeatTimeout);
  virtual GenCpProtocol* getProtocol() = 0;
  virtual GenCpLink* getLink() = 0;

  // One command: build, send, and (with a parse) wait for its acknowledge,
  // with retries and pending acknowledges. An empty parse sends once.
  int32_t transact(const GenCpBuild& build, const GenCpParse& parse);
  // The link's receive signal sets the acknowledge event.
  void installLinkHandler();

  GenCpProtocol::RequestIdState requestIdState;
  int32_t commandTimeout = 0;    // 100 ns
  int32_t heartbeatTimeout = 0;  // 100 ns
  int32_t retryCount = 0;
  TaskMutex mutex;
  TaskEvent acknowledge{false};

 private:
  void _signalAcknowledge() { acknowledge.set(); }
};

class GenCpEventChannel {
 public:
  GenCpEventChannel();
  virtual ~GenCpEventChannel();
  virtual int32_t open() { return 0; }
  virtual int32_t close() { return 0; }
  virtual GenCpProtocol* getProtocol() = 0;
  virtual GenCpLink* getLink() = 0;

  // The link's receive signal wakes the event task.
  void installLinkHandler();
  // One pass of the event task: drains the link.
  void receiveEvents();

  RealTimeTask* task = nullptr;
  _Delegate<int32_t(GenCpEvent&)> eventHandler;

 protected:
  // Ends the event task (with a limit, then killed). A derived channel calls
  // it first in its destructor: the task reads the link and protocol the
  // derived channel owns, and calls its overrides.
  void stopTask();

 private:
  void _wakeTask();
  void _taskBody();
};

}  // namespace QXC
