// A controller whose capability registers put its operational, runtime or
// doorbell registers outside BAR 0 (a broken one, or one pulled and reading
// all ones) is not started.
#include "xhci_fixture.h"

#include <cctype>
#include <string>

namespace orvane_test {
namespace {

// An offset of ~0u stands for the whole capability block; value is then ignored and each of its
// dwords reads all ones.
struct BadRegister {
  const char* what;
  uint32_t offset;
  uint32_t value;
};

class XhciBadRegistersTest : public XhciDriverFixture<XhciBadRegistersTest>,
                             public ::testing::WithParamInterface<BadRegister> {
 public:
  static machine::MachineConfig machineConfig() { return XhciFixture::machineConfig(); }
  static nt::WindowsConfig windowsConfig() { return XhciFixture::windowsConfig(); }

 protected:
  // The model and its overrides come before the base SetUp, so whatever that starts already reads
  // the broken values.
  void SetUp() override {
    model_ = std::make_unique<devices::XhciModel>(machine_, *machine_.pci().function(0, kXhciSlot, 0));
    if (GetParam().offset == ~0u) {
      for (uint32_t offset = 0; offset < devices::xhci_model::kCapLength; offset += 4)
        model_->overrideCapability(offset, 0xFFFFFFFF);
    } else {
      // With a BAR of 0x4000 bytes, 0x3FE0 leaves the runtime registers 0x20 bytes, which end just
      // where their first interrupter set would begin; 0x3FFC leaves room for a single 4-byte
      // doorbell.
      model_->overrideCapability(GetParam().offset, GetParam().value);
    }
    XhciDriverFixture<XhciBadRegistersTest>::SetUp();
  }
  void TearDown() override {
    // Reverse of SetUp: the model must outlive what the base still takes down.
    XhciDriverFixture<XhciBadRegistersTest>::TearDown();
    model_.reset();
  }

  std::unique_ptr<devices::XhciModel> model_;
};

TEST_P(XhciBadRegistersTest, TheControllerIsNotStarted) {
  QXC::DeviceNode* found = nullptr;
  // The PCI node must be found first, so that the null xhciHost below means a controller not
  // started and not a missing device.
  ASSERT_EQ(service_->findByName(&found, QXC::kMaskPnp, "PCI\\VEN_1033&DEV_0194", "", ""), 0);
  found->releaseReference();
  EXPECT_EQ(static_cast<QXC::PciNode*>(found)->xhciHost, nullptr);
}

// The model's BAR 0 is 16 KB.
INSTANTIATE_TEST_SUITE_P(
    Registers, XhciBadRegistersTest,
    ::testing::Values(BadRegister{"runtime registers past the end", 0x18, 0x3FE0},
                      BadRegister{"doorbells past the end", 0x14, 0x3FFC},
                      BadRegister{"all ones", ~0u, 0}),
    [](const ::testing::TestParamInfo<BadRegister>& info) {
      std::string name = info.param.what;
      // Test names allow only letters, digits and underscores: "all ones" becomes "all_ones".
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace orvane_test
