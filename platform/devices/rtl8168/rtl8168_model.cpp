/*
 * Serves bus accesses from a 256-byte register image and completes each command within the write
 * that gives it. Reads go through readValue, which lays live status over a copy of the image;
 * writes go through writeValue, which stores the value and then acts on the registers it covers.
 * Transmit polls and incoming frames walk descriptor rings in guest memory and report through
 * raise(). The state is shared under lock_, while frames to send and interrupt requests are
 * collected in an Outbox. The PHYAR and PHY OCP windows end in the same PHY map, so a register
 * written through one reads back through the other.
 */
#include "devices/rtl8168/rtl8168_model.h"

#include "devices/little_endian.h"
#include "machine/machine.h"

#include <cstdio>
#include <cstring>

namespace devices::rtl8168 {

namespace {
// Register offsets of the public layout.
constexpr uint32_t kIdr = 0x00, kMar = 0x08, kTnpds = 0x20, kCommand = 0x37, kTxPoll = 0x38, kImr = 0x3C,
                   kIsr = 0x3E, kTxConfig = 0x40, kRxConfig = 0x44, kPhyar = 0x60, kPhyStatus = 0x6C,
                   kEriData = 0x70, kEriAr = 0x74, kEphyAr = 0x80, kOcpData = 0xB0, kOcpAr = 0xB4, kPhyOcp = 0xB8,
                   kIndirectData = 0x64, kIndirectAr = 0x68, kD3 = 0xD3, kEfuse = 0xDC, kRdsar = 0xE4, kFB = 0xFB;
// The handshake bit of the window registers. A write command carries it set and finishes with it
// clear; a read command carries it clear and finishes with it set, so a driver polls for the
// change.
constexpr uint32_t kFlag = 0x80000000;
constexpr uint32_t kIdBits = 0x7CF00000;  // bits 20-23 and 26-30 read the chip's identification
constexpr uint32_t kTxConfigReady = 0x800;
constexpr uint8_t kReset = 0x10, kRxEnable = 0x08, kTxEnable = 0x04;
constexpr uint16_t kRok = 0x0001, kTok = 0x0004, kRdu = 0x0010, kLinkChg = 0x0020;
// Bits of a descriptor's first word: owned by the card, end of ring, first and last segment of a
// frame. The low bits of the same word hold the length.
constexpr uint32_t kOwn = 0x80000000, kEor = 0x40000000, kFs = 0x20000000, kLs = 0x10000000;
constexpr uint32_t kRing = 1024;
constexpr uint16_t kBmcrReset = 0x8000;
constexpr uint16_t kBmsrDefault = 0x7949, kBmsrLink = 0x0004, kBmsrAutonegDone = 0x0020;
constexpr uint32_t kOcpPage0 = 0xA400;
constexpr uint8_t kEfuseByte = 0xB1;
constexpr uint32_t kFcsBytes = 4;

// The Ethernet frame check sequence, bit by bit with the reflected polynomial. 0u - (crc & 1) is
// all ones when the low bit is set and zero otherwise, so the polynomial is applied without a
// branch.
uint32_t crc32(const uint8_t* data, uint32_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint32_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}
}  // namespace

machine::PciDeviceSpec pciSpec(uint16_t deviceId, uint8_t device, uint64_t bar0, uint8_t interruptLine) {
  machine::PciDeviceSpec s;
  s.device = device;
  s.vendorId = kRealtekVendor;
  s.deviceId = deviceId;
  s.subsystemVendorId = kRealtekVendor;
  s.classCode = 0x020000;
  s.interruptLine = interruptLine;
  s.bars[0] = {kBarSize, bar0};
  s.powerManagement = true;
  s.msiVectors = 1;
  s.pciExpress = true;
  return s;
}

// For example, a PHY write with where = 0xA4312 and value 0x1234 prints "P A43:12=1234"; for 'R'
// the figure after the slash is the byte mask.
std::string Rtl8168Model::Event::text() const {
  char line[64];
  switch (kind) {
    case 'W': std::snprintf(line, sizeof line, "W%u %02X=%X", width, where, value); break;
    case 'P': std::snprintf(line, sizeof line, "P %X:%02X=%04X", where >> 8, where & 0xFF, value); break;
    case 'E': std::snprintf(line, sizeof line, "E %02X=%04X", where, value); break;
    case 'R': std::snprintf(line, sizeof line, "R %03X/%X=%08X", where, width, value); break;
    default: std::snprintf(line, sizeof line, "M %04X=%04X", where, value); break;
  }
  return line;
}

Rtl8168Model::Rtl8168Model(machine::Machine& machine, uint8_t device, const Rtl8168Chip& chip, net::Switch* wire,
                           const uint8_t (&mac)[6])
    : PciNicModel(machine, device, wire, mac, kBarSize), chip_(chip) {
  {
    // The lock ends with this block, before connect() runs, and by then the registers hold their
    // starting values.
    std::lock_guard<std::mutex> guard(lock_);
    resetLocked();
    phy_.clear();
  }
  connect();
}

// Disconnects here, while this class's maps and overrides still exist; in the base destructor they
// would already be gone.
Rtl8168Model::~Rtl8168Model() { disconnect(); }

void Rtl8168Model::resetLocked() {
  std::memset(file_, 0, sizeof file_);
  std::memcpy(file_ + kIdr, mac_, 6);
  put(kTxConfig, 4, chip_.idWord & kIdBits);
  txIndex_ = rxIndex_ = 0;
}

uint32_t Rtl8168Model::get(uint32_t offset, unsigned width) const {
  uint32_t v = 0;
  // Little-endian, lowest byte at the lowest offset. Bytes past the end of the image read as zero
  // here and are dropped in put().
  for (unsigned i = 0; i < width && offset + i < sizeof file_; ++i) v |= uint32_t(file_[offset + i]) << (8 * i);
  return v;
}

void Rtl8168Model::put(uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width && offset + i < sizeof file_; ++i) file_[offset + i] = uint8_t(value >> (8 * i));
}

// ---- accesses ------------------------------------------------------------------------------

uint64_t Rtl8168Model::readBar(uint32_t offset, unsigned width) {
  // The BAR is 4 KB but the image has 256 bytes: an access that reaches beyond it, or has an odd
  // width, reads all ones, and such a write is ignored.
  if (offset + width > sizeof file_ || (width != 1 && width != 2 && width != 4)) return ~uint64_t(0);
  std::lock_guard<std::mutex> guard(lock_);
  return readValue(offset, width);
}

void Rtl8168Model::writeBar(uint32_t offset, unsigned width, uint64_t value) {
  if (offset + width > sizeof file_ || (width != 1 && width != 2 && width != 4)) return;
  runLocked([&](Outbox& out) { writeValue(offset, width, uint32_t(value), out); });
}

// readValue indexes its copy without a bounds check, so offset must be at most 252 here.
uint32_t Rtl8168Model::readLocked(uint32_t offset) { return uint32_t(readValue(offset, 4)); }
void Rtl8168Model::writeLocked(uint32_t offset, uint32_t value, Outbox& out) { writeValue(offset, 4, value, out); }

uint8_t Rtl8168Model::phyStatusLocked() const {
  // Link, full duplex, 1000 Mbit/s while the cable is in.
  return link_ ? 0x13 : 0x00;
}

uint64_t Rtl8168Model::readValue(uint32_t offset, unsigned width) {
  uint8_t view[256];
  std::memcpy(view, file_, sizeof view);
  view[kPhyStatus] = phyStatusLocked();
  // Bit 11 of the transmit configuration: the transmit engine is idle.
  view[kTxConfig + 1] = uint8_t(view[kTxConfig + 1] | (kTxConfigReady >> 8));
  // The 8168g and later report their MAC ready (0xD3 bits 1, 4, 5) and the
  // out-of-band firmware handing over (0xFB bit 1).
  if (chip_.ocpWindows) {
    view[kD3] = uint8_t(view[kD3] | 0x32);
    view[kFB] = uint8_t(view[kFB] | 0x02);
  }
  // Applied last, so forced bits win over the live status above. They go into the copy, so
  // removing the hook brings the real value back.
  for (const auto& [at, bits] : forced_) view[at] = uint8_t(view[at] | bits);
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint32_t(view[offset + i]) << (8 * i);
  return v;
}

void Rtl8168Model::writeValue(uint32_t offset, unsigned width, uint32_t value, Outbox& out) {
  log_.push_back({'W', offset, width, value});
  const uint32_t end = offset + width;
  // True when the access contains the whole register. A 4-byte write at 0x3C covers both the mask
  // at 0x3C and the status at 0x3E.
  auto covers = [&](uint32_t reg, unsigned regWidth) { return offset <= reg && reg + regWidth <= end; };
  // Write-one-to-clear status, before the plain store.
  if (covers(kIsr, 2)) {
    // Shifts the status half down: 0x0005FFFF written at 0x3C gives clear = 0x0005, which drops
    // kRok and kTok, while the low half goes on to the mask.
    const uint16_t clear = uint16_t(value >> (8 * (kIsr - offset)));
    put(kIsr, 2, get(kIsr, 2) & ~uint32_t(clear));
    if (width == 2) return;
  }
  // The plain store would put the written ones into the status register, so the status is saved
  // and put back around it.
  const uint16_t isrBefore = uint16_t(get(kIsr, 2));
  put(offset, width, value);
  put(kIsr, 2, isrBefore);
  // The identification bits are read-only.
  if (offset < kTxConfig + 4 && end > kTxConfig) {
    // Tests for overlap instead of covers(), so a single-byte write at 0x42 or 0x43 cannot alter
    // the identification either.
    put(kTxConfig, 4, (get(kTxConfig, 4) & ~kIdBits) | (chip_.idWord & kIdBits));
  }
  if (covers(kCommand, 1) && (file_[kCommand] & kReset) != 0) {
    // The reset completes at once; the station address and identification stay.
    const uint16_t imr = uint16_t(get(kImr, 2));
    uint8_t station[6];
    std::memcpy(station, file_ + kIdr, 6);
    const uint32_t ring[4] = {get(kTnpds, 4), get(kTnpds + 4, 4), get(kRdsar, 4), get(kRdsar + 4, 4)};
    // Clears the reset bit, so a driver's first poll sees the reset done, and also both enables:
    // neither ring moves until the driver sets them again. Both then start at descriptor 0.
    file_[kCommand] = 0;
    txIndex_ = rxIndex_ = 0;
    std::memcpy(file_ + kIdr, station, 6);
    put(kImr, 2, imr);
    put(kTnpds, 4, ring[0]), put(kTnpds + 4, 4, ring[1]), put(kRdsar, 4, ring[2]), put(kRdsar + 4, 4, ring[3]);
  }
  // The low half of a ring address restarts that ring at descriptor 0; writing the high half alone
  // leaves the index as it is.
  if (covers(kTnpds, 4)) txIndex_ = 0;
  if (covers(kRdsar, 4)) rxIndex_ = 0;
  // Status latched while masked must still interrupt once it is unmasked; raise() looks at the
  // mask only at the moment of the event.
  if (covers(kImr, 2) && (get(kImr, 2) & get(kIsr, 2)) != 0) out.interrupt = true;
  if (covers(kTxPoll, 1) && (file_[kTxPoll] & 0x40) != 0) {
    file_[kTxPoll] = 0;
    transmitLocked(out);
  }
  if (covers(kPhyar, 4)) {
    const uint32_t reg = (value >> 16) & 0x1F;
    if ((value & kFlag) != 0) {
      // Register 0x1F selects the page for later PHYAR accesses. It is kept in mdioPage_ and
      // logged here, since it does not pass through phyWrite.
      if (reg == 0x1F) {
        mdioPage_ = value & 0xFFFF;
        log_.push_back({'P', mdioPage_ << 8 | reg, 2, value & 0xFFFF});
      } else {
        phyWrite(mdioPage_, reg, uint16_t(value));
      }
      put(kPhyar, 4, value & ~kFlag);
    } else {
      // Reading register 1 with the link up: 0x00010000 is written and 0x8001796D is left to read,
      // flag, register number and data.
      put(kPhyar, 4, kFlag | reg << 16 | phyRead(reg == 0x1F ? 0 : mdioPage_, reg));
    }
  }
  if (covers(kPhyOcp, 4) && chip_.ocpWindows) {
    // The field holds half the address: 0x5200 in bits 16-30 means 0xA400.
    const uint32_t address = ((value >> 16) & 0x7FFF) << 1;
    uint32_t page = 0, reg = 0;
    ocpToPhy(address, &page, &reg);
    if ((value & kFlag) != 0) {
      phyWrite(page, reg, uint16_t(value));
      put(kPhyOcp, 4, value & ~kFlag);
    } else {
      put(kPhyOcp, 4, kFlag | (value & 0x7FFF0000) | phyRead(page, reg));
    }
  }
  if (covers(kEphyAr, 4)) {
    const uint32_t reg = (value >> 16) & 0x1F;
    if ((value & kFlag) != 0) {
      ephy_[reg] = uint16_t(value);
      log_.push_back({'E', reg, 2, value & 0xFFFF});
      put(kEphyAr, 4, value & ~kFlag);
    } else {
      put(kEphyAr, 4, kFlag | reg << 16 | ephy_[reg]);
    }
  }
  if (covers(kEriAr, 4)) {
    const uint32_t address = value & 0xFFF, mask = (value >> 12) & 0xF;
    if ((value & kFlag) != 0) {
      uint32_t v = eri_[address];
      const uint32_t data = get(kEriData, 4);
      for (int i = 0; i < 4; ++i) {
        // Replaces only the bytes the mask selects, taking them from the data register, which must
        // be written before the command. With mask 1, 0x11223344 and data 0xAABBCCDD give
        // 0x112233DD. The log keeps the unmerged data.
        if ((mask >> i) & 1) v = (v & ~(0xFFu << (8 * i))) | (data & (0xFFu << (8 * i)));
      }
      eri_[address] = v;
      log_.push_back({'R', address, mask, data});
      put(kEriAr, 4, value & ~kFlag);
    } else {
      put(kEriData, 4, eri_[address]);
      put(kEriAr, 4, value | kFlag);
    }
  }
  // This window has address and data in one register and no completion flag: the result of a read
  // replaces the low 16 bits.
  if (covers(kOcpData, 4) && chip_.ocpWindows) {
    const uint32_t address = ((value >> 16) & 0x7FFF) << 1;
    if ((value & kFlag) != 0) {
      macOcp_[address] = uint16_t(value);
      log_.push_back({'M', address, 2, value & 0xFFFF});
    } else {
      put(kOcpData, 4, (value & 0xFFFF0000) | macOcp_[address]);
    }
  }
  // On chips without the OCP windows, 0xB0 is instead the 32-bit data register for the command at
  // 0xB4.
  if (covers(kOcpAr, 4) && !chip_.ocpWindows) {
    const uint32_t address = value & 0xFFF;
    if ((value & kFlag) != 0) {
      ocp_[address] = get(kOcpData, 4);
      put(kOcpAr, 4, value & ~kFlag);
    } else {
      put(kOcpData, 4, ocp_[address]);
      put(kOcpAr, 4, value | kFlag);
    }
  }
  if (covers(kIndirectAr, 4)) {
    if ((value & kFlag) != 0) {
      put(kIndirectAr, 4, value & ~kFlag);
    } else {
      put(kIndirectAr, 4, value | kFlag);
    }
  }
  // Any full write completes at once and returns the same byte, whatever address it asked for.
  if (covers(kEfuse, 4)) put(kEfuse, 4, kFlag | kEfuseByte);
  (void)kIndirectData;
  (void)kRxConfig;
  (void)kMar;
}

// Latches the status even when it is masked, so a driver that polls sees it; the mask decides only
// about the interrupt.
void Rtl8168Model::raise(uint16_t status, Outbox& out) {
  put(kIsr, 2, get(kIsr, 2) | status);
  if ((get(kImr, 2) & status) != 0) out.interrupt = true;
}

// ---- PHY ------------------------------------------------------------------------------------

void Rtl8168Model::ocpToPhy(uint32_t address, uint32_t* page, uint32_t* reg) const {
  // 0xA402 gives page 0, register 1; 0xA434 lies past the 32 bytes of standard registers and gives
  // page 0xA43, register 16 + 4 / 2 = 18.
  if (address >= kOcpPage0 && address < kOcpPage0 + 32) {
    *page = 0;
    *reg = (address - kOcpPage0) / 2;
    return;
  }
  *page = address >> 4;
  *reg = 16 + (address & 0xF) / 2;
}

uint16_t Rtl8168Model::phyRead(uint32_t page, uint32_t reg) {
  // Computed from link_, so a value stored for this register is not seen. Registers never written
  // read 0.
  if (page == 0 && reg == 1) return uint16_t(kBmsrDefault | (link_ ? kBmsrLink | kBmsrAutonegDone : 0));
  auto found = phy_.find(page << 8 | reg);
  return found != phy_.end() ? found->second : 0;
}

void Rtl8168Model::phyWrite(uint32_t page, uint32_t reg, uint16_t value) {
  // Logged before the reset bit is dropped: writing 0x9200 to page 0, register 0 logs 9200 but
  // stores 0x1200.
  log_.push_back({'P', page << 8 | reg, 2, value});
  // The PHY's reset completes at once.
  if (page == 0 && reg == 0) value = uint16_t(value & ~kBmcrReset);
  phy_[page << 8 | reg] = value;
}

// ---- rings ------------------------------------------------------------------------------------

void Rtl8168Model::transmitLocked(Outbox& out) {
  // Sends everything the driver has handed over, from txIndex_ to the first descriptor the card
  // does not own. A frame is gathered in a local buffer, so all its descriptors must be owned by
  // the card when the poll is written.
  if ((file_[kCommand] & kTxEnable) == 0) return;
  const uint64_t base = uint64_t(get(kTnpds + 4, 4)) << 32 | get(kTnpds, 4);
  std::vector<uint8_t> frame;
  bool sent = false;
  // At most one turn of the ring per poll.
  for (uint32_t n = 0; n < kRing; ++n) {
    uint8_t* d = guestBytes(base + 16ull * txIndex_, 16);
    if (d == nullptr) break;
    const uint32_t word0 = load32(d);
    if ((word0 & kOwn) == 0) break;
    if ((word0 & kFs) != 0) frame.clear();
    gatherFragment(frame, load64(d + 8), word0 & 0xFFFF);
    // Hands the descriptor back only after its fragment has been gathered, since the driver may
    // then reuse the buffer.
    store32(d, word0 & ~kOwn);
    txIndex_ = ((word0 & kEor) != 0 || txIndex_ + 1 == kRing) ? 0 : txIndex_ + 1;
    if ((word0 & kLs) != 0 && !frame.empty()) {
      out.frames.push_back(frame);
      framesSent_.fetch_add(1);
      frame.clear();
      sent = true;
    }
  }
  // One status for the whole batch, however many frames were sent.
  if (sent) raise(kTok, out);
}

// Puts a frame and its check sequence into the single descriptor at rxIndex_; frames are not split
// over several buffers.
void Rtl8168Model::receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) {
  if ((file_[kCommand] & kRxEnable) == 0) return;
  const uint64_t base = uint64_t(get(kRdsar + 4, 4)) << 32 | get(kRdsar, 4);
  uint8_t* d = guestBytes(base + 16ull * rxIndex_, 16);
  if (d == nullptr) return;
  const uint32_t word0 = load32(d);
  // The index stays, so the next frame tries the same descriptor again, once the driver may have
  // refilled it.
  if ((word0 & kOwn) == 0) {
    framesDropped_.fetch_add(1);
    raise(kRdu, out);
    return;
  }
  const uint32_t size = word0 & 0x1FFF;
  uint32_t written = length + kFcsBytes;
  bool last = true;
  uint32_t header = 0;
  // Can change the length and last-segment flag that are reported; the bytes copied below still
  // follow the real length.
  applyMisreport(written, last, header);
  uint8_t* buffer = guestBytes(load64(d + 8), length + kFcsBytes);
  // The buffer must hold the frame plus 4 check bytes: a size of 1536 takes frames up to 1532
  // bytes. A dropped frame leaves the descriptor with the card and raises no status.
  if (buffer == nullptr || length + kFcsBytes > size) {
    framesDropped_.fetch_add(1);
    return;
  }
  std::memcpy(buffer, frame, length);
  store32(buffer + length, crc32(frame, length));
  // Written after the data, because leaving out kOwn gives the buffer to the driver. An unaltered
  // 60-byte frame reports 64 bytes: 0x30000040, plus kEor on the ring's last descriptor.
  store32(d, (word0 & kEor) | kFs | (last ? kLs : 0) | (written & 0x1FFF));
  rxIndex_ = ((word0 & kEor) != 0 || rxIndex_ + 1 == kRing) ? 0 : rxIndex_ + 1;
  framesReceived_.fetch_add(1);
  raise(kRok, out);
}

// ---- test side --------------------------------------------------------------------------------

void Rtl8168Model::setLink(bool up) {
  runLocked([&](Outbox& out) {
    // Setting the present state again raises nothing. link_ feeds both the status byte at 0x6C and
    // PHY register 1.
    if (link_ == up) return;
    link_ = up;
    raise(kLinkChg, out);
  });
}

void Rtl8168Model::forceBits(uint32_t offset, uint8_t bits) {
  std::lock_guard<std::mutex> guard(lock_);
  if (bits == 0) forced_.erase(offset);
  else if (offset < sizeof file_) forced_[offset] = bits;
}

std::vector<Rtl8168Model::Event> Rtl8168Model::log() {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, so the caller can go through it while the driver keeps adding events.
  return log_;
}

void Rtl8168Model::clearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.clear();
}

uint16_t Rtl8168Model::phyRegister(uint32_t page, uint32_t reg) {
  std::lock_guard<std::mutex> guard(lock_);
  // Takes the driver's read path, so page 0, register 1 shows the live link state.
  return phyRead(page, reg);
}

void Rtl8168Model::setPhyRegister(uint32_t page, uint32_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // Bypasses phyWrite, so the reset bit is stored as given too.
  phy_[page << 8 | reg] = value;
}

uint16_t Rtl8168Model::ephyRegister(uint32_t reg) {
  std::lock_guard<std::mutex> guard(lock_);
  return ephy_[reg & 0x1F];
}

uint32_t Rtl8168Model::eriRegister(uint32_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  // The key is the 12-bit address of the command, not masked here. Looking up an address never
  // written adds a zero entry.
  return eri_[address];
}

uint32_t Rtl8168Model::receiveIndex() {
  std::lock_guard<std::mutex> guard(lock_);
  return rxIndex_;
}

uint16_t Rtl8168Model::macOcpRegister(uint32_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  // Takes the full address, twice the field written to the register, so driver writes are found at
  // even addresses.
  return macOcp_[address];
}

}  // namespace devices::rtl8168
