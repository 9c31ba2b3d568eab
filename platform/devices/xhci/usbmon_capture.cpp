/*
 * Writes USB transfers to a pcap file as pairs of records, a submission 'S' and a completion 'C'
 * that share an id. The constructor writes the file header; the public transfer methods then take
 * lock_, pick the id, lengths and status, and leave the byte layout to _record(). If the file
 * could not be opened, nothing is recorded.
 */
#include "usbmon_capture.h"

#include <cstring>

namespace devices {

namespace {
constexpr uint32_t kMagic = 0xA1B2C3D4;
constexpr uint32_t kSnapLength = 0x40000;
constexpr int32_t kBrokenPipe = -32;  // -EPIPE: the endpoint stalled
constexpr uint16_t kBus = 1;

// Stores the low bytes of v in little-endian order whatever the host's byte order; the caller must
// have sized b to at least at + bytes.
void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
}  // namespace

UsbmonCapture::UsbmonCapture(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
  if (file_ == nullptr) return;
  std::vector<uint8_t> h(24);
  put(h, 0, kMagic, 4);
  // Format version 2.4; bytes 8 to 15, which are not set here, stay zero from the vector.
  put(h, 4, 2, 2);
  put(h, 6, 4, 2);
  put(h, 16, kSnapLength, 4);
  put(h, 20, kLinkTypeUsbLinuxMmapped, 4);
  std::fwrite(h.data(), 1, h.size(), file_);
}

UsbmonCapture::~UsbmonCapture() {
  if (file_ != nullptr) std::fclose(file_);
}

void UsbmonCapture::_record(uint64_t id, char type, uint8_t transfer, uint8_t endpoint, uint8_t device,
                            const uint8_t* setup, int32_t status, uint32_t length, const uint8_t* data,
                            uint32_t captured) {
  if (file_ == nullptr) return;
  // The clock is a counter, not real time: the first record is stamped 10 us, the 100000th exactly
  // 1 s.
  const uint64_t time = ++tick_ * 10;  // microseconds: records keep their order
  std::vector<uint8_t> r(16 + 64 + captured);
  put(r, 0, time / 1000000, 4);
  put(r, 4, time % 1000000, 4);
  put(r, 8, 64 + captured, 4);
  put(r, 12, 64 + captured, 4);
  uint8_t* u = r.data() + 16;
  std::vector<uint8_t> h(64);
  put(h, 0, id, 8);
  h[8] = uint8_t(type);
  h[9] = transfer;
  h[10] = endpoint;
  h[11] = device;
  put(h, 12, kBus, 2);
  // Both flags are inverted: 0 means a setup packet or data is present, any other character means
  // it is absent.
  h[14] = setup != nullptr ? 0 : '-';
  h[15] = captured != 0 ? 0 : (type == 'S' ? '>' : '<');
  put(h, 16, time / 1000000, 8);
  put(h, 24, time % 1000000, 4);
  put(h, 28, uint32_t(status), 4);
  put(h, 32, length, 4);
  put(h, 36, captured, 4);
  if (setup != nullptr) std::memcpy(h.data() + 40, setup, 8);
  std::memcpy(u, h.data(), 64);
  if (captured != 0) std::memcpy(u + 64, data, captured);
  std::fwrite(r.data(), 1, r.size(), file_);
  ++records_;
}

void UsbmonCapture::control(uint8_t device, const UsbSetup& s, const std::vector<uint8_t>& outData,
                            const std::vector<uint8_t>& inData, bool stalled) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint8_t setup[8] = {s.requestType, s.request, uint8_t(s.value), uint8_t(s.value >> 8),
                            uint8_t(s.index), uint8_t(s.index >> 8), uint8_t(s.length), uint8_t(s.length >> 8)};
  const bool in = (s.requestType & 0x80) != 0;
  const uint64_t id = nextId_++;
  const uint8_t endpoint = in ? 0x80 : 0x00;
  _record(id, 'S', kControl, endpoint, device, setup, -115 /* -EINPROGRESS */, s.length, outData.data(),
          in ? 0 : uint32_t(outData.size()));
  // Only a successful IN transfer carries data in its completion. An 18-byte answer gives length
  // 18 and 18 captured bytes, a stalled one gives 0 and 0.
  const uint32_t got = stalled || !in ? 0 : uint32_t(inData.size());
  _record(id, 'C', kControl, endpoint, device, nullptr, stalled ? kBrokenPipe : 0, in ? got : uint32_t(outData.size()),
          inData.data(), got);
}

uint64_t UsbmonCapture::bulkSubmit(uint8_t device, uint8_t endpoint, uint32_t requested,
                                   const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool in = (endpoint & 0x80) != 0;
  const uint64_t id = nextId_++;
  _record(id, 'S', kBulk, endpoint, device, nullptr, -115, in ? requested : uint32_t(data.size()), data.data(),
          in ? 0 : uint32_t(data.size()));
  return id;
}

void UsbmonCapture::bulkComplete(uint64_t id, uint8_t device, uint8_t endpoint, const std::vector<uint8_t>& data,
                                 bool stalled) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool in = (endpoint & 0x80) != 0;
  // OUT data was already stored with the submission, so the completion repeats only its size.
  const uint32_t got = in && !stalled ? uint32_t(data.size()) : 0;
  _record(id, 'C', kBulk, endpoint, device, nullptr, stalled ? kBrokenPipe : 0, in ? got : uint32_t(data.size()),
          data.data(), got);
}

}  // namespace devices
