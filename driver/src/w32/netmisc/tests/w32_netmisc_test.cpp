// The network and miscellaneous exports on an activated driver, called at
// task level as a kernel DLL calls them: what crosses to the application for
// bad lengths, null pointers and oversized sets (seen by a recording
// Ws2_32.dll of the application), what fails at once without a round trip,
// what the application's Windows Sockets refuses (sockets it did not make),
// and the native helpers' edges.
#include "w32_task_fixture.h"

#include "hw/cpus.h"
#include "w32/core/environmentexports.h"
#include "w32/netmisc/adapteraddresses.h"
#include "w32/netmisc/adapterinfo.h"
#include "w32/netmisc/apicrypt32.h"
#include "w32/netmisc/apihid.h"
#include "w32/netmisc/apiiphlpapi.h"
#include "w32/netmisc/apintdll.h"
#include "w32/netmisc/apisetupapi.h"
#include "w32/netmisc/apishell32.h"
#include "w32/netmisc/netmiscproviders.h"
#include "win32/shell32.h"
#include "w32/netmisc/apismall.h"
#include "w32/netmisc/apiws2.h"
#include "win32/modules.h"
#include "win32/winsock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiCrypt32;
using QXC::W32::ApiDbgHelp;
using QXC::W32::ApiHid;
using QXC::W32::ApiIphlpApi;
using QXC::W32::ApiNtdll;
using QXC::W32::ApiSetupApi;
using QXC::W32::ApiShlwApi;
using QXC::W32::ApiWs2;

// What the recording Ws2_32.dll saw of the last call.
struct Seen {
  // Zero after a call means it was answered on the driver's side without a round trip, so the
  // tests check this count before they trust the other fields.
  int calls = 0;
  // What counts as null differs by recorder: the name for connect, both pointers together for
  // getsockopt, the device info for the interface detail, the subject pointer for a certificate
  // search.
  bool nullPointer = false;
  // Holds the length exactly as it arrived, negative values included, even where no buffer came
  // with it.
  int32_t length = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> entries;
};
// The recorders are registered as bare function pointers with no context argument, so they share
// this one record. A test assigns a fresh Seen before a call whose count or flags it wants to read
// on their own.
Seen seen;

// Neither 0 nor -1, so a result of 42 can have come from the recorder alone and not from a local
// refusal.
constexpr int32_t kAnswer = 42;

// Takes down what a connect delivers. The length is stored uncut and the bytes up to 16, so a
// length that was not shortened on the way would still show in seen.length.
int32_t seenConnect(uint64_t, const void* name, int32_t namelen) {
  ++seen.calls;
  seen.nullPointer = name == nullptr;
  seen.length = namelen;
  seen.bytes.clear();
  // A namelen of 8 copies 8 bytes and one of 64 copies 16; zero or a negative value fails the test
  // below and leaves bytes empty.
  const int32_t bytes = namelen < 16 ? namelen : 16;
  if (name != nullptr && bytes > 0) {
    seen.bytes.assign(static_cast<const uint8_t*>(name), static_cast<const uint8_t*>(name) + bytes);
  }
  return kAnswer;
}

// Keeps every second socket of the read set, as a select that found those ready.
int32_t seenSelect(int32_t, void* reads, void*, void*, const void*) {
  ++seen.calls;
  // The write set, the except set and the timeout are ignored; the tests pass null for all three.
  seen.nullPointer = reads == nullptr;
  seen.entries.clear();
  // Without a read set there is no count to read, so this must return before the copy below.
  if (reads == nullptr) return 0;
  uint32_t count = 0;
  std::memcpy(&count, reads, 4);
  // The count takes 4 bytes and 4 more are padding, because the 8-byte socket values that follow
  // are aligned to 8.
  auto* entries = static_cast<uint8_t*>(reads) + 8;
  uint32_t kept = 0;
  // Compacts the set in place. With three sockets, indexes 0 and 2 move to slots 0 and 1 and the
  // count becomes 2. The write position is never ahead of the read position, so no entry is
  // overwritten before it has been recorded.
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t s = 0;
    std::memcpy(&s, entries + i * 8, 8);
    seen.entries.push_back(s);
    if (i % 2 == 0) std::memcpy(entries + (kept++) * 8, &s, 8);
  }
  // The shortened count has to go back into the set as well as into the result, because the caller
  // learns from the set which sockets are ready.
  std::memcpy(reads, &kept, 4);
  return int32_t(kept);
}

// Writes 100 bytes of 0x5A, as a receive that found 100 bytes waiting.
int32_t seenRecv(uint64_t, void* buf, int32_t len, int32_t) {
  ++seen.calls;
  seen.nullPointer = buf == nullptr;
  seen.length = len;
  // A null buffer is answered with -1 before the fill, which would otherwise write through it.
  if (buf == nullptr) return -1;
  // Fills 100 bytes whatever len says, so a buffer that crosses must hold at least that many; the
  // tests send either 1500 bytes or a length that arrives as null.
  std::memset(buf, 0x5A, 100);
  return 100;
}

// Answers a 4-byte option value made of 0x11 bytes, which the caller reads as 0x11111111.
int32_t seenGetsockopt(uint64_t, int32_t, int32_t, void* value, int32_t* length) {
  ++seen.calls;
  // Set only if both pointers are missing; one null pointer beside a real one leaves it false.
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
  // The caller's first word turns from its own value into 0xFEED, which shows that the argument
  // was copied back and not just sent.
  if (argument != nullptr) *argument = 0xFEED;
  return 0;
}

// Two adapters whose second links to the first by its own address, with
// a second IPv4 address chained after the records; or the size it needs.
constexpr uint32_t kTwoAdapters = 2 * 704 + 48;
uint32_t seenAdaptersInfo(void* buffer, uint32_t* size) {
  ++seen.calls;
  // The size is read before any check, so this recorder relies on a null size being refused before
  // the call gets here.
  seen.length = int32_t(*size);
  if (buffer == nullptr || *size < kTwoAdapters) {
    *size = kTwoAdapters;
    return 111;  // ERROR_BUFFER_OVERFLOW
  }
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, kTwoAdapters);
  // Both links are addresses in the application's buffer. They mean nothing to the caller until
  // they are moved to the same offsets in its own buffer, which is what the adapter list test
  // looks for.
  const uint64_t second = uint64_t(uintptr_t(b + 704));
  const uint64_t extra = uint64_t(uintptr_t(b + 2 * 704));
  // The link to the next record is the first field, so this makes record 0 lead to record 1 at
  // offset 704. The second record's link stays 0 from the fill and ends the list.
  std::memcpy(b, &second, 8);
  std::memcpy(b + 704 + 440, &extra, 8);  // IpAddressList.Next of the second
  std::memcpy(b + 12, "first", 6);
  std::memcpy(b + 704 + 12, "second", 7);
  // The chained address entry starts at 1408 and its text lies 8 bytes in, after its own link,
  // which stays 0.
  std::memcpy(b + 2 * 704 + 8, "10.1.1.1", 9);
  return 0;
}

// The detail structure and interface data as a 32-bit library sees them.
uint32_t seenDetailSize = 0;
// Kept outside Seen, like seenDetailSize, so assigning a fresh Seen does not clear it.
uint32_t seenInterfaceSize = 0;
int32_t seenDetail(void*, const void* interfaceData, void* detail, uint32_t, uint32_t* required, void* info) {
  ++seen.calls;
  seen.nullPointer = info == nullptr;
  // Both structures begin with their 4-byte size field, so the first word shows whether the
  // caller's value arrived unchanged.
  if (interfaceData != nullptr) std::memcpy(&seenInterfaceSize, interfaceData, 4);
  if (detail != nullptr) std::memcpy(&seenDetailSize, detail, 4);
  // A marker for the way back: the test expects this 99 in the caller's variable.
  if (required != nullptr) *required = 99;
  return 0;
}

// A feature report as the application's HID.dll sees it: writes 0x77
// after the report id.
uint64_t seenHandle = 0;
// Serves the feature calls and the product string alike, since the three take a handle, a buffer
// and a length.
int32_t seenFeature(uint64_t device, void* report, uint32_t length) {
  ++seen.calls;
  seenHandle = device;
  seen.length = int32_t(length);
  seen.nullPointer = report == nullptr;
  seen.bytes.clear();
  if (report == nullptr) return 0;
  // The copy is taken before the fill below, so bytes holds what the caller sent and not the
  // answer.
  seen.bytes.assign(static_cast<uint8_t*>(report), static_cast<uint8_t*>(report) + length);
  // The first byte, the report id, is kept. A report that is not null must be at least one byte
  // long, because length - 1 is unsigned and would wrap at 0.
  std::memset(static_cast<uint8_t*>(report) + 1, 0x77, length - 1);
  return 1;
}

// A signer information as the application's crypt32.dll writes it: the
// issuer's bytes after the 136-byte head, pointed to by the application's
// own address; and the search key it is given.
int32_t seenSignerInfo(uint64_t, uint32_t, uint32_t, void* data, uint32_t* size) {
  ++seen.calls;
  seen.length = int32_t(*size);
  // A null buffer is the size query: it answers 200 bytes, enough for the 136-byte head and the 4
  // issuer bytes behind it.
  if (data == nullptr) {
    *size = 200;
    return 1;
  }
  auto* b = static_cast<uint8_t*>(data);
  const uint32_t issuerBytes = 4;
  const uint64_t issuer = uint64_t(uintptr_t(b + 136));
  // The issuer is a length at offset 8 and a pointer at offset 16, with 4 bytes of padding between
  // them.
  std::memcpy(b + 8, &issuerBytes, 4);
  std::memcpy(b + 16, &issuer, 8);
  std::memcpy(b + 136, "ACME", 4);
  return 1;
}
int32_t seenFreeContext(uint64_t context) {
  ++seen.calls;
  // Appends instead of replacing, so a context released twice would appear twice.
  seen.entries.push_back(context);
  return 1;
}
// Reads the key without checking it: the key must reach past offset 96, and its serial pointer
// must be valid in the application, which makes this also a test that the pointer was translated.
uint64_t seenFind(uint64_t, uint32_t, uint32_t, uint32_t, const void* key, uint64_t) {
  ++seen.calls;
  const auto* k = static_cast<const uint8_t*>(key);
  uint32_t serialBytes = 0;
  uint64_t serial = 0;
  std::memcpy(&serialBytes, k + 8, 4);
  std::memcpy(&serial, k + 16, 8);
  // Follows the serial pointer here, while the call still runs; the memory behind it belongs to
  // the caller's side of the exchange and is not kept.
  seen.bytes.assign(reinterpret_cast<const uint8_t*>(uintptr_t(serial)),
                    reinterpret_cast<const uint8_t*>(uintptr_t(serial)) + serialBytes);
  uint64_t subject = 0;
  // The subject pointer lies at offset 88. The search test fills it in on purpose and expects it
  // to arrive as 0.
  std::memcpy(&subject, k + 88, 8);
  seen.nullPointer = subject == 0;
  return 0xC0FFEE;
}

// Gives each test an empty record and takes the recording libraries away again afterwards. A test
// opts in by calling record(); one that does not, such as the device set or known folder test,
// gets the built-in libraries.
class W32Netmisc : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    // The record is global, so counts from the test before would otherwise be added to this one's.
    seen = Seen{};
  }
  void TearDown() override {
    // Registrations last beyond a single test, so they are undone here, before the base fixture
    // tears down what it set up. A skipped test leaves the modules alone.
    if (!IsSkipped()) {
      // The built-in libraries again.
      win32::unregisterModule("ws2_32.dll");
      win32::unregisterModule("iphlpapi.dll");
      win32::unregisterModule("setupapi.dll");
      win32::unregisterModule("hid.dll");
      win32::unregisterModule("crypt32.dll");
    }
    W32TaskFixture::TearDown();
  }
  // Replaces the application's libraries by name with the recorders above. It has to run before
  // the first call under test, since that call is meant to land in a recorder.
  static void record() {
    win32::registerModule("ws2_32.dll", {
                                            {"connect", reinterpret_cast<void*>(&seenConnect)},
                                            {"select", reinterpret_cast<void*>(&seenSelect)},
                                            {"recv", reinterpret_cast<void*>(&seenRecv)},
                                            {"getsockopt", reinterpret_cast<void*>(&seenGetsockopt)},
                                            {"ioctlsocket", reinterpret_cast<void*>(&seenIoctl)},
                                        });
    win32::registerModule("iphlpapi.dll", {{"GetAdaptersInfo", reinterpret_cast<void*>(&seenAdaptersInfo)}});
    win32::registerModule("hid.dll", {{"HidD_GetFeature", reinterpret_cast<void*>(&seenFeature)},
                                      {"HidD_SetFeature", reinterpret_cast<void*>(&seenFeature)},
                                      {"HidD_GetProductString", reinterpret_cast<void*>(&seenFeature)}});
    win32::registerModule("crypt32.dll", {{"CryptMsgGetParam", reinterpret_cast<void*>(&seenSignerInfo)},
                                          {"CertFreeCertificateContext", reinterpret_cast<void*>(&seenFreeContext)},
                                          {"CertFindCertificateInStore", reinterpret_cast<void*>(&seenFind)}});
    win32::registerModule("setupapi.dll",
                          {{"SetupDiGetDeviceInterfaceDetailW", reinterpret_cast<void*>(&seenDetail)}});
  }
};

// Each row goes through a task and is compared with what the recorder saw: the result, the number
// of round trips, and the address and length that arrived.
TEST_F(W32Netmisc, ConnectSendsNoMoreThanTheAddressAndRefusesOtherFamiliesAtOnce) {
  // The ticker and the process scope come first in each test that uses onTask. The tests that call
  // the library or the helpers directly do without both.
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  uint8_t address[64];
  // A filler other than 0 lets the comparison below tell copied address bytes from memory that was
  // merely cleared.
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
    // When the address crosses as null the recorder keeps no bytes, so there is nothing to
    // compare.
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
    // The task's last error is given a value nobody else would set, so that even a call that reset
    // it to 0 would be noticed.
    QXC::Task::current()->lastError = 1234;
    result = ApiWs2::connect(7, six, 28);
    // Read inside the same task function, because the last error belongs to the task that made the
    // call.
    error = lastError();
  }));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(seen.calls, 0) << "no round trip";
  EXPECT_EQ(error, 1234u) << "the last error stays";
}

// The largest set accepted is 1024 sockets. One more must be refused from the count alone, without
// reading entries that the caller's memory may not hold.
TEST_F(W32Netmisc, SetsCrossWithAllTheirSocketsAndACountBeyondAnySetFailsAtOnce) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  struct Case {
    uint32_t sockets;
    // The recorder keeps every second socket, rounded up: 3 give 2, 31 give 16 and 1024 give 512.
    // The refused counts give -1.
    int32_t result;
    int calls;
  };
  // 31 entries fit the usual block; 40 and the largest set cross whole.
  for (const Case& c : {Case{3, 2, 1}, Case{31, 16, 1}, Case{40, 20, 1}, Case{1024, 512, 1}, Case{1025, -1, 0},
                        Case{0xFFFFFFFFu, -1, 0}}) {
    SCOPED_TRACE(c.sockets);
    seen = Seen{};
    // Caps the memory that is really filled. For 1025 and 0xFFFFFFFF the count claims more sockets
    // than are stored, so a call that trusted it would read past the buffer.
    const uint32_t stored = c.sockets <= 1024 ? c.sockets : 1024;
    // A kernel DLL's fd_set holds at least its FD_SETSIZE of 64 sockets.
    std::vector<uint8_t> set(std::max<size_t>(8 + 8 * 64, 8 + 8 * size_t(stored)), 0);
    std::memcpy(set.data(), &c.sockets, 4);
    for (uint32_t i = 0; i < stored; ++i) {
      // Numbering the sockets from 0x1000 gives each position its own value, so a lost, repeated
      // or swapped entry shows up in the comparison.
      const uint64_t s = 0x1000 + i;
      std::memcpy(set.data() + 8 + 8 * i, &s, 8);
    }
    int32_t result = 0;
    ASSERT_TRUE(onTask([&] { result = ApiWs2::select(0, set.data(), nullptr, nullptr, nullptr); }));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(seen.calls, c.calls);
    // A refused call left no entries, and its set still carries the caller's own count.
    if (c.calls == 0) continue;
    ASSERT_EQ(seen.entries.size(), size_t(c.sockets)) << "every socket of the set reached the application";
    for (uint32_t i = 0; i < c.sockets; ++i) EXPECT_EQ(seen.entries[i], 0x1000u + i);
    uint32_t kept = 0;
    std::memcpy(&kept, set.data(), 4);
    EXPECT_EQ(kept, uint32_t(c.result)) << "the answer's set came back";
    if (kept > 1) {
      uint64_t second = 0;
      // Offset 16 is the second slot. It held 0x1001 before the call and must now hold 0x1002, the
      // third socket, which proves that the entries were copied back along with the count.
      std::memcpy(&second, set.data() + 16, 8);
      EXPECT_EQ(second, 0x1002u);
    }
  }
}

// A length of 0 or less does not stop the call: it still crosses, with its length unchanged, but
// with a null buffer so that the application's library can give its own answer.
TEST_F(W32Netmisc, BuffersCrossOnlyWithTheirPointerAndAPositiveLength) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  // recv copies its whole buffer back: the bytes past the data keep theirs.
  std::vector<uint8_t> buffer(1500, 0xC3);
  int32_t result = 0;
  ASSERT_TRUE(onTask([&] { result = ApiWs2::recv(7, buffer.data(), 1500, 0); }));
  EXPECT_EQ(result, 100);
  // Index 99 is the last byte received and index 100 the first beyond it, so the two lines pin the
  // exact border.
  EXPECT_EQ(buffer[99], 0x5A);
  EXPECT_EQ(buffer[100], 0xC3);
  EXPECT_EQ(buffer[1499], 0xC3);
  // INT32_MIN is included because negating it overflows and turning it into an unsigned size gives
  // a huge number.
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
  // With no length there is no telling how large the value is, so the value pointer is dropped too
  // and option keeps its 0.
  ASSERT_TRUE(onTask([&] { result = ApiWs2::getsockopt(7, 0xFFFF, 0x1008, &option, nullptr); }));
  EXPECT_TRUE(seen.nullPointer);
  EXPECT_EQ(option, 0u);
  int32_t length = 4;
  ASSERT_TRUE(onTask([&] { result = ApiWs2::getsockopt(7, 0xFFFF, 0x1008, &option, &length); }));
  EXPECT_EQ(seen.length, 4);
  EXPECT_EQ(option, 0x11111111u);
  EXPECT_EQ(length, 4);
}

// A forwarded command shows twice, in the call count and in the changed argument; a refused one
// returns -1 and leaves the argument as it was.
TEST_F(W32Netmisc, IoctlsocketForwardsItsFourCommandsOnly) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  struct Case {
    uint32_t command;
    int32_t result;
    int calls;
  };
  // 0x8004667D differs by one from the first accepted command, so the choice has to be made on
  // exact values.
  for (const Case& c : {Case{0x8004667E, 0, 1}, Case{0x4004667F, 0, 1}, Case{0x40047307, 0, 1},
                        Case{0xC8000014, 0, 1}, Case{0x8004667D, -1, 0}, Case{0, -1, 0}}) {
    SCOPED_TRACE(c.command);
    seen = Seen{};
    uint32_t argument[4] = {1, 2, 3, 4};
    int32_t result = 0;
    // The cast keeps the bit pattern: a command with the top bit set is passed as a negative
    // number and must still match.
    ASSERT_TRUE(onTask([&] { result = ApiWs2::ioctlsocket(7, int32_t(c.command), argument); }));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_EQ(argument[0], c.calls == 1 ? 0xFEEDu : 1u);
  }
}

// Calls the application's library directly, with no task in between, and checks that a descriptor
// number it did not hand out is rejected by closesocket, select and send.
TEST_F(W32Netmisc, TheApplicationsSocketsAreOnlyThoseItMade) {
  unsigned char data[408];
  // The library has to be started before the socket calls, and the WSACleanup at the end balances
  // this start.
  ASSERT_EQ(win32::winsock::WSAStartup(0x0202, data), 0);
  // Descriptor 0 is open in every process but no socket of the library's.
  EXPECT_EQ(win32::winsock::closesocket(0), -1);
  EXPECT_EQ(GetLastError(), win32::WSAENOTSOCK);
  // fcntl answers -1 for a closed descriptor, so a result of 0 or more shows that closesocket
  // refused before touching descriptor 0.
  EXPECT_GE(fcntl(0, F_GETFD), 0) << "the descriptor stays open";
  // A count of 1 followed by zeros makes a set with exactly one entry, socket 0, in 16 bytes.
  uint8_t set[16] = {1};
  EXPECT_EQ(win32::winsock::select(0, set, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(GetLastError(), win32::WSAENOTSOCK);
  EXPECT_EQ(win32::winsock::send(0, "x", 1, 0), -1);
  EXPECT_EQ(GetLastError(), win32::WSAENOTSOCK);
  // The array has room for one entry, so searching 5000 would run far past its end; the answer
  // must come from the count.
  const uint32_t huge = 5000;
  std::memcpy(set, &huge, 4);
  EXPECT_EQ(win32::winsock::__WSAFDIsSet(0, set), 0) << "a count beyond any set is not read";
  EXPECT_EQ(win32::winsock::WSACleanup(), 0);
}

// These helpers are plain computations, so they are called straight from the test thread.
TEST_F(W32Netmisc, TheNativeHelpersKeepToTheirEdges) {
  struct Text {
    const char* text;
    int32_t family;
    int32_t result;
    uint8_t bytes[4];
  };
  // Each number is cut to its low byte: 300 is 0x12C and leaves 0x2C, and -1 leaves 0xFF. Text
  // after the fourth number is ignored. A failed parse must leave the 0xAA filler, so nothing may
  // be written before all four numbers are read.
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
    // Widens the text unit by unit, which is enough because the samples are plain ASCII; the wide
    // function must then give the same result and bytes as the narrow one.
    if (t.text != nullptr) wide.assign(t.text, t.text + std::strlen(t.text));
    uint8_t wideBuf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // A null text stays null here, since the empty string would test a different row.
    EXPECT_EQ(ApiWs2::InetPtonW(t.family, t.text != nullptr ? wide.c_str() : nullptr, wideBuf), t.result);
    EXPECT_EQ(std::memcmp(wideBuf, t.bytes, 4), 0);
  }
  // Only the low 16 bits take part: 0x5678 becomes 0x7856 and the upper half is dropped, while
  // htonl below reverses all four bytes.
  EXPECT_EQ(ApiWs2::htons(0x12345678u), 0x7856u);
  EXPECT_EQ(ApiWs2::htonl(0x12345678u), 0x78563412u);

  struct Path {
    std::u16string path;
    std::u16string after;
    // The returned pointer as an offset into the text. It is where the backslash was if one was
    // removed, otherwise the last character.
    ptrdiff_t result;
  };
  const std::u16string longPath(300, u'a');
  std::u16string longSlash = longPath;
  // Index 259 is the last of the first 260 units, so this backslash is the furthest one that the
  // function still finds and removes.
  longSlash[259] = u'\\';
  // In the first row the backslash at index 6 becomes the terminator and 6 is returned; without
  // one, the answer is index 5, the final r. The 300-unit path is treated as 260 units long, so
  // 259 is returned and nothing changes.
  const Path paths[] = {
      {u"C:\\dir\\", u"C:\\dir", 6}, {u"C:\\dir", u"C:\\dir", 5}, {u"\\", u"", 0}, {u"", u"", 0},
      {longPath, longPath, 259},       {longSlash, longPath.substr(0, 259), 259},
  };
  for (const Path& p : paths) {
    // The function edits the text in place, so it works on a copy and the table stays intact.
    std::u16string text = p.path;
    char16_t* result = ApiShlwApi::PathRemoveBackslashW(text.data());
    EXPECT_EQ(result - text.data(), p.result);
    // Reading through c_str() stops at the terminator the function wrote; the string object itself
    // still has its old length.
    EXPECT_EQ(std::u16string(text.c_str()), p.after);
  }
  EXPECT_EQ(ApiShlwApi::PathRemoveBackslashW(nullptr), nullptr);

  // Division rounds toward zero and the remainder takes the sign of the dividend: -7 is -3 times 2
  // with -1 left over, and 7 by -2 leaves 1.
  EXPECT_EQ(ApiNtdll::_alldiv(-7, 2), -3);
  EXPECT_EQ(ApiNtdll::_allrem(-7, 2), -1);
  EXPECT_EQ(ApiNtdll::_allrem(7, -2), 1);
  // All 64 bits set is 2^64 - 1, which halves to 2^63 - 1 with 1 left over. A signed division
  // would see -1 and answer 0.
  EXPECT_EQ(ApiNtdll::_aulldiv(~0ull, 2), (1ull << 63) - 1);
  EXPECT_EQ(ApiNtdll::_aullrem(~0ull, 2), 1u);
  // The product is 2^64, whose low 64 bits are all zero; only those are returned.
  EXPECT_EQ(ApiNtdll::_allmul(1ll << 32, 1ll << 32), 0);
  EXPECT_EQ(ApiNtdll::_allmul(-3, 5), -15);
  const uint32_t dedicated = uint32_t(QXC::Cpus::_current->dedicatedCount);
  EXPECT_EQ(ApiNtdll::GetActiveProcessorCount(0), dedicated);
  // 0xFFFF asks for all processor groups together. Group 0 is the one that holds processors here,
  // so both give the same count and group 1 gives 0.
  EXPECT_EQ(ApiNtdll::GetActiveProcessorCount(0xFFFF), dedicated);
  EXPECT_EQ(ApiNtdll::GetActiveProcessorCount(0x1FFFF), dedicated) << "only the low 16 bits count";
  EXPECT_EQ(ApiNtdll::GetActiveProcessorCount(1), 0u);
}

TEST_F(W32Netmisc, TheApplicationsAdapterListComesBackWithTheCallersLinks) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  std::vector<uint8_t> list(8192, 0xCC);
  uint32_t size = 0;
  uint32_t result = 0;
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetAdaptersInfo(list.data(), nullptr); }));
  EXPECT_EQ(result, 87u);
  EXPECT_EQ(seen.calls, 0) << "a null size is refused here";
  // A null buffer with a size of 0 is the usual first call. The answer is 1456 bytes, two records
  // of 704 and one chained address of 48, with nothing added for real-time adapters.
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetAdaptersInfo(nullptr, &size); }));
  EXPECT_EQ(result, 111u);
  EXPECT_EQ(size, kTwoAdapters) << "no real-time adapter is open";
  size = uint32_t(list.size());
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetAdaptersInfo(list.data(), &size); }));
  ASSERT_EQ(result, 0u);
  uint8_t* first = list.data();
  uint64_t next = 0;
  std::memcpy(&next, first, 8);
  EXPECT_EQ(next, uint64_t(uintptr_t(first + 704))) << "the link leads into the caller's buffer";
  uint64_t extra = 0;
  // Offset 440 of the second record holds its chained address link, which must be moved to the
  // caller's buffer just like the link between the records.
  std::memcpy(&extra, first + 704 + 440, 8);
  EXPECT_EQ(extra, uint64_t(uintptr_t(first + 2 * 704)));
  EXPECT_STREQ(reinterpret_cast<const char*>(first + 704 + 12), "second");
  uint32_t index = 9;
  // The recorder left this field 0, so the 1 shows that the records are renumbered in list order
  // after they come back.
  std::memcpy(&index, first + 704 + 416, 4);
  EXPECT_EQ(index, 1u);
}

// The simulated machine's devices, read as a kernel DLL reads them.
TEST_F(W32Netmisc, TheDeviceSetsHoldTheSimulatedMachinesDevices) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  std::vector<std::u16string> ids;
  ASSERT_TRUE(onTask([&] {
    void* set = ApiSetupApi::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, 0x2 | 0x4);
    // Failure is reported as the all-ones handle and not as null, so a null check would miss it.
    ASSERT_NE(set, reinterpret_cast<void*>(~uintptr_t(0)));
    // The limit keeps a broken enumeration from running for ever; normally the loop ends when the
    // call finds no device at the index.
    for (uint32_t index = 0; index < 256; ++index) {
      // The first word is the structure's own size of 32 bytes, filled in before the call as the
      // interface requires.
      uint32_t info[8] = {32};
      if (!ApiSetupApi::SetupDiEnumDeviceInfo(set, index, info)) break;
      uint32_t type = 0;
      uint32_t required = 0;
      EXPECT_FALSE(ApiSetupApi::SetupDiGetDeviceRegistryPropertyW(set, info, 1, &type, nullptr, 0, &required));
      EXPECT_EQ(lastError(), 122u) << "ERROR_INSUFFICIENT_BUFFER with the size";
      // The size comes in bytes and the buffer counts 2-byte units. The extra unit stays 0, so the
      // text is terminated even if the property were not.
      std::vector<char16_t> buffer(required / 2 + 1, 0);
      ASSERT_TRUE(ApiSetupApi::SetupDiGetDeviceRegistryPropertyW(set, info, 1, &type, buffer.data(), required,
                                                                 &required));
      EXPECT_EQ(type, 7u) << "REG_MULTI_SZ";
      // Takes the first string of the list only, because the construction stops at the first
      // terminator.
      ids.emplace_back(buffer.data());
    }
    // Must be read before the set is destroyed, as a further call could change the last error.
    EXPECT_EQ(lastError(), 259u) << "ERROR_NO_MORE_ITEMS after the last";
    EXPECT_TRUE(ApiSetupApi::SetupDiDestroyDeviceInfoList(set));
  }));
  bool systemDevice = false;
  for (const auto& id : ids) systemDevice |= id.find(u"VELORA_SYSTEM_DEVICE") != std::u16string::npos;
  EXPECT_TRUE(systemDevice) << ids.size() << " devices";
}

// A device handle must be one of the caller's handles of an application
// handle; the application's value crosses, and the report as long as it is.
TEST_F(W32Netmisc, HidCallsTakeOnlyApplicationHandlesOfTheCaller) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  uint8_t report[9] = {5, 1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t device = 0;
  int32_t results[4] = {};
  ASSERT_TRUE(onTask([&] {
    // The first three values are not handles of the caller: all ones, a made-up number and null.
    // Each must be refused before a round trip, which the count of 1 below confirms.
    results[0] = ApiHid::HidD_GetFeature(~uint64_t(0), report, sizeof report);
    results[1] = ApiHid::HidD_GetFeature(0x4444, report, sizeof report);
    results[2] = ApiHid::HidD_GetFeature(0, report, sizeof report);
    // A standard handle is an easy source of a handle that the caller holds for an application
    // handle.
    device = QXC::W32::ApiCoreProcessEnvironment::GetStdHandle(uint32_t(-11));
    results[3] = ApiHid::HidD_GetFeature(device, report, sizeof report);
  }));
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(results[3], 1);
  EXPECT_EQ(seen.calls, 1) << "only the application handle's call crossed";
  EXPECT_NE(seenHandle, device) << "the application's value crosses, not the kernel DLL's";
  // The bytes were recorded before the recorder changed its buffer, so they are the report as
  // sent, id included.
  EXPECT_EQ(seen.bytes, (std::vector<uint8_t>{5, 1, 2, 3, 4, 5, 6, 7, 8})) << "the 9 bytes of the report crossed";
  EXPECT_EQ(report[8], 0x77) << "GetFeature copies the report back";
  const uint8_t before[9] = {6, 9, 9, 9, 9, 9, 9, 9, 9};
  std::memcpy(report, before, sizeof report);
  ASSERT_TRUE(onTask([&] { ApiHid::HidD_SetFeature(device, report, sizeof report); }));
  // The recorder wrote 0x77 into its buffer in this call too, so an unchanged report shows that a
  // set request copies nothing back.
  EXPECT_EQ(std::memcmp(report, before, sizeof report), 0) << "SetFeature leaves the caller's report";
  seen = Seen{};
  ASSERT_TRUE(onTask([&] { ApiHid::HidD_GetProductString(device, nullptr, 0); }));
  EXPECT_TRUE(seen.nullPointer);
}

// The signer information comes back with its pointers in the caller's
// buffer; calls outside the reading of a signer are refused here.
TEST_F(W32Netmisc, TheSignerComesBackIntoTheCallersBufferAndOtherQueriesAreRefused) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  std::vector<uint8_t> signer(200, 0);
  uint32_t size = 0;
  int32_t results[4] = {};
  ASSERT_TRUE(onTask([&] {
    results[0] = ApiCrypt32::CryptMsgGetParam(0x10, 6, 0, nullptr, &size);
    // Uses the size that the first query stored, 200, which is also the length of the buffer.
    results[1] = ApiCrypt32::CryptMsgGetParam(0x10, 6, 0, signer.data(), &size);
    // The same arguments except for the parameter number, 5 instead of 6, which is refused without
    // reaching the recorder.
    results[2] = ApiCrypt32::CryptMsgGetParam(0x10, 5, 0, signer.data(), &size);
    void* context = reinterpret_cast<void*>(1);
    results[3] = ApiCrypt32::CryptQueryObject(2, u"x", 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Another object type, this time with an address for the context result; it is refused just
    // the same.
    EXPECT_EQ(ApiCrypt32::CryptQueryObject(1, u"x", 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &context),
              0);
  }));
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(size, 200u) << "the size query answers the application's size";
  EXPECT_EQ(results[1], 1);
  uint64_t issuer = 0;
  std::memcpy(&issuer, signer.data() + 16, 8);
  // The application wrote its own address for offset 136, so equality with the caller's address
  // shows that the pointer was moved.
  EXPECT_EQ(issuer, uint64_t(uintptr_t(signer.data() + 136))) << "the issuer points into the caller's buffer";
  EXPECT_EQ(std::memcmp(signer.data() + 136, "ACME", 4), 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(results[3], 0);
  EXPECT_EQ(seen.calls, 2) << "the refusals made no round trip";

  // Only a search by subject certificate crosses, with the key's serial
  // number and issuer and nothing else; another type releases the previous
  // context and finds nothing.
  seen = Seen{};
  uint8_t info[208] = {};
  const uint8_t serial[3] = {7, 8, 9};
  const uint32_t serialBytes = 3;
  const uint64_t serialAddress = uint64_t(uintptr_t(serial));
  std::memcpy(info + 8, &serialBytes, 4);
  std::memcpy(info + 16, &serialAddress, 8);
  const uint64_t subject = uint64_t(uintptr_t(serial));
  std::memcpy(info + 88, &subject, 8);  // not part of the key
  uint64_t found = 0;
  // Starts at 1 because the refusal must give 0; found starts at 0 for the opposite reason.
  uint64_t refused = 1;
  ASSERT_TRUE(onTask([&] {
    // The previous context is 0 here and 0x55 in the next call, so the single recorded release can
    // be traced to the refused search.
    found = ApiCrypt32::CertFindCertificateInStore(0x20, 1, 0, 0xB0000, info, 0);
    refused = ApiCrypt32::CertFindCertificateInStore(0x20, 1, 0, 0x70007, info, 0x55);
  }));
  EXPECT_EQ(found, 0xC0FFEEu);
  EXPECT_EQ(seen.bytes, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_TRUE(seen.nullPointer) << "the subject is no part of the key";
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(seen.entries, (std::vector<uint64_t>{0x55})) << "the previous context was released";
}

// A known folder's path is the kernel DLL's own copy; the application's
// string is released there at once, on success and on failure.
TEST_F(W32Netmisc, AKnownFolderPathIsACopyInDriverMemory) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  const uint8_t windows[16] = {0x04, 0xF4, 0x8B, 0xF3, 0x43, 0x1D, 0xF2, 0x42,
                               0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23};
  const uint8_t unknown[16] = {1, 2, 3};
  std::u16string found;
  // Starts as a non-null value, so the null expected afterwards proves that the failing call
  // cleared it.
  char16_t* none = reinterpret_cast<char16_t*>(1);
  int32_t results[3] = {};
  ASSERT_TRUE(onTask([&] {
    char16_t* path = nullptr;
    results[0] = QXC::W32::ApiShell32::SHGetKnownFolderPath(windows, 0, 0, &path);
    // Copies the path out before the next line frees the memory it lies in.
    if (path != nullptr) found = path;
    QXC::W32::ApiOle32::CoTaskMemFree(path);
    results[1] = QXC::W32::ApiShell32::SHGetKnownFolderPath(unknown, 0, 0, &none);
    results[2] = QXC::W32::ApiShell32::SHGetFolderPathA(0, 0x24, 0, 0, nullptr);
  }));
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(found, u"C:\\windows");
  // Counts the application's allocations still held; the successful and the failed call must both
  // have left none.
  EXPECT_EQ(win32::shell32::taskMemoryInUse(), 0) << "the application's string was released";
  EXPECT_EQ(results[1], win32::shell32::kFileNotFound);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(results[2], win32::shell32::kEInvalidArg) << "a null path reaches the application as null";
}

// The detail buffer crosses with the caller's size, cbSize untouched.
TEST_F(W32Netmisc, ADetailCrossesWithTheCallersStructures) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  uint8_t detail[64] = {8};
  // The first word is the structure's size, as in the device info below; the recorder reads it
  // back as 32.
  uint32_t interfaceData[8] = {32};
  uint32_t info[8] = {32};
  uint32_t required = 0;
  ASSERT_TRUE(onTask([&] {
    ApiSetupApi::SetupDiGetDeviceInterfaceDetailW(nullptr, interfaceData, detail, sizeof detail, &required, info);
  }));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seenDetailSize, 8u);
  EXPECT_EQ(seenInterfaceSize, 32u);
  EXPECT_FALSE(seen.nullPointer);
  EXPECT_EQ(required, 99u);
  seen = Seen{};
  // Cleared on its own because it is not part of Seen; otherwise the 8 from the first call would
  // hide whether a buffer crossed.
  seenDetailSize = 0;
  ASSERT_TRUE(onTask([&] {
    // The detail pointer is valid but its size is 0, so the size decides and the application sees
    // null. The missing info must also arrive as null.
    ApiSetupApi::SetupDiGetDeviceInterfaceDetailW(nullptr, interfaceData, detail, 0, &required, nullptr);
  }));
  EXPECT_EQ(seenDetailSize, 0u) << "a size of 0 passes a null buffer";
  EXPECT_TRUE(seen.nullPointer);
}

// Works on plain memory without a driver or task. Entries made here are 696 bytes apart, unlike
// the 704-byte records that come from the application, so the two kinds need different strides.
TEST(W32AdapterInfo, RealTimeEntriesPrintTheirAddressesInThreeColumns) {
  QXC::W32::RealTimeAdapter adapters[2] = {};
  std::memset(adapters[0].name, 'n', sizeof adapters[0].name);  // no terminator of its own
  const uint8_t mac[6] = {0, 0x1B, 0x21, 1, 2, 3};
  std::memcpy(adapters[0].mac, mac, 6);
  const uint8_t address[4] = {10, 0, 0, 5}, mask[4] = {255, 255, 255, 0}, gateway[4] = {10, 0, 0, 1};
  std::memcpy(adapters[0].address, address, 4);
  std::memcpy(adapters[0].mask, mask, 4);
  std::memcpy(adapters[0].gateway, gateway, 4);
  // Filled with 0xCC so that a field the writer forgot would not pass for a 0.
  std::vector<uint8_t> buffer(2 * 696, 0xCC);
  // Only its address matters: the last entry must link to it, which is how the application's
  // records are attached behind the real-time ones.
  uint8_t tail[8];
  QXC::W32::_writeRealTimeAdapterInfo(buffer.data(), adapters, 2, tail);
  auto text = [&](size_t at) { return std::string(reinterpret_cast<const char*>(buffer.data() + at)); };
  auto word = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, buffer.data() + at, 4);
    return v;
  };
  auto link = [&](size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, buffer.data() + at, 8);
    return v;
  };
  EXPECT_EQ(link(0), uint64_t(uintptr_t(buffer.data() + 696)));
  EXPECT_EQ(link(696), uint64_t(uintptr_t(tail)));
  // The name field holds 260 bytes and the last is kept for the terminator, so 259 of the
  // unterminated name remain.
  EXPECT_EQ(text(12).size(), 259u) << "the name is cut to fit AdapterName";
  EXPECT_EQ(word(404), 6u);
  EXPECT_EQ(std::memcmp(buffer.data() + 408, mac, 6), 0);
  EXPECT_EQ(word(416), 0u);
  EXPECT_EQ(word(696 + 416), 1u);
  EXPECT_EQ(word(420), 6u);
  // Each number is padded with blanks to three columns, so every address is 15 characters long: 10
  // becomes " 10" and 0 becomes "  0".
  EXPECT_EQ(text(448), " 10.  0.  0.  5");
  EXPECT_EQ(text(464), "255.255.255.  0");
  EXPECT_EQ(text(496), " 10.  0.  0.  1");
  // The gateway entry carries the adapter's own mask, since the adapter has no separate one for
  // it.
  EXPECT_EQ(text(512), "255.255.255.  0");
  EXPECT_EQ(text(696 + 448), "  0.  0.  0.  0") << "no IPv4 configuration";
  EXPECT_EQ(word(424), 0u) << "DhcpEnabled stays 0";
}

TEST(W32AdapterInfo, TheApplicationsAddressesKeepOnlyTheirNamesAndLinks) {
  // The address the part had in the application. A pointer is moved by its distance from here:
  // kRemote + 448 becomes the part's own start plus 448.
  constexpr uint64_t kRemote = 0x7000'0000'0000;
  // Two records of 448 bytes and 64 bytes of names after them, 960 in all.
  std::vector<uint8_t> part(2 * 448 + 64, 0);
  auto put = [&](size_t at, uint64_t v) { std::memcpy(part.data() + at, &v, 8); };
  auto get = [&](size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, part.data() + at, 8);
    return v;
  };
  put(8, kRemote + 448);       // Next
  put(16, kRemote + 896);      // AdapterName
  put(64, kRemote + 904);      // Description
  put(24, kRemote + 900);      // FirstUnicastAddress
  put(72, kRemote + 904);      // FriendlyName
  // Offset 468 is inside the part but also inside the second record, so being in range is not
  // enough for a name: it has to lie behind the records.
  put(448 + 16, kRemote + 448 + 20);  // a name inside a record
  put(448 + 64, kRemote + 960);       // a description that runs past the part
  std::memcpy(part.data() + 896, "eth0", 5);
  const char16_t eth0[] = u"eth0";
  std::memcpy(part.data() + 904, eth0, sizeof eth0);
  part[958] = 'x';
  part[959] = 0;
  std::memset(part.data() + 960, 'y', part.size() - 960);
  const uint64_t base = uint64_t(uintptr_t(part.data()));
  // The records are changed in place and the returned pointer is the start of the same memory,
  // ready to be linked to.
  EXPECT_EQ(QXC::W32::_adoptApplicationAdapterAddresses(part.data(), int32_t(part.size()), kRemote), part.data());
  EXPECT_EQ(get(8), base + 448);
  EXPECT_EQ(get(16), base + 896);
  EXPECT_EQ(get(64), base + 904);
  EXPECT_EQ(get(24), 0u) << "no address list reaches the caller";
  EXPECT_EQ(get(72), 0u) << "nor the friendly name";
  EXPECT_EQ(get(448 + 8), 0u);
  EXPECT_EQ(get(448 + 16), 0u) << "a name inside a record";
  EXPECT_EQ(get(448 + 64), 0u) << "a name that does not end inside the part";

  QXC::W32::RealTimeAdapter adapter = {};
  adapter.mac[5] = 9;
  // One 448-byte entry and 30 bytes for its description: 14 letters and a terminator at 2 bytes
  // each.
  std::vector<uint8_t> entries(448 + 30, 0xCC);
  uint8_t tail[8];
  QXC::W32::_writeRealTimeAdapterAddresses(entries.data(), &adapter, 1, tail, entries.data() + 448);
  uint64_t next = 0, description = 0;
  std::memcpy(&next, entries.data() + 8, 8);
  std::memcpy(&description, entries.data() + 64, 8);
  EXPECT_EQ(next, uint64_t(uintptr_t(tail)));
  EXPECT_EQ(description, uint64_t(uintptr_t(entries.data() + 448)));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(entries.data() + 448)), u"Velora Adapter");
  // The hardware address starts at offset 80, so its sixth byte, set to 9 above, is at 85; its
  // length follows at 88.
  EXPECT_EQ(entries[85], 9);
  EXPECT_EQ(entries[88], 6);
}

TEST(W32AdapterInfo, LinksOutsideTheApplicationsPartEndTheList) {
  constexpr uint64_t kRemote = 0x7000'0000'0000;
  struct Case {
    const char* what;
    uint64_t firstNext;     // the first record's Next as the application wrote it
    uint64_t addressNext;   // its IpAddressList.Next
    bool firstLinked;       // the first record still leads to the second
  };
  // The record running past the end starts at 1416 of 1456 bytes, leaving 40 where 704 are needed.
  // The address link close to the top of the range would wrap to a small number when its 48 bytes
  // are added, so a plain end check could accept it.
  const Case cases[] = {
      {"links inside", kRemote + 704, kRemote + 2 * 704, true},
      {"a link before the part", kRemote - 704, 0, false},
      {"a link to a record that runs past the part", kRemote + 2 * 704 + 8, 0, false},
      {"a link far away", 0x1234, 0xFFFF'FFFF'FFFF'FFF0, false},
      {"a record linked to itself", kRemote, kRemote + 440, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> part(2 * 704 + 48, 0);
    std::memcpy(part.data(), &c.firstNext, 8);
    std::memcpy(part.data() + 440, &c.addressNext, 8);
    // The last argument is the number of real-time adapters placed before this part, so the first
    // record gets index 3.
    uint8_t* first = QXC::W32::_adoptApplicationAdapterInfo(part.data(), int32_t(part.size()), kRemote, 3);
    EXPECT_EQ(first, part.data());
    uint64_t next = 0;
    std::memcpy(&next, part.data(), 8);
    if (c.firstLinked) {
      EXPECT_EQ(next, uint64_t(uintptr_t(part.data() + 704)));
    } else if (next != 0) {
      // A link that stays must lead to a whole record inside the part.
      EXPECT_GE(next, uint64_t(uintptr_t(part.data())));
      // Checks the whole record and not just its start, because a reader that follows the link
      // goes on to read all 704 bytes.
      EXPECT_LE(next + 704, uint64_t(uintptr_t(part.data() + part.size())));
    }
    uint64_t chained = 0;
    std::memcpy(&chained, part.data() + 440, 8);
    if (chained != 0) {
      EXPECT_GE(chained, uint64_t(uintptr_t(part.data())));
      EXPECT_LE(chained + 48, uint64_t(uintptr_t(part.data() + part.size())));
    }
    uint32_t index = 0;
    std::memcpy(&index, part.data() + 416, 4);
    EXPECT_EQ(index, 3u) << "numbered after the real-time adapters";
  }
  EXPECT_EQ(QXC::W32::_adoptApplicationAdapterInfo(nullptr, 0, kRemote, 0), nullptr);
  // One byte short of a record, so there is nothing to adopt and the answer is null, as for an
  // empty part.
  std::vector<uint8_t> small(703, 0);
  EXPECT_EQ(QXC::W32::_adoptApplicationAdapterInfo(small.data(), 703, kRemote, 0), nullptr) << "no whole record";
}

// Called the way a kernel DLL's callback is, with the Windows calling convention; without the
// attribute the arguments would be looked for in other registers. The context is the test's
// counter.
int32_t __attribute__((ms_abi)) countModules(const char*, uint32_t, uint32_t, void* context) {
  ++*static_cast<int*>(context);
  // A value other than 0 asks for the walk to go on.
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
    // All ones is the pseudo handle for the calling process. The null and the made-up handle below
    // must fail.
    pseudo = ApiDbgHelp::EnumerateLoadedModules(reinterpret_cast<void*>(~uintptr_t(0)), countModules, &calls);
    null = ApiDbgHelp::EnumerateLoadedModules(nullptr, countModules, &calls);
    other = ApiDbgHelp::EnumerateLoadedModules(reinterpret_cast<void*>(uintptr_t(0x44)), countModules, &calls);
  }));
  EXPECT_EQ(pseudo, 1) << "TRUE with no kernel DLL loaded";
  EXPECT_EQ(null, 0);
  EXPECT_EQ(other, 0);
  // The walk that succeeded had no module to report and the refused ones must not reach the
  // callback, so the counter stays at 0 for all three.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvane_test
