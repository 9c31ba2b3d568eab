// The network adapter functions as a kernel DLL calls them, from real-time
// tasks on the simulated PC: each bad parameter gives its code and text, the
// quiet bit skips the checks but not the handle lookups, handles of another
// kind are refused, and the commands reach the handle objects.
#include "kernel/handle.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/macaddresstable.h"
#include "krnl0lib/network/networkapi.h"
#include "network_api_fixture.h"

#include <cstring>
#include <functional>
#include <string>

namespace QXC {
namespace {

// Short name for the quiet bit, to keep the case tables readable. Calls with 0 in its place make
// the full parameter checks and report their text.
constexpr int32_t Q = QXF_NO_CHECK;

class NetworkChecks : public NetworkApiFixture {
 protected:
  void SetUp() override {
    NetworkApiFixture::SetUp();
    inTask([&] {
      // Connection 0 opens the virtual adapter, so the tests need no PCI device. That also
      // explains why some statistics, module data and flow control are answered as not available
      // further down.
      ASSERT_EQ(QX_openNetworkAdapterEx(&adapter_, 0, nullptr, 0), 0);
      // The fields are size, id, priority, drop eligible, receive pool and send pool: VLAN 5 with
      // four packets each way.
      QXNetworkVlanConfig vlan{24, 5, 0, 0, 4, 4};
      ASSERT_EQ(QX_openNetworkVlan(&vlan_, adapter_, &vlan, 0), 0);
    });
    // The ASSERTs above leave only the lambda. This one stands in SetUp itself, so a failed open
    // ends the set-up and the test body is not run with handle 0.
    ASSERT_TRUE(adapter_ != 0 && vlan_ != 0);
    // A live handle that is neither an adapter nor a VLAN. It tests the type check, where 0x777
    // tests a number that belongs to no object.
    other_ = keepUserHandle();
  }
  void TearDown() override {
    inTask([&] {
      // The VLAN is closed before the adapter it was opened on. A handle that is still 0 is
      // skipped, because closing 0 is itself an error and would add a second failure to that of
      // SetUp.
      if (vlan_ != 0) EXPECT_EQ(QX_closeNetwork(vlan_, 0), 0);
      if (adapter_ != 0) EXPECT_EQ(QX_closeNetwork(adapter_, 0), 0);
    });
    NetworkApiFixture::TearDown();
  }

  static QXNetworkAdapterConfig config(uint32_t size) {
    // All fields but the size are zero, so a refusal of the short record can only come from
    // structSize.
    QXNetworkAdapterConfig c{};
    c.structSize = size;
    return c;
  }

  int32_t adapter_ = 0, vlan_ = 0, other_ = 0;
  int32_t out_ = 0;
  // Each record comes in a pair: one with the size the functions accept and one that is too short,
  // 44 against 40 bytes here, 24 against 20 for the packet and 42 against 41 for the state. The
  // short ones differ from the good ones in nothing else.
  QXNetworkAdapterConfig good_ = config(44), short_ = config(40);
  QXNetworkPacket packet_{24, 0, 0, 0}, shortPacket_{20, 0, 0, 0};
  QXNetworkAdapterState state_{42, 0, 0, 0, 0, 0, 0, 0, 0, {}}, shortState_{41, 0, 0, 0, 0, 0, 0, 0, 0, {}};
  uint64_t value_ = 0;
};

// The parameter name in the text follows the function. Those that report hInterface, such as
// close, send and receive, are tested for the interface in general, while state, statistic and
// module data report hAdapter and refuse a VLAN handle. A null handle and an unknown one have
// different texts and different codes.
constexpr const char* kInterfaceNull = "Bad value for 1st parameter 'hInterface' (hInterface == QX_INVALID_HANDLE)";
constexpr const char* kInterfaceInvalid = "Invalid handle for 1st parameter 'hInterface'";
constexpr const char* kAdapterNull = "Bad value for 1st parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)";
constexpr const char* kAdapterInvalid = "Invalid handle for 1st parameter 'hAdapter'";
constexpr const char* kPacketNull = "Bad value for 2nd parameter 'pNetworkPacket' (pNetworkPacket == null)";
constexpr const char* kPacketSize =
    "Member 'structSize' in QXNetworkPacket must be set correctly for 2nd parameter 'pNetworkPacket' or kernel "
    "version too old";
constexpr const char* kConfigSize3 =
    "Member 'structSize' in QXNetworkAdapterConfig must be set correctly for 3rd parameter 'pConfig' or kernel "
    "version too old";

TEST_F(NetworkChecks, OpenFunctions) {
  QXNetworkVlanConfig vlan{24, 1, 0, 0, 0, 0};
  // Builds a record in field order, so each bad one below can differ from a valid one in a single
  // field. The refusal is then known to come from that field.
  auto vlanWith = [](uint32_t size, uint32_t id, uint32_t prio, uint32_t de, int32_t rx, int32_t tx) {
    return QXNetworkVlanConfig{size, id, prio, de, rx, tx};
  };
  QXNetworkVlanConfig badSize = vlanWith(20, 1, 0, 0, 0, 0), badId = vlanWith(24, 4096, 0, 0, 0, 0),
                      badPrio = vlanWith(24, 1, 8, 0, 0, 0), badDe = vlanWith(24, 1, 0, 2, 0, 0),
                      badRx = vlanWith(24, 1, 0, 0, -1, 0), badTx = vlanWith(24, 1, 0, 0, 0, -1),
                      edge = vlanWith(24, 4095, 7, 1, 2, 2);
  // For a VLAN a missing record and one of the wrong size share this text, unlike the adapter
  // config, which has a text of its own for the size. Range and pool lengths follow as separate
  // texts with the same code, so only the text tells these refusals apart.
  constexpr const char* kVlanConfig =
      "Bad value for 3rd parameter 'pConfig' (pConfig == null || pConfig->structSize != sizeof(QXNetworkVlanConfig))";
  constexpr const char* kVlanRange =
      "Bad value for 3rd parameter 'pConfig' (pConfig->id < 0 || pConfig->id > 4095 || pConfig->priority < 0 || "
      "pConfig->priority > 7 || pConfig->dropEligible < 0 || pConfig->dropEligible > 1)";
  constexpr const char* kVlanPools =
      "Bad value for 3rd parameter 'pConfig' (pConfig->recvPoolLength < 0 || pConfig->sendPoolLength < 0 )";
  // The one open that succeeds gets its own variable, so that its handle can be closed afterwards
  // and is not overwritten by the cases that use out_.
  int32_t edgeVlan = 0;
  // A row holds a name, the call, its code and its text. The codes show the parameter's position
  // in the fourth hex digit from the right: 0x10061000 is a bad 1st parameter, 0x10063000 a bad
  // 3rd, and 0x10112000 an invalid handle as 2nd. The quiet bit silences the range text for id
  // 4096 but not the refusal, while a failed handle lookup keeps both code and text. The lambdas
  // capture by reference and run later, so the records above must outlive run().
  std::vector<Case> cases = {
      {"open, no out pointer", [&] { return QX_openNetworkAdapter(nullptr, "NET\\X", nullptr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phAdapter' (phAdapter == null)"},
      {"open, no name", [&] { return QX_openNetworkAdapter(&out_, nullptr, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'name' (name == null || *name == 0)"},
      {"open, empty name", [&] { return QX_openNetworkAdapter(&out_, "", nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'name' (name == null || *name == 0)"},
      {"open, config of 40 bytes", [&] { return QX_openNetworkAdapter(&out_, "NET\\X", &short_, 0); }, 0x10063000,
       kConfigSize3},
      {"open, no device of that name", [&] { return QX_openNetworkAdapter(&out_, "NET\\X", &good_, 0); },
       int32_t(QXERROR_NOT_FOUND), "PCI node not found"},
      {"openEx, no out pointer", [&] { return QX_openNetworkAdapterEx(nullptr, 0, nullptr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phAdapter' (phAdapter == null)"},
      {"openEx, config of 40 bytes", [&] { return QX_openNetworkAdapterEx(&out_, 0, &short_, 0); }, 0x10063000,
       kConfigSize3},
      {"openEx, invalid connection", [&] { return QX_openNetworkAdapterEx(&out_, 0x777, nullptr, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hConnection'"},
      {"openEx, invalid connection, quiet", [&] { return QX_openNetworkAdapterEx(&out_, 0x777, nullptr, Q); },
       0x10112000, "Invalid handle for 2nd parameter 'hConnection'"},
      {"config, no name", [&] { return QX_getNetworkAdapterConfig(nullptr, &good_, 0); }, 0x10061000,
       "Bad value for 1st parameter 'deviceName' (deviceName == null || *deviceName == 0)"},
      {"config, no record", [&] { return QX_getNetworkAdapterConfig("NET\\X", nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pConfig' (pConfig == null)"},
      {"config, record of 40 bytes", [&] { return QX_getNetworkAdapterConfig("NET\\X", &short_, 0); }, 0x10062000,
       "Member 'structSize' in QXNetworkAdapterConfig must be set correctly for 2nd parameter 'pConfig' or kernel "
       "version too old"},
      {"vlan, no out pointer", [&] { return QX_openNetworkVlan(nullptr, adapter_, &vlan, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phVlan' (phVlan == null)"},
      {"vlan, no adapter", [&] { return QX_openNetworkVlan(&out_, 0, &vlan, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)"},
      {"vlan, no config", [&] { return QX_openNetworkVlan(&out_, adapter_, nullptr, 0); }, 0x10063000, kVlanConfig},
      {"vlan, config of 20 bytes", [&] { return QX_openNetworkVlan(&out_, adapter_, &badSize, 0); }, 0x10063000,
       kVlanConfig},
      {"vlan, id 4096", [&] { return QX_openNetworkVlan(&out_, adapter_, &badId, 0); }, 0x10063000, kVlanRange},
      {"vlan, priority 8", [&] { return QX_openNetworkVlan(&out_, adapter_, &badPrio, 0); }, 0x10063000, kVlanRange},
      {"vlan, drop eligible 2", [&] { return QX_openNetworkVlan(&out_, adapter_, &badDe, 0); }, 0x10063000,
       kVlanRange},
      {"vlan, receive pool -1", [&] { return QX_openNetworkVlan(&out_, adapter_, &badRx, 0); }, 0x10063000,
       kVlanPools},
      {"vlan, send pool -1", [&] { return QX_openNetworkVlan(&out_, adapter_, &badTx, 0); }, 0x10063000, kVlanPools},
      {"vlan, invalid adapter", [&] { return QX_openNetworkVlan(&out_, 0x777, &vlan, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hAdapter'"},
      {"vlan, a handle of another kind", [&] { return QX_openNetworkVlan(&out_, other_, &vlan, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hAdapter'"},
      {"vlan, quiet out of range is still refused", [&] { return QX_openNetworkVlan(&out_, adapter_, &badId, Q); },
       0x10063000, nullptr},
      {"vlan 4095, priority 7, drop eligible", [&] { return QX_openNetworkVlan(&edgeVlan, adapter_, &edge, 0); }, 0,
       nullptr},
  };
  // The calls are made here, inside a real-time task, and not where the table is built. The open
  // functions would otherwise fail for want of a task before they reached the parameter under
  // test.
  inTask([&] { run(cases); });
  EXPECT_NE(edgeVlan, 0);
  inTask([&] {
    EXPECT_EQ(QX_closeNetwork(edgeVlan, 0), 0);
    // A failed open leaves handle 0 behind.
    out_ = 0x55;
    // out_ was set to 0x55 just before, so the 0 found afterwards must have been written by the
    // failed call.
    EXPECT_EQ(QX_openNetworkAdapterEx(&out_, 0x777, nullptr, 0), 0x10112000);
    EXPECT_EQ(out_, 0);
  });
}

TEST_F(NetworkChecks, CloseAndHandleTypes) {
  // Handle 0 is caught by the parameter check (0x1006...), while 0x777 and a handle of another
  // kind both fail in the lookup (0x1011...). The lookup also runs for quiet calls. A VLAN handle
  // is good for close but not for state and statistic, which need an adapter.
  std::vector<Case> cases = {
      {"close 0", [&] { return QX_closeNetwork(0, 0); }, 0x10061000, kInterfaceNull},
      {"close invalid", [&] { return QX_closeNetwork(0x777, 0); }, 0x10111000, kInterfaceInvalid},
      {"close a handle of another kind", [&] { return QX_closeNetwork(other_, 0); }, 0x10111000, kInterfaceInvalid},
      {"close a handle of another kind, quiet", [&] { return QX_closeNetwork(other_, Q); }, 0x10111000,
       kInterfaceInvalid},
      {"state of a VLAN", [&] { return QX_getNetworkAdapterState(vlan_, &state_, 0); }, 0x10111000, kAdapterInvalid},
      {"statistic of a VLAN", [&] { return QX_getNetworkStatistic(vlan_, 1, &value_, 0); }, 0x10111000,
       kAdapterInvalid},
  };
  inTask([&] { run(cases); });
}

TEST_F(NetworkChecks, PacketFunctions) {
  // The value 0x84 sets two execution flags that exclude each other and is refused as the 3rd
  // parameter, the flags. A request needs a record unless QXF_ABORT is given, and that call
  // succeeds with a null pointer. An empty receive queue gives 0x170B0000 with or without the
  // quiet bit, but a quiet poller has no text reported, so it can ask again and again.
  std::vector<Case> cases = {
      {"request 0", [&] { return QX_requestNetworkPacket(0, &packet_, 0); }, 0x10061000, kInterfaceNull},
      {"request, no record", [&] { return QX_requestNetworkPacket(adapter_, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pNetworkPacket' (pNetworkPacket == null && !(flags & QXF_ABORT))"},
      {"request, abort without record", [&] { return QX_requestNetworkPacket(adapter_, nullptr, QXF_ABORT); }, 0,
       nullptr},
      {"request, both exec flags", [&] { return QX_requestNetworkPacket(adapter_, &packet_, 0x84); }, 0x10063000,
       "QX_requestNetworkPacket returned an error"},
      {"request, invalid", [&] { return QX_requestNetworkPacket(0x777, &packet_, 0); }, 0x10111000,
       kInterfaceInvalid},
      {"release 0", [&] { return QX_releaseNetworkPacket(0, &packet_, 0); }, 0x10061000, kInterfaceNull},
      {"release, no record", [&] { return QX_releaseNetworkPacket(adapter_, nullptr, 0); }, 0x10062000, kPacketNull},
      {"release, record of 20 bytes", [&] { return QX_releaseNetworkPacket(adapter_, &shortPacket_, 0); },
       0x10062000, kPacketSize},
      {"release, both exec flags", [&] { return QX_releaseNetworkPacket(adapter_, &packet_, 0x84); }, 0x10063000,
       "QX_releaseNetworkPacket returned an error"},
      {"release, a handle of another kind", [&] { return QX_releaseNetworkPacket(other_, &packet_, 0); }, 0x10111000,
       kInterfaceInvalid},
      {"send 0", [&] { return QX_sendNetworkPacket(0, &packet_, 0); }, 0x10061000, kInterfaceNull},
      {"send, no record", [&] { return QX_sendNetworkPacket(adapter_, nullptr, 0); }, 0x10062000, kPacketNull},
      {"send, record of 20 bytes", [&] { return QX_sendNetworkPacket(adapter_, &shortPacket_, 0); }, 0x10062000,
       kPacketSize},
      {"recv 0", [&] { return QX_recvNetworkPacket(0, &packet_, 0); }, 0x10061000, kInterfaceNull},
      {"recv, no record", [&] { return QX_recvNetworkPacket(adapter_, nullptr, 0); }, 0x10062000, kPacketNull},
      {"recv, record of 20 bytes", [&] { return QX_recvNetworkPacket(adapter_, &shortPacket_, 0); }, 0x10062000,
       kPacketSize},
      {"recv, both exec flags", [&] { return QX_recvNetworkPacket(adapter_, &packet_, 0x84); }, 0x10063000,
       "QX_recvNetworkPacket returned an error"},
      {"recv, nothing there", [&] { return QX_recvNetworkPacket(adapter_, &packet_, 0); }, 0x170B0000,
       "QX_recvNetworkPacket returned an error"},
      {"recv, nothing there, polling quietly", [&] { return QX_recvNetworkPacket(adapter_, &packet_, Q); },
       0x170B0000, nullptr},
      {"recv, a handle of another kind, quiet", [&] { return QX_recvNetworkPacket(other_, &packet_, Q); },
       0x10111000, kInterfaceInvalid},
  };
  inTask([&] { run(cases); });
}

TEST_F(NetworkChecks, StateStatisticAggregateCommandHandlerModuleData) {
  uint8_t data[16] = {};
  // Several rows show which check comes first. On the same adapter, module data of 16 bytes gets
  // as far as the driver and ends in 0x100A0000, while size -1 is stopped before that as a bad 4th
  // parameter. Likewise statistic 1 passes the checks and fails with 0x10550000 only because this
  // adapter does not count it. Signal 0 removes a handler, and removing from an empty slot is a
  // success.
  std::vector<Case> cases = {
      {"state 0", [&] { return QX_getNetworkAdapterState(0, &state_, 0); }, 0x10061000, kAdapterNull},
      {"state, no record", [&] { return QX_getNetworkAdapterState(adapter_, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pState' (pState == null)"},
      {"state, record of 41 bytes", [&] { return QX_getNetworkAdapterState(adapter_, &shortState_, 0); }, 0x10062000,
       "Member 'structSize' in QXNetworkAdapterState must be set correctly for 2nd parameter 'pState' or kernel "
       "version too old"},
      {"state", [&] { return QX_getNetworkAdapterState(adapter_, &state_, 0); }, 0, nullptr},
      {"statistic 0", [&] { return QX_getNetworkStatistic(0, 1, &value_, 0); }, 0x10061000, kAdapterNull},
      {"statistic, no value", [&] { return QX_getNetworkStatistic(adapter_, 1, nullptr, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pValue' (pValue == null)"},
      {"statistic the virtual adapter does not count", [&] { return QX_getNetworkStatistic(adapter_, 1, &value_, 0); },
       0x10550000, "Failed to get statistic value"},
      {"aggregate 0", [&] { return QX_aggregateNetworkAdapter(0, adapter_, 0); }, 0x10061000, kAdapterNull},
      {"aggregate, no link", [&] { return QX_aggregateNetworkAdapter(adapter_, 0, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'hLink' (hLink == QX_INVALID_HANDLE)"},
      {"aggregate, invalid link", [&] { return QX_aggregateNetworkAdapter(adapter_, 0x777, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hLink'"},
      {"aggregate, a VLAN as link", [&] { return QX_aggregateNetworkAdapter(adapter_, vlan_, 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hLink'"},
      {"command 0", [&] { return QX_execNetworkCommand(0, 10, data, 0); }, 0x10061000, kInterfaceNull},
      {"command 99", [&] { return QX_execNetworkCommand(adapter_, 99, data, 0); }, 0x10062000,
       "no valid adapter command"},
      {"command 10 without a block", [&] { return QX_execNetworkCommand(adapter_, 10, nullptr, 0); }, 0x10063000,
       "QX_execNetworkCommand returned an error"},
      {"handler 0", [&] { return QX_installNetworkHandler(0, QX_NETWORK_RECV, 0, 0); }, 0x10061000, kInterfaceNull},
      {"handler, invalid signal", [&] { return QX_installNetworkHandler(adapter_, QX_NETWORK_RECV, 0x777, 0); },
       0x10113000, "Invalid handle for 3rd parameter 'hSignal'"},
      {"handler removed from an empty slot", [&] { return QX_installNetworkHandler(adapter_, QX_NETWORK_RECV, 0, 0); },
       0, nullptr},
      {"handler, event code 0x704", [&] { return QX_installNetworkHandler(adapter_, 0x704, 0, 0); }, 0x10062000,
       "QX_installNetworkHandler returned an error"},
      {"module data 0", [&] { return QX_readNetworkModuleData(0, 0, data, 16, 0); }, 0x10061000, kAdapterNull},
      {"module data, no buffer", [&] { return QX_readNetworkModuleData(adapter_, 0, nullptr, 16, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pData' (pData == null)"},
      {"module data of a VLAN", [&] { return QX_readNetworkModuleData(vlan_, 0, data, 16, 0); }, 0x10111000,
       kAdapterInvalid},
      {"module data, size beyond the bound", [&] { return QX_readNetworkModuleData(adapter_, 0, data, -1, 0); },
       0x10064000, "Bad value for 4th parameter 'size' (size < 0 || size > 65536)"},
      {"module data, driver without modules", [&] { return QX_readNetworkModuleData(adapter_, 0, data, 16, 0); },
       0x100A0000, "QX_readNetworkModuleData returned an error"},
  };
  inTask([&] { run(cases); });
}

// A new station address goes through the system's MAC address table like
// the derived ones: a group address is no station address, one that another
// consumer holds is refused, and a free one replaces the consumer's old entry.
TEST_F(NetworkChecks, SetMacAddressKeepsTheSystemTableOfAddressesInUse) {
  inTask([&] {
    uint8_t old[6] = {};
    ASSERT_EQ(QX_execNetworkCommand(adapter_, QX_NETWORK_GET_MAC_ADDRESS, old, Q), 0);
    // The cases below rest on this: the address the adapter got when it was opened is already in
    // the table.
    ASSERT_TRUE(MacAddressTable::instance().contains(old));
    uint8_t held[6];
    // derive() finds a different address and enters it in the table. No consumer of this test uses
    // it, so it plays the part of an address that is taken.
    ASSERT_TRUE(MacAddressTable::instance().derive(old, held)) << "another consumer's address";
    const uint8_t fresh[6] = {0x02, 0x51, 0x51, 0x00, 0x00, 0x07};
    // The lowest bit of the first byte marks a group address: 0x02 has it clear, 0x03 has it set.
    // Otherwise this address equals the fresh one, so that bit alone causes the refusal.
    const uint8_t group[6] = {0x03, 0x51, 0x51, 0x00, 0x00, 0x07};
    const uint8_t none[6] = {};
    // This local type hides the Case that run() takes, because here the state after the call
    // matters as well as the code.
    struct Case {
      const char* what;
      const uint8_t* address;
      int32_t expected;
      const uint8_t* after;
    };
    // The order matters. The refused addresses and the adapter's own come first and must all leave
    // the old address in force; the free one comes last, since after it the old address is no
    // longer the adapter's. Setting its own address again must succeed although the table already
    // holds it.
    const Case cases[] = {
        {"a group address", group, qxErrorCode(QXERROR_BAD_PARAMETER, 3), old},
        {"no address", none, qxErrorCode(QXERROR_BAD_PARAMETER, 3), old},
        {"another consumer's address", held, QXERROR_ALREADY_IN_USE, old},
        {"its own address again", old, 0, old},
        {"a free address", fresh, 0, fresh},
    };
    for (const Case& c : cases) {
      // The address takes the first 6 bytes of the command's block, and the rest stays zero.
      uint8_t block[56] = {};
      std::memcpy(block, c.address, 6);
      EXPECT_EQ(QX_execNetworkCommand(adapter_, QX_NETWORK_SET_MAC_ADDRESS, block, Q), c.expected) << c.what;
      uint8_t now[6] = {};
      ASSERT_EQ(QX_execNetworkCommand(adapter_, QX_NETWORK_GET_MAC_ADDRESS, now, Q), 0);
      EXPECT_EQ(std::memcmp(now, c.after, 6), 0) << c.what;
      // Checked after refusals too: a failed change must not have dropped the entry of the address
      // that is still in use.
      EXPECT_TRUE(MacAddressTable::instance().contains(c.after)) << c.what;
    }
    EXPECT_FALSE(MacAddressTable::instance().contains(old)) << "the old address is free again";
    EXPECT_TRUE(MacAddressTable::instance().contains(held));
    // The entry made by derive() belongs to no consumer, so nothing else in this test would take
    // it out of the table.
    MacAddressTable::instance().remove(held);
  });
}

// Commands 1 to 16 on an adapter handle and on a VLAN handle, with the
// parameter block a kernel caller passes.
TEST_F(NetworkChecks, CommandTable) {
  struct Case {
    int32_t command;
    int32_t onAdapter;
    int32_t onVlan;
  };
  // The rows run from top to bottom and build on each other. The ARP commands and GET_IP_CONFIG
  // fail with 0x100A0000 until SET_IP_CONFIG has run, and the same commands then return 0. The
  // ICMP command goes from 0x10460000 to 0 in the same way. In the VLAN column 0x10062000 refuses
  // the command itself, the 2nd parameter, because it is one for adapters only.
  const Case cases[] = {
      {QX_NETWORK_CLEAR_ARP_QUEUE, 0x100A0000, 0x100A0000},  // no IPv4 yet
      {QX_NETWORK_ADD_ARP_ENTRY, 0x100A0000, 0x100A0000},
      {QX_NETWORK_ADD_MULTICAST, 0, 0x10062000},
      {QX_NETWORK_ADD_ARP_ADDRESS, 0x100A0000, 0x100A0000},
      {QX_NETWORK_SET_MAC_ADDRESS, 0, 0x10062000},
      {QX_NETWORK_CLEAR_RECV_QUEUE, 0, 0},
      {QX_NETWORK_GET_IP_CONFIG, 0x100A0000, 0x100A0000},
      {QX_NETWORK_GET_MAC_ADDRESS, 0, 0x10062000},
      {QX_NETWORK_GET_MAX_PACKET_SIZE, 0, 0},
      {QX_NETWORK_SET_ICMP_CONFIG, 0x10460000, 0x10460000},
      {QX_NETWORK_GET_RECV_BUFFER_SIZE, 0x100A0000, 0x10062000},
      {QX_NETWORK_SET_FLOW_CONTROL, 0x100A0000, 0x10062000},
      {QX_NETWORK_GET_FLOW_CONTROL, 0x100A0000, 0x10062000},
      {QX_NETWORK_GET_IPV6_CONFIG, 0x100A0000, 0x100A0000},  // no IPv6 yet
      {QX_NETWORK_SET_IPV6_CONFIG, 0, 0},
      {QX_NETWORK_GET_IPV6_CONFIG, 0x10290000, 0x10290000},  // configured: not implemented
      {QX_NETWORK_SET_IP_CONFIG, 0, 0},
      {QX_NETWORK_GET_IP_CONFIG, 0, 0},
      {QX_NETWORK_CLEAR_ARP_QUEUE, 0, 0},
      {QX_NETWORK_ADD_ARP_ENTRY, 0, 0},
      {QX_NETWORK_ADD_ARP_ADDRESS, 0, 0},
      {QX_NETWORK_SET_ICMP_CONFIG, 0, 0},
  };
  inTask([&] {
    for (const Case& c : cases) {
      // The adapter comes first for each command, then the VLAN. Each call gets a fresh block, so
      // nothing written by one call is passed on to the next.
      for (int32_t handle : {adapter_, vlan_}) {
        uint8_t block[56] = {};
        const uint8_t ip[12] = {169, 254, 27, handle == adapter_ ? uint8_t(1) : uint8_t(2), 255, 255, 0, 0};
        std::memcpy(block, ip, sizeof ip);
        if (c.command == QX_NETWORK_ADD_MULTICAST) block[0] = 0x01;
        // Without this the first byte would be 169, or 0xA9, whose lowest bit is set, and the
        // command would refuse it as a group address. With 0x02 the adapter takes
        // 02:FE:1B:01:FF:FF.
        if (c.command == QX_NETWORK_SET_MAC_ADDRESS) block[0] = 0x02;  // a unicast, locally administered address
        if (c.command == QX_NETWORK_SET_FLOW_CONTROL || c.command == QX_NETWORK_GET_FLOW_CONTROL) {
          const QXNetworkFlowControlConfig flow{20, 0x100, 0x100, 60, 40};
          std::memcpy(block, &flow, sizeof flow);
        }
        // Replaces the 255 which the mask of the address block left at offset 4.
        if (c.command == QX_NETWORK_SET_ICMP_CONFIG) block[4] = 1;
        if (c.command == QX_NETWORK_SET_IPV6_CONFIG) {
          // fe80::n at offset 12, the only part the driver reads.
          std::memset(block, 0, sizeof block);
          block[12] = 0xFE;
          block[13] = 0x80;
          // The 16 address bytes start at offset 12 and so end at 27. The last one gives fe80::1
          // to the adapter and fe80::2 to the VLAN.
          block[27] = handle == adapter_ ? 1 : 2;
        }
        const int32_t expected = handle == adapter_ ? c.onAdapter : c.onVlan;
        EXPECT_EQ(QX_execNetworkCommand(handle, c.command, block, Q), expected)
            << "command " << c.command << (handle == adapter_ ? " on the adapter" : " on the VLAN");
        if (c.command == QX_NETWORK_GET_MAX_PACKET_SIZE) {
          int32_t size = 0;
          // The block is a plain byte array, so the result is copied out instead of being read
          // through an int32_t pointer. The VLAN reports the same size as its adapter.
          std::memcpy(&size, block, 4);
          EXPECT_EQ(size, 1518);
        }
        if (c.command == QX_NETWORK_GET_IP_CONFIG && expected == 0) EXPECT_EQ(0, std::memcmp(block, ip, 12));
      }
    }
    // The multicast table takes 32 addresses; the 33rd is refused.
    for (int i = 1; i < 32; ++i) {
      uint8_t mac[6] = {0x01, 0, 0x5E, 0, 0, uint8_t(i)};
      EXPECT_EQ(QX_execNetworkCommand(adapter_, QX_NETWORK_ADD_MULTICAST, mac, Q), 0) << i;
    }
    // Differs from all addresses added so far, so the call needs a new place and cannot be met by
    // an existing entry.
    uint8_t mac[6] = {0x01, 0, 0x5E, 0, 1, 0};
    EXPECT_EQ(QX_execNetworkCommand(adapter_, QX_NETWORK_ADD_MULTICAST, mac, Q), 0x100C8000);
    // Address 0 removes IPv4 again, and then the IPv4 commands have nothing to work on.
    uint8_t none[12] = {};
    EXPECT_EQ(QX_execNetworkCommand(adapter_, QX_NETWORK_SET_IP_CONFIG, none, Q), 0);
    // The same code as in the first rows of the table, before IPv4 was set.
    EXPECT_EQ(QX_execNetworkCommand(adapter_, QX_NETWORK_GET_IP_CONFIG, none, Q), 0x100A0000);
  });
}

}  // namespace
}  // namespace QXC

namespace QXC {
namespace {

// Quiet calls make no checks, but a null or unusable pointer still ends in a
// result code, never in a fault.
TEST_F(NetworkChecks, QuietCallsWithUnusablePointersEndInACode) {
  // Not null, so a plain null check lets it pass, but no valid memory lies at such a low address.
  // The call has to find that out when it touches the record.
  auto* unusable = reinterpret_cast<QXNetworkPacket*>(uintptr_t(0x10));
  // The code depends on how far each call gets. For the config, the name is looked up first and
  // gives NOT_FOUND before the null record matters, and the statistic fails as not counted before
  // its value would be written. Where the pointer itself is reached, the result is either the
  // parameter's code or QXERROR_INVALID_ADDRESS.
  std::vector<Case> cases = {
      {"open, no out pointer", [&] { return QX_openNetworkAdapterEx(nullptr, 0, nullptr, Q); },
       int32_t(QXERROR_INVALID_ADDRESS), nullptr},
      {"open by name, no name", [&] { return QX_openNetworkAdapter(&out_, nullptr, nullptr, Q); }, 0x10062000,
       nullptr},
      {"config, no record", [&] { return QX_getNetworkAdapterConfig("NET\\X", nullptr, Q); },
       int32_t(QXERROR_NOT_FOUND), "PCI node not found"},
      {"request, no record", [&] { return QX_requestNetworkPacket(adapter_, nullptr, Q); }, 0x10062000, nullptr},
      {"release, no record", [&] { return QX_releaseNetworkPacket(adapter_, nullptr, Q); },
       int32_t(QXERROR_INVALID_ADDRESS), nullptr},
      {"send, unusable record", [&] { return QX_sendNetworkPacket(adapter_, unusable, Q); },
       int32_t(QXERROR_INVALID_ADDRESS), nullptr},
      {"recv, unusable record", [&] { return QX_recvNetworkPacket(adapter_, unusable, Q); },
       int32_t(QXERROR_INVALID_ADDRESS), nullptr},
      {"state, no record", [&] { return QX_getNetworkAdapterState(adapter_, nullptr, Q); }, 0x10062000, nullptr},
      {"statistic, no value", [&] { return QX_getNetworkStatistic(adapter_, 1, nullptr, Q); }, 0x10550000,
       "Failed to get statistic value"},
      {"module data, no buffer", [&] { return QX_readNetworkModuleData(adapter_, 0, nullptr, 16, Q); }, 0x10063000,
       nullptr},
      {"command, no block", [&] { return QX_execNetworkCommand(adapter_, QX_NETWORK_GET_MAC_ADDRESS, nullptr, Q); },
       0x10063000, nullptr},
  };
  inTask([&] { run(cases); });
}

// From a Windows thread the functions that need a task need the activated
// real-time side; the packet functions run where they are called.
TEST_F(NetworkChecks, WithoutTheRealTimeSideAWindowsThreadGetsItsReport) {
  // Drops the reports of earlier calls, so the text found below must come from the open that
  // follows.
  ReportedErrors::clear();
  int32_t handle = 0x55;
  // Called directly and not through inTask, so it runs on the test's own Windows thread. The
  // handle starts as 0x55 to show that this early failure writes 0 to it as well.
  EXPECT_EQ(QX_openNetworkAdapterEx(&handle, 0, nullptr, 0), 0x10400000);
  EXPECT_TRUE(reported(0x10400000, "Real-Time not available"));
  EXPECT_EQ(handle, 0);
  QXNetworkPacket p{24, 0, 0, 0};
  // The adapter was opened in SetUp from a task. Receiving needs none: the call gets through to
  // the empty queue and gives the same 0x170B0000 as in a task.
  EXPECT_EQ(QX_recvNetworkPacket(adapter_, &p, Q), 0x170B0000);
}

}  // namespace
}  // namespace QXC
