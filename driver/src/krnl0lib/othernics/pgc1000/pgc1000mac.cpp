/*
 * Runs one port: it attaches to the shared card object, feeds the network receive, transmit and
 * GVSP rings, and turns the card's status word into event bits for eventClosure. Each ring works
 * alike: a post or send fills the two-word descriptor at the head, queues the packet and writes
 * bus addresses to the card, and a take checks the oldest descriptor and advances the tail.
 * setupLink has to come first, since a ring of size 0 refuses packets. The ring methods take no
 * lock, so calls that move the same head or tail must not overlap.
 */
#include "krnl0lib/othernics/pgc1000/pgc1000mac.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/debuglog.h"

#include <cstring>

namespace QXC {

using namespace pgc1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/othernics/pgc1000/pgc1000mac";
constexpr uint32_t kBufferSize = 0x3000;
constexpr uint32_t kMaxFrameSize = 0x2FFC;
constexpr int32_t kLinkPolls = 100;
constexpr int64_t kLinkPollInterval = 1000000;  // 100 ns units: 100 ms

// Gives null unless the port node's parent exists and is a PCI node. The port object is then built
// without registers, and setupLink reports it as not supported.
PciNode* _cardNode(DeviceNode* portNode) {
  auto* port = static_cast<DeviceInterfaceNode*>(portNode);
  DeviceNode* parent = port != nullptr ? port->parentNode : nullptr;
  return parent != nullptr && (parent->getType() & kNodePci) ? static_cast<PciNode*>(parent) : nullptr;
}
}  // namespace

// ---- the port's hold on the card ---------------------------------------------------

Pgc1000Function::Pgc1000Function(DeviceNode* node)
    : Pgc1000Access(_cardNode(node)), registerBase(registers.accessBase()), portNode(node) {}

Pgc1000Function::~Pgc1000Function() {
  // Without a card createDevice never succeeded, and owner may be null, so leave before owner is
  // used.
  if (!card) return;
  // The share forgets the card with its last port: the next open creates it again.
  NodeShareMaster* share = owner->shareMaster;
  Pgc1000MutexGuard guard(share->mutex);
  // This port's reference has to go before the count is tested: a refCount of 1 then means that
  // only the share still holds the card. The share mutex keeps another port from picking the card
  // up in between.
  card.reset();
  if (share->device && share->device->refCount == 1) {
    share->device.reset();
    share->exclusive = 0;
  }
}

// The first port builds the card and later ports attach to the same object. A later port's config
// is not applied, so the first port's interrupt intervals hold for the whole card.
int32_t Pgc1000Function::createDevice(const Pgc1000Device::Config* config) {
  NodeShareMaster* share = owner->shareMaster;
  int32_t code = 0;
  {
    Pgc1000MutexGuard guard(share->mutex);
    if (!share->device) {
      // A null config means attach only, which fails when no card has been created yet.
      if (config == nullptr) {
        code = kPgc1000ShareEmptyCreator;
      } else {
        _Ptr<Pgc1000Device> created(new Pgc1000Device(owner, *config));
        // The share gets the card only after create() succeeds; on failure the last reference ends
        // with this block and the destructor shuts the card down.
        code = created->create();
        if (code == 0) {
          share->device = _Ptr<Device>(static_cast<Device*>(created.get()));
          share->exclusive = 0;
        }
      }
    } else if (share->exclusive && config != nullptr) {
      code = kPgc1000ShareExclusive;
    }
    if (code == 0) card = _Ptr<Pgc1000Device>(static_cast<Pgc1000Device*>(share->device.get()));
  }
  if (code != 0) return _reportError(code, "Failed to create PGC1000 device", kSource, __LINE__);
  return 0;
}

// ---- lists ---------------------------------------------------------------------------

void Pgc1000Mac::PacketList::append(Packet* p) {
  // pop() reads a null link as the end of the list. The link lives in the packet itself, so a
  // packet can be on only one such list at a time.
  p->backlogLink = nullptr;
  if (tail != nullptr) {
    tail->backlogLink = p;
  } else {
    head = p;
  }
  tail = p;
  ++count;
}

Packet* Pgc1000Mac::PacketList::pop() {
  Packet* p = head;
  if (p == nullptr) return nullptr;
  head = p->backlogLink;
  // Without this, the next append would link its packet behind the one just removed, and head
  // would stay null.
  if (head == nullptr) tail = nullptr;
  p->backlogLink = nullptr;
  --count;
  return p;
}

// ---- the MAC ---------------------------------------------------------------------------

Pgc1000Mac::Pgc1000Mac(DeviceNode* node, const NetAdapterConfig* openOptions)
    : Pgc1000Function(node),
      port(node != nullptr ? int32_t(static_cast<DeviceInterfaceNode*>(node)->index) : 0),
      options(openOptions) {}

Pgc1000Mac::~Pgc1000Mac() {
  // There is no card if setupLink failed before or in createDevice. Otherwise the port is quieted
  // first, and the base class destructor lets go of the card afterwards.
  if (Pgc1000Device* c = device()) {
    c->disablePort(port);
    (void)c->resetPort(port);
    {
      Pgc1000MutexGuard guard(c->cardMutex);
      // SW_CTRL_1 holds the sources of all ports, so the read and write-back are done under
      // cardMutex and clear only this port's bits.
      registers.SW_CTRL_1.write(registers.SW_CTRL_1.read() & ~(kIrqPortSources << port));
    }
    // Must happen before the members go: the handler is bound to this object, and removeHandler
    // waits out a running interrupt.
    if (handlerAdded) c->removeHandler(_handler());
  }
  // Only empties the queue; the packets themselves are not freed here.
  while (gvspQueue.pop() != nullptr) {
  }
  eventClosure = _Delegate<void(uint32_t)>();
}

int32_t Pgc1000Mac::setupLink(uint8_t* macOut) {
  if (owner == nullptr || owner->bars[0] == nullptr || port < 0 || port >= kPorts) {
    return _reportError(QXERROR_NOT_SUPPORTED, "PGC1000 port has no card registers", kSource, __LINE__);
  }
  const Pgc1000Device::Config config{options->rxInterruptInterval, options->txInterruptInterval};
  int32_t code = createDevice(&config);
  if (code != 0) return _reportError(code, "Failed to create PGC1000 device", kSource, __LINE__);
  Pgc1000Device* c = device();
  // The mark outlives disablePort, so a port that was enabled once stays blocked until the last
  // port lets the card object go.
  if (c->portUsed[port] != 0) {
    return _reportError(kPgc1000PortBlocked, "Usage of this port blocked until all ports of the PGC1000 are closed",
                        kSource, __LINE__);
  }
  // These are borrowed pointers into the card's tables, valid as long as this port holds its card
  // reference.
  txChannel = c->txChannels[kTxChannelsPerPort * port].get();
  for (int i = 0; i < 7; ++i) rxChannels[i] = c->rxChannels[kRxChannelsPerPort * port + i].get();
  static constexpr uint8_t kZero[6] = {};
  Pgc1000StreamRegisters& stream = registers.stream(port);
  // An all-zero address in the options means none was configured, so the one in the card's
  // registers is used.
  if (std::memcmp(options->macAddress, kZero, 6) != 0) {
    std::memcpy(macAddress, options->macAddress, 6);
  } else {
    // HIGH carries the first two bytes and LOW the other four: high 0x0102 with low 0x03040506
    // gives the bytes 1, 2, 3, 4, 5, 6.
    const uint32_t low = stream.MAC_ADDR_LOW.read(), high = stream.MAC_ADDR_HIGH.read();
    const uint8_t read[6] = {uint8_t(high >> 8), uint8_t(high), uint8_t(low >> 24),
                             uint8_t(low >> 16), uint8_t(low >> 8), uint8_t(low)};
    std::memcpy(macAddress, read, 6);
  }
  std::memcpy(macOut, macAddress, 6);
  bufferSize = kBufferSize;
  maxFrameSize = kMaxFrameSize;
  c->addHandler(_handler());
  // Lets the destructor take the handler out again if a later step here fails.
  handlerAdded = true;
  code = configureMac();
  if (code != 0) return _reportError(code, "Failed to configure MAC", kSource, __LINE__);
  if (options->flags[NetAdapterConfig::kWaitForLink] != 0 && isLinkUp() == 0) {
    const _Delegate<bool()> up([this] { return isLinkUp() != 0; });
    // Waits up to about ten seconds. A timeout is reported but does not fail the open; only
    // kRequireLink below does that.
    if (!_pollUntil(up.closure(), kLinkPolls, kLinkPollInterval)) {
      _reportError(kPgc1000LinkTimeout, "Timeout while waiting for link", kSource, __LINE__);
    }
  }
  if (isLinkUp() == 0 && options->flags[NetAdapterConfig::kRequireLink] != 0) {
    return _reportError(kPgc1000NoLink, "No link detected - cable connected? link LED on?", kSource, __LINE__);
  }
  return 0;
}

int32_t Pgc1000Mac::_ringSize(uint64_t depth, const char* which) {
  // The depth is the card's word: a ring holds at most its memory's
  // descriptors, and one slot always stays empty.
  const int32_t size = depth > uint64_t(kRingDescriptors) ? kRingDescriptors : int32_t(depth);
  // With one slot kept empty, a ring of size 1 could never take a packet. The 0 returned here
  // makes configureMac fail.
  if (size < 2) {
    _reportError(kPgc1000RingTooSmall, which, kSource, __LINE__);
    return 0;
  }
  return size;
}

int32_t Pgc1000Mac::configureMac() {
  Pgc1000StreamRegisters& stream = registers.stream(port);
  const uint8_t* a = macAddress;
  // Packs the bytes in the same order in which setupLink reads them from the card.
  stream.MAC_ADDR_LOW.write(uint32_t(a[2]) << 24 | uint32_t(a[3]) << 16 | uint32_t(a[4]) << 8 | a[5]);
  stream.MAC_ADDR_HIGH.write(uint32_t(a[0]) << 8 | a[1]);
  int32_t code = rxRing.allocate(owner, int32_t(kRingBytes));
  if (code == 0) code = gvspRing.allocate(owner, int32_t(kRingBytes));
  if (code != 0) {
    _reportError(code, "Failed to allocate RX descriptors", kSource, __LINE__);
    return _reportError(code, "Failed allocate descriptor buffers", kSource, __LINE__);
  }
  code = txRing.allocate(owner, int32_t(kRingBytes));
  if (code != 0) {
    _reportError(code, "Failed to allocate TX descriptors", kSource, __LINE__);
    return _reportError(code, "Failed allocate descriptor buffers", kSource, __LINE__);
  }
  // Zeroed descriptors have no done bit, so nothing looks received before the card has written it.
  std::memset(rxRing.address, 0, kRingBytes);
  std::memset(gvspRing.address, 0, kRingBytes);
  std::memset(txRing.address, 0, kRingBytes);
  const int base = kRxChannelsPerPort * port;
  // Reading this register gives the FIFO depth, while postRxBuffer writes buffer addresses to the
  // same one. The depth is therefore read before anything is posted.
  rxRingSize = _ringSize(registers.read64(registers.RX_Base_Address_Registers[base + kRxNetData]),
                         "No usable RX FIFO length");
  uint64_t gvspDepth = registers.read64(registers.RX_Base_Address_Registers[base + kRxGvspPayload]);
  if (gvspDepth == 0) {
    _logWarning("No GVSP RX FIFO length, using 16 as default");
    // A ring of 16 takes 15 packets at once, because of the empty slot.
    gvspDepth = kDefaultGvspRing;
  }
  gvspRingSize = _ringSize(gvspDepth, "No usable GVSP RX FIFO length");
  txRingSize = _ringSize(registers.read64(registers.TX_Base_Address_Registers[kTxChannelsPerPort * port]),
                         "No usable TX FIFO length");
  // Tested after all three sizes are worked out, so each ring that is too small gets its own
  // report.
  if (rxRingSize == 0 || gvspRingSize == 0 || txRingSize == 0) return kPgc1000RingTooSmall;
  // Called before the guard below because resetPort takes cardMutex itself.
  code = device()->resetPort(port);
  if (code != 0) return _reportError(code, "Failed to reset port", kSource, __LINE__);
  Pgc1000Device* c = device();
  Pgc1000MutexGuard guard(c->cardMutex);
  // These registers are not per port. Each port writes the same values, since they come from the
  // card's shared config rather than from its own options.
  registers.IRQ_NET_RX_CTRL_0.write(c->config.recvInterruptInterval * kIntervalFactor);
  registers.IRQ_GVSP_RX_CTRL_0.write(0);
  registers.IRQ_NET_TX_CTRL_0.write(c->config.sendInterruptInterval * kIntervalFactor);
  return 0;
}

void Pgc1000Mac::setMacAddress(const uint8_t* a) {
  // An unchanged address causes no register writes.
  if (std::memcmp(a, macAddress, 6) == 0) return;
  Pgc1000StreamRegisters& stream = registers.stream(port);
  stream.MAC_ADDR_LOW.write(uint32_t(a[2]) << 24 | uint32_t(a[3]) << 16 | uint32_t(a[4]) << 8 | a[5]);
  stream.MAC_ADDR_HIGH.write(uint32_t(a[0]) << 8 | a[1]);
  std::memcpy(macAddress, a, 6);
}

// Each port has one bit in PHY_STATUS, so port 2 looks at bit 2. A link that is up yields
// kLinkWordUp, so callers compare with 0.
uint32_t Pgc1000Mac::isLinkUp() { return (registers.PHY_STATUS.read() >> port) & 1 ? kLinkWordUp : 0; }

void Pgc1000Mac::handleInterrupt(uint32_t status) {
  // Shifting by the port number brings this port's bits to where the masks expect them. Sent and
  // GVSP received together, for example, give events 1 + 8 = 9.
  const uint32_t s = status >> port;
  const uint32_t events = ((s & kIrqNetTxDone) ? 1u : 0u) | ((s & kIrqNetRxReceived) ? 2u : 0u) |
                          ((s & kIrqLinkChange) ? 4u : 0u) | ((s & kIrqGvspReceived) ? 8u : 0u);
  // An error is only reported; other events in the same status word are still delivered below.
  if (s & kIrqPortError) {
    const _string<char> text =
        _string<char>::format("PGC1000 Error signaled: fwStatus=%08X, error=%08X", registers.FW_STAT_0.read(),
                              registers.stream(port).ERROR_FLAGS_STREAM.read());
    _reportError(kPgc1000ErrorSignaled, text.c_str(), kSource, __LINE__);
  }
  // The card calls this with its handlerLock held, so the closure must not add or remove handlers.
  if (events != 0) eventClosure(events);
}

// ---- network rings ---------------------------------------------------------------------

bool Pgc1000Mac::postRxBuffer(Packet* packet) {
  if (rxRingSize == 0) return false;
  const int32_t next = (rxHead + 1) % rxRingSize;
  // The empty slot tells a full ring from an empty one: with size 4, tail 0 and head 3, next is 0
  // and the post is refused with three packets out.
  if (next == rxTail) return false;
  volatile uint64_t* d = _descriptor(rxRing, rxHead);
  // Clears a done bit left from the slot's last use, which would make takeRxPacket hand out the
  // packet too early.
  d[0] = 0;
  d[1] = packet->dataPhysicalAddress;
  packet->driverDescriptor = const_cast<uint64_t*>(d);
  // Queued before the card gets any address, so a completed descriptor always has its packet in
  // the list.
  rxList.append(packet);
  const int base = kRxChannelsPerPort * port;
  registers.write64(registers.RX_Base_Address_Registers[base + kRxNetDescriptors],
                    rxRing.physicalAddress + uint64_t(kDescriptorBytes) * uint64_t(rxHead));
  registers.write64(registers.RX_Base_Address_Registers[base + kRxNetData], packet->dataPhysicalAddress);
  rxHead = next;
  return true;
}

bool Pgc1000Mac::takeRxPacket(Packet** out) {
  *out = nullptr;
  Packet* p = rxList.head;
  if (p == nullptr) return false;
  // Only the oldest packet is looked at; one that finishes sooner waits until those before it are
  // taken.
  const uint64_t status = static_cast<volatile uint64_t*>(p->driverDescriptor)[0];
  if ((status & kDescriptorDone) == 0) return false;
  rxList.pop();
  rxTail = (rxTail + 1) % rxRingSize;
  // The card's length is bounded by the buffer it was given.
  const uint64_t length = status & kDescriptorLengthMask;
  p->length = uint32_t(length > bufferSize ? 0 : length);
  *out = p;
  // False has two meanings: with *out null nothing was ready, with *out set a packet was taken off
  // the ring but is bad, and the caller has it back.
  return (status & kDescriptorError) == 0 && length <= bufferSize;
}

// The same test as in postRxBuffer; a ring without a size counts as full.
bool Pgc1000Mac::isRxRingFull() const { return rxRingSize == 0 || (rxHead + 1) % rxRingSize == rxTail; }

bool Pgc1000Mac::sendPacket(Packet* packet) {
  if (txRingSize == 0) return false;
  const int32_t next = (txHead + 1) % txRingSize;
  if (next == txTail) return false;
  volatile uint64_t* d = _descriptor(txRing, txHead);
  packet->driverDescriptor = const_cast<uint64_t*>(d);
  txList.append(packet);
  d[1] = packet->dataPhysicalAddress;
  // On transmit the done bit works the other way round: it is set here, and takeSentPacket waits
  // for it to be cleared. The address word is written first so that it is in place by then.
  d[0] = uint64_t(packet->length) | kDescriptorDone;
  // Rounds the length up to a multiple of 8: 61 becomes 64, and 64 stays 64.
  registers.TX_Image_Format[kTxChannelsPerPort * port].write((packet->length + 7) & ~7u);
  // The transmit descriptor's address goes through one of the port's receive channels; only the
  // packet data uses the transmit channel.
  registers.write64(registers.RX_Base_Address_Registers[kRxChannelsPerPort * port + kRxTxDescriptors],
                    txRing.physicalAddress + uint64_t(kDescriptorBytes) * uint64_t(txHead));
  registers.write64(registers.TX_Base_Address_Registers[kTxChannelsPerPort * port], packet->dataPhysicalAddress);
  txHead = next;
  return true;
}

bool Pgc1000Mac::takeSentPacket(Packet** out) {
  *out = nullptr;
  Packet* p = txList.head;
  if (p == nullptr) return false;
  // Still set means the oldest packet is not sent yet, and later ones are not looked at.
  if ((static_cast<volatile uint64_t*>(p->driverDescriptor)[0] & kDescriptorDone) != 0) return false;
  txList.pop();
  txTail = (txTail + 1) % txRingSize;
  *out = p;
  return true;
}

bool Pgc1000Mac::isTxRingFull() const { return txRingSize == 0 || (txHead + 1) % txRingSize == txTail; }

// ---- the GVSP ring -----------------------------------------------------------------------

bool Pgc1000Mac::postGvspBuffer(GvspPacket* packet) {
  if (gvspRingSize == 0) return false;
  const int32_t next = (gvspHead + 1) % gvspRingSize;
  if (next == gvspTail) return false;
  volatile uint64_t* d = _descriptor(gvspRing, gvspHead);
  d[0] = 0;
  d[1] = packet->payload.physicalAddress;
  // takeGvspBuffer reads the lengths through this pointer after the packet has left the queue.
  packet->descriptor = d;
  gvspQueue.push(packet);
  // Kept apart from the queue so that gvspPosted() can be read without touching the ring.
  __atomic_add_fetch(&gvspPostedCount, 1, __ATOMIC_ACQ_REL);
  const int base = kRxChannelsPerPort * port;
  registers.write64(registers.RX_Base_Address_Registers[base + kRxGvspDescriptors],
                    gvspRing.physicalAddress + uint64_t(kDescriptorBytes) * uint64_t(gvspHead));
  // Leader, trailer and payload go to separate buffers, each through its own receive channel.
  registers.write64(registers.RX_Base_Address_Registers[base + kRxGvspLeader], packet->leader.physicalAddress);
  registers.write64(registers.RX_Base_Address_Registers[base + kRxGvspTrailer], packet->trailer.physicalAddress);
  registers.write64(registers.RX_Base_Address_Registers[base + kRxGvspPayload], packet->payload.physicalAddress);
  gvspHead = next;
  return true;
}

GvspPacket* Pgc1000Mac::takeGvspBuffer(bool force) {
  if (gvspQueue.size() == 0 || gvspRingSize == 0) return nullptr;
  // Posting order is ring order: the oldest packet's descriptor is at the tail.
  const uint64_t status = _descriptor(gvspRing, gvspTail)[0];
  // With force the oldest packet is taken even if unfinished. Its status word was cleared when
  // posted, so if the card wrote nothing, the lengths, payloadWord and flag all come out as 0.
  if ((status & kDescriptorDone) == 0 && !force) return nullptr;
  GvspPacket* packet = gvspQueue.pop();
  if (packet == nullptr) return nullptr;
  __atomic_sub_fetch(&gvspPostedCount, 1, __ATOMIC_ACQ_REL);
  const uint64_t word = packet->descriptor[0];
  // The card's lengths are bounded by the 4096-byte packet buffers.
  uint32_t leader = uint32_t((word >> kGvspLeaderLengthShift) & kGvspLengthMask);
  uint32_t trailer = uint32_t((word >> kGvspTrailerLengthShift) & kGvspLengthMask);
  // A length that is too large becomes 0 rather than being cut: 4096 is kept, 4097 gives 0.
  packet->leaderLength = leader > kGvspPacketBufferBytes ? 0 : leader;
  packet->trailerLength = trailer > kGvspPacketBufferBytes ? 0 : trailer;
  packet->payloadWord = uint32_t(word & kDescriptorLengthMask);
  // An error is passed on in flag and the packet is still returned, unlike takeRxPacket, which
  // returns false.
  packet->flag = (word & kDescriptorError) != 0 ? 1 : 0;
  gvspTail = (gvspTail + 1) % gvspRingSize;
  return packet;
}

}  // namespace QXC
