// The records, commands, event codes, flags and statistic ids of the network
// adapter interface, shared by the driver and the user-mode library. Records
// are packed and little-endian; addresses are in network order.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Pins down the byte layouts and numbers that two separately built sides must agree on, with
// static asserts that stop the build when a record's size or a checked offset moves. Many records
// open with structSize, which tells versions of a record apart by length alone. Several command
// blocks have no such field, and their length comes from QX_networkCommandSize, indexed by command
// number. A change to one of those records therefore has to be carried into that table by hand.
struct QXNetworkAdapterConfig {
  uint32_t structSize;  // 44
  int32_t recvPoolLength;  // 0 = 256
  int32_t sendPoolLength;  // 0 = 256
  uint32_t configFlags;
  uint32_t connectionParams;
  uint32_t packetSizeLimit;
  uint8_t macAddress[6];  // all zero keeps the adapter's own
  // Fills the six address bytes up to eight, so the words behind it start at 32 and stay 4-byte
  // aligned.
  uint8_t reserved[2];
  int32_t recvInterruptInterval;
  int32_t sendInterruptInterval;
  uint32_t interruptSizeThreshold;
};
static_assert(sizeof(QXNetworkAdapterConfig) == 44);
// The size check alone would miss two swapped fields of equal width, hence the offsets.
static_assert(offsetof(QXNetworkAdapterConfig, macAddress) == 24 &&
              offsetof(QXNetworkAdapterConfig, recvInterruptInterval) == 32 &&
              offsetof(QXNetworkAdapterConfig, interruptSizeThreshold) == 40);

// An 802.1Q tag has 12 bits for the id, 3 for the priority and 1 for drop eligibility; these full
// words can hold values that do not fit one.
struct QXNetworkVlanConfig {
  uint32_t structSize;  // 24
  uint32_t id;
  uint32_t priority;
  uint32_t dropEligible;
  int32_t recvPoolLength;
  int32_t sendPoolLength;
};
static_assert(sizeof(QXNetworkVlanConfig) == 24);

struct QXNetworkPacket {
  uint32_t structSize;  // 24
  int32_t length;
  // An integer rather than a pointer, so the record stays 24 bytes in 32-bit and 64-bit builds
  // alike.
  uint64_t pData;
  uint64_t timestamp;
};
static_assert(sizeof(QXNetworkPacket) == 24);
static_assert(offsetof(QXNetworkPacket, pData) == 8 && offsetof(QXNetworkPacket, timestamp) == 16);

struct QXNetworkAdapterState {
  uint32_t structSize;  // 42
  uint32_t sendCount;
  uint32_t reserved;
  uint32_t arpDropCount;
  uint32_t arpPendingCount;
  uint32_t recvCount;
  uint32_t errorCount;
  uint32_t dropCount;
  uint32_t linkState;
  uint8_t macAddress[6];
};
// Nine words and six address bytes: 36 + 6 = 42. Without the packing, the compiler would round
// this up to 44.
static_assert(sizeof(QXNetworkAdapterState) == 42);
static_assert(offsetof(QXNetworkAdapterState, linkState) == 32 && offsetof(QXNetworkAdapterState, macAddress) == 36);

// The state record of QX_getAdapterState in its five sizes: the current one
// (43 bytes) and the older ones, each a prefix of the 39-byte form.
#pragma pack(push, 1)
struct QXAdapterStateV0 {
  uint32_t structSize;  // 28
  uint32_t sendCount;
  uint32_t reserved;
  uint32_t arpDropCount;
  uint32_t arpPendingCount;
  uint32_t recvCount;
  uint32_t errorCount;
};
struct QXAdapterStateV1 {
  uint32_t structSize;  // 29
  uint32_t sendCount;
  uint32_t reserved;
  uint32_t arpDropCount;
  uint32_t arpPendingCount;
  uint32_t recvCount;
  uint32_t errorCount;
  uint8_t linkUp;
};
struct QXAdapterStateV2 {
  uint32_t structSize;  // 35
  uint32_t sendCount;
  uint32_t reserved;
  uint32_t arpDropCount;
  uint32_t arpPendingCount;
  uint32_t recvCount;
  uint32_t errorCount;
  uint8_t linkUp;
  uint8_t macAddress[6];
};
struct QXAdapterStateV962 {
  uint32_t structSize;  // 39
  uint32_t sendCount;
  uint32_t reserved;
  uint32_t arpDropCount;
  uint32_t arpPendingCount;
  uint32_t recvCount;
  uint32_t errorCount;
  uint8_t linkUp;
  uint8_t macAddress[6];
  // Lies at offset 35, so it is unaligned; a plain uint32_t pointer to it is not portable.
  uint32_t dropCount;
};
// Not an extension of the older forms: offset 28 holds dropCount here but linkUp there, so filling
// this record and cutting it short gives wrong data for an old size. Its first 42 bytes match
// QXNetworkAdapterState field for field, with linkUp added at the end.
struct QXAdapterState {
  uint32_t structSize;  // 43
  uint32_t sendCount;
  uint32_t reserved;
  uint32_t arpDropCount;
  uint32_t arpPendingCount;
  uint32_t recvCount;
  uint32_t errorCount;
  uint32_t dropCount;
  uint32_t linkState;
  uint8_t macAddress[6];
  uint8_t linkUp;
};
#pragma pack(pop)
// The sizes must stay distinct, since structSize is the only version mark in these records.
static_assert(sizeof(QXAdapterStateV0) == 28 && sizeof(QXAdapterStateV1) == 29 && sizeof(QXAdapterStateV2) == 35 &&
              sizeof(QXAdapterStateV962) == 39 && sizeof(QXAdapterState) == 43);
static_assert(offsetof(QXAdapterStateV1, linkUp) == 28 && offsetof(QXAdapterStateV2, macAddress) == 29 &&
              offsetof(QXAdapterStateV962, dropCount) == 35);
static_assert(offsetof(QXAdapterState, dropCount) == 28 && offsetof(QXAdapterState, linkState) == 32 &&
              offsetof(QXAdapterState, macAddress) == 36 && offsetof(QXAdapterState, linkUp) == 42);

// Still packed: the inner pop only returns to the outer push, which also set an alignment of 1.
struct QXIPConfig {
  uint8_t localAddress[4];
  uint8_t subnetMask[4];
  uint8_t gatewayAddress[4];
};
static_assert(sizeof(QXIPConfig) == 12);

struct QXNetworkArpEntry {
  uint8_t ipAddress[4];
  uint8_t macAddress[6];
};
static_assert(sizeof(QXNetworkArpEntry) == 10);

struct QXNetworkIcmpConfig {
  uint32_t icmpParam;
  uint8_t enable;
  uint8_t echoReply;
};
// 4 + 1 + 1 bytes; natural alignment would make it 8 and disagree with the size listed for command
// 11.
static_assert(sizeof(QXNetworkIcmpConfig) == 6);

struct QXNetworkFlowControlConfig {
  uint32_t structSize;  // 20
  uint32_t pauseTimeQuanta;
  uint32_t refreshTimeQuanta;
  int32_t highThreshold;
  int32_t lowThreshold;
};
static_assert(sizeof(QXNetworkFlowControlConfig) == 20);

struct QXNetworkIpv6Config {
  // Holds address at offset 12; the block is 12 + 16 + 28 = 56 bytes.
  uint8_t reserved0[12];
  uint8_t address[16];  // the only part the driver reads
  uint8_t reserved1[28];
};
static_assert(sizeof(QXNetworkIpv6Config) == 56);
static_assert(offsetof(QXNetworkIpv6Config, address) == 12);

#pragma pack(pop)

// configFlags of QXNetworkAdapterConfig.
constexpr uint32_t QX_NETWORK_PROMISCUOUS = 0x01;
constexpr uint32_t QX_NETWORK_CHECK_IP_CHECKSUM = 0x02;
constexpr uint32_t QX_NETWORK_JUMBO_FRAMES = 0x04;
constexpr uint32_t QX_NETWORK_RECV_TIMESTAMP = 0x08;
constexpr uint32_t QX_NETWORK_PTP_TIMESTAMP = 0x10;
constexpr uint32_t QX_NETWORK_HW_TIMESTAMP = 0x20;

// Commands of QX_execNetworkCommand.
enum : int32_t {
  // These values index the size table below, so renumbering a command means moving its entry too.
  QX_NETWORK_CLEAR_ARP_QUEUE = 1,
  QX_NETWORK_ADD_ARP_ENTRY = 2,
  QX_NETWORK_SET_IP_CONFIG = 3,
  QX_NETWORK_ADD_MULTICAST = 4,
  QX_NETWORK_ADD_ARP_ADDRESS = 5,
  QX_NETWORK_SET_MAC_ADDRESS = 6,
  QX_NETWORK_CLEAR_RECV_QUEUE = 7,
  QX_NETWORK_GET_IP_CONFIG = 8,
  QX_NETWORK_GET_MAC_ADDRESS = 9,
  QX_NETWORK_GET_MAX_PACKET_SIZE = 10,
  QX_NETWORK_SET_ICMP_CONFIG = 11,
  QX_NETWORK_GET_RECV_BUFFER_SIZE = 12,
  QX_NETWORK_SET_FLOW_CONTROL = 13,
  QX_NETWORK_GET_FLOW_CONTROL = 14,
  QX_NETWORK_SET_IPV6_CONFIG = 15,
  QX_NETWORK_GET_IPV6_CONFIG = 16,
};

// The parameter bytes a command copies for a Windows caller; 0 for any
// command not listed (no copy, a null block).
constexpr int32_t QX_networkCommandSize(int32_t command) {
  // Entry 0 is a filler that lets the command number serve as index. Command 13 gives 20, the size
  // of QXNetworkFlowControlConfig. No assert ties entries to records, and set and get commands
  // have separate entries: a resized flow control record needs both 13 and 14 changed.
  constexpr int32_t kSizes[17] = {0, 0, 10, 12, 6, 4, 6, 0, 12, 6, 4, 6, 4, 20, 20, 56, 56};
  // The range test comes before the lookup, so 0, negative numbers and 17 give 0 instead of
  // reading outside the 17 entries. A new command needs both the table and this bound extended.
  return command >= 1 && command <= 16 ? kSizes[command] : 0;
}

// Event codes of QX_installNetworkHandler.
enum : int32_t {
  // Consecutive codes, not bits: 0x701 | 0x702 equals 0x703, so compare them for equality.
  QX_NETWORK_RECV = 0x700,
  QX_NETWORK_LINK_CHANGE = 0x701,
  QX_NETWORK_SEND_COMPLETE = 0x702,
  QX_NETWORK_SEND_AVAILABLE = 0x703,
};

// Flags of the network functions.
constexpr int32_t QXF_NO_LINK_WAIT = 0x1;
// Covers two bits and shares bit 0 with QXF_NO_LINK_WAIT: in a word of 0x3 both test as set, and
// the word alone cannot tell which was meant.
constexpr int32_t QXF_TRANSMIT_CLASS = 0x3;
constexpr int32_t QXF_KERNEL_EXEC = 0x4;
constexpr int32_t QXF_USER_EXEC = 0x80;
constexpr int32_t QXF_WAIT = 0x200;
constexpr int32_t QXF_REQUIRE_LINK = 0x2000;
constexpr int32_t QXF_PASS_THROUGH = 0x4000;
constexpr int32_t QXF_SHARED = 0x00100000;
constexpr int32_t QXF_ABORT = 0x00800000;
constexpr int32_t QXF_MONITOR = 0x01000000;
constexpr int32_t QXF_NO_CHECK = 0x40000000;

// Statistic ids of QX_getNetworkStatistic.
enum : int32_t {
  QX_NETWORK_STAT_GOOD_OCTETS_RECEIVED = 1,
  QX_NETWORK_STAT_GOOD_OCTETS_SENT = 2,
  QX_NETWORK_STAT_UNICAST_RECEIVED = 3,
  QX_NETWORK_STAT_UNICAST_SENT = 4,
  QX_NETWORK_STAT_MULTICAST_RECEIVED = 5,
  QX_NETWORK_STAT_MULTICAST_SENT = 6,
  QX_NETWORK_STAT_BROADCAST_RECEIVED = 7,
  QX_NETWORK_STAT_BROADCAST_SENT = 8,
  QX_NETWORK_STAT_MISSED = 9,
  // Id 10 is skipped here and 18 further down, so the ids are not a dense range.
  QX_NETWORK_STAT_CRC_ERRORS = 11,
  QX_NETWORK_STAT_ILLEGAL_BYTES = 12,
  QX_NETWORK_STAT_RECV_FRAGMENTS = 13,
  QX_NETWORK_STAT_OVERSIZED = 14,
  QX_NETWORK_STAT_LENGTH_ERRORS = 15,
  QX_NETWORK_STAT_JABBER = 16,
  QX_NETWORK_STAT_UNDERSIZED = 17,
  QX_NETWORK_STAT_XON_RECEIVED = 19,
  QX_NETWORK_STAT_XON_SENT = 20,
  QX_NETWORK_STAT_XOFF_RECEIVED = 21,
  QX_NETWORK_STAT_XOFF_SENT = 22,
  QX_NETWORK_STAT_LOCAL_FAULTS = 23,
  QX_NETWORK_STAT_REMOTE_FAULTS = 24,
  QX_NETWORK_STAT_NO_RECV_DESCRIPTORS = 25,
  // Repeats the highest id as an inclusive bound and must move when one is added. A check for 1 to
  // 25 still lets the unnamed 10 and 18 through.
  QX_NETWORK_STAT_LAST = 25,
};
