/*
 * Appends frames to a capture file: the constructor writes the file-wide header once, and each
 * later write adds a record header followed by the frame's bytes. If the file cannot be opened,
 * file_ stays null and write returns without counting a record.
 */
#include "net/pcap_writer.h"

namespace net {

namespace {
#pragma pack(push, 1)
struct GlobalHeader {
  uint32_t magic;
  uint16_t versionMajor, versionMinor;
  int32_t thisZone;
  uint32_t sigFigs, snapLength, linkType;
};
struct RecordHeader {
  uint32_t seconds, microseconds, capturedLength, originalLength;
};
#pragma pack(pop)
static_assert(sizeof(GlobalHeader) == 24 && sizeof(RecordHeader) == 16);
}  // namespace

PcapWriter::PcapWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
  if (file_ == nullptr) return;
  GlobalHeader h{kMagic, 2, 4, 0, 0, kSnapLength, kLinkTypeEthernet};
  std::fwrite(&h, sizeof h, 1, file_);
}

PcapWriter::~PcapWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void PcapWriter::write(const uint8_t* frame, uint32_t length, uint64_t timeMicroseconds) {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_ == nullptr) return;
  // A 70000-byte frame is stored as its first 65535 bytes, while originalLength still says 70000.
  const uint32_t captured = length < kSnapLength ? length : kSnapLength;
  RecordHeader r{uint32_t(timeMicroseconds / 1000000), uint32_t(timeMicroseconds % 1000000), captured, length};
  std::fwrite(&r, sizeof r, 1, file_);
  std::fwrite(frame, 1, captured, file_);
  std::fflush(file_);
  ++records_;
}

}  // namespace net
