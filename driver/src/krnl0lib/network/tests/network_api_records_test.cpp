// The records of the network adapter interface byte for byte, the parameter
// sizes of the commands, and the module's registration table row by row
// against the interface's published table.
#include "krnl0lib/sockets/networkmodule.h"
#include "qxnetwork.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the record as it lies in memory, padding included. Comparing the result with a byte list
// therefore checks field order, byte order and total size at once, and a padding byte put in by
// the compiler would make the sizes differ. The record must be trivially copyable.
template <typename T>
Bytes bytesOf(const T& record) {
  Bytes out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

// The values are chosen so that a mistake shows. 0x11223344 reveals the byte order, the negative
// numbers the signed 32-bit form, and the differing values a swap of fields. The size adds up as
// six words (24) + 6 + 2 + three words (12) = 44.
TEST(NetworkRecords, AdapterConfigLaysOutEveryFieldLittleEndianAndPacked) {
  QXNetworkAdapterConfig c{};
  c.structSize = 44;
  c.recvPoolLength = 0x11223344;
  c.sendPoolLength = -2;
  c.configFlags = 0x3F;
  c.connectionParams = 0x30;
  // 0x5EE is 1518 and is stored as EE 05 00 00. In the same way 46080 below is 0xB400 and becomes
  // 00 B4 00 00.
  c.packetSizeLimit = 0x5EE;
  const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  std::memcpy(c.macAddress, mac, 6);
  c.reserved[0] = 0x77;  // never read by the driver
  c.recvInterruptInterval = -1;
  c.sendInterruptInterval = 46080;
  c.interruptSizeThreshold = 0x01020304;
  const Bytes expected = {
      0x2C, 0x00, 0x00, 0x00,              // structSize 44
      0x44, 0x33, 0x22, 0x11,              // recvPoolLength
      0xFE, 0xFF, 0xFF, 0xFF,              // sendPoolLength -2
      0x3F, 0x00, 0x00, 0x00,              // configFlags
      0x30, 0x00, 0x00, 0x00,              // connectionParams (flow control bits)
      0xEE, 0x05, 0x00, 0x00,              // packetSizeLimit
      0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // macAddress
      0x77, 0x00,                          // unused
      0xFF, 0xFF, 0xFF, 0xFF,              // recvInterruptInterval -1
      0x00, 0xB4, 0x00, 0x00,              // sendInterruptInterval 46080
      0x04, 0x03, 0x02, 0x01,              // interruptSizeThreshold
  };
  EXPECT_EQ(bytesOf(c), expected);
}

TEST(NetworkRecords, PacketVlanStateAndSmallRecords) {
  // Two 32-bit fields and two 64-bit ones give 4 + 4 + 8 + 8 = 24, the value in structSize. The
  // same literal 24 starts the packet records in the adapter tests.
  QXNetworkPacket p{24, 60, 0x1122334455667788ull, 0x0102030405060708ull};
  EXPECT_EQ(bytesOf(p), (Bytes{0x18, 0, 0, 0,                                  // structSize
                               0x3C, 0, 0, 0,                                  // length
                               0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // pData
                               0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));  // timestamp

  // Six 32-bit fields, 24 bytes. 4095 is 0x0FFF and lies in memory as FF 0F 00 00.
  QXNetworkVlanConfig v{24, 4095, 7, 1, 16, 0};
  EXPECT_EQ(bytesOf(v), (Bytes{0x18, 0, 0, 0, 0xFF, 0x0F, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}));

  // Nine words and the MAC address make 9 * 4 + 6 = 42 bytes. The word after sendCount is not set
  // here and gets its 0 from the empty initializer.
  QXNetworkAdapterState s{};
  s.structSize = 42;
  s.sendCount = 1;
  s.arpDropCount = 2;
  s.arpPendingCount = 3;
  s.recvCount = 4;
  s.errorCount = 5;
  s.dropCount = 6;
  s.linkState = 0x40001;
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(s.macAddress, mac, 6);
  EXPECT_EQ(bytesOf(s), (Bytes{42, 0, 0, 0, 1, 0, 0, 0,  // structSize, sendCount
                               0, 0, 0, 0,                 // always 0
                               2, 0, 0, 0, 3, 0, 0, 0,     // ARP drops, ARP pending
                               4, 0, 0, 0, 5, 0, 0, 0,     // received, errors
                               6, 0, 0, 0,                 // drops
                               0x01, 0x00, 0x04, 0x00,     // link state
                               1, 2, 3, 4, 5, 6}));        // MAC address

  QXIPConfig ip{{192, 168, 1, 10}, {255, 255, 255, 0}, {192, 168, 1, 1}};
  EXPECT_EQ(bytesOf(ip), (Bytes{0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01}));
  QXNetworkArpEntry arp{{169, 254, 0, 2}, {0x02, 0, 0, 0, 0, 9}};
  EXPECT_EQ(bytesOf(arp), (Bytes{169, 254, 0, 2, 0x02, 0, 0, 0, 0, 9}));
  // The word is reversed in memory and the two single bytes follow it directly: 4 + 1 + 1 = 6, the
  // size listed for the ICMP command below.
  QXNetworkIcmpConfig icmp{0x01020304, 1, 0};
  EXPECT_EQ(bytesOf(icmp), (Bytes{4, 3, 2, 1, 1, 0}));
  QXNetworkFlowControlConfig flow{20, 0xFFFF, 0x100, 60, -1};
  EXPECT_EQ(bytesOf(flow), (Bytes{20, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 60, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Only the size and the place of the address are checked. Byte 15 of the address lands at 12 +
  // 15 = 27.
  QXNetworkIpv6Config v6{};
  v6.address[0] = 0xFE;
  v6.address[1] = 0x80;
  v6.address[15] = 0x01;
  const Bytes v6Bytes = bytesOf(v6);
  EXPECT_EQ(v6Bytes.size(), 56u);
  EXPECT_EQ(v6Bytes[12], 0xFE);  // the address sits at offset 12
  EXPECT_EQ(v6Bytes[13], 0x80);
  EXPECT_EQ(v6Bytes[27], 0x01);
}

TEST(NetworkRecords, CommandParameterSizes) {
  struct Case {
    int32_t command;
    int32_t size;
  };
  // The sizes are those of the records checked above: 10 for an ARP entry, 12 for the IP
  // configuration, 20 for flow control and 56 for IPv6. Codes outside 1 to 16 give 0, as do the
  // two commands without a parameter, so a size of 0 does not tell whether a command exists.
  const Case cases[] = {
      {QX_NETWORK_CLEAR_ARP_QUEUE, 0},   {QX_NETWORK_ADD_ARP_ENTRY, 10},       {QX_NETWORK_SET_IP_CONFIG, 12},
      {QX_NETWORK_ADD_MULTICAST, 6},     {QX_NETWORK_ADD_ARP_ADDRESS, 4},      {QX_NETWORK_SET_MAC_ADDRESS, 6},
      {QX_NETWORK_CLEAR_RECV_QUEUE, 0},  {QX_NETWORK_GET_IP_CONFIG, 12},       {QX_NETWORK_GET_MAC_ADDRESS, 6},
      {QX_NETWORK_GET_MAX_PACKET_SIZE, 4}, {QX_NETWORK_SET_ICMP_CONFIG, 6},    {QX_NETWORK_GET_RECV_BUFFER_SIZE, 4},
      {QX_NETWORK_SET_FLOW_CONTROL, 20}, {QX_NETWORK_GET_FLOW_CONTROL, 20},    {QX_NETWORK_SET_IPV6_CONFIG, 56},
      {QX_NETWORK_GET_IPV6_CONFIG, 56},  {0, 0},                               {17, 0},
      {99, 0},                           {-1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(QX_networkCommandSize(c.command), c.size) << c.command;
  // The codes themselves, 1 to 16 in the interface's order.
  const int32_t codes[] = {QX_NETWORK_CLEAR_ARP_QUEUE,    QX_NETWORK_ADD_ARP_ENTRY,      QX_NETWORK_SET_IP_CONFIG,
                           QX_NETWORK_ADD_MULTICAST,      QX_NETWORK_ADD_ARP_ADDRESS,    QX_NETWORK_SET_MAC_ADDRESS,
                           QX_NETWORK_CLEAR_RECV_QUEUE,   QX_NETWORK_GET_IP_CONFIG,      QX_NETWORK_GET_MAC_ADDRESS,
                           QX_NETWORK_GET_MAX_PACKET_SIZE, QX_NETWORK_SET_ICMP_CONFIG,   QX_NETWORK_GET_RECV_BUFFER_SIZE,
                           QX_NETWORK_SET_FLOW_CONTROL,   QX_NETWORK_GET_FLOW_CONTROL,   QX_NETWORK_SET_IPV6_CONFIG,
                           QX_NETWORK_GET_IPV6_CONFIG};
  // The list above is in numeric order, so the code at index i must be i + 1, from 1 at index 0 to
  // 16 at index 15.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(codes[i], i + 1);
}

// The interface's published table, kept here as data: function, dispatch
// code, ordinal (0: none), arguments.
struct PublishedRow {
  const char* name;
  int32_t code;
  int32_t ordinal;
  int32_t arguments;
};
// The order of the rows counts, because the test compares the two tables index by index. A row
// added to the module needs its counterpart here at the same position, and the expected count of
// 48 has to change with it.
const PublishedRow kPublished[] = {
    {"QX_openNetworkAdapter", 360, 511, 4},     {"QX_openNetworkAdapterEx", 731, 516, 4},
    {"QX_getNetworkAdapterConfig", 385, 929, 3}, {"QX_openNetworkVlan", 21, 784, 4},
    {"QX_closeNetwork", 611, 512, 2},            {"QX_requestNetworkPacket", 8, 518, 3},
    {"QX_releaseNetworkPacket", 763, 519, 3},    {"QX_sendNetworkPacket", 924, 750, 3},
    {"QX_recvNetworkPacket", 81, 751, 3},        {"QX_getNetworkAdapterState", 741, 514, 3},
    {"QX_getNetworkStatistic", 337, 0, 4},       {"QX_aggregateNetworkAdapter", 311, 513, 3},
    {"QX_execNetworkCommand", 835, 517, 4},      {"QX_installNetworkHandler", 355, 515, 4},
    {"QX_readNetworkModuleData", 36, 796, 5},    {"QX_openAdapter", 729, 220, 5},
    {"QX_openAdapterEx", 131, 0, 5},             {"QX_closeAdapter", 568, 221, 1},
    {"QX_getAdapterState", 358, 228, 3},         {"QX_execAdapterCommand", 287, 222, 4},
    {"QX_aggregateAdapter", 785, 233, 3},        {"QX_requestPacket", 790, 223, 3},
    {"QX_releasePacket", 758, 224, 3},           {"QX_sendPacket", 403, 225, 4},
    {"QX_recvPacket", 25, 226, 3},               {"QX_recvPacketEx", 770, 234, 4},
    {"QX_installPacketHandler", 820, 227, 4},    {"QX_openSocket", 324, 170, 5},
    {"QX_closeSocket", 521, 171, 1},             {"QX_recvFromSocket", 32, 172, 6},
    {"QX_sendToSocket", 157, 173, 6},            {"QX_recvSocket", 607, 174, 5},
    {"QX_sendSocket", 394, 175, 5},              {"QX_installSocketHandler", 238, 176, 4},
    {"QX_connectSocket", 281, 177, 3},           {"QX_acceptSocket", 734, 178, 3},
    {"QX_acceptSocketEx", 511, 754, 4},          {"QX_execSocketCommand", 894, 179, 4},
    {"QX_createIpSocket", 499, 935, 5},          {"QX_closeIpSocket", 190, 939, 2},
    {"QX_acceptIpSocket", 269, 933, 6},          {"QX_connectIpSocket", 717, 932, 4},
    {"QX_disconnectIpSocket", 595, 934, 2},      {"QX_installIpSocketHandler", 584, 941, 4},
    {"QX_execIpSocketCommand", 60, 940, 4},      {"QX_getIpSocketState", 844, 938, 3},
    {"QX_sendIpSocket", 473, 937, 6},            {"QX_recvIpSocket", 932, 936, 6},
};

TEST(NetworkRegistration, TheModuleTableMatchesThePublishedTableRowByRow) {
  int count = 0;
  const NetworkApiRow* rows = _networkApiTable(&count);
  // Must be an ASSERT: the loop indexes the published table with the module's count and would run
  // past its end if the module had more rows.
  ASSERT_EQ(count, 48);
  for (int i = 0; i < count; ++i) {
    const PublishedRow& p = kPublished[i];
    // Wrapped in a string so that the text is compared and not the two pointers.
    EXPECT_EQ(std::string(rows[i].name), p.name) << "row " << i;
    EXPECT_EQ(rows[i].code, p.code) << p.name;
    EXPECT_EQ(int32_t(rows[i].ordinal), p.ordinal) << p.name;
    EXPECT_EQ(rows[i].argumentCount, p.arguments) << p.name;
  }
  // Every row, both adapter generations and the sockets, names its function.
  for (int i = 0; i < count; ++i) EXPECT_NE(rows[i].function, nullptr) << rows[i].name;
}

TEST(NetworkRegistration, ExportsFollowTheAdapterSocketObsoleteOrder) {
  // 14 adapter ordinals, then 21 for the sockets, then 11 for the first-generation functions, 46
  // in all. The module table has those last two groups the other way round, so the order cannot be
  // taken from it.
  const uint16_t expected[] = {511, 516, 929, 784, 512, 518, 519, 750, 751, 514, 513, 517, 515, 796, 170, 171,
                               172, 173, 174, 175, 176, 177, 178, 754, 179, 935, 939, 933, 932, 934, 941, 940,
                               938, 937, 936, 220, 221, 228, 222, 233, 223, 224, 225, 226, 234, 227};
  int count = 0;
  const uint16_t* order = _networkExportOrder(&count);
  // Ends the test on a different count, which keeps the loops below inside the expected list.
  ASSERT_EQ(count, int(sizeof expected / sizeof expected[0]));
  for (int i = 0; i < count; ++i) EXPECT_EQ(order[i], expected[i]) << i;
  // Every exported ordinal is one row's, and the two rows without an
  // ordinal are not in the order.
  int tableCount = 0;
  const NetworkApiRow* rows = _networkApiTable(&tableCount);
  for (int i = 0; i < count; ++i) {
    int found = 0;
    // Adds 1 for each row with this ordinal. The result must be exactly 1: 0 would mean an export
    // without a function, 2 an ordinal given to two rows. The rows with ordinal 0 match nothing,
    // as 0 is not in the list.
    for (int r = 0; r < tableCount; ++r) found += rows[r].ordinal == order[i];
    EXPECT_EQ(found, 1) << order[i];
  }
}

}  // namespace
}  // namespace QXC
