// The E810 driver without hardware: the register map's dump list (count,
// names, order, offsets, widths and sharing), the receive and transmit queue
// contexts byte for byte, and the link word from a Get Link Status answer.
#include "cpl/errorreport.h"
#include "krnl0lib/intel/ice/icemac.h"
#include "krnl0lib/intel/ice/icequeue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace QXC {
namespace {

using namespace I100Gbe;

// Checks what the driver computes without a controller: register offsets and names, queue context
// bytes and the link word. Maps are built over a tiny window or over no access at all, and the
// Macs get a null node, so the tests look at computed values and not at device registers. The dump
// list is flattened into plain entries first, which lets the tests index it and compare
// neighbours.
struct Entry {
  std::string name;
  int32_t offset;
  uint32_t valueSize, accessWidth;
};

std::vector<Entry> dump(const AccessMap& map) {
  std::vector<Entry> all;
  map.dumpList.forEach([&](DumpObj* r) {
    all.push_back({r->name.c_str(), r->offset, r->valueSize, r->accessWidth});
    return true;
  });
  return all;
}

// The row a name belongs to: the name without its index.
std::string rowOf(const std::string& name) { return name.substr(0, name.find('[')); }

TEST(IceAccessMap, DumpListHoldsEveryRegisterInTableOrder) {
  // Sixteen bytes are enough because the test computes addresses and reads no register; the first
  // one, at 0x9E880, already lies far outside the window.
  std::vector<uint8_t> window(0x10);
  MemoryAccess* access = new MemoryAccess(reinterpret_cast<uint64_t>(window.data()), 0x800000, 4);
  {
    // The inner scope destroys the map before the access it was built on is freed below.
    AccessMap map(nullptr, access);
    const std::vector<Entry> all = dump(map);
    ASSERT_EQ(map.dumpList.count, 69022u);
    ASSERT_EQ(all.size(), 69022u);
    size_t wide = 0, rows = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      wide += all[i].valueSize == 8;
      // A new row starts where the name without its index changes, so QRX_CTRL[0] and QRX_CTRL[1]
      // count once. A row whose elements were split up in the list would count twice and break the
      // total.
      if (i == 0 || rowOf(all[i].name) != rowOf(all[i - 1].name)) ++rows;
    }
    EXPECT_EQ(wide, 6704u);
    EXPECT_EQ(rows, 141u);
    // The indexes follow from the order of the table: 6 + 3 x 8 + 14 = 44 entries come before
    // GLPRT_GORC[0]. Another 38 x 8 = 304 entries put GLPRT_TDOLD[7] at 347 and PRTRPB_RDPC at
    // 348. The last index is the count less one.
    const struct {
      size_t index;
      const char* name;
      int32_t offset;
      uint32_t valueSize, accessWidth;
    } cases[] = {
        {0, "PF_FUNC_RID", 0x9E880, 4, 4},
        {5, "GLGEN_RSTCTL", 0xB8180, 4, 4},
        {6, "GLRPB_SHW[0]", 0xAC120, 4, 4},
        {13, "GLRPB_SHW[7]", 0xAC13C, 4, 4},
        {43, "PRTMAC_HSEC_CTL_TX_SA_PART2", 0x1E3980, 4, 4},
        {44, "GLPRT_GORC[0]", 0x380000, 8, 8},  // 6 single rows, 3 arrays of 8, 14 single rows
        {45, "GLPRT_GORC[1]", 0x380008, 8, 8},
        {44 + 38 * 8 - 1, "GLPRT_TDOLD[7]", 0x381280 + 7 * 8, 8, 8},
        {44 + 38 * 8, "PRTRPB_RDPC", 0xAC260, 4, 4},
        {69021, "GLTSYN_INCVAL_H[1]", 0x88924, 4, 4},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_LT(c.index, all.size());
      EXPECT_EQ(all[c.index].name, c.name);
      EXPECT_EQ(all[c.index].offset, c.offset);
      EXPECT_EQ(all[c.index].valueSize, c.valueSize);
      EXPECT_EQ(all[c.index].accessWidth, c.accessWidth);
    }
    // Element names count from 0 in decimal.
    EXPECT_STREQ(map.QRX_CTRL[128].name.c_str(), "QRX_CTRL[128]");
    EXPECT_EQ(map.QRX_CTRL[128].offset, 0x120000 + 128 * 4);
    EXPECT_EQ(map.QTX_COMM_DBELL[16383].offset, 0x2C0000 + 16383 * 4);
    // The 64-bit counters step by 8: 767 x 8 = 0x17F8, which gives 0x3B17F8.
    EXPECT_EQ(map.GLV_GORC[767].offset, 0x3B0000 + 767 * 8);
    // Mapped addresses follow the window.
    EXPECT_EQ(reinterpret_cast<uint64_t>(map.QRX_TAIL[3].address), access->base + 0x290000 + 12);
  }
  _freeHwAccess(access);
}

// The stride of the 32-bit arrays comes from the access width, so with a null access element 2047
// lands on the same offset as element 0. The 64-bit counters do not depend on it: GLPRT_GORC[7]
// stays at 0x380038. Reading an unmapped register gives 0 and touches no memory.
TEST(IceAccessMap, WithoutAWidthThe32BitArraysCollapseOntoTheirBase) {
  AccessMap map(nullptr, nullptr);
  EXPECT_EQ(map.QRX_CTRL[0].offset, 0x120000);
  EXPECT_EQ(map.QRX_CTRL[2047].offset, 0x120000);
  EXPECT_EQ(map.GLPRT_GORC[7].offset, 0x380000 + 7 * 8) << "64-bit counters keep their stride of 8";
  EXPECT_FALSE(map.QRX_CTRL[0].isMapped());
  EXPECT_EQ(map.QRX_CTRL[0].read(), 0u);
}

TEST(IceAccessMap, TheObjectsOfOneMacShareOneMap) {
  NetAdapterConfig config = {};
  Mac mac(nullptr, 0x1592, &config, 0);
  _Ptr<RxQueue> rx(new RxQueue(&mac));
  EXPECT_EQ(mac.adminQueue.regs, mac.regs);
  EXPECT_EQ(mac.sidebandQueue.regs, mac.regs);
  EXPECT_EQ(mac.hostMemoryCache.regs, mac.regs);
  EXPECT_EQ(rx->regs, mac.regs);
  EXPECT_EQ(mac.regs->dumpList.count, 69022u);
  // The holders are the Mac, its admin queue, its sideband queue, its host memory cache and the
  // receive queue; dropping the receive queue gives back one reference.
  EXPECT_EQ(mac.regs->references, 5);
  rx = nullptr;
  EXPECT_EQ(mac.regs->references, 4);
}

TEST(IceContexts, ReceiveQueueContextBytes) {
  // Fields cross byte borders, so a byte can hold parts of two. The ring address 0x12345000 / 128
  // = 0x2468A0 starts at bit 32 and fills bytes 4 to 6. The buffer size 2048 / 128 = 16 starts at
  // bit 102, which sets bit 106, or 0x04 in byte 13.
  const struct {
    int32_t bufferSize;
    uint8_t bytes[32];
  } cases[] = {
      {2048,
       {0x00, 0x00, 0x00, 0x00, 0xA0, 0x68, 0x24, 0x00,   // bits 32-88: ring address / 128
        0x00, 0x00, 0x00, 0x00, 0x20, 0x04, 0xB0, 0x00,   // bits 89-101: 4096 entries; 102-108: 2048 / 128;
                                                          // bits 116, 117, 119
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,   // bits 174-187: largest frame 2048
        0x40, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // bits 198 and 201
      {9728,
       {0x00, 0x00, 0x00, 0x00, 0xA0, 0x68, 0x24, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x20, 0x13, 0xB0, 0x00,   // 9728 / 128 = 76
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x09,   // largest frame 9728
        0x40, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    uint32_t words[kRxQueueContextWords];
    RxQueue::buildContext(words, 0x12345000, kRingSize, c.bufferSize);
    uint8_t bytes[32];
    // Copying the words bytewise gives the listed order on a little-endian host.
    std::memcpy(bytes, words, sizeof bytes);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], c.bytes[i]) << "byte " << i;
  }
}

TEST(IceContexts, TransmitQueueContextBytes) {
  uint8_t context[22];
  // Port 1, function 2, VSI 3 and queue 5 differ so that swapped fields show up. Queue 5 from bit
  // 153 sets bits 153 and 155, which with bit 152 make byte 19 equal to 0x0B.
  TxQueue::buildContext(context, {0x12345000, 1, 2, 3, true, kRingSize, 5});
  const uint8_t expected[22] = {
      0xA0, 0x68, 0x24, 0x00, 0x00, 0x00, 0x00, 0x02,  // bits 0-56: ring / 128; bits 57-59: port 1
      0x04, 0x80, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00,  // bits 65-67: pf 2; 78-79: type 2; 80-89: vsi 3; 90: stamps
      0x00, 0x00, 0x08, 0x0B, 0x10, 0x00};             // bits 135-147: 4096; 152; 153-163: queue 5; 164
  for (int i = 0; i < 22; ++i) EXPECT_EQ(context[i], expected[i]) << "byte " << i;
}

TEST(IceLinkStatus, SpeedCodesPausesAndFecGiveTheLinkWord) {
  NetAdapterConfig config = {};
  Mac mac(nullptr, 0x1592, &config, 0);
  uint8_t buffer[32] = {};
  // Lends the Mac a stack buffer in place of an allocated one; it has to be taken back before the
  // Mac is destroyed.
  mac.linkStatusBuffer.address = buffer;
  // Bit 16 of the word decides whether the link is up: without it the speed code 0x400 is ignored
  // and the link word is 0. A speed without a link bit still leaves the link up, but is reported.
  const struct {
    uint32_t word;
    uint16_t speed;
    uint32_t expected;
    bool reportsSpeed;
  } cases[] = {
      {0, 0x400, 0, false},
      {1u << 16, 0x1, kLinkUp | kLink10M, false},
      {1u << 16, 0x4, kLinkUp | kLink1G, false},
      {1u << 16, 0x80, kLinkUp | kLink25G, false},
      {1u << 16, 0x200, kLinkUp | kLink50G, false},
      {1u << 16 | 1u << 27 | 1u << 29 | 1u << 30, 0x400, kLinkUp | kLink100G | kLinkFec | kLinkTxPause | kLinkRxPause,
       false},
      {1u << 16, 0x8, kLinkUp, true},    // 2.5 Gbit/s has no bit
      {1u << 16, 0x100, kLinkUp, true},  // nor 40 Gbit/s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    std::memcpy(buffer, &c.word, 4);
    std::memcpy(buffer + 10, &c.speed, 2);
    // The report count carries over from case to case, so the test looks at its growth.
    const int before = ReportedErrors::count();
    mac.evaluateLinkStatus();
    EXPECT_EQ(mac.linkState, c.expected);
    EXPECT_EQ(ReportedErrors::count() > before, c.reportsSpeed);
  }
  // The buffer was declared after mac and dies first, so without this line the Mac's destructor
  // would find a stale stack address.
  mac.linkStatusBuffer.address = nullptr;
}

}  // namespace
}  // namespace QXC
