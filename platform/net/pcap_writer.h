// Writes frames into a classic pcap file (Ethernet link type) that tshark reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace net {

class PcapWriter {
 public:
  static constexpr uint32_t kMagic = 0xA1B2C3D4;  // microsecond time stamps
  static constexpr uint32_t kLinkTypeEthernet = 1;
  static constexpr uint32_t kSnapLength = 65535;

  explicit PcapWriter(const std::string& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  // One record; timeMicroseconds is the capture time.
  void write(const uint8_t* frame, uint32_t length, uint64_t timeMicroseconds);
  int records() const { return records_; }

 private:
  std::mutex lock_;
  FILE* file_;
  int records_ = 0;
};

}  // namespace net
