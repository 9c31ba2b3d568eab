// Result codes of the camera protocols (GenCP, GVCP, GVSP). A camera's own
// non-zero status travels in the low 16 bits of CAMERA_STATUS.
#pragma once

#include "qxerror.h"

namespace QXC {

constexpr QXError CAMERA_STATUS = 0x27010000;
constexpr QXError CAMERA_COMMAND_TIMEOUT = 0x27020000;
// A transfer that moved fewer bytes than asked, or an answer that disagrees.
constexpr QXError CAMERA_TRANSFER_INCOMPLETE = 0x27030000;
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
// The command could not be sent.
constexpr QXError CAMERA_SEND_FAILED = qxErrorCode(QXERROR_FAILED, 0xD);

constexpr QXError cameraStatus(uint16_t status) { return QXError(uint32_t(CAMERA_STATUS) | status); }

}  // namespace QXC
