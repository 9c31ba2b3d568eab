// What the EoE adapter needs of the EtherCAT administration: a slave device
// with its type and state, its mailbox, and the EoE channel bound to it.
#pragma once

#include "kclosure.h"

#include <cstdint>

namespace QXC {

constexpr uint32_t kEcatDeviceTypeEoe = 0x111;
constexpr uint8_t kMailboxTypeEoe = 2;
// Mailbox header (6 bytes) and EoE header (4 bytes) in front of the data.
constexpr int32_t kMailboxHeaderBytes = 6;
constexpr int32_t kEoeHeaderBytes = 4;
constexpr int32_t kEoeUnit = 32;

// A slave's mailbox.
class EcatMailbox {
 public:
  virtual ~EcatMailbox() = default;
  virtual bool isReady() = 0;
  // Bytes of one mailbox message, headers included.
  virtual int32_t size() = 0;
  // One message of type to address; false when the slave refused it.
  virtual bool sendMessage(uint16_t address, uint8_t type, const uint8_t* data, int32_t length) = 0;
  // Switches EoE reception of the mailbox on or off.
  virtual void enableEoeReception(bool on) = 0;
};

// The binding of one slave's EoE channel; one adapter at a time.
class EoeInterface {
 public:
  using Receiver = _Delegate<void(uint8_t*, int32_t)>;
  using BufferSource = _Delegate<uint8_t*()>;

  EoeInterface(EcatMailbox* mailbox, uint16_t address) : mailbox(mailbox), mailboxAddress(address) {}

  int setReceiver(const Receiver& receiver, const BufferSource& buffer);
  // Cuts frame into EoE fragments and sends them; false when the mailbox is
  // not ready or refused a fragment.
  bool send(const uint8_t* frame, int32_t length);
  // The receive side of the administration: a reassembled frame is copied into
  // a buffer from the buffer closure and handed to the receive closure.
  bool deliver(const uint8_t* frame, int32_t length);

  EcatMailbox* mailbox;
  uint16_t mailboxAddress;
  volatile uint8_t inUse = 0;
  Receiver receiver;
  BufferSource bufferSource;
  volatile int32_t frameCounter = 0;
  // Bytes of the buffers the buffer closure hands out: longer frames are refused.
  int32_t bufferBytes = 0;
};

class EtherCatDevice {
 public:
  virtual ~EtherCatDevice() = default;
  uint32_t deviceType = 0;
  virtual bool isOperational() = 0;
  // Null when the slave offers no EoE.
  virtual EoeInterface* getEoeInterface() = 0;
};

}  // namespace QXC
