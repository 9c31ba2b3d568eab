// The flags, handler types, command and feature-configuration codes of the
// camera interface, shared by the driver and the user-mode library. The
// records themselves (camera descriptions, events, blocks, actions) are
// passed by address and told apart by their leading structSize.
#pragma once

#include <cstdint>

// Flags the camera functions read.
constexpr int32_t QXF_CAMERA_NO_REFRESH = 0x00000800;
constexpr int32_t QXF_CAMERA_NO_GENICAM = 0x00001000;
constexpr int32_t QXF_CAMERA_BROADCAST_ACK = 0x00800000;
// Command 18 on a camera: wait for the action's acknowledge.
constexpr int32_t QXF_CAMERA_ACTION_ACK = 0x00000200;
// Bit 30 of a stream's channel number: the stream of the PGC1000 receiver.
constexpr int32_t QX_CAMERA_CHANNEL_PGC1000 = 0x40000000;

constexpr int32_t QX_CAMERA_CONTINUOUS = -1;

// Record sizes, the structSize a caller sets.
constexpr int32_t QX_CAMERA_INFO_SIZE = 404;
constexpr int32_t QX_CAMERA_INFO_GEV_SIZE = 378;
constexpr int32_t QX_CAMERA_INFO_GEV_EX_SIZE = 516;
constexpr int32_t QX_CAMERA_EVENT_SIZE = 48;

// Commands of QX_execCameraCommand.
enum QXCameraCommand : int32_t {
  QX_CAMERA_READREG = 1,
  QX_CAMERA_READMEM = 2,
  QX_CAMERA_WRITEREG = 3,
  QX_CAMERA_SET_TIMEOUTS = 4,
  QX_CAMERA_GET_TIMEOUTS = 5,
  QX_CAMERA_GET_XML_FILE = 6,
  QX_CAMERA_GET_XML_INFO = 7,
  QX_CAMERA_SET_DISCOVERY_INTERVAL = 8,
  QX_CAMERA_REALLOC_BUFFERS = 9,
  QX_CAMERA_GET_INFO = 10,
  QX_CAMERA_SET_CHUNK_DATA = 11,
  QX_CAMERA_SEND_TO_SOURCE_PORT = 12,
  QX_CAMERA_FORCE_IP = 13,
  QX_CAMERA_WRITEMEM = 14,
  QX_CAMERA_MASK_CAPABILITIES = 15,
  QX_CAMERA_MASK_STREAM_CAPABILITIES = 16,
  QX_CAMERA_ACTION = 18,
  QX_CAMERA_SET_EVENT_DATA = 20,
  QX_CAMERA_GET_STREAM_STATISTICS = int32_t(0x80000001u),
};

// Commands of QX_configCamera: bit 16 marks a 32-bit answer, bit 17 a 64-bit one.
enum QXCameraConfigCommand : int32_t {
  QX_CAMERA_CONFIG_GET = 1,
  QX_CAMERA_CONFIG_SET = 2,
  QX_CAMERA_CONFIG_TYPE = 3,
  QX_CAMERA_CONFIG_ENUM = 4,
  QX_CAMERA_CONFIG_MIN = 5,
  QX_CAMERA_CONFIG_MAX = 6,
  QX_CAMERA_CONFIG_INC = 7,
  QX_CAMERA_CONFIG_GET_LENGTH = 0x10001,
  QX_CAMERA_CONFIG_ENUM_LENGTH = 0x10004,
  QX_CAMERA_CONFIG_GET_ENUM_VALUE = 0x20001,
  QX_CAMERA_CONFIG_ENUM_VALUE = 0x20004,
};
constexpr int32_t QX_CAMERA_CONFIG_INT32_ANSWER = 0x10000;
constexpr int32_t QX_CAMERA_CONFIG_INT64_ANSWER = 0x20000;
