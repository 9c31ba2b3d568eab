// The camera model's stream channel: test packets for the host's packet-size
// probe, and images as data leader, payload packets and data trailer.
#include "cameras/gige/gige_bootstrap.h"
#include "cameras/gige/gige_camera.h"

#include <cstring>

namespace cameras {
namespace {

using namespace gev;

constexpr uint32_t kIpUdpHeaders = 28;
constexpr uint32_t kStandardHeader = 8, kExtendedHeader = 20;
constexpr uint8_t kFormatLeader = 1, kFormatTrailer = 2, kFormatPayload = 3;
constexpr uint16_t kPayloadTypeImage = 0x0001, kPayloadTypeImageExtendedChunk = 0x4001;

void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }
void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v >> 32)), put32(p + 4, uint32_t(v)); }
uint32_t bytesPerPixel(uint32_t format) { return ((format >> 16) & 0xFF) / 8; }

}  // namespace

uint8_t GigeCameraModel::pixelByte(uint64_t blockIndex, uint32_t x, uint32_t y, uint32_t byte) {
  // A moving diagonal ramp: every byte of an image is known to a test.
  return uint8_t(x + 3 * y + 7 * byte + 5 * blockIndex);
}

std::vector<uint8_t> GigeCameraModel::imageOf(uint64_t blockIndex) const {
  uint32_t width, height, bpp;
  {
    std::lock_guard<std::mutex> hold(lock_);
    width = features_.at(kWidth), height = features_.at(kHeight), bpp = bytesPerPixel(features_.at(kPixelFormat));
  }
  std::vector<uint8_t> image(size_t(width) * height * bpp);
  size_t at = 0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t b = 0; b < bpp; ++b) image[at++] = pixelByte(blockIndex, x, y, b);
  return image;
}

bool GigeCameraModel::_dropThisPacket() {
  if (config_.lossRate <= 0.0) return false;
  // xorshift: the same seed loses the same packets.
  lossState_ ^= lossState_ << 13;
  lossState_ ^= lossState_ >> 17;
  lossState_ ^= lossState_ << 5;
  return double(lossState_) / 4294967296.0 < config_.lossRate;
}

// Called with the register lock held, from a write of SCPS.
void GigeCameraModel::_fireTestPacket(uint32_t scps) {
  if (!config_.testPackets) return;
  const uint32_t host = _read32(kScda), port = _read32(kScp) & 0xFFFF;
  const uint32_t size = scps & 0xFFFF;
  if (host == 0 || port == 0 || size < kIpUdpHeaders + kStandardHeader) return;
  // Block id 0 marks the test packet; its data follow the generator that
  // starts at 0xFFFF and shifts right, folding in 0x8016 on a one.
  std::vector<uint8_t> packet(size - kIpUdpHeaders, 0);
  uint16_t state = 0xFFFF;
  for (size_t i = kStandardHeader; i < packet.size(); ++i) {
    packet[i] = uint8_t(state);
    state = uint16_t((state >> 1) ^ ((state & 1) ? 0x8016 : 0));
  }
  if (station_.send(host, uint16_t(_read32(kScsp)), uint16_t(port), packet.data(), uint32_t(packet.size()),
                    (scps & kScpsDontFragment) != 0))
    ++testPacketsSent_;
}

bool GigeCameraModel::_sendStreamPacket(uint64_t blockId, uint8_t format, uint32_t packetId, const uint8_t* data,
                                        uint32_t length) {
  const bool extended = (_read32(kGvspConfig) & kGvspConfigExtendedIds) != 0;
  const uint32_t header = extended ? kExtendedHeader : kStandardHeader;
  std::vector<uint8_t> packet(header + length, 0);
  if (extended) {
    packet[4] = uint8_t(0x80 | format);
    put64(&packet[8], blockId);
    put32(&packet[16], packetId);
  } else {
    put16(&packet[2], uint16_t(blockId));
    packet[4] = format;
    packet[5] = uint8_t(packetId >> 16), packet[6] = uint8_t(packetId >> 8), packet[7] = uint8_t(packetId);
  }
  if (length != 0) std::memcpy(&packet[header], data, length);
  if (_dropThisPacket()) {
    lost_.push_back({blockId, packetId});
    return true;
  }
  const uint32_t scps = _read32(kScps);
  return station_.send(_read32(kScda), uint16_t(_read32(kScsp)), uint16_t(_read32(kScp) & 0xFFFF), packet.data(),
                       uint32_t(packet.size()), (scps & kScpsDontFragment) != 0);
}

void GigeCameraModel::_streamTick() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!powered_ || !acquiring_) return;
  if ((_read32(kScp) & 0xFFFF) == 0 || _read32(kScda) == 0) return;
  auto floatOf = [&](uint32_t address) {
    float f;
    const uint32_t bits = features_[address];
    std::memcpy(&f, &bits, 4);
    return f;
  };
  // A line-scan camera sends an image once it has read height lines.
  const int64_t period = config_.lineScan ? int64_t(double(floatOf(kLineTime)) * 1e3 * features_[kHeight])
                                          : int64_t(1e9 / floatOf(kFrameRate));
  // Catch up at most a few blocks when the host fell behind.
  for (int burst = 0; burst < 4 && acquiring_ && _now() >= nextBlockAt_; ++burst) {
    _sendBlock();
    nextBlockAt_ += period;
    if (blocksLeft_ != 0 && --blocksLeft_ == 0) acquiring_ = false;
  }
  if (_now() - nextBlockAt_ > 10 * period) nextBlockAt_ = _now();
}

// Called with the register lock held.
void GigeCameraModel::_sendBlock() {
  const bool extended = (_read32(kGvspConfig) & kGvspConfigExtendedIds) != 0;
  const uint64_t blockId = nextBlockId_;
  nextBlockId_ = extended ? nextBlockId_ + 1 : (nextBlockId_ % 0xFFFF) + 1;
  const uint32_t width = features_[kWidth], height = features_[kHeight], format = features_[kPixelFormat];
  const uint64_t timestamp = uint64_t(_now());

  const bool chunks = features_[kChunkModeActive] != 0;
  const uint16_t payloadType = chunks ? kPayloadTypeImageExtendedChunk : kPayloadTypeImage;
  uint8_t leader[36] = {};
  put16(leader + 2, payloadType);
  put64(leader + 4, timestamp);
  put32(leader + 12, format);
  put32(leader + 16, width);
  put32(leader + 20, height);
  put32(leader + 24, features_[kOffsetX]);
  put32(leader + 28, features_[kOffsetY]);
  _sendStreamPacket(blockId, kFormatLeader, 0, leader, sizeof leader);

  // Image bytes, made row by row as they go out.
  const uint32_t bpp = bytesPerPixel(format);
  const size_t imageSize = size_t(width) * height * bpp;
  const uint32_t packetSize = _read32(kScps) & 0xFFFF;
  const uint32_t headers = kIpUdpHeaders + (extended ? kExtendedHeader : kStandardHeader);
  if (packetSize <= headers) return;
  const uint32_t perPacket = packetSize - headers;
  // Chunk mode: the image's chunk trailer, then the timestamp with its own,
  // each trailer the chunk's id and length.
  std::vector<uint8_t> tail;
  if (chunks) {
    tail.resize(2 * kChunkTrailerBytes + 8);
    put32(&tail[0], kChunkIdImage);
    put32(&tail[4], uint32_t(imageSize));
    put64(&tail[8], timestamp);
    put32(&tail[16], kChunkIdTimestamp);
    put32(&tail[20], 8);
  }
  const size_t payloadSize = imageSize + tail.size();
  std::vector<uint8_t> piece(perPacket);
  uint32_t packetId = 1;
  for (size_t offset = 0; offset < payloadSize; offset += perPacket, ++packetId) {
    const size_t n = std::min<size_t>(perPacket, payloadSize - offset);
    for (size_t i = 0; i < n; ++i) {
      const size_t at = offset + i;
      if (at >= imageSize) {
        piece[i] = tail[at - imageSize];
        continue;
      }
      const size_t pixel = at / bpp;
      piece[i] = pixelByte(blockIndex_, uint32_t(pixel % width), uint32_t(pixel / width), uint32_t(at % bpp));
    }
    _sendStreamPacket(blockId, kFormatPayload, packetId, piece.data(), uint32_t(n));
  }

  // An image trailer; with chunks it also gives the chunk data's length and
  // the layout id (one layout only).
  uint8_t trailer[16] = {};
  put16(trailer + 2, payloadType);
  put32(trailer + 4, height);
  if (chunks) {
    put32(trailer + 8, uint32_t(payloadSize));
    put32(trailer + 12, 1);
  }
  _sendStreamPacket(blockId, kFormatTrailer, packetId, trailer, chunks ? 16 : 8);
  ++blockIndex_;
  ++blocksSent_;
}

}  // namespace cameras
