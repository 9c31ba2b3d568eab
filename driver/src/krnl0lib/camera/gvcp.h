// GVCP, the GigE Vision control protocol: the packets of the control channel,
// the message channel and the broadcast link, built and parsed byte for byte.
// All fields are big-endian on the wire; offsets count from the GVCP header,
// the start of the UDP payload. Builders and parsers return result codes and
// report nothing: their callers report.
#pragma once

#include "krnl0lib/camera/gencp.h"

#include <cstdint>

namespace QXC {

namespace gvcp {
constexpr uint8_t kKey = 0x42;
constexpr uint8_t kFlagAck = 0x01, kFlagBroadcastAck = 0x10, kFlagExtendedIds = 0x20, kFlagActionTime = 0x80;
constexpr uint16_t kDiscoveryCmd = 0x0002, kDiscoveryAck = 0x0003;
constexpr uint16_t kForceIpCmd = 0x0004, kForceIpAck = 0x0005;
constexpr uint16_t kReadRegCmd = 0x0080, kReadRegAck = 0x0081;
constexpr uint16_t kWriteRegCmd = 0x0082, kWriteRegAck = 0x0083;
constexpr uint16_t kReadMemCmd = 0x0084, kReadMemAck = 0x0085;
constexpr uint16_t kWriteMemCmd = 0x0086, kWriteMemAck = 0x0087;
constexpr uint16_t kPendingAck = 0x0089;
constexpr uint16_t kEventCmd = 0x00C0, kEventAck = 0x00C1;
constexpr uint16_t kEventDataCmd = 0x00C2, kEventDataAck = 0x00C3;
constexpr uint16_t kActionCmd = 0x0100, kActionAck = 0x0101;
constexpr uint16_t kBroadcastRequestId = 0xFFFF;
constexpr uint32_t kDiscoveryAckData = 248;
}  // namespace gvcp

// What a DISCOVERY_ACK tells: the header fields in host order, then its data
// bytes 24 to 247 as they came (addresses in network order, fixed-width texts).
#pragma pack(push, 1)
struct GevDiscoveryInfo {
  uint16_t versionMajor;
  uint16_t versionMinor;
  uint32_t deviceMode;
  uint16_t reserved;
  uint16_t macHigh;
  uint32_t macLow;
  uint32_t supportedIpConfig;
  uint32_t currentIpConfig;
  uint8_t rest[224];  // data bytes 24 to 247
};
#pragma pack(pop)
static_assert(sizeof(GevDiscoveryInfo) == 248, "the discovery acknowledge's data");

class GevProtocol : public GenCpProtocol {
 public:
  using GenCpProtocol::GenCpPacket;

  int32_t buildReadMem(GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint64_t address,
                       int32_t count) override;
  int32_t buildWriteMem(GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint64_t address, const void* data,
                        int32_t count) override;
  int32_t parsePendingAck(const GenCpPacket& packet, uint16_t requestId, uint32_t* milliseconds) override;
  int32_t parseReadMemAck(const GenCpPacket& packet, uint16_t requestId, void* destination, int32_t count,
                          int32_t* received) override;
  int32_t parseWriteMemAck(const GenCpPacket& packet, uint16_t requestId, int32_t* written) override;
  int32_t parseEvent(const GenCpPacket& packet, uint16_t* requestId, uint16_t* flags, GenCpEvent** event) override;
  int32_t buildEventAck(GenCpPacket& packet, uint16_t requestId, uint16_t status, bool isEventData) override;
};

// The GigE Vision channel code's own packets.
int32_t buildReadReg(GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint32_t address);
int32_t parseReadRegAck(const GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint32_t* value);
int32_t buildWriteReg(GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint32_t address,
                      uint32_t value);
int32_t parseWriteRegAck(const GenCpProtocol::GenCpPacket& packet, uint16_t requestId);
int32_t buildAction(GenCpProtocol::GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint32_t deviceKey,
                    uint32_t groupKey, uint32_t groupMask, bool scheduled, uint64_t actionTime);
int32_t parseActionAck(const GenCpProtocol::GenCpPacket& packet, uint16_t requestId);
int32_t buildDiscovery(GenCpProtocol::GenCpPacket& packet, bool allowBroadcastAck);
int32_t parseDiscoveryAck(const GenCpProtocol::GenCpPacket& packet, GevDiscoveryInfo* info);
int32_t buildForceIp(GenCpProtocol::GenCpPacket& packet, const uint8_t* mac, uint32_t ip, uint32_t mask,
                     uint32_t gateway);
int32_t parseForceIpAck(const GenCpProtocol::GenCpPacket& packet);

}  // namespace QXC
