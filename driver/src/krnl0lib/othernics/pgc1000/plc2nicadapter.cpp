/*
 * Connects one card port to the network stack: open builds the port's MAC object and sets up its
 * link, start hooks up its events and turns on the port's interrupt sources, and stop undoes the
 * hook, drains the packet lists and deletes the MAC. Events come back as a bit mask in onMacEvent,
 * which passes them to the stack or to the GVSP notification. The MAC pointer is null before open
 * and after stop, so the methods test it first. Closures that an interrupt may call are swapped
 * under the card's interrupt guard.
 */
#include "krnl0lib/othernics/pgc1000/plc2nicadapter.h"

#include "cpl/errorreport.h"

#include <cstring>

namespace QXC {

using namespace pgc1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/othernics/pgc1000/plc2nicadapter";
}

Plc2NicAdapter::Plc2NicAdapter(DeviceNode* portNode, uint32_t flags) : NetworkAdapter(portNode, flags) {}

Plc2NicAdapter::~Plc2NicAdapter() {
  // stop() runs even if the adapter was never configured, since open() may have left a MAC behind.
  // The notification is cleared last, once no MAC is left to raise it.
  if (configured) close();
  stop();
  gvspNotification = _Delegate<void()>();
}

NetworkAdapter* Plc2NicAdapter::construct(DeviceNode* node, uint32_t flags) {
  // A node that is not a port of a card fails at open (no card registers).
  return new Plc2NicAdapter(node, flags);
}

int Plc2NicAdapter::open() {
  // A repeated open starts from a fresh MAC. If setupLink fails, the new one stays in place until
  // stop() or the next open().
  delete mac;
  mac = new Pgc1000Mac(deviceNode, &config);
  const int32_t code = mac->setupLink(macAddress);
  if (code != 0) return _reportError(code, "Failed to open network controller", kSource, __LINE__);
  return 0;
}

int Plc2NicAdapter::start() {
  Pgc1000Device* card = mac != nullptr ? mac->device() : nullptr;
  if (card == nullptr) return QXERROR_NOT_READY;
  // Set before the interrupt sources are enabled, so that the first event already finds its
  // handler.
  _replaceEventClosure(_Delegate<void(uint32_t)>(this, &Plc2NicAdapter::onMacEvent));
  {
    Pgc1000MutexGuard guard(card->cardMutex);
    // Adds this port's bits and keeps those of the others: port 2 ORs in 0x11111 << 2 = 0x44444.
    mac->registers.SW_CTRL_1.write(mac->registers.SW_CTRL_1.read() | (kIrqPortSources << mac->port));
  }
  card->enablePort(mac->port);
  return 0;
}

void Plc2NicAdapter::_replaceEventClosure(const _Delegate<void(uint32_t)>& closure) {
  Pgc1000Device* card = mac != nullptr ? mac->device() : nullptr;
  if (card == nullptr) {
    if (mac != nullptr) mac->eventClosure = closure;
    return;
  }
  ExclusiveGuard exclusive(&card->interruptGuard);
  mac->eventClosure = closure;
}

void Plc2NicAdapter::stop() {
  if (mac == nullptr) return;
  // Unhooked first, so no event reaches this adapter while its lists are emptied and the MAC is
  // deleted.
  _replaceEventClosure(_Delegate<void(uint32_t)>());
  // Packets still on the rings go back to their pools.
  for (Pgc1000Mac::PacketList* list : {&mac->rxList, &mac->txList}) {
    while (Packet* p = list->pop()) p->dropRef();
  }
  postedCount = 0;
  delete mac;
  mac = nullptr;
}

bool Plc2NicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  return mac != nullptr && mac->takeRxPacket(out);
}

bool Plc2NicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  return mac != nullptr && mac->takeSentPacket(out);
}

void Plc2NicAdapter::setMacAddress(const uint8_t* address) {
  if (mac != nullptr) mac->setMacAddress(address);
  // Kept here as well because the MAC object does not outlive stop(); the next open() hands this
  // copy to setupLink.
  std::memcpy(macAddress, address, 6);
}

void Plc2NicAdapter::onMacEvent(uint32_t events) {
  // The bits are independent, and one call may carry several: 5 means both send and link.
  if (events & 1) triggerSend();
  if (events & 2) triggerReceive();
  if (events & 4) {
    _traceLinkSpeed();
    triggerLink();
  }
  if (events & 8) gvspNotification();
}

int32_t Plc2NicAdapter::setGvspStreamTarget(const uint8_t* a, const uint8_t* h, uint16_t udpPort) {
  if (mac == nullptr) return QXERROR_NOT_READY;
  Pgc1000StreamRegisters& stream = mac->registers.stream(mac->port);
  stream.HOST_IP_ADDR.write(uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3]);
  stream.CAM_IP_ADDR_STREAM.write(uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]);
  stream.GVSP_PORT_STREAM.write(udpPort);
  stream.PAYLOAD_SIZE_STREAM.write(kGvspPayloadSize);
  return 0;
}

void Plc2NicAdapter::setGvspNotification(const _Delegate<void()>& closure) {
  Pgc1000Device* card = mac != nullptr ? mac->device() : nullptr;
  if (card == nullptr) {
    gvspNotification = closure;
    return;
  }
  ExclusiveGuard exclusive(&card->interruptGuard);
  gvspNotification = closure;
}

uint32_t Plc2NicAdapter::firmwareValue() const {
  Pgc1000Device* card = mac != nullptr ? mac->device() : nullptr;
  return card != nullptr ? card->firmwareValue : 0;
}

void Plc2NicAdapter::clearTestPacketInfo() {
  if (mac != nullptr) mac->registers.stream(mac->port).TEST_PACKET_STREAM.write(0);
}

uint32_t Plc2NicAdapter::readTestPacketInfo() {
  return mac != nullptr ? mac->registers.stream(mac->port).TEST_PACKET_STREAM.read() : 0;
}

void Plc2NicAdapter::resetGvspFifos() {
  if (mac == nullptr) return;
  // Receive channels 8p+3 .. 8p+6, one reset bit each (0x78 for port 0,
  // 0x7800 for port 1, and on up for ports 2 and 3).
  const uint32_t fifos = 0x78u << (kRxChannelsPerPort * mac->port);
  Pgc1000Device* card = mac->device();
  if (card == nullptr) return;
  // The writes below replace the whole register instead of ORing bits in, so two ports resetting
  // at once would cut each other's pulse short without the mutex.
  Pgc1000MutexGuard guard(card->cardMutex);
  // Reading back after each write pushes the posted PCI write out to the card, so the set bits
  // arrive before the zero that ends the reset.
  mac->registers.RX_FIFO_Resets.write(fifos);
  (void)mac->registers.RX_FIFO_Resets.read();
  mac->registers.RX_FIFO_Resets.write(0);
  (void)mac->registers.RX_FIFO_Resets.read();
}

}  // namespace QXC
