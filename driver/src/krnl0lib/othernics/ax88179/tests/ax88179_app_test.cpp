// The AX88179 opened by an application by its XHCI name: the adapter factory
// builds it from the USB device table's kind when the running system's XHCI
// host enumerated the device; the open sequence programs the chip, the link
// follows the interrupt endpoint, frames go out on bulk OUT and come in from
// aggregated bulk-in transfers, flagged frames stay out.
#include "ax88179_app_fixture.h"
#include "kernel/handle.h"
#include "krnl0lib/network/krnlnetworkadapter.h"

namespace orvane_test {
namespace {

namespace ax = devices::ax88179;
constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType
constexpr int32_t kUser = QXF_USER_EXEC;
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

std::vector<uint8_t> testFrame(const uint8_t* to, const uint8_t* from, uint32_t n, size_t length = 60) {
  std::vector<uint8_t> f(length, 0);
  std::memcpy(f.data(), to, 6);
  std::memcpy(f.data() + 6, from, 6);
  f[12] = uint8_t(kTestType >> 8);
  f[13] = uint8_t(kTestType);
  for (int i = 0; i < 4; ++i) f[14 + i] = uint8_t(n >> (24 - 8 * i));
  return f;
}

uint32_t numberOf(const uint8_t* f) {
  return uint32_t(f[14]) << 24 | uint32_t(f[15]) << 16 | uint32_t(f[16]) << 8 | f[17];
}

// The handle keeps received frames once the application has used the
// receive call.
void startReceiving(int32_t h) {
  QXNetworkPacket none{24, 0, 0, 0};
  EXPECT_EQ(::QX_recvNetworkPacket(h, &none, kUser | QXF_NO_CHECK), 0x170B0000);
}

// Receives test frames (bounded); their numbers in arrival order.
std::vector<uint32_t> receiveNumbers(int32_t h, size_t count) {
  std::vector<uint32_t> got;
  for (int idle = 0; got.size() < count && idle < 4000;) {
    QXNetworkPacket p{24, 0, 0, 0};
    if (::QX_recvNetworkPacket(h, &p, kUser | QXF_NO_CHECK) != 0) {
      ++idle;
      usleep(500);
      continue;
    }
    idle = 0;
    const auto* f = reinterpret_cast<const uint8_t*>(p.pData);
    if (p.length >= 18 && (f[12] << 8 | f[13]) == kTestType) got.push_back(numberOf(f));
    EXPECT_EQ(::QX_releaseNetworkPacket(h, &p, kUser), 0);
  }
  return got;
}

TEST_F(Ax88179App, OpensByItsXhciNameProgramsTheChipAndCarriesFramesBothWays) {
  win32::ProcessThread in(*app_);
  WireStation peer(wire_);
  QXNetworkAdapterConfig c = config(64);
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kAsix, &c, QXF_SHARED), 0) << reports();
  ASSERT_TRUE(linkBecomes(h, true));
  // The station address read from the chip, the link from PHY register 0x11.
  uint8_t mac[6] = {};
  ASSERT_EQ(::QX_execNetworkCommand(h, QX_NETWORK_GET_MAC_ADDRESS, mac, 0), 0);
  EXPECT_EQ(std::memcmp(mac, kAsixMac, 6), 0);
  QXNetworkAdapterState state{};
  state.structSize = sizeof state;
  ASSERT_EQ(::QX_getNetworkAdapterState(h, &state, 0), 0);
  EXPECT_EQ(state.linkState, 0x40001u) << "1 Gbit/s, full duplex";
  // What the open sequence left in the chip: receive control started,
  // gigabit full duplex medium, the SuperSpeed bulk setting, PHY powered.
  EXPECT_EQ(asix_.macRegister(ax::kRegRxControl, 2), (std::vector<uint8_t>{0xBA, 0x01}));
  EXPECT_EQ(asix_.macRegister(ax::kRegMedium, 2), (std::vector<uint8_t>{0x3B, 0x01}));
  EXPECT_EQ(asix_.macRegister(0x2E, 5), (std::vector<uint8_t>{0x07, 0x4F, 0x00, 0x04, 0xFF}));
  EXPECT_EQ(asix_.macRegister(ax::kRegPhyPower, 2), (std::vector<uint8_t>{0x20, 0x00}));

  // Out: each frame one bulk OUT transfer, in order.
  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) {
    QXNetworkPacket p{24, 0, 0, 0};
    ASSERT_EQ(::QX_requestNetworkPacket(h, &p, kUser | QXF_WAIT), 0) << "frame " << i;
    const std::vector<uint8_t> f = testFrame(kPeerMac, kAsixMac, uint32_t(i), 60 + size_t(i % 1400));
    std::memcpy(reinterpret_cast<void*>(p.pData), f.data(), f.size());
    p.length = int32_t(f.size());
    ASSERT_EQ(::QX_sendNetworkPacket(h, &p, kUser), 0) << "frame " << i;
  }
  std::vector<std::vector<uint8_t>> seen;
  for (int i = 0; i < 4000 && (seen = peer.frames()).size() < size_t(kFrames); ++i) usleep(500);
  ASSERT_EQ(seen.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(seen[size_t(i)], testFrame(kPeerMac, kAsixMac, uint32_t(i), 60 + size_t(i % 1400))) << "frame " << i;
  }

  // In: frames sent in a burst come aggregated, several to a transfer.
  // Bursts of 30, each read before the next so the handle's pool of 64 never
  // runs dry; the chip holds each burst and hands it over aggregated.
  startReceiving(h);
  std::vector<uint32_t> numbers;
  int transfers = 0;
  for (int burst = 0; burst < kFrames / 30; ++burst) {
    asix_.holdReceive(true);
    for (int i = burst * 30; i < (burst + 1) * 30; ++i)
      peer.send(testFrame(kAsixMac, kPeerMac, uint32_t(i), 60 + size_t(i % 200)));
    const int before = asix_.transfersIn();
    asix_.holdReceive(false);
    const std::vector<uint32_t> got = receiveNumbers(h, 30);
    numbers.insert(numbers.end(), got.begin(), got.end());
    transfers += asix_.transfersIn() - before;
  }
  ASSERT_EQ(numbers.size(), size_t(kFrames)) << reports();
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(numbers[size_t(i)], uint32_t(i));
  // Frames of 60 to 259 bytes: at least six to a 2048-byte transfer.
  EXPECT_LE(transfers, kFrames / 6) << "several frames to a transfer";
  // Not for this station: filtered by the chip.
  const uint8_t other[6] = {0x02, 0x55, 0x55, 0x55, 0x55, 0x55};
  const int takenBefore = asix_.framesReceived();
  peer.send(testFrame(other, kPeerMac, 9999));
  EXPECT_TRUE(receiveNumbers(h, 1).empty());
  EXPECT_EQ(asix_.framesReceived(), takenBefore);
  // The USB device is taken for every other user of the XHCI layer while
  // the adapter has it.
  auto* object = static_cast<QXC::KrnlNetworkAdapter*>(QXC::_handleSvc()->reference(h).get());
  ASSERT_NE(object, nullptr);
  QXC::DeviceNode* node = object->adapter()->deviceNode;
  EXPECT_TRUE(node->claim(true, 0)) << "already in use";
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
  EXPECT_FALSE(node->claim(true, 0)) << "given back with the adapter";
  node->claim(false, 0);
  // The stop sequence: receive stopped, PHY powered down.
  EXPECT_EQ(asix_.macRegister(ax::kRegRxControl, 2), (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(asix_.macRegister(ax::kRegPhyPower, 2), (std::vector<uint8_t>{0x30, 0x00}));
}

TEST_F(Ax88179App, AFrameTheChipFlaggedIsNotHandedUpAndTheOnesAfterItAre) {
  win32::ProcessThread in(*app_);
  WireStation peer(wire_);
  QXNetworkAdapterConfig c = config(64);
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kAsix, &c, QXF_SHARED), 0) << reports();
  ASSERT_TRUE(linkBecomes(h, true));
  // Two flagged frames in a row, then good ones, all in one transfer:
  // nothing waits for a later transfer to come.
  startReceiving(h);
  asix_.holdReceive(true);
  for (uint32_t i = 0; i < 6; ++i) {
    if (i == 1 || i == 2) asix_.flagNextFrame(i == 1 ? ax::kHeaderCrcError : ax::kHeaderDropError);
    peer.send(testFrame(kAsixMac, kPeerMac, i));
  }
  const int before = asix_.transfersIn();
  asix_.holdReceive(false);
  EXPECT_EQ(receiveNumbers(h, 4), (std::vector<uint32_t>{0, 3, 4, 5}));
  EXPECT_EQ(asix_.transfersIn() - before, 1);
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
}

TEST_F(Ax88179App, JumboFramesUpToTheLargestComeInAndGoOut) {
  win32::ProcessThread in(*app_);
  WireStation peer(wire_);
  QXNetworkAdapterConfig c = config(16);
  c.configFlags = QX_NETWORK_JUMBO_FRAMES;
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kAsix, &c, QXF_SHARED), 0) << reports();
  ASSERT_TRUE(linkBecomes(h, true));
  EXPECT_EQ(asix_.macRegister(ax::kRegMedium, 2), (std::vector<uint8_t>{0x7B, 0x81})) << "jumbo medium, full duplex";
  startReceiving(h);
  // The largest frame (4088 bytes with its check sequence) fills a transfer
  // of 4096 bytes with its header and trailer words.
  for (size_t length : {size_t(3000), size_t(4084)}) {
    peer.send(testFrame(kAsixMac, kPeerMac, uint32_t(length), length));
    EXPECT_EQ(receiveNumbers(h, 1), std::vector<uint32_t>{uint32_t(length)}) << length;
    QXNetworkPacket p{24, 0, 0, 0};
    ASSERT_EQ(::QX_requestNetworkPacket(h, &p, kUser | QXF_WAIT), 0);
    const std::vector<uint8_t> f = testFrame(kPeerMac, kAsixMac, uint32_t(length), length);
    std::memcpy(reinterpret_cast<void*>(p.pData), f.data(), f.size());
    p.length = int32_t(f.size());
    ASSERT_EQ(::QX_sendNetworkPacket(h, &p, kUser), 0);
    std::vector<std::vector<uint8_t>> seen;
    for (int i = 0; i < 4000 && (seen = peer.frames()).empty(); ++i) usleep(500);
    ASSERT_EQ(seen.size(), 1u) << length;
    EXPECT_EQ(seen[0], f);
    peer.clear();
  }
  // Two large frames held together go in separate transfers: the chip's
  // bulk-in setting caps a transfer at 4 KiB, which the driver takes whole.
  asix_.holdReceive(true);
  peer.send(testFrame(kAsixMac, kPeerMac, 1, 2500));
  peer.send(testFrame(kAsixMac, kPeerMac, 2, 2500));
  const int before = asix_.transfersIn();
  asix_.holdReceive(false);
  EXPECT_EQ(receiveNumbers(h, 2), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(asix_.transfersIn() - before, 2);
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
}

TEST_F(Ax88179App, TheLinkFollowsTheCableAndARequiredLinkFailsTheOpen) {
  win32::ProcessThread in(*app_);
  asix_.setCable(false);
  QXNetworkAdapterConfig c = config(16);
  int32_t h = 0;
  // Waiting for the link (600 times 10 ms) and then requiring it fails.
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kAsix, &c, QXF_REQUIRE_LINK), 0x10370000);
  EXPECT_TRUE(reported("Failed to init link - cable connected?")) << reports();
  EXPECT_EQ(h, 0);
  // Without waiting, the open succeeds with the link down.
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kAsix, &c, QXF_NO_LINK_WAIT), 0) << reports();
  QXNetworkAdapterState state{};
  state.structSize = sizeof state;
  ASSERT_EQ(::QX_getNetworkAdapterState(h, &state, 0), 0);
  EXPECT_EQ(state.linkState, 0u);
  // The interrupt endpoint reports the cable.
  asix_.setCable(true);
  EXPECT_TRUE(linkBecomes(h, true));
  asix_.setCable(false);
  EXPECT_TRUE(linkBecomes(h, false));
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
}

}  // namespace
}  // namespace orvane_test
