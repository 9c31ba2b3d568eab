// USB3 Vision control and event packets (U3VC, U3VE), little-endian: the
// GenCP read and write memory commands, their acknowledges, the pending
// acknowledge and event commands. Stateless.
#pragma once

#include "krnl0lib/camera/gencp.h"

#include <cstdint>

namespace QXC {

namespace u3vc {
constexpr uint32_t kControlPrefix = 0x43563355;  // "U3VC"
constexpr uint32_t kEventPrefix = 0x45563355;    // "U3VE"
constexpr uint16_t kReadMem = 0x0800, kReadMemAck = 0x0801, kWriteMem = 0x0802, kWriteMemAck = 0x0803,
                   kPendingAck = 0x0805, kEventCommand = 0x0C00;
constexpr uint32_t kHeader = 12;
}  // namespace u3vc

class U3VProtocol final : public GenCpProtocol {
 public:
  // Reset: 0; then counting up, 0xFFFF followed by 1.
  uint16_t nextRequestId(RequestIdState& state) override;
  int32_t buildReadMem(GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint64_t address,
                       int32_t count) override;
  int32_t buildWriteMem(GenCpPacket& packet, uint16_t requestId, uint16_t flags, uint64_t address, const void* data,
                        int32_t count) override;
  int32_t parsePendingAck(const GenCpPacket& packet, uint16_t requestId, uint32_t* milliseconds) override;
  int32_t parseReadMemAck(const GenCpPacket& packet, uint16_t requestId, void* destination, int32_t count,
                          int32_t* received) override;
  int32_t parseWriteMemAck(const GenCpPacket& packet, uint16_t requestId, int32_t* written) override;
  int32_t parseEvent(const GenCpPacket& packet, uint16_t* requestId, uint16_t* flags, GenCpEvent** event) override;
  // USB3 Vision events are not acknowledged.
  int32_t buildEventAck(GenCpPacket& packet, uint16_t requestId, uint16_t status, bool isEventData) override;

 private:
  // The checks every acknowledge passes: size, prefix, header, request id.
  static int32_t _checkAck(const GenCpPacket& packet, uint16_t requestId);
};

}  // namespace QXC
