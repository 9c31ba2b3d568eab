/*
 * Moves packets between the adapter interface and a slave's EoE channel through four queues. Empty
 * packets wait in rxBuffers until the channel asks for a buffer, and come back filled through
 * received. Outgoing packets wait in txQueue for the send task, which passes each to the channel
 * and then puts it in sent, whether it went out or not. Reception runs between open, which binds
 * the channel, and stop, which releases it.
 */
#include "krnl0lib/network/eoenicadapter.h"

#include "cpl/errorreport.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/eoenicadapter";
constexpr uint8_t kEoeMacAddress[6] = {0x00, 0xAA, 0x02, 0x03, 0x04, 0x05};
constexpr QXError kNoEoeInterface = qxErrorCode(QXERROR_MISSING_MODULE, 1, 0xF04);
}  // namespace

EoeNicAdapter::EoeNicAdapter(EtherCatDevice* ecat, uint32_t flags) : NetworkAdapter(nullptr, flags), device(ecat) {
  eoeSendTask = new RealTimeTask(_Delegate<void()>(this, &EoeNicAdapter::_eoeSendPass), kEoeSendTaskPriority,
                                 kAdapterTaskStack, nullptr, nullptr);
}

EoeNicAdapter::~EoeNicAdapter() {
  if (configured) close();
  // The task must have ended before the queues are emptied, since its pass takes from txQueue and
  // adds to sent.
  if (!eoeSendTask->dormant || eoeSendTask->isActive()) {
    eoeSendTask->requestAbort();
    if (!eoeSendTask->pollStopped(5'000'000)) eoeSendTask->kill(0);
  }
  delete eoeSendTask;
  // Frames still queued go home before the packet memory goes.
  for (auto* q : {&rxBuffers, &received, &txQueue, &sent}) {
    while (Packet* p = q->pop()) p->dropRef();
  }
}

int EoeNicAdapter::open() {
  std::memcpy(macAddress, kEoeMacAddress, 6);
  EoeInterface* eoe = device != nullptr ? device->getEoeInterface() : nullptr;
  if (eoe == nullptr) return _reportError(kNoEoeInterface, "Failed to set EoE receiver", kSource, __LINE__);
  // Set before binding, because the channel refuses frames longer than this and the field starts
  // at 0.
  eoe->bufferBytes = getBufferSize();
  int result = eoe->setReceiver(EoeInterface::Receiver(this, &EoeNicAdapter::_received),
                                EoeInterface::BufferSource(this, &EoeNicAdapter::_nextBuffer));
  if (result != 0) return _reportError(result, "Failed to set EoE receiver", kSource, __LINE__);
  return 0;
}

void EoeNicAdapter::stop() {
  EoeInterface* eoe = device != nullptr ? device->getEoeInterface() : nullptr;
  if (eoe == nullptr) {
    _reportError(kNoEoeInterface, "Failed to set EoE receiver", kSource, __LINE__);
    return;
  }
  // Default closures release the channel, so that another adapter can bind it.
  eoe->setReceiver(EoeInterface::Receiver(), EoeInterface::BufferSource());
}

bool EoeNicAdapter::postRxBuffer(Packet* packet) {
  rxBuffers.push(packet);
  return true;
}

bool EoeNicAdapter::takeRxPacket(Packet** out) {
  *out = received.pop();
  return *out != nullptr;
}

bool EoeNicAdapter::sendPacket(Packet* packet) {
  txQueue.push(packet);
  // Triggered after the push, so that the pass finds the packet.
  eoeSendTask->trigger();
  return true;
}

bool EoeNicAdapter::takeSentPacket(Packet** out) {
  *out = sent.pop();
  return *out != nullptr;
}

uint8_t* EoeNicAdapter::_nextBuffer() {
  Packet* p = rxBuffers.pop();
  return p != nullptr ? p->data : nullptr;
}

void EoeNicAdapter::_received(uint8_t* buffer, int32_t length) {
  // The pointer must be the one _nextBuffer handed out, as the packet is found again from its data
  // address.
  Packet* p = Packet::fromData(buffer);
  p->length = uint32_t(length);
  received.push(p);
  triggerReceive();
}

void EoeNicAdapter::_eoeSendPass() {
  while (Packet* p = txQueue.pop()) {
    EoeInterface* eoe = device != nullptr ? device->getEoeInterface() : nullptr;
    // A frame that could not go out comes back as sent with length 0.
    if (device == nullptr || !device->isOperational() || eoe == nullptr || !eoe->send(p->data, int32_t(p->length))) p->length = 0;
    sent.push(p);
  }
  // Signalled once after the queue is drained, not for each frame.
  triggerSend();
}

}  // namespace QXC
