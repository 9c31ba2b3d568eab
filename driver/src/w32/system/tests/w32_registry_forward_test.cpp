// The registry exports at task level against an application whose
// advapi32 records what reaches it: key values cross unchanged, security
// attributes never cross, buffers cross with the size their count gives
// (or as null), and the application's status is the result.
#include "w32_task_fixture.h"

#include "w32/system/registryexports.h"

#include "win32/modules.h"
#include "win32/registry.h"

#include <cstring>
#include <string>

namespace orvane_test {
namespace {

using QXC::W32::RegistryExports;

// What the last recorded call received.
struct Received {
  // Written by the RegOpenKeyExW entry alone; the other recorders leave it as it was.
  uint64_t key = 0;
  // This flag and the three after it hold whether the pointer arrived non-null, never the pointer
  // itself. A recorder sets just its own fields, so the rest keep what an earlier call left.
  bool security = false;
  bool disposition = false;
  bool data = false;
  bool name = false;
  // The byte count of the latest RegSetValueExW; queries do not touch it.
  DWORD bytes = 0;
} received;

// Each recorder notes its arguments and then calls the real registry function with the same ones,
// so statuses and data in the tests come from a working registry. The unary plus turns a
// captureless lambda into a plain function pointer, which the cast to void* needs.
win32::ModuleExports recordingAdvapi32() {
  return {
      {"RegOpenKeyExW", reinterpret_cast<void*>(+[](HKEY key, const WCHAR* sub, DWORD o, REGSAM s, HKEY* result) {
         received.key = uint64_t(uintptr_t(key));
         return ::RegOpenKeyExW(key, sub, o, s, result);
       })},
      {"RegCreateKeyExA",
       reinterpret_cast<void*>(+[](HKEY key, const char* sub, DWORD r, const char* c, DWORD o, REGSAM s,
                                   const void* security, HKEY* result, DWORD* disposition) {
         received.security = security != nullptr;
         received.disposition = disposition != nullptr;
         return ::RegCreateKeyExA(key, sub, r, c, o, s, security, result, disposition);
       })},
      {"RegQueryValueExA",
       reinterpret_cast<void*>(+[](HKEY key, const char* n, DWORD* r, DWORD* t, BYTE* data, DWORD* bytes) {
         // Both query recorders share this field, so a check must directly follow the call it is
         // about.
         received.data = data != nullptr;
         return ::RegQueryValueExA(key, n, r, t, data, bytes);
       })},
      {"RegQueryValueExW",
       reinterpret_cast<void*>(+[](HKEY key, const WCHAR* n, DWORD* r, DWORD* t, BYTE* data, DWORD* bytes) {
         received.data = data != nullptr;
         return ::RegQueryValueExW(key, n, r, t, data, bytes);
       })},
      {"RegSetValueExW",
       reinterpret_cast<void*>(+[](HKEY key, const WCHAR* n, DWORD r, DWORD t, const BYTE* data, DWORD bytes) {
         received.data = data != nullptr;
         received.bytes = bytes;
         return ::RegSetValueExW(key, n, r, t, data, bytes);
       })},
      {"RegEnumKeyExA", reinterpret_cast<void*>(+[](HKEY key, DWORD i, char* name, DWORD* count, DWORD* r, char* c,
                                                    DWORD* cc, void* w) {
         received.name = name != nullptr;
         return ::RegEnumKeyExA(key, i, name, count, r, c, cc, w);
       })},
      {"RegEnumKeyExW", reinterpret_cast<void*>(&::RegEnumKeyExW)},
      {"RegCloseKey", reinterpret_cast<void*>(&::RegCloseKey)},
  };
}

class W32RegistryForwarding : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    win32::resetRegistry();
    // The record is a global that outlives a test; without this a flag set by one test would still
    // be set in the next.
    received = {};
    win32::registerModule("advapi32.dll", recordingAdvapi32());
  }
  void TearDown() override {
    // GoogleTest runs TearDown for a skipped test too, hence the check before the module and the
    // registry are touched.
    if (!IsSkipped()) {
      win32::unregisterModule("advapi32.dll");
      win32::resetRegistry();
    }
    W32TaskFixture::TearDown();
  }
  // Runs the body on a task while the ticker and the process scope are alive. The ASSERT returns
  // from this helper only, so a test goes on past a failed run and still closes its key.
  void onTaskOfA(std::function<void()> body) {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    ASSERT_TRUE(onTask(body));
  }
  // HKEY_CURRENT_USER\Software\Probe with a few values, made in the application.
  static HKEY probeKey() {
    // The caller owns the returned key and must close it; the child's handle is closed here, while
    // its registry entry stays for the enumeration test.
    HKEY key = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Probe", 0, nullptr, 0, 0, nullptr, &key, nullptr), 0);
    const char16_t text[] = u"0123456789";  // 22 bytes
    EXPECT_EQ(::RegSetValueExW(key, u"text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
    HKEY child = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(key, u"child", 0, nullptr, 0, 0, nullptr, &child, nullptr), 0);
    ::RegCloseKey(child);
    return key;
  }
};

// The 32-bit value 0x80000001 sign-extended to 64 bits, as Windows defines HKEY_CURRENT_USER for
// 64-bit programs.
constexpr uint64_t kCurrentUser = 0xFFFFFFFF80000001ull;

TEST_F(W32RegistryForwarding, KeysCrossUnchangedAndTheOpenedKeyFillsAllEightBytes) {
  HKEY key = probeKey();
  onTaskOfA([&] {
    // The pattern fills all eight bytes, so a result written as four would leave 0xAAAAAAAA in the
    // upper half and fail the comparison of upper halves below.
    uint64_t opened = 0xAAAAAAAAAAAAAAAAull;
    EXPECT_EQ(RegistryExports::RegOpenKeyExW(kCurrentUser, u"Software\\Probe", 0, 0x20019, &opened), 0);
    EXPECT_EQ(received.key, kCurrentUser);
    EXPECT_NE(opened, 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(opened >> 32, uint64_t(uintptr_t(key)) >> 32) << "a handle of the application, whole";
    EXPECT_EQ(RegistryExports::RegCloseKey(opened), 0);
    // What is no key: the application's status, unchanged.
    EXPECT_EQ(RegistryExports::RegCloseKey(0x1234567), int32_t(ERROR_INVALID_HANDLE));
  });
  ::RegCloseKey(key);
}

TEST_F(W32RegistryForwarding, SecurityAttributesNeverReachTheApplication) {
  onTaskOfA([] {
    uint64_t made = 0;
    // The attributes must be non-null here, or the false flag below would prove nothing.
    uint8_t attributes[24] = {24};
    EXPECT_EQ(RegistryExports::RegCreateKeyExA(kCurrentUser, "Software\\Made", 0, nullptr, 0, 0xF003F, attributes,
                                               &made, nullptr),
              0);
    EXPECT_FALSE(received.security);
    // The caller passed null for the disposition, and null is what has to arrive.
    EXPECT_FALSE(received.disposition);
    EXPECT_NE(made, 0u);
    RegistryExports::RegCloseKey(made);
  });
}

TEST_F(W32RegistryForwarding, ValueBuffersCrossAsTheirCountSaysOrNotAtAll) {
  HKEY key = probeKey();
  const uint64_t k = uint64_t(uintptr_t(key));
  onTaskOfA([&] {
    // A size query: no data crosses, the size comes back.
    uint32_t type = 0, bytes = 0x55;
    EXPECT_EQ(RegistryExports::RegQueryValueExA(k, "text", nullptr, &type, nullptr, &bytes), 0);
    EXPECT_FALSE(received.data);
    // The stored 22 bytes are 11 UTF-16 units with the terminator, so the narrow query reports 11.
    EXPECT_EQ(bytes, 11u);
    EXPECT_EQ(type, REG_SZ);
    // A buffer with a count of 0 goes as null.
    uint8_t data[32];
    bytes = 0;
    RegistryExports::RegQueryValueExA(k, "text", nullptr, &type, data, &bytes);
    EXPECT_FALSE(received.data);
    // No count: no buffer either.
    RegistryExports::RegQueryValueExA(k, "text", nullptr, &type, data, nullptr);
    EXPECT_FALSE(received.data);
    // Ten bytes cross for the wide query of ten: the rest stays the caller's.
    std::memset(data, 0xEE, sizeof data);
    // Ten is less than the 22 bytes stored: the call fails, the count becomes the size needed, and
    // no byte of the buffer changes.
    bytes = 10;
    EXPECT_EQ(RegistryExports::RegQueryValueExW(k, u"text", nullptr, &type, data, &bytes), int32_t(ERROR_MORE_DATA));
    EXPECT_TRUE(received.data);
    EXPECT_EQ(bytes, 22u);
    for (uint8_t b : data) EXPECT_EQ(b, 0xEE);
    // With room for 32, the value fills bytes 0 to 21, terminator included, so byte 22 is the
    // first that must keep its fill.
    bytes = 32;
    EXPECT_EQ(RegistryExports::RegQueryValueExW(k, u"text", nullptr, &type, data, &bytes), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)), u"0123456789");
    EXPECT_EQ(data[22], 0xEE);
    // Setting: no data for 0 bytes, exactly the count otherwise.
    EXPECT_EQ(RegistryExports::RegSetValueExW(k, u"empty", 0, REG_BINARY, data, 0), 0);
    // The successful query before left this flag true, so false can only come from the set call
    // with 0 bytes.
    EXPECT_FALSE(received.data);
    EXPECT_EQ(RegistryExports::RegSetValueExW(k, u"twelve", 0, REG_BINARY, data, 12), 0);
    EXPECT_TRUE(received.data);
    EXPECT_EQ(received.bytes, 12u);
  });
  // Read back directly from the registry, outside the task, to show that 12 bytes were stored and
  // not the whole 32-byte buffer.
  DWORD bytes = 0;
  EXPECT_EQ(::RegQueryValueExW(key, u"twelve", nullptr, nullptr, nullptr, &bytes), 0);
  EXPECT_EQ(bytes, 12u);
  ::RegCloseKey(key);
}

TEST_F(W32RegistryForwarding, EnumeratedNamesComeBackWithTheCountTheApplicationWrote) {
  HKEY key = probeKey();
  const uint64_t k = uint64_t(uintptr_t(key));
  onTaskOfA([&] {
    char16_t name[8];
    std::memset(name, 0xEE, sizeof name);
    // Counted in characters, not bytes: 8 go in as the capacity, and 5 come back for "child"
    // without its terminator.
    uint32_t count = 8;
    EXPECT_EQ(RegistryExports::RegEnumKeyExW(k, 0, name, &count, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::u16string(name), u"child");
    // The probe key has a single child, so index 1 is already past the end.
    EXPECT_EQ(RegistryExports::RegEnumKeyExW(k, 1, name, &count, nullptr, nullptr, nullptr, nullptr),
              int32_t(ERROR_NO_MORE_ITEMS));
    // No count: the name buffer goes as null and nothing comes back into it.
    char narrow[8];
    std::memset(narrow, 0xEE, sizeof narrow);
    EXPECT_EQ(RegistryExports::RegEnumKeyExA(k, 0, narrow, nullptr, nullptr, nullptr, nullptr, nullptr),
              int32_t(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(received.name);
    for (char c : narrow) EXPECT_EQ(uint8_t(c), 0xEE);
  });
  ::RegCloseKey(key);
}

}  // namespace
}  // namespace orvane_test
