// The PGC1000 card's register map: every register of the card as a named
// register object in table order (the dump lists them so), with the four
// per-port stream register sets, and the bits the driver uses.
#pragma once

#include "krnl0lib/intel/registers/register.h"
#include "qxerror.h"

#include <cstdint>

namespace QXC {
namespace pgc1000 {

// Register layout types: each register a type of its own.
struct Mac_DEFAULT {};
// The layout types are empty tags: an object of one holds no data, and its use is that
// _Register<Mac_SW_CTRL_0> and _Register<Mac_SW_CTRL_1> are different C++ types, which a function
// or specialisation can tell apart.
struct Mac_interrupt_control {};
struct Mac_interrupt_status {};
struct Mac_SW_CTRL_0 {};
struct Mac_SW_CTRL_1 {};
struct Mac_SW_CTRL_6 {};
struct Mac_GBL_IRQ_STATUS_0 {};
struct Mac_PHY_STATUS {};
struct Mac_RX_DMA_Control {};
struct Mac_RX_DMA_Config {};
struct Mac_RX_FIFO_Resets {};
struct Mac_TX_DMA_Control {};
struct Mac_TX_DMA_Config {};
struct Mac_TX_FIFO_Resets {};
struct Mac_FW_VERSION {};
// Unlike the tags above, this one carries a value size, 8 bytes. It is the element type of the two
// base-address arrays, and read64 and write64 take it alone, so a 32-bit register cannot be passed
// to them by mistake.
struct _K {
  static constexpr uint32_t kValueSize = 8;
};

constexpr int kPorts = 4;
constexpr int kTxChannels = 16;
constexpr int kRxChannels = 32;
// The per-port counts multiply out to the totals: 4 ports × 4 is 16 transmit channels, 4 × 8 is 32
// receive channels. A change to one count has to be carried to the others by hand.
constexpr int kTxChannelsPerPort = 4;
constexpr int kRxChannelsPerPort = 8;
// Twice the number of receive channels. At 8 bytes each the 64 registers take 0x200 bytes, from
// 0x0900 up to 0x0B00, where the next array begins.
constexpr int kRxBaseRegisters = 64;

// Receive channels of a port, relative to 8 × port.
enum RxChannel : int {
  // Port 2's leader channel, for example, is 8 × 2 + 4 = 20. The values 3 to 6 are also the bit
  // positions that resetGvspFifos uses within a port's group of eight.
  kRxNetData = 0,
  kRxNetDescriptors = 1,
  kRxTxDescriptors = 2,
  kRxGvspDescriptors = 3,
  kRxGvspLeader = 4,
  kRxGvspTrailer = 5,
  kRxGvspPayload = 6,
};

// GBL_IRQ_STATUS_0 and the enables of SW_CTRL_1, shifted by the port.
constexpr uint32_t kIrqLinkChange = 1u << 0;
// Each source owns four neighbouring bits, one per port, so the next source starts four bits
// higher. For port 2 this one becomes 0x10 << 2 = 0x40.
constexpr uint32_t kIrqNetTxDone = 1u << 4;
constexpr uint32_t kIrqGvspReceived = 1u << 8;
constexpr uint32_t kIrqNetRxReceived = 1u << 12;
constexpr uint32_t kIrqPortError = 1u << 16;
// The five sources above ORed together for port 0. Shifted by 3 it gives 0x88888, so the masks of
// the four ports never overlap, and one port's sources can be changed without touching another's.
constexpr uint32_t kIrqPortSources = 0x11111;
// Bit 31 lies clear of the port sources, which end at bit 19 (bit 16 shifted by port 3).
constexpr uint32_t kGlobalInterruptEnable = 0x80000000;
constexpr uint32_t kPortEnableShift = 8;  // SW_CTRL_0 bits 8-11
constexpr uint32_t kPortEnableMask = 0xF00;
constexpr uint32_t kSwCtrl0Bit0 = 0x1;
constexpr uint32_t kPortResetMask = 0xF;  // SW_CTRL_6 bits 0-3
constexpr uint32_t kInterruptControlOn = 0xFFFFF000;
constexpr uint32_t kAxiMaster1Translation = 0x300000;
constexpr uint32_t kDmaRun = 1;
constexpr uint32_t kAlternatePageSizes = 1;
constexpr uint32_t kTx1d2dSelect = 0xFFFF;
constexpr uint32_t kFifoResetAll = 0xFFFFFFFF;
// This is 90 × 2^20, or 94371840. setGvspStreamTarget writes the same value for every stream, as
// it is not told the camera's image size.
constexpr uint32_t kGvspPayloadSize = 0x5A00000;
constexpr uint32_t kSupportedFirmware = (0x1Au << 24 | 0x0A07E6u);
constexpr uint32_t kIntervalFactor = 20;
constexpr uint32_t kLinkWordUp = 0x200001;  // link up, full duplex, 10 Gbit/s

// Descriptors (16 bytes: status word, then the buffer's physical address).
constexpr int kDescriptorBytes = 16;
constexpr int kRingDescriptors = 1024;
// Must equal kRingDescriptors × kDescriptorBytes: 1024 × 16 = 16384 = 0x4000. Change the three
// together.
constexpr uint32_t kRingBytes = 0x4000;
// The status word's fields fill its 64 bits without a gap: bits 0-31 length, 32-46 trailer length,
// 47-61 leader length, bit 62 error, bit 63 done.
constexpr uint64_t kDescriptorDone = 1ull << 63;
constexpr uint64_t kDescriptorError = 1ull << 62;
constexpr uint64_t kDescriptorLengthMask = 0xFFFFFFFFull;
constexpr int kGvspLeaderLengthShift = 47;
constexpr int kGvspTrailerLengthShift = 32;
// Fifteen bits, applied after the shift. A leader of 44 bytes is 44 << 47 in the status word and
// comes back as (status >> 47) & 0x7FFF; without the mask the done and error bits would be read as
// part of the length. The field can hold up to 32767, more than a packet buffer's 4096 bytes, so a
// length needs checking before use.
constexpr uint64_t kGvspLengthMask = 0x7FFF;
constexpr uint32_t kGvspPacketBufferBytes = 4096;
constexpr int kDefaultGvspRing = 16;

// Stream register set of port p: sub-base 0xB000 + 0x1000 × p.
constexpr int32_t kStreamBase = 0xB000;
// Port 3's set therefore starts at 0xB000 + 3 × 0x1000 = 0xE000.
constexpr int32_t kStreamStride = 0x1000;

// One port's stream registers as a map of their own. The offsets below are relative to the base
// given to the constructor, so the same class serves all four ports: HOST_IP_ADDR of port 1 is at
// 0xC000 + 0x08 = 0xC008.
class Pgc1000StreamRegisters : public _RegisterMap {
 public:
  Pgc1000StreamRegisters(PciNode* node, HwAccess* access, int32_t base) : _RegisterMap(node, access, base) {
    // The body runs after the member initialisers, so the registers declared below already exist
    // when the map is finished.
    _finishMap();
  }
  _Register<Mac_DEFAULT> MAC_ADDR_LOW{this, 0x00, "MAC_ADDR_LOW"};
  _Register<Mac_DEFAULT> MAC_ADDR_HIGH{this, 0x04, "MAC_ADDR_HIGH"};
  _Register<Mac_DEFAULT> HOST_IP_ADDR{this, 0x08, "HOST_IP_ADDR"};
  _Register<Mac_DEFAULT> CAM_IP_ADDR_STREAM{this, 0x0C, "CAM_IP_ADDR_STREAM"};
  _Register<Mac_DEFAULT> GVSP_PORT_STREAM{this, 0x10, "GVSP_PORT_STREAM"};
  _Register<Mac_DEFAULT> PAYLOAD_SIZE_STREAM{this, 0x14, "PAYLOAD_SIZE_STREAM"};
  _Register<Mac_DEFAULT> TEST_PACKET_STREAM{this, 0x18, "TEST_PACKET_STREAM"};
  _Register<Mac_DEFAULT> ERROR_FLAGS_STREAM{this, 0x1C, "ERROR_FLAGS_STREAM"};
};

// Members are constructed in the order they are declared, and that order is the table order, not
// the address order: the 0x8000 block comes before the DMA registers at 0x0800. Moving a
// declaration moves it in the dump.
class Pgc1000RegisterMap : public _RegisterMap {
 public:
  // Base 0 makes the offsets below absolute card addresses.
  Pgc1000RegisterMap(PciNode* node, HwAccess* access) : _RegisterMap(node, access, 0) { _finishMap(); }

  // 64-bit accesses of the base-address arrays (write: hand an address;
  // read: the channel's FIFO depth).
  uint64_t read64(const _Register<_K>& r) const {
    // Without hardware access the result is 0, which a caller cannot tell from a register that
    // holds 0.
    return access != nullptr ? access->read64(uint32_t(base + r.offset)) : 0;
  }
  void write64(const _Register<_K>& r, uint64_t value) const {
    // Without hardware access the value is dropped silently.
    if (access != nullptr) access->write64(uint32_t(base + r.offset), value);
  }
  Pgc1000StreamRegisters& stream(int port) {
    Pgc1000StreamRegisters* sets[kPorts] = {&STREAM_0, &STREAM_1, &STREAM_2, &STREAM_3};
    // The mask keeps the index inside the array and works because kPorts is a power of two. A port
    // outside 0-3 wraps, so 5 selects port 1's set.
    return *sets[port & (kPorts - 1)];
  }

  _Register<Mac_DEFAULT> version{this, 0x0000, "version"};
  _Register<Mac_interrupt_control> interrupt_control{this, 0x0004, "interrupt_control"};
  _Register<Mac_interrupt_status> interrupt_status{this, 0x0008, "interrupt_status"};
  _Register<Mac_DEFAULT> interrupt_control2{this, 0x000C, "interrupt_control2"};
  _Register<Mac_DEFAULT> rx_crc_errors{this, 0x0010, "rx_crc_errors"};
  _Register<Mac_DEFAULT> tx_crc_errors{this, 0x0014, "tx_crc_errors"};
  _Register<Mac_DEFAULT> pcie_status{this, 0x0020, "pcie_status"};
  _Register<Mac_DEFAULT> axi_master_1_atrans{this, 0x0024, "axi_master_1_atrans"};
  _Register<Mac_DEFAULT> axi_master_2_atrans{this, 0x0028, "axi_master_2_atrans"};
  _Register<Mac_DEFAULT> retry_amount{this, 0x002C, "retry_amount"};
  _Register<Mac_DEFAULT> max_deadlock{this, 0x0030, "max_deadlock"};
  _Register<Mac_DEFAULT> threshold{this, 0x0034, "threshold"};
  _Register<Mac_DEFAULT> deadlock_no{this, 0x0038, "deadlock_no"};
  _Register<Mac_DEFAULT> last_deadlock{this, 0x003C, "last_deadlock"};
  _Register<Mac_DEFAULT> GPIO{this, 0x0040, "GPIO"};
  _Register<Mac_DEFAULT> FW_STAT_0{this, 0x8000, "FW_STAT_0"};
  _Register<Mac_DEFAULT> FW_STAT_1{this, 0x8004, "FW_STAT_1"};
  _Register<Mac_SW_CTRL_0> SW_CTRL_0{this, 0x8008, "SW_CTRL_0"};
  // One register for all four ports, so a port changes its own bits by read-modify-write;
  // Plc2NicAdapter::start holds the card mutex across the two accesses.
  _Register<Mac_SW_CTRL_1> SW_CTRL_1{this, 0x800C, "SW_CTRL_1"};
  _Register<Mac_SW_CTRL_6> SW_CTRL_6{this, 0x8020, "SW_CTRL_6"};
  _Register<Mac_DEFAULT> IRQ_PHY_LNK_CHG_CTRL_0{this, 0x8030, "IRQ_PHY_LNK_CHG_CTRL_0"};
  _Register<Mac_DEFAULT> IRQ_NET_TX_CTRL_0{this, 0x8034, "IRQ_NET_TX_CTRL_0"};
  _Register<Mac_DEFAULT> IRQ_GVSP_RX_CTRL_0{this, 0x8038, "IRQ_GVSP_RX_CTRL_0"};
  _Register<Mac_DEFAULT> IRQ_NET_RX_CTRL_0{this, 0x803C, "IRQ_NET_RX_CTRL_0"};
  _Register<Mac_GBL_IRQ_STATUS_0> GBL_IRQ_STATUS_0{this, 0x807C, "GBL_IRQ_STATUS_0"};
  _Register<Mac_DEFAULT> PHY_CTRL{this, 0x8090, "PHY_CTRL"};
  _Register<Mac_PHY_STATUS> PHY_STATUS{this, 0x8094, "PHY_STATUS"};
  // pciNode and access belong to the base class, which is constructed before any member, so they
  // are already set here. The registers inside a set attach to that set, not to this map.
  Pgc1000StreamRegisters STREAM_0{pciNode, access, kStreamBase + 0 * kStreamStride};
  Pgc1000StreamRegisters STREAM_1{pciNode, access, kStreamBase + 1 * kStreamStride};
  Pgc1000StreamRegisters STREAM_2{pciNode, access, kStreamBase + 2 * kStreamStride};
  Pgc1000StreamRegisters STREAM_3{pciNode, access, kStreamBase + 3 * kStreamStride};
  _Register<Mac_RX_DMA_Control> RX_DMA_Control{this, 0x0800, "RX_DMA_Control"};
  _Register<Mac_RX_DMA_Config> RX_DMA_Config{this, 0x0804, "RX_DMA_Config"};
  _Register<Mac_DEFAULT> RX_DMA_Status{this, 0x0808, "RX_DMA_Status"};
  _Register<Mac_DEFAULT> RX_SG_FIFO{this, 0x080C, "RX_SG_FIFO"};
  // One bit per receive channel, 32 in all, so kFifoResetAll covers every port and a single port
  // must write just its own eight-bit group.
  _Register<Mac_RX_FIFO_Resets> RX_FIFO_Resets{this, 0x0828, "RX_FIFO_Resets"};
  _Register<Mac_DEFAULT> RX_Alternate_Pagesizedefintion{this, 0x0880, "RX_Alternate_Pagesizedefintion"};
  // Elements are 8 bytes apart: channel 20 is at 0x0900 + 20 × 8 = 0x09A0.
  _RegisterArray<_K, kRxBaseRegisters> RX_Base_Address_Registers{this, 0x0900, "RX_Base_Address_Registers",
                                                                 _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT, 64> RX_IncrementLineOffset{this, 0x0B00, "RX_IncrementLineOffset",
                                                         _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 64> RX_Channel_PageSize{this, 0x0C00, "RX_Channel_PageSize",
                                                      _ArrayStride::kAccessWidth};
  _Register<Mac_TX_DMA_Control> TX_DMA_Control{this, 0x1000, "TX_DMA_Control"};
  _Register<Mac_TX_DMA_Config> TX_DMA_Config{this, 0x1004, "TX_DMA_Config"};
  _Register<Mac_DEFAULT> TX_DMA_Status{this, 0x1008, "TX_DMA_Status"};
  _Register<Mac_DEFAULT> TX_Page_Size{this, 0x1010, "TX_Page_Size"};
  _Register<Mac_DEFAULT> TX_1D_2D_Select{this, 0x1024, "TX_1D_2D_Select"};
  _Register<Mac_TX_FIFO_Resets> TX_FIFO_Resets{this, 0x1028, "TX_FIFO_Resets"};
  _Register<Mac_DEFAULT> TX_DMA_Read_Error{this, 0x107C, "TX_DMA_Read_Error"};
  _Register<Mac_DEFAULT> TX_Alternate_Pagesizedefintion{this, 0x1080, "TX_Alternate_Pagesizedefintion"};
  _Register<Mac_DEFAULT> TX_General_Parameter_Info{this, 0x1084, "TX_General_Parameter_Info"};
  _Register<Mac_DEFAULT> TX_Data_FIFO_0{this, 0x1088, "TX_Data_FIFO_0"};
  _Register<Mac_DEFAULT> TX_Data_FIFO_1{this, 0x108C, "TX_Data_FIFO_1"};
  _Register<Mac_DEFAULT> TX_Data_FIFO_2{this, 0x1090, "TX_Data_FIFO_2"};
  _Register<Mac_DEFAULT> TX_Data_FIFO_3{this, 0x1094, "TX_Data_FIFO_3"};
  _RegisterArray<_K, kTxChannels> TX_Base_Address_Registers{this, 0x1100, "TX_Base_Address_Registers",
                                                            _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT, kTxChannels> TX_Reload_Budget{this, 0x1200, "TX_Reload_Budget",
                                                            _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, kTxChannels> TX_Channel_PageSize{this, 0x1280, "TX_Channel_PageSize",
                                                               _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, kTxChannels> TX_Image_Format{this, 0x1380, "TX_Image_Format",
                                                           _ArrayStride::kAccessWidth};
  _Register<Mac_FW_VERSION> FW_VERSION{this, 0xA000, "FW_VERSION"};
};

}  // namespace pgc1000
}  // namespace QXC
