// A careless or hostile application against the device-enumeration
// functions, called by their dispatch codes as the user-mode library sends
// them: unmapped names and buffers, a buffer that ends on an unmapped page,
// indexes at the ends of their range, enumerator handles that are not the
// caller's. Each call answers with an error code, writes nothing it was not
// asked to, and enumeration still works afterwards.
#include "OrvaneDrv.h"
#include "krnl0lib/devices/uart/tests/uart_card_fixture.h"

#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

// The dispatch codes of the device functions.
constexpr int32_t kEnumDevices = 536;
constexpr int32_t kEnumDevicesEx = 176;
constexpr int32_t kGetDevices = 793;
constexpr int32_t kUpdateDriver = 783;
constexpr int32_t kNameBuffer = 256;

uint64_t word(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
uint64_t word(int64_t v) { return uint64_t(v); }

int32_t call(int32_t code, std::vector<uint64_t> arguments) {
  return ::QX_callDriver(code, arguments.data(), uint32_t(arguments.size()));
}

class DeviceEnumHostileTest : public UartCardFixture<DeviceEnumHostileTest> {
 protected:
  void SetUp() override {
    UartCardFixture<DeviceEnumHostileTest>::SetUp();
    if (HasFatalFailure()) return;
    other_ = win32::Process::create("other.exe", true);
    {
      win32::ProcessThread in(*other_);
      ASSERT_EQ(::QX_openDriver(), 0);
      ASSERT_EQ(::QX_createEvent(&othersEvent_, nullptr, 0), 0);
    }
    // Two pages: the second unmapped, so a buffer can end where memory does.
    pages_ = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages_, MAP_FAILED);
    ASSERT_EQ(mprotect(pages_ + 4096, 4096, PROT_NONE), 0);
  }
  void TearDown() override {
    if (other_ != nullptr) {
      win32::ProcessThread in(*other_);
      ::QX_closeDriver();
    }
    other_.reset();
    if (pages_ != MAP_FAILED) munmap(pages_, 8192);
    UartCardFixture<DeviceEnumHostileTest>::TearDown();
  }
  uint8_t* unmapped() const { return pages_ + 4096; }

  // The names that the enumeration lists, in order.
  std::vector<std::string> names() {
    std::vector<std::string> all;
    win32::ProcessThread in(*app_);
    for (int32_t index = 0; index < 64; ++index) {
      char name[kNameBuffer] = {};
      if (call(kEnumDevices, {word(""), word(index), word(name), 0}) != 0) break;
      all.emplace_back(name);
    }
    return all;
  }

  std::unique_ptr<win32::Process> other_;
  int32_t othersEvent_ = 0;
  uint8_t* pages_ = static_cast<uint8_t*>(MAP_FAILED);
};

TEST_F(DeviceEnumHostileTest, EveryBadArgumentGetsAnErrorAndEnumerationStillWorks) {
  const std::vector<std::string> before = names();
  ASSERT_GE(before.size(), 2u) << "the two serial cards are listed";
  char name[kNameBuffer];
  int32_t count = 0;
  // A buffer of the full size whose last bytes lie on the unmapped page.
  char* shortBuffer = reinterpret_cast<char*>(unmapped()) - 8;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  };
  const std::vector<Case> cases = {
      {"enum: unmapped type", [&] { return call(kEnumDevices, {word(unmapped()), 0, word(name), 0}); }},
      {"enum: unmapped buffer", [&] { return call(kEnumDevices, {word(""), 0, word(unmapped()), 0}); }},
      {"enum: buffer past the mapped page",
       [&] { return call(kEnumDevices, {word(""), 0, word(shortBuffer), 0}); }},
      {"enum: the lowest index", [&] { return call(kEnumDevices, {word(""), word(int64_t(INT32_MIN)), word(name), 0}); }},
      {"enum: the highest index", [&] { return call(kEnumDevices, {word(""), word(int64_t(INT32_MAX)), word(name), 0}); }},
      {"enum ex: unmapped class",
       [&] { return call(kEnumDevicesEx, {word(unmapped()), word(""), 0, 0, word(name), 0}); }},
      {"enum ex: unmapped bus", [&] { return call(kEnumDevicesEx, {word(""), word(unmapped()), 0, 0, word(name), 0}); }},
      {"enum ex: unmapped buffer", [&] { return call(kEnumDevicesEx, {word(""), word(""), 0, 0, word(unmapped()), 0}); }},
      {"enum ex: null buffer", [&] { return call(kEnumDevicesEx, {word(""), word(""), 0, 0, 0, 0}); }},
      {"enum ex: another process's enumerator",
       [&] { return call(kEnumDevicesEx, {word(""), word(""), word(int64_t(othersEvent_)), 0, word(name), 0}); }},
      {"enum ex: a made-up enumerator",
       [&] { return call(kEnumDevicesEx, {word(""), word(""), word(int64_t(0x7FFF1234)), 0, word(name), 0}); }},
      {"enum ex: the highest index",
       [&] { return call(kEnumDevicesEx, {word(""), word(""), 0, word(int64_t(INT32_MAX)), word(name), 0}); }},
      {"get: another process's enumerator",
       [&] {
         return call(kGetDevices, {word(""), word(""), word(int64_t(othersEvent_)), word(&count), word(name), 256, 0});
       }},
      {"get: unmapped count and buffer",
       [&] { return call(kGetDevices, {word(""), word(""), 0, word(unmapped()), word(unmapped()), INT32_MAX, 0}); }},
      {"update: unmapped device name", [&] { return call(kUpdateDriver, {word(unmapped()), word("x.sys"), 0}); }},
      {"update: unmapped file name", [&] { return call(kUpdateDriver, {word(before[0].c_str()), word(unmapped()), 0}); }},
      {"update: a path for the file", [&] { return call(kUpdateDriver, {word(before[0].c_str()), word("..\\x.sys"), 0}); }},
  };
  {
    win32::ProcessThread in(*app_);
    for (const Case& c : cases) {
      std::memset(name, 0x5A, sizeof name);
      EXPECT_NE(c.call(), 0) << c.what;
      EXPECT_EQ(name[0], 0x5A) << c.what << ": nothing written on a failed call";
    }
  }
  EXPECT_EQ(names(), before) << "the driver still lists its devices";
  win32::ProcessThread in(*other_);
  EXPECT_EQ(::QX_closeEvent(othersEvent_), 0) << "the other process's handle was left alone";
}

}  // namespace
}  // namespace orvane_test
