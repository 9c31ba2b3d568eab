// The network and miscellaneous exports on an activated driver, called at
// task level as a kernel DLL calls them: what crosses to the application for
// bad lengths, null pointers and oversized sets (seen by a recording
// Ws2_32.dll of the application), what fails at once without a round trip,
// what the application's Windows Sockets refuses (sockets it did not make),
// and the native helpers' edges.
#include "w32_task_fixture.h"

#include "hw/cpus.h"
#include "w32/netmisc/apintdll.h"
#include "w32/netmisc/apismall.h"
#include "w32/netmisc/apiws2.h"
#include "win32/modules.h"
#include "win32/winsock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiDbgHelp;
using QXC::W32::ApiNtdll;
using QXC::W32::ApiShlwApi;
using QXC::W32::ApiWs2;

// What the recording Ws2_32.dll saw of the last call.
struct Seen {
  int calls = 0;
  bool nullPointer = false;
  int32_t length = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> entries;
};
Seen seen;

constexpr int32_t kAnswer = 42;

int32_t seenConnect(uint64_t, const void* name, int32_t namelen) {
  ++seen.calls;
  seen.nullPointer = name == nullptr;
  seen.length = namelen;
  seen.bytes.clear();
  const int32_t bytes = namelen < 16 ? namelen : 16;
  if (name != nullptr && bytes > 0) {
    seen.bytes.assign(static_cast<const uint8_t*>(name), static_cast<const uint8_t*>(name) + bytes);
  }
  return kAnswer;
}

// Keeps every second socket of the read set, as a select that found those ready.
int32_t seenSelect(int32_t, void* reads, void*, void*, const void*) {
  ++seen.calls;
  seen.nullPointer = reads == nullptr;
  seen.entries.clear();
  if (reads == nullptr) return 0;
  uint32_t count = 0;
  std::memcpy(&count, reads, 4);
  auto* entries = static_cast<uint8_t*>(reads) + 8;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t s = 0;
    std::memcpy(&s, entries + i * 8, 8);
    seen.entries.push_back(s);
    if (i % 2 == 0) std::memcpy(entries + (kept++) * 8, &s, 8);
  }
  std::memcpy(reads, &kept, 4);
  return int32_t(kept);
}

// Writes 100 bytes of 0x5A, as a receive that found 100 bytes waiting.
int32_t seenRecv(uint64_t, void* buf, int32_t len, int32_t) {
  ++seen.calls;
  seen.nullPointer = buf == nullptr;
  seen.length = len;
  if (buf == nullptr) return -1;
  std::memset(buf, 0x5A, 100);
  return 100;
}

int32_t seenGetsockopt(uint64_t, int32_t, int32_t, void* value, int32_t* length) {
  ++seen.calls;
  seen.nullPointer = value == nullptr && length == nullptr;
  if (length != nullptr) {
    seen.length = *length;
    *length = 4;
  }
  if (value != nullptr) std::memset(value, 0x11, 4);
  return 0;
}

int32_t seenIoctl(uint64_t, uint32_t, uint32_t* argument) {
  ++seen.calls;
  seen.nullPointer = argument == nullptr;
  if (argument != nullptr) *argument = 0xFEED;
  return 0;
}

class W32Netmisc : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    seen = Seen{};
  }
  void TearDown() override {
    if (!IsSkipped()) win32::unregisterModule("ws2_32.dll");  // the built-in library again
    W32TaskFixture::TearDown();
  }
  static void record() {
    win32::registerModule("ws2_32.dll", {
                                            {"connect", reinterpret_cast<void*>(&seenConnect)},
                                            {"select", reinterpret_cast<void*>(&seenSelect)},
                                            {"recv", reinterpret_cast<void*>(&seenRecv)},
                                            {"getsockopt", reinterpret_cast<void*>(&seenGetsockopt)},
                                            {"ioctlsocket", reinterpret_cast<void*>(&seenIoctl)},
                                        });
  }
};

TEST_F(W32Netmisc, ConnectSendsNoMoreThanTheAddressAndRefusesOtherFamiliesAtOnce) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  uint8_t address[64];
  std::memset(address, 0xEE, sizeof address);
  address[0] = 2;  // AF_INET
  address[1] = 0;
  struct Case {
    const char* what;
    const void* name;
    int32_t namelen;
    int32_t result;
    int calls;
    bool nullCrosses;
    int32_t lengthCrossing;
  };
  const Case cases[] = {
      {"a longer namelen crosses as the SOCKADDR_IN's 16 bytes", address, 64, kAnswer, 1, false, 16},
      {"a namelen of 16 crosses unchanged", address, 16, kAnswer, 1, false, 16},
      {"a short namelen crosses with no more bytes than it names", address, 8, kAnswer, 1, false, 8},
      {"a namelen without room for the family crosses as null", address, 1, kAnswer, 1, true, 1},
      {"a null address crosses as null", nullptr, 16, kAnswer, 1, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen = Seen{};
    int32_t result = 0;
    ASSERT_TRUE(onTask([&] { result = ApiWs2::connect(7, c.name, c.namelen); }));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_EQ(seen.nullPointer, c.nullCrosses);
    EXPECT_EQ(seen.length, c.lengthCrossing);
    if (!c.nullCrosses) {
      ASSERT_EQ(seen.bytes.size(), size_t(c.lengthCrossing));
      EXPECT_EQ(std::memcmp(seen.bytes.data(), address, seen.bytes.size()), 0);
    }
  }
  uint8_t six[28] = {23, 0};  // AF_INET6
  seen = Seen{};
  int32_t result = 0;
  uint32_t error = 0;
  ASSERT_TRUE(onTask([&] {
    QXC::Task::current()->lastError = 1234;
    result = ApiWs2::connect(7, six, 28);
    error = lastError();
  }));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(seen.calls, 0) << "no round trip";
  EXPECT_EQ(error, 1234u) << "the last error stays";
}

TEST_F(W32Netmisc, SetsCrossWithAllTheirSocketsAndACountBeyondAnySetFailsAtOnce) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  struct Case {
    uint32_t sockets;
    int32_t result;
    int calls;
  };
  // 31 entries fit the usual block; 40 and the largest set cross whole.
  for (const Case& c : {Case{3, 2, 1}, Case{31, 16, 1}, Case{40, 20, 1}, Case{1024, 512, 1}, Case{1025, -1, 0},
                        Case{0xFFFFFFFFu, -1, 0}}) {
    SCOPED_TRACE(c.sockets);
    seen = Seen{};
    const uint32_t stored = c.sockets <= 1024 ? c.sockets : 1024;
    std::vector<uint8_t> set(8 + 8 * size_t(stored), 0);
    std::memcpy(set.data(), &c.sockets, 4);
    for (uint32_t i = 0; i < stored; ++i) {
      const uint64_t s = 0x1000 + i;
      std::memcpy(set.data() + 8 + 8 * i, &s, 8);
    }
    int32_t result = 0;
    ASSERT_TRUE(onTask([&] { result = ApiWs2::select(0, set.data(), nullptr, nullptr, nullptr); }));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(seen.calls, c.calls);
    if (c.calls == 0) continue;
    ASSERT_EQ(seen.entries.size(), size_t(c.sockets)) << "every socket of the set reached the application";
    for (uint32_t i = 0; i < c.sockets; ++i) EXPECT_EQ(seen.entries[i], 0x1000u + i);
    uint32_t kept = 0;
    std::memcpy(&kept, set.data(), 4);
    EXPECT_EQ(kept, uint32_t(c.result)) << "the answer's set came back";
    uint64_t second = 0;
    if (kept > 1) std::memcpy(&second, set.data() + 16, 8);
    if (kept > 1) EXPECT_EQ(second, 0x1002u);
  }
}

TEST_F(W32Netmisc, BuffersCrossOnlyWithTheirPointerAndAPositiveLength) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  // recv copies its whole buffer back: the bytes past the data keep theirs.
  std::vector<uint8_t> buffer(1500, 0xC3);
  int32_t result = 0;
  ASSERT_TRUE(onTask([&] { result = ApiWs2::recv(7, buffer.data(), 1500, 0); }));
  EXPECT_EQ(result, 100);
  EXPECT_EQ(buffer[99], 0x5A);
  EXPECT_EQ(buffer[100], 0xC3);
  EXPECT_EQ(buffer[1499], 0xC3);
  for (int32_t len : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(len);
    seen = Seen{};
    ASSERT_TRUE(onTask([&] { result = ApiWs2::recv(7, buffer.data(), len, 0); }));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.nullPointer) << "no block of that length";
    EXPECT_EQ(seen.length, len);
  }
  // getsockopt without optlen sends neither buffer; with it, its size.
  seen = Seen{};
  uint32_t option = 0;
  ASSERT_TRUE(onTask([&] { result = ApiWs2::getsockopt(7, 0xFFFF, 0x1008, &option, nullptr); }));
  EXPECT_TRUE(seen.nullPointer);
  EXPECT_EQ(option, 0u);
  int32_t length = 4;
  ASSERT_TRUE(onTask([&] { result = ApiWs2::getsockopt(7, 0xFFFF, 0x1008, &option, &length); }));
  EXPECT_EQ(seen.length, 4);
  EXPECT_EQ(option, 0x11111111u);
  EXPECT_EQ(length, 4);
}

TEST_F(W32Netmisc, IoctlsocketForwardsItsFourCommandsOnly) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  struct Case {
    uint32_t command;
    int32_t result;
    int calls;
  };
  for (const Case& c : {Case{0x8004667E, 0, 1}, Case{0x4004667F, 0, 1}, Case{0x40047307, 0, 1},
                        Case{0xC8000014, 0, 1}, Case{0x8004667D, -1, 0}, Case{0, -1, 0}}) {
    SCOPED_TRACE(c.command);
    seen = Seen{};
    uint32_t argument[4] = {1, 2, 3, 4};
    int32_t result = 0;
    ASSERT_TRUE(onTask([&] { result = ApiWs2::ioctlsocket(7, int32_t(c.command), argument); }));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_EQ(argument[0], c.calls == 1 ? 0xFEEDu : 1u);
  }
}

TEST_F(W32Netmisc, TheApplicationsSocketsAreOnlyThoseItMade) {
  unsigned char data[408];
  ASSERT_EQ(win32::winsock::WSAStartup(0x0202, data), 0);
  // Descriptor 0 is open in every process but no socket of the library's.
  EXPECT_EQ(win32::winsock::closesocket(0), -1);
  EXPECT_EQ(GetLastError(), win32::WSAENOTSOCK);
  EXPECT_GE(fcntl(0, F_GETFD), 0) << "the descriptor stays open";
  uint8_t set[16] = {1};
  EXPECT_EQ(win32::winsock::select(0, set, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(GetLastError(), win32::WSAENOTSOCK);
  EXPECT_EQ(win32::winsock::send(0, "x", 1, 0), -1);
  EXPECT_EQ(GetLastError(), win32::WSAENOTSOCK);
  const uint32_t huge = 5000;
  std::memcpy(set, &huge, 4);
  EXPECT_EQ(win32::winsock::__WSAFDIsSet(0, set), 0) << "a count beyond any set is not read";
  EXPECT_EQ(win32::winsock::WSACleanup(), 0);
}

TEST_F(W32Netmisc, TheNativeHelpersKeepToTheirEdges) {
  struct Text {
    const char* text;
    int32_t family;
    int32_t result;
    uint8_t bytes[4];
  };
  const Text texts[] = {
      {"192.168.1.20", 2, 1, {0xC0, 0xA8, 0x01, 0x14}}, {"300.1.2.3", 2, 1, {0x2C, 0x01, 0x02, 0x03}},
      {"-1.0.0.1", 2, 1, {0xFF, 0x00, 0x00, 0x01}},     {"1.2.3.4 and more", 2, 1, {1, 2, 3, 4}},
      {"10.0.0", 2, 0, {0xAA, 0xAA, 0xAA, 0xAA}},       {"", 2, 0, {0xAA, 0xAA, 0xAA, 0xAA}},
      {nullptr, 2, 0, {0xAA, 0xAA, 0xAA, 0xAA}},        {"::1", 23, 0, {0xAA, 0xAA, 0xAA, 0xAA}},
      {"1.2.3.4", 0, 0, {0xAA, 0xAA, 0xAA, 0xAA}},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.text != nullptr ? t.text : "null");
    uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ApiWs2::inet_pton(t.family, t.text, buf), t.result);
    EXPECT_EQ(std::memcmp(buf, t.bytes, 4), 0);
    std::u16string wide;
    if (t.text != nullptr) wide.assign(t.text, t.text + std::strlen(t.text));
    uint8_t wideBuf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ApiWs2::InetPtonW(t.family, t.text != nullptr ? wide.c_str() : nullptr, wideBuf), t.result);
    EXPECT_EQ(std::memcmp(wideBuf, t.bytes, 4), 0);
  }
  EXPECT_EQ(ApiWs2::htons(0x12345678u), 0x7856u);
  EXPECT_EQ(ApiWs2::htonl(0x12345678u), 0x78563412u);

  struct Path {
    std::u16string path;
    std::u16string after;
    ptrdiff_t result;
  };
  const std::u16string longPath(300, u'a');
  std::u16string longSlash = longPath;
  longSlash[259] = u'\\';
  const Path paths[] = {
      {u"C:\\dir\\", u"C:\\dir", 6}, {u"C:\\dir", u"C:\\dir", 5}, {u"\\", u"", 0}, {u"", u"", 0},
      {longPath, longPath, 259},       {longSlash, longPath.substr(0, 259), 259},
  };
  for (const Path& p : paths) {
    std::u16string text = p.path;
    char16_t* result = ApiShlwApi::PathRemoveBackslashW(text.data());
    EXPECT_EQ(result - text.data(), p.result);
    EXPECT_EQ(std::u16string(text.c_str()), p.after);
  }
  EXPECT_EQ(ApiShlwApi::PathRemoveBackslashW(nullptr), nullptr);

  EXPECT_EQ(ApiNtdll::_alldiv(-7, 2), -3);
  EXPECT_EQ(ApiNtdll::_allrem(-7, 2), -1);
  EXPECT_EQ(ApiNtdll::_allrem(7, -2), 1);
  EXPECT_EQ(ApiNtdll::_aulldiv(~0ull, 2), (1ull << 63) - 1);
  EXPECT_EQ(ApiNtdll::_aullrem(~0ull, 2), 1u);
  EXPECT_EQ(ApiNtdll::_allmul(1ll << 32, 1ll << 32), 0);
  EXPECT_EQ(ApiNtdll::_allmul(-3, 5), -15);
  const uint32_t dedicated = uint32_t(QXC::Cpus::_current->dedicatedCount);
  EXPECT_EQ(ApiNtdll::GetActiveProcessorCount(0), dedicated);
  EXPECT_EQ(ApiNtdll::GetActiveProcessorCount(0xFFFF), dedicated);
  EXPECT_EQ(ApiNtdll::GetActiveProcessorCount(0x1FFFF), dedicated) << "only the low 16 bits count";
  EXPECT_EQ(ApiNtdll::GetActiveProcessorCount(1), 0u);
}

int32_t __attribute__((ms_abi)) countModules(const char*, uint32_t, uint32_t, void* context) {
  ++*static_cast<int*>(context);
  return 1;
}

TEST_F(W32Netmisc, OnlyThePseudoHandleOfTheCallingProcessIsWalked) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int calls = 0;
  int32_t pseudo = 0;
  int32_t null = 0;
  int32_t other = 0;
  ASSERT_TRUE(onTask([&] {
    pseudo = ApiDbgHelp::EnumerateLoadedModules(reinterpret_cast<void*>(~uintptr_t(0)), countModules, &calls);
    null = ApiDbgHelp::EnumerateLoadedModules(nullptr, countModules, &calls);
    other = ApiDbgHelp::EnumerateLoadedModules(reinterpret_cast<void*>(uintptr_t(0x44)), countModules, &calls);
  }));
  EXPECT_EQ(pseudo, 1) << "TRUE with no kernel DLL loaded";
  EXPECT_EQ(null, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvane_test
