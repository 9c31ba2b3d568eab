// The AX88179's USB side: vendor requests, MAC and PHY registers, the values
// the open, link and stop sequences write, and the bulk framing.
#pragma once

#include <cstdint>

namespace QXC::ax88179 {

// Vendor requests on the default endpoint.
constexpr int32_t kRequestTypeWrite = 0x40, kRequestTypeRead = 0xC0;
constexpr int32_t kRequestMacRegister = 0x01, kRequestPhyRegister = 0x02;
constexpr int32_t kPhyAddress = 3;

// MAC registers.
constexpr int32_t kRegLinkStatus = 0x02;
constexpr int32_t kRegRxControl = 0x0B;
constexpr int32_t kRegNodeId = 0x10;
constexpr int32_t kRegMediumMode = 0x22;
constexpr int32_t kRegMonitorMode = 0x24;
constexpr int32_t kRegPhyPower = 0x26;
constexpr int32_t kRegRxBulkSetting = 0x2E;
constexpr int32_t kRegClockSelect = 0x33;
constexpr int32_t kRegRxChecksum = 0x34;
constexpr int32_t kRegTxChecksum = 0x35;
constexpr int32_t kRegPauseLow = 0x54;
constexpr int32_t kRegPauseHigh = 0x55;

constexpr uint8_t kLinkStatusHighSpeed = 0x02, kLinkStatusSuperSpeed = 0x04;

// PHY specific status (PHY register 0x11).
constexpr int32_t kPhyRegStatus = 0x11;
constexpr uint16_t kPhyLink = 0x0400, kPhyFullDuplex = 0x2000, kPhy100M = 0x4000, kPhy1G = 0x8000;

// Values of the sequences.
constexpr uint16_t kPhyPowerReset = 0x0000, kPhyPowerOn = 0x0020, kPhyPowerOff = 0x0030;
constexpr uint8_t kClocksOn = 0x03, kClocksOff = 0x00;
constexpr uint8_t kPauseHighValue = 0x34, kPauseLowValue = 0x52;
constexpr uint8_t kChecksumOn = 0x01;
constexpr uint16_t kRxControlStart = 0x01BA, kRxControlPromiscuous = 0x0001, kRxControlStop = 0x0000;
constexpr uint8_t kMonitorModeValue = 0x64;
constexpr uint16_t kMedium1GJumbo = 0x8179, kMedium1G = 0x0139, kMedium100M = 0x0330, kMedium10M = 0x0130;
constexpr uint16_t kMediumFullDuplex = 0x0002;
constexpr int32_t kBulkSettingBytes = 5;
constexpr uint8_t kBulkSuperSpeed[kBulkSettingBytes] = {0x07, 0x4F, 0x00, 0x04, 0xFF};
constexpr uint8_t kBulkHighSpeed1G[kBulkSettingBytes] = {0x07, 0x20, 0x03, 0x04, 0xFF};
constexpr uint8_t kBulkHighSpeed100M[kBulkSettingBytes] = {0x07, 0xAE, 0x07, 0x04, 0xFF};
constexpr uint8_t kBulkFullSpeed[kBulkSettingBytes] = {0x07, 0xCC, 0x4C, 0x04, 0x08};

// 100 ns units.
constexpr int64_t kPhyResetWait = 2000000;  // 200 ms
constexpr int64_t kClockWait = 1000000;     // 100 ms
constexpr int64_t kStopWait = 2000000;      // 200 ms
constexpr int64_t kLinkPollStep = 100000;   // 10 ms
constexpr int32_t kLinkPolls = 600;

// Endpoints.
constexpr int32_t kEventEndpoint = 0x81, kReceiveEndpoint = 0x82, kTransmitEndpoint = 0x03;
constexpr int32_t kEventPacketSize = 8;
constexpr int32_t kReceivePacketSize = 0x800, kReceivePacketSizeJumbo = 0x1100;
constexpr int32_t kTransmitPacketSize = 0x800, kTransmitPacketSizeJumbo = 0x1000;
constexpr int32_t kEndpointPackets = 1024;
constexpr int32_t kLinkReportByte = 2;

// Buffers.
constexpr uint32_t kBufferSize = 2048, kBufferSizeJumbo = 4096;
constexpr uint32_t kMaxFrameSize = 1518, kMaxFrameSizeJumbo = 4088;

// Bulk framing.
constexpr uint32_t kTxHeaderBytes = 8;
constexpr uint32_t kTxLengthMask = 0x1FFFF;
constexpr uint32_t kRxMaxTransfer = 4096;
constexpr uint32_t kRxHeaderLengthShift = 16, kRxHeaderLengthMask = 0x1FFF;
constexpr uint32_t kRxHeaderErrors = 0xE0000000;  // bits 29, 30 and 31
constexpr uint32_t kRxHeaderExtra = 4;           // the header length counts 4 bytes past the frame
constexpr uint32_t kRxMaxHeaderLength = 4092;
constexpr uint32_t kRxTrailerCountMask = 0xFFFF;

}  // namespace QXC::ax88179
