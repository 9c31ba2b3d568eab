/*
 * Models a multi-port frame grabber that carries ordinary network traffic and assembles GVSP image
 * blocks in guest memory. The driver feeds it by 64-bit writes that push descriptor and buffer
 * addresses into per-port FIFOs, and each arriving frame or block uses up entries from them. A
 * received frame goes to the GVSP assembler first and to the network path only if the assembler
 * does not claim it. Registers, FIFOs and open blocks share lock_; what has to leave the model is
 * gathered in an Outbox and sent by flush after the lock is released.
 */
#include "devices/pgc1000/pgc1000_model.h"

#include "machine/machine.h"
#include "machine/physical_memory.h"

#include <cstring>

namespace devices::pgc1000 {

namespace {
constexpr uint32_t kFrameGrabberClass = 0x048000;  // multimedia, other
constexpr uint32_t kNetBufferBytes = 0x3000;
// Stands in for the stream's payload size register while that is 0; it equals 90 MiB.
constexpr uint32_t kPayloadLimitDefault = 0x5A00000;
constexpr uint8_t kFormatLeader = 1, kFormatTrailer = 2, kFormatPayload = 3;

// Packet headers are big-endian, while the descriptors in guest memory are little-endian.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// The copy accepts any alignment and keeps the host's byte order, so it relies on a little-endian
// host.
uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void putLe64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
}  // namespace

machine::PciDeviceSpec pciSpec(const Pgc1000Profile& profile, uint8_t device, uint64_t bar0, uint64_t bar2,
                               uint8_t interruptLine) {
  machine::PciDeviceSpec s;
  s.device = device;
  s.vendorId = profile.vendorId;
  s.deviceId = profile.deviceId;
  s.subsystemVendorId = profile.vendorId;
  s.classCode = kFrameGrabberClass;
  s.interruptLine = interruptLine;
  s.bars[0] = {kBar0Size, bar0};
  s.bars[2] = {0x4000, bar2};
  s.powerManagement = true;
  s.msiVectors = 1;
  s.msixEntries = 1;
  s.msixBar = 2;
  s.msixPbaOffset = 0x800;
  s.pciExpress = profile.pciExpress;
  return s;
}

Pgc1000Model::Pgc1000Model(machine::Machine& machine, uint8_t device, const Pgc1000Profile& profile,
                           std::array<net::Switch*, kPorts> wires, const uint8_t (&firstMac)[6])
    : machine_(machine), function_(*machine.pci().function(0, device, 0)), profile_(profile), wires_(wires),
      regs_(kBar0Size / 4, 0) {
  reg(kFwVersion) = profile.firmware;
  for (int p = 0; p < kPorts; ++p) {
    // Factory addresses: the first, then one up per port.
    uint8_t mac[6];
    std::memcpy(mac, firstMac, 6);
    mac[5] = uint8_t(mac[5] + p);
    const uint32_t base = kStreamBase + kStreamStride * uint32_t(p);
    // The address 00:11:22:33:44:55 is stored as 0x22334455 in the low register and 0x0011 in the
    // high one.
    reg(base + kMacAddrLow) = uint32_t(mac[2]) << 24 | uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | mac[5];
    reg(base + kMacAddrHigh) = uint32_t(mac[0]) << 8 | mac[1];
    // A port with a wire starts with its link bit set; the others start down.
    reg(kPhyStatus) |= wires_[p] != nullptr ? 1u << p : 0u;
  }
  function_.setBarHandlers(
      0, [this](uint64_t offset, unsigned width) { return readBar(uint32_t(offset), width); },
      [this](uint64_t offset, unsigned width, uint64_t value) { writeBar(uint32_t(offset), width, value); });
  for (int p = 0; p < kPorts; ++p) {
    // The station is filled in before it is attached, because frames can arrive from then on.
    stations_[p].model = this;
    stations_[p].port = p;
    wirePorts_[p] = wires_[p] != nullptr ? wires_[p]->attach(&stations_[p]) : -1;
  }
}

Pgc1000Model::~Pgc1000Model() {
  for (int p = 0; p < kPorts; ++p) {
    if (wires_[p] != nullptr) wires_[p]->detach(wirePorts_[p]);
  }
  function_.setBarHandlers(0, nullptr, nullptr);
}

// Reads the register array directly, so unlike a driver's read it does not clear the interrupt
// status. An unaligned offset is rounded down to its dword.
uint32_t Pgc1000Model::peek(uint32_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  return offset < kBar0Size ? reg(offset & ~3u) : ~0u;
}

// Counts the payload buffers still queued for the port; the one held by an open block has already
// left the FIFO.
size_t Pgc1000Model::gvspSlots(int port) {
  std::lock_guard<std::mutex> guard(lock_);
  return rxFifo_[size_t(8 * port + kChPayload)].size();
}

void Pgc1000Model::setLink(int port, bool up) {
  Outbox out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t bit = 1u << port;
    const bool was = (reg(kPhyStatus) & bit) != 0;
    reg(kPhyStatus) = up ? reg(kPhyStatus) | bit : reg(kPhyStatus) & ~bit;
    // Only a real change raises the link cause; setting the same state again is silent.
    if (was != up) raiseLocked(kCauseLink << port, out);
  }
  flush(out);
}

// While stuck is set, a port reset still empties the port's FIFOs, but its bit in kSwCtrl6 stays
// set as if the reset never finished.
void Pgc1000Model::setResetStuck(int port, bool stuck) {
  std::lock_guard<std::mutex> guard(lock_);
  resetStuck_[size_t(port)] = stuck;
}

void Pgc1000Model::signalError(int port, uint32_t flags) {
  Outbox out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The flags are stored before the cause is raised, so a driver that answers the interrupt
    // finds them in place.
    reg(kStreamBase + kStreamStride * uint32_t(port) + kErrorFlags) = flags;
    raiseLocked(kCauseError << port, out);
  }
  flush(out);
}

// Returns null for an empty range, for one that wraps around the address space, and when either
// end has no mapping. Callers use null as their only sign of a bad address.
uint8_t* Pgc1000Model::guest(uint64_t address, uint64_t length) const {
  if (length == 0 || address + (length - 1) < address) return nullptr;
  machine::PhysicalMemory& memory = machine_.memory();
  auto* first = static_cast<uint8_t*>(memory.toKernel(address));
  if (first == nullptr || memory.toKernel(address + length - 1) == nullptr) return nullptr;
  return first;
}

// Channels come in groups of eight per port, and the remainder gives the role within the port.
// Roles other than network data and payload report 0.
uint32_t Pgc1000Model::depthOf(int channel) const {
  const int within = channel % 8;
  if (channel >= 8 * kPorts) return 0;
  if (within == kChNetData) return profile_.netRxDepth;
  if (within == kChPayload) return profile_.gvspDepth;
  return 0;
}

uint64_t Pgc1000Model::readBar(uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> guard(lock_);
  // A 64-bit read in the FIFO address ranges returns a channel's depth, not its contents. On the
  // transmit side only the first of each port's four channels has one.
  if (width == 8) {
    if (offset >= kRxBaseAddress && offset < kRxBaseAddress + 8 * kRxChannels && (offset & 7) == 0)
      return depthOf(int((offset - kRxBaseAddress) / 8));
    if (offset >= kTxBaseAddress && offset < kTxBaseAddress + 8 * kTxChannels && (offset & 7) == 0)
      return (offset - kTxBaseAddress) / 8 % 4 == 0 ? profile_.txDepth : 0;
    return ~uint64_t(0);
  }
  if (width != 4 || (offset & 3) != 0 || offset >= kBar0Size) return ~uint64_t(0);
  return read32Locked(offset);
}

void Pgc1000Model::writeBar(uint32_t offset, unsigned width, uint64_t value) {
  Outbox out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only aligned 64-bit writes reach the FIFOs and only aligned 32-bit writes reach the
    // registers; other writes are ignored.
    if (width == 8 && (offset & 7) == 0) {
      write64Locked(offset, value, out);
    } else if (width == 4 && (offset & 3) == 0 && offset < kBar0Size) {
      write32Locked(offset, uint32_t(value), out);
    }
  }
  flush(out);
}

uint32_t Pgc1000Model::read32Locked(uint32_t offset) {
  if (offset == kGblIrqStatus) {
    // Read to clear: the causes the driver has seen.
    const uint32_t v = reg(offset);
    reg(offset) = 0;
    return v;
  }
  return reg(offset);
}

void Pgc1000Model::write32Locked(uint32_t offset, uint32_t value, Outbox& out) {
  switch (offset) {
    case kFwVersion:
    case kPhyStatus:
    case kGblIrqStatus:
      return;  // read-only
    case kSwCtrl6:
      // Stored before the resets run, because resetPortLocked clears a port's bit again when its
      // reset completes.
      reg(offset) = value & 0xF;
      for (int p = 0; p < kPorts; ++p) {
        if ((value >> p) & 1) resetPortLocked(p);
      }
      return;
    case kRxFifoResets:
      reg(offset) = value;
      for (int c = 0; c < 32; ++c) {
        if ((value >> c) & 1) rxFifo_[size_t(c)].clear();
      }
      // Resetting the GVSP descriptor FIFO also abandons the port's open block, which gets no
      // descriptor write and no interrupt.
      for (int p = 0; p < kPorts; ++p) {
        if ((value >> (8 * p + kChGvspDescriptor)) & 1) blocks_[size_t(p)] = Block{};
      }
      return;
    case kTxFifoResets:
      reg(offset) = value;
      for (int c = 0; c < kTxChannels; ++c) {
        if ((value >> c) & 1) txFifo_[size_t(c)].clear();
      }
      return;
    case kSwCtrl1:
      reg(offset) = value;
      raiseLocked(0, out);  // enables may open pending causes
      return;
    default:
      break;
  }
  for (int p = 0; p < kPorts; ++p) {
    if (offset == kStreamBase + kStreamStride * uint32_t(p) + kTestPacket) {
      reg(offset) = 0;  // written to clear
      return;
    }
  }
  reg(offset) = value;
}

void Pgc1000Model::write64Locked(uint32_t offset, uint64_t value, Outbox& out) {
  if (offset >= kRxBaseAddress && offset < kRxBaseAddress + 8 * kRxChannels) {
    const size_t channel = (offset - kRxBaseAddress) / 8;
    // A FIFO takes no more than its depth (descriptor FIFOs: the ring's).
    if (rxFifo_[channel].size() < 2048) rxFifo_[channel].push_back(value);
    return;
  }
  if (offset >= kTxBaseAddress && offset < kTxBaseAddress + 8 * kTxChannels) {
    const int channel = int((offset - kTxBaseAddress) / 8);
    // A write to a port's first transmit channel sends at once, with the value as the buffer
    // address, provided transmit DMA is enabled.
    if (channel % 4 == 0 && (reg(kTxDmaControl) & 1)) transmitLocked(channel / 4, value, out);
  }
}

// Discards everything queued for the port, including a half-assembled block, without raising a
// cause.
void Pgc1000Model::resetPortLocked(int port) {
  for (int c = 0; c < 8; ++c) rxFifo_[size_t(8 * port + c)].clear();
  for (int c = 0; c < 4; ++c) txFifo_[size_t(4 * port + c)].clear();
  blocks_[size_t(port)] = Block{};
  if (!resetStuck_[size_t(port)]) reg(kSwCtrl6) &= ~(1u << port);
}

// Causes are latched even while disabled. A message needs the global enable, a nonzero interrupt
// control register and a latched cause whose own enable is set; only the low 17 bits are compared.
// Passing 0 just tests again what is already pending.
void Pgc1000Model::raiseLocked(uint32_t causes, Outbox& out) {
  reg(kGblIrqStatus) |= causes;
  const uint32_t enables = reg(kSwCtrl1);
  if ((enables & kGlobalEnable) && reg(kInterruptControl) != 0 && (reg(kGblIrqStatus) & enables & 0x1FFFF) != 0)
    out.interrupt = true;
}

// Must run after lock_ is released, since sending a frame or an interrupt may lead back into the
// model. All the causes gathered in one Outbox share a single message.
void Pgc1000Model::flush(Outbox& out) {
  for (auto& [port, frame] : out.frames) {
    if (wires_[size_t(port)] != nullptr)
      wires_[size_t(port)]->transmit(wirePorts_[size_t(port)], frame.data(), uint32_t(frame.size()));
  }
  if (out.interrupt) {
    ++interrupts_;
    function_.signalMsi(0);
  }
}

// Pairs the buffer address just written with the oldest transmit descriptor, which is queued among
// the receive FIFOs. The driver therefore has to push the descriptor before it writes the buffer
// address.
void Pgc1000Model::transmitLocked(int port, uint64_t buffer, Outbox& out) {
  auto& descriptors = rxFifo_[size_t(8 * port + kChTxDescriptor)];
  if (descriptors.empty()) {
    ++framesDropped_;
    return;
  }
  const uint64_t at = descriptors.front();
  descriptors.pop_front();
  uint8_t* d = guest(at, 16);
  if (d == nullptr) {
    ++framesDropped_;
    return;
  }
  const uint64_t word = le64(d);
  // The low 32 bits of the descriptor word are the frame length. A length of 0 makes guest return
  // null, so such a frame is dropped.
  const uint32_t length = uint32_t(word);
  const uint8_t* data = guest(buffer, length);
  if ((word & kDone) != 0 && data != nullptr && length <= kNetBufferBytes && length <= net::Switch::kMaxFrame) {
    out.frames.emplace_back(port, std::vector<uint8_t>(data, data + length));
    ++framesSent_;
  } else {
    ++framesDropped_;
  }
  // Here a cleared kDone means finished, the reverse of the receive side. A dropped frame is
  // completed in the same way, so the driver still gets its descriptor and buffer back.
  putLe64(d, word & ~kDone);
  raiseLocked(kCauseTxDone << port, out);
}

void Pgc1000Model::receive(int port, const uint8_t* frame, uint32_t length) {
  Outbox out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // gvspLocked also returns true for stream packets it discards, which keeps them out of the
    // network path.
    if (!gvspLocked(port, frame, length, out)) netReceiveLocked(port, frame, length, out);
  }
  flush(out);
}

// Each frame uses one descriptor and one data buffer, taken from the fronts of two separate FIFOs,
// so the driver must push them in matching order. If either is missing, neither is taken.
void Pgc1000Model::netReceiveLocked(int port, const uint8_t* frame, uint32_t length, Outbox& out) {
  auto& descriptors = rxFifo_[size_t(8 * port + kChNetDescriptor)];
  auto& buffers = rxFifo_[size_t(8 * port + kChNetData)];
  if ((reg(kRxDmaControl) & 1) == 0 || descriptors.empty() || buffers.empty()) {
    ++framesDropped_;
    return;
  }
  const uint64_t at = descriptors.front(), buffer = buffers.front();
  descriptors.pop_front();
  buffers.pop_front();
  uint8_t* d = guest(at, 16);
  if (d == nullptr) {
    ++framesDropped_;
    return;
  }
  uint64_t status = kDone | length;
  uint8_t* data = guest(buffer, kNetBufferBytes);
  // The descriptor is still completed with the frame length, and kFlag tells the driver that no
  // data was copied.
  if (data == nullptr || length > kNetBufferBytes) {
    status |= kFlag;
  } else {
    std::memcpy(data, frame, length);
  }
  putLe64(d, status);
  ++framesReceived_;
  raiseLocked(kCauseRx << port, out);
}

// ---- the GVSP assembler --------------------------------------------------------

bool Pgc1000Model::gvspLocked(int port, const uint8_t* frame, uint32_t length, Outbox& out) {
  // Returns false when the frame is not for this stream, so the network path can have it. A port
  // number of 0 in the register turns the assembler off for this port.
  const uint32_t udpPort = streamReg(port, kGvspPort);
  if (udpPort == 0 || length < 14 + 20 + 8 || be16(frame + 12) != 0x0800) return false;
  const uint8_t* ip = frame + 14;
  // The header length field counts 32-bit words, so a value of 5 means 20 bytes, the smallest
  // valid header. The UDP header is located from it.
  const uint32_t ihl = uint32_t(ip[0] & 0xF) * 4;
  if ((ip[0] >> 4) != 4 || ihl < 20 || 14 + ihl + 8 > length || ip[9] != 17) return false;
  // The camera must be the sender and this host the receiver; other UDP traffic goes to the
  // network path.
  if (be32(ip + 12) != streamReg(port, kCameraIp) || be32(ip + 16) != streamReg(port, kHostIp)) return false;
  const uint8_t* udp = ip + ihl;
  if (be16(udp + 2) != udpPort) return false;
  const uint32_t udpLength = be16(udp + 4);
  if (udpLength < 8 || 14 + ihl + udpLength > length) return true;  // ours, but broken: dropped
  const uint8_t* gvsp = udp + 8;
  const uint32_t size = udpLength - 8;
  if (size < 8) return true;
  // The top bit of byte 4 selects the 20-byte header with a 64-bit block id and a 32-bit packet
  // id. Without it the header has 8 bytes, with a 16-bit block id and a 24-bit packet id.
  const bool extended = (gvsp[4] & 0x80) != 0;
  const uint32_t header = extended ? 20 : 8;
  if (size < header) return true;
  const uint8_t format = gvsp[4] & 0x0F;
  const uint64_t blockId = extended ? uint64_t(be32(gvsp + 8)) << 32 | be32(gvsp + 12) : be16(gvsp + 2);
  const uint32_t packetId = extended ? be32(gvsp + 16) : uint32_t(gvsp[5]) << 16 | uint32_t(gvsp[6]) << 8 | gvsp[7];
  // In the short header, block id 0 is reserved for test packets, so it never opens a block.
  if (!extended && blockId == 0) {
    // A test packet: the stream's test-packet information.
    reg(kStreamBase + kStreamStride * uint32_t(port) + kTestPacket) = size | 0x80000000u;
    return true;
  }
  Block& block = blocks_[size_t(port)];
  // One block is open per port at a time, so a packet with another id closes the current one as
  // incomplete. That resets block, and the code below then opens the new one.
  if (block.open && block.blockId != blockId) completeBlockLocked(port, block, true, out);
  if (!block.open) {
    // A block begins with whatever packet of it comes first.
    auto& d = rxFifo_[size_t(8 * port + kChGvspDescriptor)];
    auto& l = rxFifo_[size_t(8 * port + kChLeader)];
    auto& t = rxFifo_[size_t(8 * port + kChTrailer)];
    auto& p = rxFifo_[size_t(8 * port + kChPayload)];
    // A block needs one entry from each of the four FIFOs, and none is taken unless all are there.
    // Only a leader counts as a dropped block, so the payload packets that follow it do not add to
    // the count.
    if (d.empty() || l.empty() || t.empty() || p.empty()) {
      if (format == kFormatLeader) ++blocksDropped_;
      return true;
    }
    block = Block{};
    block.open = true;
    block.blockId = blockId;
    block.slot = {d.front(), l.front(), t.front(), p.front()};
    d.pop_front(), l.pop_front(), t.pop_front(), p.pop_front();
    const uint32_t first = size < kPacketBufferBytes ? size : kPacketBufferBytes;
    if (uint8_t* to = guest(block.slot.leader, first)) std::memcpy(to, gvsp, first);
    block.leaderLength = first;
    // A block opened by another kind of packet can never count as complete, even if all its
    // payload arrives. That packet goes on to be handled by its own format below.
    block.leaderSeen = format == kFormatLeader;
    if (format == kFormatLeader) return true;
  }
  if (format == kFormatLeader) return true;  // a repeated leader
  if (format == kFormatPayload) {
    const uint32_t bytes = size - header;
    // The first payload packet to arrive sets the spacing for the whole block.
    if (block.packetBytes == 0) block.packetBytes = bytes;
    // Payload ids start at 1, so with 1400-byte packets, packet 3 lands at offset 2800 whatever
    // order they arrive in. The 64-bit product cannot overflow before it is checked against the
    // limit.
    const uint64_t at = uint64_t(packetId == 0 ? 0 : packetId - 1) * block.packetBytes;
    const uint32_t limit = streamReg(port, kPayloadSize) != 0 ? streamReg(port, kPayloadSize) : kPayloadLimitDefault;
    if (packetId != 0 && at + bytes <= limit) {
      if (uint8_t* to = guest(block.slot.payload + at, bytes)) std::memcpy(to, gvsp + header, bytes);
      ++block.packets;
      // Keeps the highest end reached instead of a sum, so packets arriving out of order do not
      // lower it.
      if (at + bytes > block.payloadBytes) block.payloadBytes = uint32_t(at + bytes);
    }
    return true;
  }
  if (format == kFormatTrailer) {
    const uint32_t n = size < kPacketBufferBytes ? size : kPacketBufferBytes;
    if (uint8_t* to = guest(block.slot.trailer, n)) std::memcpy(to, gvsp, n);
    block.trailerLength = n;
    // The trailer's packet id follows the last payload packet.
    const bool complete = block.leaderSeen && packetId >= 1 && block.packets == packetId - 1;
    // With the leader as packet 0 and payload from 1, a trailer with id 11 calls for 10 payload
    // packets. Any other count, or a missing leader, closes the block with kFlag set.
    completeBlockLocked(port, block, !complete, out);
  }
  return true;
}

// Reports the block to the driver and frees the port for the next one. If the descriptor address
// is bad only the write is skipped; the block is still counted and the cause still raised.
void Pgc1000Model::completeBlockLocked(int port, Block& block, bool incomplete, Outbox& out) {
  if (uint8_t* d = guest(block.slot.descriptor, 16)) {
    // Bits 0 to 31 hold the payload size, bits 32 to 46 the trailer length and bits 47 to 61 the
    // leader length. Masking to 15 bits keeps one length from spilling into the next field.
    const uint64_t word = kDone | (incomplete ? kFlag : 0) | uint64_t(block.leaderLength & 0x7FFF) << 47 |
                          uint64_t(block.trailerLength & 0x7FFF) << 32 | block.payloadBytes;
    putLe64(d, word);
  }
  (incomplete ? blocksIncomplete_ : blocksCompleted_)++;
  // Done after the descriptor is written, since it wipes the slot addresses and lengths used
  // above. It also clears open, which gvspLocked tests right after closing a block.
  block = Block{};
  raiseLocked(kCauseGvsp << port, out);
}

}  // namespace devices::pgc1000
