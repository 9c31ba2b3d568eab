// The interface table, the network parameters and the workstation's
// transports on an activated driver, called at task level as a kernel DLL
// calls them: against a recording application (what crosses, what comes
// back, counts and links the application gets wrong, frees of blocks these
// calls did not hand out) and against the application's own libraries.
#include "w32_task_fixture.h"

#include "w32/netmisc/apiiphlpapi.h"
#include "w32/netmisc/apinetapi32.h"
#include "win32/iphlpapi.h"
#include "win32/modules.h"
#include "win32/netapi32.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiIphlpApi;
using QXC::W32::ApiNetapi32;

constexpr size_t kRow = 1352;
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInvalidLevel = 124;
constexpr uint32_t kMoreData = 234;

// What the recording libraries of the application saw and answer.
struct Application {
  int calls = 0;
  std::vector<uint8_t> table;  // a MIB_IF_TABLE2 as the application holds it
  std::vector<uint64_t> freed;
  uint32_t entries = 0;        // the transports' count it reports
  std::vector<uint8_t> transports;
  std::u16string longName;
  uint32_t result = 0;
  bool nullRow = false;
};
Application app;

uint32_t seenIfTable(uint32_t, void** table) {
  ++app.calls;
  *table = app.table.empty() ? nullptr : app.table.data();
  return app.result;
}
void seenFreeTable(uint64_t table) { app.freed.push_back(table); }
uint32_t seenIfEntry(void* row) {
  ++app.calls;
  app.nullRow = row == nullptr;
  if (row != nullptr) std::memset(static_cast<uint8_t*>(row) + 28, 'x', 2);
  return app.result;
}
uint32_t seenTransports(const char16_t*, uint32_t, void** buffer, uint32_t, uint32_t* read, uint32_t* total,
                        uint32_t*) {
  ++app.calls;
  *buffer = app.transports.empty() ? nullptr : app.transports.data();
  *read = app.entries;
  if (total != nullptr) *total = app.entries;
  return app.result;
}
uint32_t seenBufferFree(uint64_t buffer) {
  app.freed.push_back(buffer);
  return 0;
}
// A FIXED_INFO with two more DNS servers chained after it; the second's
// link leads outside the buffer.
uint32_t seenNetworkParams(void* info, uint32_t* size) {
  ++app.calls;
  constexpr uint32_t kNeed = 600 + 2 * 48;
  if (info == nullptr || *size < kNeed) {
    *size = kNeed;
    return 111;  // ERROR_BUFFER_OVERFLOW
  }
  auto* b = static_cast<uint8_t*>(info);
  std::memset(b, 0, kNeed);
  std::memcpy(b, "host", 5);
  const uint64_t second = uint64_t(uintptr_t(b + 600)), third = uint64_t(uintptr_t(b + 648));
  const uint64_t outside = uint64_t(uintptr_t(b + 4096));
  std::memcpy(b + 272, &second, 8);
  std::memcpy(b + 600, &third, 8);
  std::memcpy(b + 648, &outside, 8);
  std::memcpy(b + 272 + 8, "10.0.0.1", 9);
  std::memcpy(b + 600 + 8, "10.0.0.2", 9);
  return 0;
}

uint64_t load64(const void* at) {
  uint64_t v = 0;
  std::memcpy(&v, at, 8);
  return v;
}
uint32_t load32(const void* at) {
  uint32_t v = 0;
  std::memcpy(&v, at, 4);
  return v;
}

// A table of rows rows whose NumEntries says count.
std::vector<uint8_t> tableOf(uint32_t rows, uint32_t count) {
  std::vector<uint8_t> t(8 + rows * kRow, 0);
  std::memcpy(t.data(), &count, 4);
  for (uint32_t r = 0; r < rows; ++r) std::memset(t.data() + 8 + r * kRow, int('a' + r), kRow);
  return t;
}

// count WKSTA_TRANSPORT_INFO_0 records, their strings after them: the
// first's name is app.longName, the second has no address.
void makeTransports(uint32_t count) {
  std::vector<std::u16string> names = {app.longName, u"\\Device\\NetBT_Tcpip_b", u"\\Device\\NetBT_Tcpip_c"};
  size_t bytes = count * 32;
  for (const auto& n : names) bytes += (n.size() + 1) * 2 + 26;
  app.transports.assign(bytes, 0);
  uint8_t* text = app.transports.data() + count * 32;
  auto put = [&](uint8_t* field, const std::u16string& s) {
    const uint64_t at = uint64_t(uintptr_t(text));
    std::memcpy(field, &at, 8);
    std::memcpy(text, s.c_str(), (s.size() + 1) * 2);
    text += (s.size() + 1) * 2;
  };
  for (uint32_t j = 0; j < count && j < names.size(); ++j) {
    uint8_t* record = app.transports.data() + j * 32;
    put(record + 8, names[j]);
    if (j != 1) put(record + 16, u"0A0B0C0D0E0F");
  }
  app.entries = count;
}

class W32Iphlp : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    app = Application{};
  }
  void TearDown() override {
    if (!IsSkipped()) {
      win32::unregisterModule("iphlpapi.dll");
      win32::unregisterModule("netapi32.dll");
    }
    W32TaskFixture::TearDown();
  }
  static void record() {
    win32::registerModule("iphlpapi.dll", {{"GetIfTable2Ex", reinterpret_cast<void*>(&seenIfTable)},
                                           {"FreeMibTable", reinterpret_cast<void*>(&seenFreeTable)},
                                           {"GetIfEntry2", reinterpret_cast<void*>(&seenIfEntry)},
                                           {"GetNetworkParams", reinterpret_cast<void*>(&seenNetworkParams)}});
    win32::registerModule("netapi32.dll", {{"NetWkstaTransportEnum", reinterpret_cast<void*>(&seenTransports)},
                                           {"NetApiBufferFree", reinterpret_cast<void*>(&seenBufferFree)}});
  }
};

TEST_F(W32Iphlp, TheInterfaceTableIsADriverCopyThatOnlyItsFreeReleases) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  app.table = tableOf(3, 3);
  void* table = reinterpret_cast<void*>(1);
  uint32_t result = 1;
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetIfTable2Ex(1, &table); }));
  ASSERT_EQ(result, 0u);
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table, app.table.data()) << "the caller gets a driver copy";
  EXPECT_EQ(std::memcmp(table, app.table.data(), app.table.size()), 0);
  EXPECT_TRUE(app.freed.empty()) << "the application's table stays until FreeMibTable";

  // Blocks that GetIfTable2Ex did not hand out are refused: nothing crosses.
  std::vector<uint8_t> foreign = tableOf(1, 1);
  ASSERT_TRUE(onTask([&] { ApiIphlpApi::FreeMibTable(foreign.data()); }));
  ASSERT_TRUE(onTask([&] { ApiIphlpApi::FreeMibTable(static_cast<uint8_t*>(table) + 8); }));
  ASSERT_TRUE(onTask([&] { ApiIphlpApi::FreeMibTable(nullptr); }));
  EXPECT_TRUE(app.freed.empty());

  ASSERT_TRUE(onTask([&] { ApiIphlpApi::FreeMibTable(table); }));
  ASSERT_EQ(app.freed.size(), 1u);
  EXPECT_EQ(app.freed[0], uint64_t(uintptr_t(app.table.data()))) << "the application's own table is released";
  ASSERT_TRUE(onTask([&] { ApiIphlpApi::FreeMibTable(table); }));
  EXPECT_EQ(app.freed.size(), 1u) << "a second free of the same table is refused";

  // A null Table is refused here.
  app.calls = 0;
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetIfTable2Ex(0, nullptr); }));
  EXPECT_EQ(result, kInvalidParameter);
  EXPECT_EQ(app.calls, 0);
}

// NumEntries as the application's table gives it: a table of no rows is
// its 8-byte head; a count larger than any table is refused before a copy,
// the application's table released and no table handed out; a failure
// hands out none and reads nothing.
TEST_F(W32Iphlp, TheTablesCountIsCheckedBeforeItIsCopied) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  struct Case {
    uint32_t rows, count, answer;
    uint32_t result;
    bool handedOut;
  };
  for (const Case& c : {Case{0, 0, 0, 0, true}, Case{1, 0x7FFFFFFFu, 0, kInvalidData, false},
                        Case{1, 0xFFFFFFFFu, 0, kInvalidData, false}, Case{1, 1, 5, 5, false}}) {
    SCOPED_TRACE(c.count);
    app.table = tableOf(c.rows, c.count);
    app.result = c.answer;
    app.freed.clear();
    void* table = reinterpret_cast<void*>(1);
    uint32_t result = 1;
    ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetIfTable2Ex(0, &table); }));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(table != nullptr, c.handedOut);
    if (c.result == kInvalidData) {
      ASSERT_EQ(app.freed.size(), 1u) << "the application's table is released";
    } else {
      EXPECT_TRUE(app.freed.empty());
    }
    if (table != nullptr) {
      EXPECT_EQ(load32(table), 0u);
      ASSERT_TRUE(onTask([&] { ApiIphlpApi::FreeMibTable(table); }));
      EXPECT_EQ(app.freed.size(), 1u);
    }
  }
}

TEST_F(W32Iphlp, TheRowCrossesWholeAndAFailureIsTheApplications) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  std::vector<uint8_t> row(kRow + 8, 0x5A);
  uint32_t result = 1;
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetIfEntry2(row.data()); }));
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(row[28], 'x');
  EXPECT_EQ(row[kRow], 0x5A) << "nothing is written past the 1352-byte row";
  app.result = 2;  // ERROR_FILE_NOT_FOUND
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetIfEntry2(nullptr); }));
  EXPECT_EQ(result, 2u);
  EXPECT_TRUE(app.nullRow) << "a null row crosses as null";
}

TEST_F(W32Iphlp, TheDnsServerChainIsTheCallersAndEndsAtALinkOutside) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  uint32_t size = 0;
  uint32_t result = 1;
  std::vector<uint8_t> info(4096, 0xCC);
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetNetworkParams(info.data(), nullptr); }));
  EXPECT_EQ(result, kInvalidParameter);
  EXPECT_EQ(app.calls, 0) << "a null size is refused here";
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetNetworkParams(nullptr, &size); }));
  EXPECT_EQ(result, 111u);
  EXPECT_EQ(size, 696u);
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetNetworkParams(info.data(), &size); }));
  ASSERT_EQ(result, 0u);
  const uint8_t* b = info.data();
  EXPECT_EQ(load64(b + 272), uint64_t(uintptr_t(b + 600))) << "the link leads into the caller's buffer";
  EXPECT_EQ(load64(b + 600), uint64_t(uintptr_t(b + 648)));
  EXPECT_EQ(load64(b + 648), 0u) << "a link outside the buffer ends the chain";
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 600 + 8), "10.0.0.2");
}

TEST_F(W32Iphlp, TransportsAreDriverCopiesThatOnlyTheirFreeReleases) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  app.longName = std::u16string(200, u'n');  // longer than a 256-byte copy holds
  makeTransports(3);
  void* buffer = nullptr;
  uint32_t read = 0, total = 0, resume = 0;
  uint32_t result = 1;
  ASSERT_TRUE(onTask([&] {
    result = ApiNetapi32::NetWkstaTransportEnum(nullptr, 0, &buffer, 0xFFFFFFFFu, &read, &total, &resume);
  }));
  ASSERT_EQ(result, 0u);
  ASSERT_EQ(read, 3u);
  EXPECT_EQ(total, 3u);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(app.freed.size(), 1u);
  EXPECT_EQ(app.freed[0], uint64_t(uintptr_t(app.transports.data()))) << "the application's buffer goes at once";
  const auto* records = static_cast<const uint8_t*>(buffer);
  const uint64_t start = uint64_t(uintptr_t(app.transports.data()));
  const uint64_t end = start + app.transports.size();
  for (int j = 0; j < 3; ++j) {
    for (int field : {8, 16}) {
      const uint64_t p = load64(records + j * 32 + field);
      EXPECT_FALSE(p >= start && p < end) << "record " << j << " keeps an application pointer";
    }
  }
  const auto* name = reinterpret_cast<const char16_t*>(uintptr_t(load64(records + 8)));
  EXPECT_EQ(std::u16string(name), std::u16string(127, u'n')) << "a long name is cut and terminated";
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(uintptr_t(load64(records + 16)))), u"0A0B0C0D0E0F");
  EXPECT_EQ(load64(records + 32 + 16), 0u) << "a null address stays null";

  // Only the array NetWkstaTransportEnum made is freed, once.
  std::vector<uint8_t> foreign(96, 0);
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetApiBufferFree(foreign.data()); }));
  EXPECT_EQ(result, kInvalidParameter);
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetApiBufferFree(static_cast<uint8_t*>(buffer) + 32); }));
  EXPECT_EQ(result, kInvalidParameter);
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetApiBufferFree(buffer); }));
  EXPECT_EQ(result, 0u);
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetApiBufferFree(buffer); }));
  EXPECT_EQ(result, kInvalidParameter) << "a second free is refused";
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetApiBufferFree(nullptr); }));
  EXPECT_EQ(result, 0u);
}

// The record count as the application reports it: none gives the empty
// buffer (whose free frees nothing), more data still copies what was
// read, a count beyond any transport list is refused before a copy; in
// every case the application's buffer is released. A failure leaves
// *bufptr alone.
TEST_F(W32Iphlp, TheTransportCountIsCheckedBeforeItIsCopied) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  record();
  struct Case {
    uint32_t records, count, answer;
    uint32_t result;
    bool array;
  };
  void* empty = nullptr;
  for (const Case& c : {Case{0, 0, 0, 0, false}, Case{2, 2, kMoreData, kMoreData, true},
                        Case{1, 100000, 0, kInvalidData, false}, Case{1, 0x80000000u, 0, kInvalidData, false},
                        Case{1, 1, 5, 5, false}}) {
    SCOPED_TRACE(c.count);
    app.longName = u"\\Device\\NetBT_Tcpip_a";
    makeTransports(c.records);
    app.entries = c.count;
    app.result = c.answer;
    app.freed.clear();
    void* keep = reinterpret_cast<void*>(7);
    void* buffer = keep;
    uint32_t read = 0, total = 0;
    uint32_t result = 1;
    ASSERT_TRUE(onTask([&] {
      result = ApiNetapi32::NetWkstaTransportEnum(nullptr, 0, &buffer, 0xFFFFFFFFu, &read, &total, nullptr);
    }));
    EXPECT_EQ(result, c.result);
    if (c.answer == 5) {
      EXPECT_EQ(buffer, keep) << "a failure hands out nothing";
      continue;
    }
    EXPECT_EQ(app.freed.size(), 1u) << "the application's buffer is released";
    if (c.result == kInvalidData) {
      EXPECT_EQ(buffer, keep);
      EXPECT_EQ(read, 0u);
      continue;
    }
    ASSERT_NE(buffer, keep);
    if (!c.array) empty = buffer;
    ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetApiBufferFree(buffer); }));
    EXPECT_EQ(result, 0u);
  }
  ASSERT_NE(empty, nullptr);
  uint32_t result = 1;
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetApiBufferFree(empty); }));
  EXPECT_EQ(result, 0u) << "the empty buffer is never freed";

  // Refused here, before the application is asked.
  app.calls = 0;
  void* buffer = nullptr;
  uint32_t read = 0;
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetWkstaTransportEnum(nullptr, 0, &buffer, 0, nullptr, nullptr, nullptr); }));
  EXPECT_EQ(result, kInvalidParameter);
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetWkstaTransportEnum(nullptr, 0, nullptr, 0, &read, nullptr, nullptr); }));
  EXPECT_EQ(result, kInvalidParameter);
  ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetWkstaTransportEnum(nullptr, 1, &buffer, 0, &read, nullptr, nullptr); }));
  EXPECT_EQ(result, kInvalidLevel);
  EXPECT_EQ(app.calls, 0);
}

// The host's interfaces other than loopback, as the application's
// libraries list them.
std::vector<std::string> hostInterfaces() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_PACKET && (i->ifa_flags & IFF_LOOPBACK) == 0) {
      names.push_back(i->ifa_name);
    }
  }
  freeifaddrs(list);
  return names;
}

std::string narrow(const uint8_t* wide, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    char16_t c = 0;
    std::memcpy(&c, wide + 2 * i, 2);
    if (c == 0) break;
    out.push_back(char(c));
  }
  return out;
}

// Through the application's own libraries: the table and rows name the
// host's interfaces, a row comes back by its index, the transports are one
// for each interface, and the network parameters fit the size they ask.
// Other programs (network tests run beside this one) add and remove host
// interfaces at any time, so the lists are compared only on a round in which
// the host's list was the same before and after both calls.
TEST_F(W32Iphlp, TheApplicationsLibrariesAnswerFromTheHostsInterfaces) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  uint32_t result = 1;
  bool compared = false;
  for (int round = 0; round < 50 && !compared; ++round) {
    const std::vector<std::string> host = hostInterfaces();
    void* table = nullptr;
    ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetIfTable2Ex(0, &table); }));
    ASSERT_EQ(result, 0u);
    ASSERT_NE(table, nullptr);
    void* buffer = nullptr;
    uint32_t read = 9, total = 9;
    ASSERT_TRUE(onTask([&] {
      result = ApiNetapi32::NetWkstaTransportEnum(nullptr, 0, &buffer, 0xFFFFFFFFu, &read, &total, nullptr);
    }));
    ASSERT_EQ(result, 0u);
    compared = hostInterfaces() == host;
    if (compared) {
      ASSERT_EQ(load32(table), host.size());
      const auto* rows = static_cast<const uint8_t*>(table) + 8;
      for (size_t j = 0; j < host.size(); ++j) {
        EXPECT_EQ(narrow(rows + j * kRow + 28, 257), host[j]);
        EXPECT_EQ(load32(rows + j * kRow + 8), if_nametoindex(host[j].c_str()));
      }
      if (!host.empty()) {
        std::vector<uint8_t> row(kRow, 0);
        std::memcpy(row.data() + 8, rows + 8, 4);  // by InterfaceIndex, the LUID 0
        ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetIfEntry2(row.data()); }));
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(std::memcmp(row.data() + 28, rows + 28, 514), 0);
      }
      EXPECT_EQ(read, host.size());
      for (uint32_t j = 0; j < read && j < host.size(); ++j) {
        const auto* name =
            reinterpret_cast<const char16_t*>(uintptr_t(load64(static_cast<uint8_t*>(buffer) + j * 32 + 8)));
        std::string text;
        for (const char16_t* c = name; *c != 0; ++c) text.push_back(char(*c));
        EXPECT_EQ(text, "\\Device\\NetBT_Tcpip_" + host[j]);
      }
    }
    ASSERT_TRUE(onTask([&] { ApiIphlpApi::FreeMibTable(table); }));
    ASSERT_TRUE(onTask([&] { result = ApiNetapi32::NetApiBufferFree(buffer); }));
    EXPECT_EQ(result, 0u);
  }
  ASSERT_TRUE(compared) << "the host's interfaces kept changing";

  std::vector<uint8_t> unknown(kRow, 0);
  const uint32_t noSuchIndex = 0xFFFFFF;
  std::memcpy(unknown.data() + 8, &noSuchIndex, 4);
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetIfEntry2(unknown.data()); }));
  EXPECT_EQ(result, 2u) << "ERROR_FILE_NOT_FOUND";

  uint32_t size = 0;
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetNetworkParams(nullptr, &size); }));
  ASSERT_EQ(result, 111u);
  ASSERT_GE(size, 600u);
  std::vector<uint8_t> info(size, 0xCC);
  ASSERT_TRUE(onTask([&] { result = ApiIphlpApi::GetNetworkParams(info.data(), &size); }));
  EXPECT_EQ(result, 0u);
  EXPECT_NE(info[0], 0) << "the host's name";
}

TEST(W32NameServers, OnlyIpv4NameserverLinesCountAndAtMostThree) {
  std::istringstream configuration(
      "# comment\nsearch example\nnameserver 169.254.1.1\nnameserver ::1\nnameserver junk\n"
      "nameserver\nnameserver 169.254.1.2 extra\nnameserver 169.254.1.3\nnameserver 169.254.1.4\n");
  const std::vector<uint32_t> servers = win32::iphlpapi::nameServers(configuration);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], htonl(0xA9FE0101));
  EXPECT_EQ(servers[2], htonl(0xA9FE0103));
}

}  // namespace
}  // namespace orvane_test
