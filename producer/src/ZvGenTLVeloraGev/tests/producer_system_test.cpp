// The system module: the adapter configuration file matched against the
// backend's adapters, list updates, TL_INFO and the system registers. The
// backend's adapter list is given by a link of the test's own.
#include "ZvGevAdapterConfig.h"
#include "ZvGevBackendLink.h"
#include "ZvGevController.h"
#include "ZvGevSystem.h"
#include "win32/sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// ZvMatchAdapters is tested alone on fixed names, and then ZvGevSystem runs on a fake backend with
// a real configuration file in a temporary directory. The usual path is to write the file, open
// the system, update the interface list and only then query it, because interfaces appear with an
// update and not with the open. The update is started either by a direct call or by a register
// write. The fixture also starts and closes the process-wide controller around each test, so no
// state is carried from one test to the next.
TEST(AdapterConfig, LinesMatchWhenEveryPieceNamesAnAdapter) {
  const std::vector<ZvString> adapters = {"Intel I210 devA", "Intel I210 devB", "Intel I210 devC"};
  struct Case {
    const char* line;
    bool interface;
    std::vector<size_t> matched;
  };
  // The cases fit one rule: a line is an interface when it has as many matches as pieces.
  // devB;devX has two pieces and one match, I210 has one piece and three matches, and both fail;
  // devA;devA has two of each and passes.
  const Case cases[] = {
      {"devA", true, {0}},
      {"devB;devC", true, {1, 2}},
      {"DEVA", true, {0}},                // letter case does not matter
      {"devB;devX", false, {1}},          // one link of a dual link missing
      {";devA;;", true, {0}},             // empty pieces are dropped
      {"I210", false, {0, 1, 2}},         // three matches for one piece
      {"", false, {0, 1, 2}},             // the empty piece occurs in every name
      {"devA;devA", true, {0, 0}},        // two pieces, the same adapter twice
      {"nothing", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<size_t> matched;
    auto info = ZvMatchAdapters(adapters, c.line, &matched);
    // The matches are handed out even when the line gives no interface, so a caller must go by the
    // returned value and not by a filled list.
    EXPECT_EQ(matched, c.matched);
    EXPECT_EQ(info.has_value(), c.interface);
    if (info) {
      // The id is the line exactly as written, with its letter case and surplus semicolons: DEVA
      // stays DEVA although the adapter is spelled devA.
      EXPECT_EQ(info->interfaceID.str(), c.line);
    }
  }
  std::vector<size_t> matched;
  EXPECT_TRUE(ZvMatchAdapters({"only one"}, "", &matched).has_value()) << "a blank line with one adapter";
}

class FakeBackend final : public ZvGevBackendLink {
 public:
  bool Open() override { return opens; }
  bool UpdateAdapters() override { return true; }
  std::vector<ZvString> AdapterNames() override { return names; }
  // No network interfaces: opening an interface is the system tests' (peer) part.
  std::shared_ptr<NXI::NetworkInterfaceBase> CreateNetworkInterface(const std::vector<size_t>&) override {
    return nullptr;
  }
  bool GetIncreasedInterruptInterval() override { return increased; }
  void SetIncreasedInterruptInterval(bool enabled) override { increased = enabled; }
  // These fields are public so that a test can change what the backend reports between two calls
  // on a running system.
  bool opens = true;
  bool increased = false;
  std::vector<ZvString> names = {"devA", "devB", "devC"};
};

class SystemModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    root_ = std::filesystem::temp_directory_path() / ("gentl-system-" + std::to_string(getpid()));
    // The root must be in the environment before hostPathOf is asked for the configuration path,
    // since the directory for the file is created at the place it returns.
    setenv("ORVANE_SANDBOX_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(win32::hostPathOf(kZvAdapterConfigPath)).parent_path());
    // If this fails, GoogleTest skips the test body but still calls TearDown, which copes with a
    // system that was never created.
    ASSERT_EQ(ZvGevController::Instance().Init(), GC_ERR_SUCCESS);
    backend_ = std::make_shared<FakeBackend>();
    system_ = std::make_unique<ZvGevSystem>(backend_);
  }
  void TearDown() override {
    // The order reverses SetUp: the module goes before the controller closes, and the directory is
    // removed last, when nothing is left to read the file.
    system_.reset();
    ZvGevController::Instance().Close();
    unsetenv("ORVANE_SANDBOX_ROOT");
    std::filesystem::remove_all(root_);
  }
  void writeConfig(const std::string& text) {
    // Binary mode keeps a carriage return as the test wrote it. The file is replaced as a whole,
    // and the temporary stream closes it at the end of the statement, so the next update sees the
    // full text.
    std::ofstream(win32::hostPathOf(kZvAdapterConfigPath), std::ios::binary) << text;
  }
  std::string interfaceID(uint32_t index) {
    char id[256];
    size_t size = sizeof id;
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(system_->GetInterfaceID(index, id, &size), GC_ERR_SUCCESS);
    return id;
  }
  uint32_t count() {
    uint32_t n = 0;
    EXPECT_EQ(system_->GetNumInterfaces(&n), GC_ERR_SUCCESS);
    return n;
  }
  uint32_t readRegister(uint64_t address) {
    uint32_t value = 0;
    size_t size = sizeof value;
    EXPECT_EQ(system_->ReadPort(address, &value, &size), GC_ERR_SUCCESS);
    return value;
  }

  std::filesystem::path root_;
  std::shared_ptr<FakeBackend> backend_;
  std::unique_ptr<ZvGevSystem> system_;
};

TEST_F(SystemModule, SingleAndDualLinksArePublishedOnUpdate) {
  writeConfig("devA\ndevB;devC\n");
  ASSERT_EQ(system_->Open(), GC_ERR_SUCCESS);
  EXPECT_EQ(count(), 0u) << "nothing before the first update";
  bool changed = false;
  ASSERT_EQ(system_->UpdateInterfaceList(&changed, 2500), GC_ERR_SUCCESS);
  EXPECT_TRUE(changed);
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(interfaceID(0), "devA");
  EXPECT_EQ(interfaceID(1), "devB;devC");
  // With file and adapters unchanged, the second update must report no change even though it
  // succeeds and changed still holds true from the first.
  ASSERT_EQ(system_->UpdateInterfaceList(&changed, 2500), GC_ERR_SUCCESS);
  EXPECT_FALSE(changed);

  writeConfig("devB;devC\r\n");
  ASSERT_EQ(system_->UpdateInterfaceList(&changed, 2500), GC_ERR_SUCCESS);
  EXPECT_TRUE(changed);
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(interfaceID(0), "devB;devC") << "the carriage return before the line feed is dropped";
  char id[8];
  size_t size = sizeof id;
  // One interface is left, so index 1, equal to the count, is the first invalid one.
  EXPECT_EQ(system_->GetInterfaceID(1, id, &size), GC_ERR_INVALID_INDEX);
  EXPECT_EQ(system_->Close(), GC_ERR_SUCCESS);
  EXPECT_EQ(system_->Close(), GC_ERR_ERROR);
}

TEST_F(SystemModule, AMissingFileOrAMissingLinkPublishesNothing) {
  ASSERT_EQ(system_->Open(), GC_ERR_SUCCESS);
  bool changed = true;
  // No file was written yet, and that is not an error: the update succeeds with an empty list.
  ASSERT_EQ(system_->UpdateInterfaceList(&changed, 2500), GC_ERR_SUCCESS);
  EXPECT_EQ(count(), 0u);
  // Now devB;devC has two pieces but one match, so the dual link is withheld as a whole and not
  // published as a single link.
  backend_->names = {"devB"};
  writeConfig("devB;devC");
  ASSERT_EQ(system_->UpdateInterfaceList(&changed, 2500), GC_ERR_SUCCESS);
  EXPECT_EQ(count(), 0u);
}

TEST_F(SystemModule, InterfaceInfoByIdInAnyCase) {
  writeConfig("devA");
  ASSERT_EQ(system_->Open(), GC_ERR_SUCCESS);
  // The changed flag is optional; a null pointer is accepted.
  ASSERT_EQ(system_->UpdateInterfaceList(nullptr, 2500), GC_ERR_SUCCESS);
  char text[64];
  size_t size = sizeof text;
  INFO_DATATYPE type = 0;
  ASSERT_EQ(system_->GetInterfaceInfo("DEVA", INTERFACE_INFO_ID, &type, text, &size), GC_ERR_SUCCESS);
  // The search ignores letter case, but the answer carries the spelling of the configuration file
  // and not that of the caller.
  EXPECT_EQ(std::string(text), "devA");
  EXPECT_EQ(type, INFO_DATATYPE_STRING);
  size = sizeof text;
  EXPECT_EQ(system_->GetInterfaceInfo("devA", 3, &type, text, &size), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(system_->GetInterfaceInfo("devZ", INTERFACE_INFO_ID, &type, text, &size), GC_ERR_INVALID_ID);
  EXPECT_EQ(system_->GetInterfaceInfo(nullptr, INTERFACE_INFO_ID, &type, text, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(system_->GetInterfaceInfo("devA", INTERFACE_INFO_ID, nullptr, text, &size), GC_ERR_INVALID_PARAMETER);
}

TEST_F(SystemModule, TheRegistersFollowTheSelectorAndTheUpdateRegister) {
  writeConfig("devA\ndevB\n");
  ASSERT_EQ(system_->Open(), GC_ERR_SUCCESS);
  EXPECT_EQ(readRegister(0x50614), 0u);
  uint32_t one = 1;
  size_t size = sizeof one;
  // Writing 1 runs the update within the call: the count register goes from 0 to 2 with no wait in
  // between, and the update register already reads 0 again.
  ASSERT_EQ(system_->WritePort(0x5050C, &one, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(readRegister(0x50614), 2u);
  EXPECT_EQ(readRegister(0x5050C), 0u) << "the update has ended";
  EXPECT_EQ(readRegister(0x50504), 1u);
  EXPECT_EQ(readRegister(0x50508), 5u);

  uint32_t selector = 1;
  size = sizeof selector;
  ASSERT_EQ(system_->WritePort(0x50510, &selector, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(readRegister(0x50510), 1u);
  char id[256];
  size = sizeof id;
  ASSERT_EQ(system_->ReadPort(0x50514, id, &size), GC_ERR_SUCCESS);
  // The selector counts from 0, so 1 picks the second line of the file.
  EXPECT_EQ(std::string(id), "devB");
  selector = 2;  // the count: out of range
  size = sizeof selector;
  // An out-of-range selector is not refused when written. It shows in the selected interface's
  // registers instead, which read as an empty id and zeros.
  ASSERT_EQ(system_->WritePort(0x50510, &selector, &size), GC_ERR_SUCCESS);
  size = sizeof id;
  ASSERT_EQ(system_->ReadPort(0x50514, id, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(id), "");
  // The start value of 1 proves that the zero expected below was delivered by the read.
  uint64_t mac = 1;
  size = sizeof mac;
  ASSERT_EQ(system_->ReadPort(0x50618, &mac, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(mac, 0u);
  EXPECT_EQ(readRegister(0x50620), 0u);

  ASSERT_EQ(system_->WritePort(0x5062C, &one, &size), GC_ERR_SUCCESS);
  EXPECT_TRUE(backend_->increased);
  EXPECT_EQ(readRegister(0x5062C), 1u);

  uint16_t shortValue = 0;
  size = sizeof shortValue;
  EXPECT_EQ(system_->ReadPort(0x50504, &shortValue, &size), GC_ERR_BUFFER_TOO_SMALL);
  // The refused read reports the register's full width, so the caller can try again with 4 bytes.
  EXPECT_EQ(size, 4u);
  size = sizeof shortValue;
  EXPECT_EQ(system_->WritePort(0x50510, &shortValue, &size), GC_ERR_BUFFER_TOO_SMALL)
      << "a 2-byte write does not read 4 bytes";
  EXPECT_EQ(system_->ReadPort(0x50700, &one, &size), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(system_->ReadPort(0x50504, nullptr, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(system_->WritePort(0x50504, &one, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(SystemModule, TLInfoCommands) {
  struct Case {
    TL_INFO_CMD command;
    INFO_DATATYPE type;
    std::string text;
  };
  const Case cases[] = {
      {TL_INFO_ID, INFO_DATATYPE_STRING, "QNGenTLGevVelora"},
      {TL_INFO_VENDOR, INFO_DATATYPE_STRING, kZvVendor},
      {TL_INFO_MODEL, INFO_DATATYPE_STRING, "ZUVERERED"},
      {TL_INFO_VERSION, INFO_DATATYPE_STRING, "1.0.0.1"},
      {TL_INFO_TLTYPE, INFO_DATATYPE_STRING, "GEV"},
      {TL_INFO_NAME, INFO_DATATYPE_STRING, "qn_tl_gev_velora.cti"},
      {TL_INFO_DISPLAYNAME, INFO_DATATYPE_STRING, "Orvane Tech. GEV TL"},
  };
  for (const Case& c : cases) {
    char text[128];
    size_t size = sizeof text;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(system_->GetInfo(c.command, &type, text, &size), GC_ERR_SUCCESS) << c.command;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(text), c.text);
  }
  uint32_t value = 0;
  size_t size = sizeof value;
  INFO_DATATYPE type = 0;
  ASSERT_EQ(system_->GetInfo(TL_INFO_GENTL_VER_MINOR, &type, &value, &size), GC_ERR_SUCCESS);
  // This is the same 5 that the register at 0x50508 gives, so the command and the register must be
  // changed together.
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(type, INFO_DATATYPE_UINT32);
  ASSERT_EQ(system_->GetInfo(TL_INFO_CHAR_ENCODING, &type, &value, &size), GC_ERR_SUCCESS);
  // The encoding is reported as a signed type although the version number above is unsigned; a
  // caller has to go by the returned type.
  EXPECT_EQ(type, INFO_DATATYPE_INT32);
  EXPECT_EQ(system_->GetInfo(11, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(SystemModule, AnInterfaceWithoutANetworkInterfaceDoesNotOpen) {
  writeConfig("devA\n");
  ASSERT_EQ(system_->Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(system_->UpdateInterfaceList(nullptr, 2500), GC_ERR_SUCCESS);
  IF_HANDLE handle = nullptr;
  // The id is known, but the fake backend returns no network interface for it. The error therefore
  // differs from the one for an unknown id, and the handle stays null.
  EXPECT_EQ(system_->OpenInterface("devA", &handle), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(system_->OpenInterface("devQ", &handle), GC_ERR_INVALID_ID);
}

TEST_F(SystemModule, ABackendThatCannotOpenLeavesTheSystemClosed) {
  // The switch is set before Open because the fixture has only built the system, not opened it.
  backend_->opens = false;
  EXPECT_EQ(system_->Open(), GC_ERR_ERROR);
  EXPECT_FALSE(system_->IsOpen());
}

}  // namespace
