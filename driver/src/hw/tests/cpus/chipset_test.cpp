// The chipset component reads the LPC bridge's configuration space and logs
// what it found.
#include "hw/chipset.h"

#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/msgsink.h"
#include "machine/machine.h"
#include "machine/pci.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace QXC {
namespace {

// Keeps every record the log writes.
class CapturingSink final : public MsgSink {
 public:
  // Marks this as the startup kind of sink. The log reaches it through _logState.sink, which the
  // test sets by hand.
  int32_t kind() override { return kSinkStartup; }
  // The buffer handed out is zeroed and stays owned by the sink. Its bytes become a record at
  // commit, so a second reserve without a commit overwrites the first.
  uint8_t* reserve(int32_t length) override {
    pending_.assign(size_t(length), 0);
    return pending_.data();
  }
  void commit() override { records.emplace_back(pending_.begin(), pending_.end()); }
  void take(MsgRecord* out) override { *out = {0, nullptr}; }
  void retire() override {}
  void clear() override { records.clear(); }

  // The records that hold text, in order.
  std::vector<size_t> find(const char* text) const {
    // Returns positions rather than a count, so a caller can check both how often a text occurs
    // and in what order. A record that holds the text twice is listed once.
    std::vector<size_t> at;
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string& r = records[i];
      if (r.find(text) != std::string::npos) at.push_back(i);
    }
    return at;
  }

  std::vector<std::string> records;

 private:
  std::vector<uint8_t> pending_;
};

// The subsystem ids come out in the log as SUBSYS_14627970: subsystem id 0x1462 is the vendor's
// and is printed first, followed by 0x7970.
machine::PciDeviceSpec bridge(uint16_t vendor, uint16_t device) {
  machine::PciDeviceSpec s;
  s.device = 31;
  s.vendorId = vendor;
  s.deviceId = device;
  s.subsystemVendorId = 0x1462;
  s.subsystemId = 0x7970;
  s.classCode = 0x060100;
  s.interruptPin = 0;
  return s;
}

TEST(Chipset, IdentifiesTheLpcBridge) {
  struct Case {
    const char* name;
    bool present;
    uint16_t vendor, device;
    std::vector<const char*> lines;  // in this order
    int32_t chipsetId;
  };
  const Case cases[] = {
      {"Z170", true, 0x8086, 0xA145,
       {"Chipset: Intel: LPC: VEN_8086&DEV_A145&SUBSYS_14627970",
        "Chipset: [2] Intel 100 Series/C230 Series PCH Z170"},
       2},
      {"another Intel bridge", true, 0x8086, 0x3A18,
       {"Chipset: Intel: LPC: VEN_8086&DEV_3A18&SUBSYS_14627970", "Chipset: not supported;"}, 0},
      {"another vendor", true, 0x1022, 0xA145, {"Chipset: unknown;"}, 0},
      {"no device 31", false, 0, 0, {"Chipset: unknown;"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine::MachineConfig config = machine::MachineConfig::standard(1, 0);
    if (c.present) config.pciDevices = {bridge(c.vendor, c.device)};
    auto m = std::make_unique<machine::Machine>(config);
    auto windows = std::make_unique<nt::Windows>();
    _resetLog();
    uint8_t mask[kLogMaskBytes];
    std::memset(mask, 0xFF, sizeof mask);
    // The log state now holds addresses of this iteration's locals, so nothing may log through
    // them after the iteration ends.
    _logState.currentMask = mask;
    CapturingSink sink;
    _logState.sink = &sink;

    Chipset chipset(nullptr);
    EXPECT_EQ(chipset.prepare(), 0);
    EXPECT_EQ(chipset.chipsetId, c.chipsetId);
    size_t last = 0;
    for (const char* line : c.lines) {
      const std::vector<size_t> at = sink.find(line);
      ASSERT_EQ(at.size(), 1u) << line;
      // Equal positions pass, so two expected lines may share one record; a line found in an
      // earlier record than its predecessor fails.
      EXPECT_GE(at[0], last) << line;
      last = at[0];
    }
    // For Z170 two lines are expected, so exactly two records may contain the prefix. An extra
    // message fails here even if the expected ones were found.
    EXPECT_EQ(sink.find("Chipset:").size(), c.lines.size()) << "nothing else is logged";
    _resetLog();
  }
}

}  // namespace
}  // namespace QXC
