// The ASIX AX88179 as the host sees it on USB 3: vendor requests 0x01 (MAC
// registers, value = register, index = byte count) and 0x02 (PHY registers),
// an interrupt IN endpoint 0x81 whose 8-byte report carries the link in bit 0
// of byte 2, bulk IN 0x82 with frames aggregated into one transfer (frames
// padded to 8 bytes, then one header word per frame, an odd number of them,
// and a trailer word with the count; byte 3 of the bulk-in setting caps a
// transfer in KiB) and bulk OUT 0x03 taking an 8-byte header (frame length
// in bits 0-16) before each frame. Received frames pass while the receive
// control's start bit and the medium's receive enable are set, through the
// promiscuous, broadcast and all-multicast bits and the node id; the link is
// up while the PHY is out of reset and a cable is plugged.
#pragma once

#include "net/switch.h"
#include "usb_device_model.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace devices::ax88179 {

constexpr uint16_t kVendorId = 0x0B95;
constexpr uint16_t kProductId = 0x1790;
constexpr uint8_t kInterruptIn = 0x81, kBulkIn = 0x82, kBulkOut = 0x03;
constexpr uint16_t kBulkPacket = 1024;

constexpr uint8_t kRequestMac = 0x01, kRequestPhy = 0x02;
constexpr uint8_t kPhyAddress = 3;
// MAC registers.
constexpr uint8_t kRegLinkStatus = 0x02;  // bit 2: SuperSpeed, bit 1: high speed
constexpr uint8_t kRegRxControl = 0x0B;
constexpr uint8_t kRegNodeId = 0x10;
constexpr uint8_t kRegMedium = 0x22;
constexpr uint8_t kRegPhyPower = 0x26;
constexpr uint8_t kRegRxBulkSetting = 0x2E;
constexpr uint16_t kRxPromiscuous = 0x0001, kRxAllMulticast = 0x0002, kRxBroadcast = 0x0008, kRxStart = 0x0080;
constexpr uint16_t kMediumReceive = 0x0100;
constexpr uint16_t kPhyPowerOn = 0x0020;
// PHY specific status (register 0x11).
constexpr uint8_t kPhyStatus = 0x11;
constexpr uint16_t kPhyLink = 0x0400, kPhyFullDuplex = 0x2000, kPhy100M = 0x4000, kPhy1G = 0x8000;

// Receive header flags the chip sets for a bad frame.
constexpr uint32_t kHeaderCrcError = 1u << 29, kHeaderDropError = 1u << 31;

constexpr size_t kMaxQueuedFrames = 512;

class Ax88179Model : public DescribedUsbDevice, public net::SwitchPort {
 public:
  Ax88179Model(net::Switch* wire, const uint8_t (&mac)[6]);
  ~Ax88179Model() override;
  Ax88179Model(const Ax88179Model&) = delete;
  Ax88179Model& operator=(const Ax88179Model&) = delete;

  UsbResult control(const UsbSetup& setup, std::vector<uint8_t>& data) override;
  UsbResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override;
  UsbResult bulkIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& data) override;
  void deliver(const uint8_t* frame, uint32_t length) override;

  // The cable (plugged by default).
  void setCable(bool plugged);
  // While held, received frames wait in the chip (as behind its aggregation
  // timer); released, they go out together in as few transfers as fit.
  void holdReceive(bool hold);
  // The next frame taken into a receive transfer carries these header flags.
  void flagNextFrame(uint32_t flags);
  // A MAC register's bytes as the host last wrote them.
  std::vector<uint8_t> macRegister(uint8_t reg, size_t length);

  int framesReceived() const { return framesReceived_.load(); }
  int framesSent() const { return framesSent_.load(); }
  int framesDropped() const { return framesDropped_.load(); }
  int transfersIn() const { return transfersIn_.load(); }

  static std::vector<uint8_t> deviceDescriptor();
  static std::vector<uint8_t> configurationDescriptor();

 protected:
  UsbResult otherRequest(const UsbSetup& setup, std::vector<uint8_t>& data) override;

 private:
  struct Queued {
    std::vector<uint8_t> frame;
    uint32_t flags;
  };
  bool linkUp() const;
  bool accepts(const uint8_t* frame, uint32_t length) const;
  uint16_t reg16(uint8_t reg) const { return uint16_t(registers_[reg] | registers_[reg + 1] << 8); }

  net::Switch* wire_;
  int port_ = -1;
  uint8_t registers_[256] = {};
  bool cable_ = true;
  bool reportedLink_ = false;
  bool linkReportDue_ = false;
  bool kickDue_ = false;
  bool holding_ = false;
  uint32_t nextFlags_ = 0;
  std::deque<Queued> toHost_;
  std::atomic<int> framesReceived_{0}, framesSent_{0}, framesDropped_{0}, transfersIn_{0};
};

}  // namespace devices::ax88179
