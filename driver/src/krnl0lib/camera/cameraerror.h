// Result codes of the camera protocols (GenCP, GVCP, GVSP). A camera's own
// non-zero status travels in the low 16 bits of CAMERA_STATUS.
#pragma once

#include "qxerror.h"

namespace QXC {

constexpr QXError CAMERA_STATUS = 0x27010000;
constexpr QXError CAMERA_COMMAND_TIMEOUT = 0x27020000;
// A transfer that moved fewer bytes than asked, or an answer that disagrees.
constexpr QXError CAMERA_TRANSFER_INCOMPLETE = 0x27030000;
constexpr QXError CAMERA_BAD_ALIGNMENT = 0x27040000;
constexpr QXError CAMERA_RECONNECTED = 0x270F0000;
// A description file that cannot be read or unpacked.
constexpr QXError CAMERA_DESCRIPTION_NOT_READABLE = 0x27800000;
// Parsing and building of protocol packets.
constexpr QXError CAMERA_WRONG_ID = 0x27700000;
constexpr QXError CAMERA_WRONG_CODE = 0x27710000;
constexpr QXError CAMERA_COUNT_TOO_LARGE = 0x27711000;
constexpr QXError CAMERA_PACKET_SHORT = 0x27720000;
constexpr QXError CAMERA_LENGTH_BEYOND_PACKET = 0x27721000;
constexpr QXError CAMERA_LENGTH_WRONG = 0x27722000;
constexpr QXError CAMERA_PENDING = 0x27730000;
// GVSP blocks and buffers. A block's status is IN_PROGRESS until its first
// failure; the low 16 bits of COPY_FAILED, BLOCK_REPLACED and DATA_LARGER
// carry a packet id or a packet count.
constexpr QXError GVSP_COPY_FAILED = 0x27100000;
constexpr QXError GVSP_NO_BUFFER = 0x27110000;
constexpr QXError GVSP_BLOCK_IN_PROGRESS = 0x27130000;
constexpr QXError GVSP_DATA_LARGER = 0x27140000;
constexpr QXError GVSP_BUFFER_QUEUED = 0x27150000;
// What storing one packet gave.
constexpr QXError GVSP_BLOCK_INCOMPLETE = 0x27780000;
constexpr QXError GVSP_BLOCK_COMPLETE = 0x27790000;
constexpr QXError GVSP_PACKET_NOT_STORED = 0x277B0000;
// Features by name: a node without the interface its kind promises, or of a
// kind that has no value to read or write.
constexpr QXError CAMERA_FEATURE_NO_BOOLEAN = qxErrorCode(QXERROR_INTERNAL, 1);
constexpr QXError CAMERA_FEATURE_NO_INTERFACE = qxErrorCode(QXERROR_NOT_SUPPORTED, 1);
// Buffers and event packets that cannot be replaced or resized.
constexpr QXError CAMERA_STILL_ACQUIRING = qxErrorCode(QXERROR_FAILED, 1);
constexpr QXError CAMERA_NOT_QUEUED = qxErrorCode(QXERROR_FAILED, 2);
// Low 12 bits: how many buffers were replaced.
constexpr QXError CAMERA_PARTLY_REALLOCATED = qxErrorCode(QXERROR_FAILED, 3);
constexpr QXError CAMERA_NO_PAYLOAD_SIZE = qxErrorCode(QXERROR_FAILED, 4);
constexpr QXError CAMERA_QUEUE_NO_MEMORY = qxErrorCode(QXERROR_NO_MEMORY, 2);
// The command could not be sent.
constexpr QXError CAMERA_SEND_FAILED = qxErrorCode(QXERROR_FAILED, 0xD);

constexpr QXError cameraStatus(uint16_t status) { return QXError(uint32_t(CAMERA_STATUS) | status); }
constexpr QXError withLow16(QXError family, uint32_t value) {
  return QXError((uint32_t(family) & 0xFFFF0000u) | (value & 0xFFFFu));
}
constexpr bool isCodeFamily(int32_t code, QXError family) {
  return (uint32_t(code) & 0xFFFF0000u) == (uint32_t(family) & 0xFFFF0000u);
}

}  // namespace QXC
