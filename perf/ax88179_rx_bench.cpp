// Frames per second received through the AX88179 adapter opened by an
// application (the model's aggregated bulk-in transfers through the XHCI
// model, the endpoint's task, the adapter's receive task, the handle and the
// application's receive call), beside the model alone: the same frames
// taken into bulk-in transfers by a bare loop, with no host at all.
#include "../driver/src/krnl0lib/othernics/ax88179/tests/ax88179_app_fixture.h"

#include "summary_row.h"
#include "workload.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

constexpr uint32_t kLength = 1514;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
constexpr int kAhead = 128;  // of the handle's 256 receive packets

class Ax88179ReceiveRate : public Ax88179App {
 protected:
  const int kFrames = bench::workload(50000, 2000);
};

TEST_F(Ax88179ReceiveRate, DriverBesideTheModelAlone) {
  win32::ProcessThread in(*app_);
  WireStation sender(wire_);
  QXNetworkAdapterConfig c = config(256);
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kAsix, &c, QXF_SHARED), 0) << reports();
  ASSERT_TRUE(linkBecomes(h, true));
  std::vector<uint8_t> frame(kLength, 0x11);
  const uint8_t from[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x79};
  std::memcpy(frame.data(), kAsixMac, 6);
  std::memcpy(frame.data() + 6, from, 6);
  frame[12] = 0x88;
  frame[13] = 0xB5;
  QXNetworkPacket none{24, 0, 0, 0};
  ::QX_recvNetworkPacket(h, &none, QXF_USER_EXEC | QXF_NO_CHECK);

  const int droppedBefore = asix_.framesDropped();
  const auto start = std::chrono::steady_clock::now();
  int sent = 0, received = 0;
  while (received < kFrames && secondsSince(start) < 120) {
    while (sent < kFrames && sent - received < kAhead) {
      sender.send(frame);
      ++sent;
    }
    QXNetworkPacket p{24, 0, 0, 0};
    if (::QX_recvNetworkPacket(h, &p, QXF_USER_EXEC | QXF_NO_CHECK) != 0) {
      std::this_thread::yield();
      continue;
    }
    ++received;
    ::QX_releaseNetworkPacket(h, &p, QXF_USER_EXEC);
  }
  const double seconds = secondsSince(start);
  const int dropped = asix_.framesDropped() - droppedBefore;
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);

  // The model alone: a separate chip with its receiver started, every frame
  // taken into a 2048-byte bulk-in transfer straight away.
  devices::ax88179::Ax88179Model alone(nullptr, kAsixMac);
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> start_ = {
      {devices::ax88179::kRegPhyPower, {0x20, 0x00}},
      {devices::ax88179::kRegRxControl, {0xBA, 0x01}},
      {devices::ax88179::kRegMedium, {0x3B, 0x01}}};
  for (const auto& [reg, bytes] : start_) {
    std::vector<uint8_t> data = bytes;
    alone.control({0x40, devices::ax88179::kRequestMac, reg, uint16_t(bytes.size()), uint16_t(bytes.size())}, data);
  }
  std::vector<uint8_t> transfer;
  const auto modelStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    alone.deliver(frame.data(), kLength);
    alone.bulkIn(devices::ax88179::kBulkIn, 2048, transfer);
  }
  const double modelSeconds = secondsSince(modelStart);
  EXPECT_EQ(alone.transfersIn(), kFrames);

  std::printf("\nAX88179 receive on the USB device model, %u-byte frames\n", kLength);
  std::printf("%-42s %10s %14s %9s\n", "path", "frames", "frames/s", "dropped");
  std::printf("%-42s %10d %14.0f %9d\n", "driver (XHCI, tasks, handle, application)", received, received / seconds,
              dropped);
  std::printf("%-42s %10d %14.0f %9s\n", "model alone (bare transfer loop)", kFrames, kFrames / modelSeconds, "-");
  std::printf("\n");
  bench::printSummaryRow("AX88179 receive, " + std::to_string(kLength) + "-byte frames",
                         bench::figure(received / seconds) + " frames/s, " + std::to_string(dropped) + " dropped",
                         "every frame received", "model alone " + bench::figure(kFrames / modelSeconds) + " frames/s",
                         received == kFrames && dropped == 0);
}

}  // namespace
}  // namespace orvane_test
