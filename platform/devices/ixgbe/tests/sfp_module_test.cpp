// The SFP module's two-wire slave on its own: a host that drives the clock
// and data lines through the random-read sequence reads the image's bytes,
// sequential reads continue at the next offset, a wrong bus address and an
// empty cage are not acknowledged, and a hung module holds data low.
#include "devices/ixgbe/sfp_module.h"

#include <gtest/gtest.h>

#include <vector>

namespace devices::ixgbe {
namespace {

// A host on the open-drain bus: what it reads is its own output and the module's pull.
class Host {
 public:
  explicit Host(SfpModule& module) : m_(module) { set(true, true); }
  void set(bool clock, bool data) {
    clock_ = clock, data_ = data;
    m_.drive(clock, data);
  }
  bool line() const { return data_ && !(m_.present() && m_.pullsDataLow()); }
  void start() { set(clock_, true), set(true, true), set(true, false), set(false, false); }
  void stop() { set(false, false), set(true, false), set(true, true); }
  // Sends a byte; true when the module acknowledged it.
  bool send(uint8_t v) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool b = (v >> bit) & 1;
      set(false, b);
      if (line() != b) return false;
      set(true, b), set(false, b);
    }
    set(false, true);
    set(true, true);
    const bool ack = !line();
    set(false, true);
    return ack;
  }
  uint8_t receive(bool acknowledge) {
    uint8_t v = 0;
    for (int bit = 0; bit < 8; ++bit) {
      set(true, true);
      v = uint8_t(v << 1 | (line() ? 1 : 0));
      set(false, true);
    }
    set(false, !acknowledge), set(true, !acknowledge), set(false, !acknowledge);
    set(false, true);
    return v;
  }
  // The random read of count bytes from offset; empty when not acknowledged.
  std::vector<uint8_t> read(uint8_t address, uint8_t offset, int count) {
    std::vector<uint8_t> out;
    start();
    if (!send(address) || !send(offset)) return stop(), out;
    start();
    if (!send(address | 1)) return stop(), out;
    for (int i = 0; i < count; ++i) out.push_back(receive(i + 1 < count));
    stop();
    return out;
  }

 private:
  SfpModule& m_;
  bool clock_ = true, data_ = true;
};

TEST(SfpModule, RandomAndSequentialReadsReturnTheImageBytes) {
  const struct {
    SfpKind kind;
    uint8_t offset;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {SfpKind::kPassiveDac, 0, {0x03, 0x04}},                  // identifier, extended identifier
      {SfpKind::kPassiveDac, 37, {0x00, 0x40, 0x76}},           // vendor OUI
      {SfpKind::kMultiSpeedSr, 3, {0x10}},                      // 10G SR compliance
      {SfpKind::kMultiSpeedSr, 6, {0x01, 0x00, 0x00}},          // 1G SX, then the cable byte
      {SfpKind::kActiveCable, 60, {0x04}},
      {SfpKind::kNotSfp, 0, {0x02}},
  };
  for (const auto& c : cases) {
    SfpModule module(sfpImage(c.kind));
    Host host(module);
    EXPECT_EQ(host.read(0xA0, c.offset, int(c.bytes.size())), c.bytes) << int(c.kind) << " @" << int(c.offset);
    // A second transfer on the same bus works the same.
    EXPECT_EQ(host.read(0xA0, c.offset, 1), std::vector<uint8_t>{c.bytes[0]}) << int(c.kind);
    EXPECT_EQ(module.bytesRead(), int(c.bytes.size()) + 1);
  }
}

TEST(SfpModule, NoAcknowledgeWithoutAModuleAtTheAddressAndNoReadThroughAStuckLine) {
  SfpModule module(sfpImage(SfpKind::kPassiveDac));
  Host host(module);
  EXPECT_TRUE(host.read(0xA2, 0, 1).empty()) << "the diagnostics page is not modelled";
  EXPECT_EQ(host.read(0xA0, 8, 1), std::vector<uint8_t>{0x04}) << "the bus still works after a refused address";

  SfpModule empty;
  Host nobody(empty);
  EXPECT_TRUE(nobody.read(0xA0, 0, 1).empty());

  module.holdDataLow(true);
  EXPECT_FALSE(host.send(0xA0)) << "a one does not read back";
  EXPECT_TRUE(host.read(0xA0, 0, 1).empty());
  module.holdDataLow(false);
  EXPECT_EQ(host.read(0xA0, 0, 1), std::vector<uint8_t>{0x03});
}

}  // namespace
}  // namespace devices::ixgbe
