// Register offsets, bits and result codes of the igbe family (82575 to I226).
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC::igbe {

// Byte offsets into the register space. MTA, RAL0, RAH0 and VFTA are the first entries of tables:
// MTA and VFTA each hold 128 words of 32 bits, one bit for each of 4096 hash values or VLAN ids.
constexpr uint32_t CTRL = 0x0000, STATUS = 0x0008, EECD = 0x0010, EERD = 0x0014, CTRL_EXT = 0x0018,
                   MDIC = 0x0020, SCTL = 0x0024, FCAL = 0x0028, FCAH = 0x002C, FCT = 0x0030, ICR = 0x00C0,
                   IMS = 0x00D0, IMC = 0x00D8, IAM = 0x00E0, RCTL = 0x0100, FCTTV = 0x0170, TCTL = 0x0400,
                   MDICNFG = 0x0E04, PHPM = 0x0E14, PHY_CTRL = 0x0F10, PBA = 0x1000, EEMNGCTL = 0x1010,
                   I2CCMD = 0x1028, GPIE = 0x1514, EIMS = 0x1524, EIMC = 0x1528, EIAM = 0x1530, EICR = 0x1580,
                   EITR0 = 0x1680, EITR1 = 0x1684, IVAR0 = 0x1700, FCRTL = 0x2160, FCRTH = 0x2168,
                   RXPBS = 0x2404, FCRTV = 0x2460, TXPBS = 0x3404, PCS_CFG0 = 0x4200, PCS_LCTL = 0x4208,
                   PCS_LSTAT = 0x420C, RXCSUM = 0x5000, RLPML = 0x5004, MTA = 0x5200, RAL0 = 0x5400,
                   RAH0 = 0x5404, VFTA = 0x5600, WUC = 0x5800, MANC = 0x5820, SWSM = 0x5B50,
                   SW_FW_SYNC = 0x5B5C, SYSTIML = 0xB600, SYSTIMH = 0xB604, TSYNCTXCTL = 0xB614,
                   TXSTMPL = 0xB618, TXSTMPH = 0xB61C, TSYNCRXCTL = 0xB620, RXSTMPL = 0xB624, RXSTMPH = 0xB628,
                   TSAUXC = 0xB640, FTQF3 = 0x59EC, IMIR0 = 0x5A80, IMIR3 = 0x5A8C, IMIREXT0 = 0x5AA0,
                   IMIREXT3 = 0x5AAC, ETQF3 = 0x5CBC, TSYNCRXCFG = 0x5F50, SYSTIM_LATCH = 0xB6F8,
                   INVM_DATA = 0x12120;

// Statistics counters (clear on read).
constexpr uint32_t CRCERRS = 0x4000, MPC = 0x4010, RLEC = 0x4040, XONRXC = 0x4048, XONTXC = 0x404C,
                   XOFFRXC = 0x4050, XOFFTXC = 0x4054, GPRC = 0x4074, BPRC = 0x4078, MPRC = 0x407C,
                   GPTC = 0x4080, GORCL = 0x4088, GORCH = 0x408C, GOTCL = 0x4090, GOTCH = 0x4094,
                   RNBC = 0x40A0, RUC = 0x40A4, RFC = 0x40A8, ROC = 0x40AC, RJC = 0x40B0, MPTC = 0x40F0,
                   BPTC = 0x40F4;

// Queue 0 registers.
constexpr uint32_t RDBAL = 0x2800, RDBAH = 0x2804, RDLEN = 0x2808, SRRCTL = 0x280C, RDH = 0x2810, RDT = 0x2818,
                   RXDCTL = 0x2828, RQDPC = 0x2830;
// IgbeQueue::reg() adds 0x100 for each further queue, so these must stay the queue 0 offsets.
constexpr uint32_t TDBAL = 0x3800, TDBAH = 0x3804, TDLEN = 0x3808, TDH = 0x3810, TDT = 0x3818, TXDCTL = 0x3828;

// Bits.
constexpr uint32_t CTRL_MASTER_DISABLE = 0x4, CTRL_SLU = 0x40, CTRL_FORCE_MASK = 0x1800, CTRL_FORCED_1G_FD = 0x1A01,
                   CTRL_RST = 0x04000000, CTRL_RFCE = 0x08000000, CTRL_TFCE = 0x10000000,
                   CTRL_PHY_RST = 0x80000000;
// With neither the 100 nor the 1000 bit set the link runs at 10 Mbit/s. STATUS_MASTER_ENABLE stays
// set after CTRL_MASTER_DISABLE until outstanding bus requests have finished, which is why a reset
// waits for it to clear.
constexpr uint32_t STATUS_FD = 0x1, STATUS_SPEED_100 = 0x40, STATUS_SPEED_1000 = 0x80,
                   STATUS_MASTER_ENABLE = 0x80000, STATUS_SPEED_2500 = 0x400000;
// The mask EECD_ACCESS_ERRORS_4 contains the bit of EECD_ACCESS_ERROR_3, so the two are not
// independent flags. SK, CS, DI and DO are the serial pins, to be driven only after EECD_REQ has
// been answered by EECD_GNT.
constexpr uint32_t EECD_ACCESS_ERROR_3 = 0x8000, EECD_ACCESS_ERRORS_4 = 0x38000, EECD_CLEAR_ERROR_4 = 0x40000,
                   EECD_AUTO_RD = 0x200, EECD_ADDR_BITS = 0x400, EECD_FLASH_PRESENT = 0x80000,
                   EECD_SK = 0x1, EECD_CS = 0x2, EECD_DI = 0x4, EECD_DO = 0x8, EECD_REQ = 0x40, EECD_GNT = 0x80;
// A read is started with the START bit and the word address; the data is valid only once DONE is
// set.
constexpr uint32_t EERD_START = 0x1, EERD_DONE = 0x2;
// The link mode is a two-bit field: 0 is copper, 0x400000 KX, 0x800000 SGMII and 0xC00000 SerDes.
// Mask with CTRL_EXT_LINK_MODE and compare the whole value, since SerDes contains the bits of both
// KX and SGMII.
constexpr uint32_t CTRL_EXT_SDP3 = 0x80, CTRL_EXT_EE_RST = 0x2000, CTRL_EXT_LINK_MODE = 0xC00000,
                   CTRL_EXT_LINK_KX = 0x400000, CTRL_EXT_LINK_SGMII = 0x800000, CTRL_EXT_I2C = 0x2000000,
                   CTRL_EXT_EIAME_IRCA = 0x01000001, CTRL_EXT_DRV_LOAD = 0x10000000;
// MDIC_ERROR means something only after MDIC_READY is set; until then the transfer is still
// running.
constexpr uint32_t MDIC_READ = 0x40, MDIC_WRITE = 0x20, MDIC_READY = 0x10000000, MDIC_ERROR = 0x40000000,
                   MDIC_EXTERNAL = 0x80000000;
constexpr uint32_t I2C_READY = 0x20000000, I2C_ERROR = 0x80000000, I2C_PROBE = 0x08000000;
constexpr uint32_t EEMNGCTL_CFG_DONE = 0x40000;
// While this bit is set the management firmware forbids a PHY reset.
constexpr uint32_t MANC_BLK_PHY_RST = 0x40000;
constexpr uint32_t PHPM_RST_COMPL = 0x100;
// Link change and receiver overrun, together 0x44.
constexpr uint32_t ICR_LSC = 0x4, ICR_RXO = 0x40, IMS_START = ICR_LSC | ICR_RXO;
// EICR_OTHER stands for the causes that are not queue interrupts; their details are in ICR.
constexpr uint32_t EICR_RX = 0x1, EICR_TX = 0x2, EICR_OTHER = 0x80000000;
// What every register reads once the device is gone.
constexpr uint32_t kRegistersGone = 0xFFFFFFFF;
// RCTL_PROMISCUOUS joins two bits, 0x8 for unicast and 0x10 for multicast. RCTL_BASE leaves
// RCTL_EN clear, so the receiver stays off until that bit is added.
constexpr uint32_t RCTL_EN = 0x2, RCTL_PROMISCUOUS = 0x18, RCTL_LPE = 0x20, RCTL_BASE = 0x04008000;
// TCTL_BASE already contains TCTL_PSP_ONLY, the padding of short frames, but not TCTL_EN.
constexpr uint32_t TCTL_EN = 0x2, TCTL_PSP_ONLY = 0x8, TCTL_BASE = 0x0103F0F8;
// An address filter takes effect only with this bit set in its high word.
constexpr uint32_t RAH_VALID = 0x80000000;
// SMBI arbitrates between software agents, SWESMBI between software and firmware. SWESMBI is owned
// only if it reads back as set after being written.
constexpr uint32_t SWSM_SMBI = 0x1, SWSM_SWESMBI = 0x2, SWSM_BOTH = 0x3;
// IgbeRxQueue::take() tests this in TSYNCRXCTL before it reads RXSTMPL and RXSTMPH; without it
// they hold no stamp for the frame.
constexpr uint32_t TSYNC_VALID = 0x1;
constexpr uint32_t PCS_LSTAT_UP = 0x1, PCS_LSTAT_100 = 0x2, PCS_LSTAT_1000 = 0x4, PCS_LSTAT_FD = 0x8;

// Link-word bits this family reports.
constexpr uint32_t kLinkWordFull = 1, kLinkWordHalf = 2, kLinkWordRxPause = 0x10, kLinkWordTxPause = 0x20;

// connectionParams bits.
constexpr uint32_t kConnFull = 0x1, kConnHalf = 0x2, kConnMaster = 0x4, kConnSlave = 0x8, kConnRxPause = 0x10,
                   kConnTxPause = 0x20, kConn10 = 0x10000, kConn100 = 0x20000, kConn1000 = 0x40000,
                   kConn2500 = 0x80000, kConnSpeeds = 0x3FF0000;

// Result codes.
constexpr QXError kControllerNotSupported = qxErrorCode(QXERROR_NOT_FOUND, 1);
constexpr QXError kMacNotAllocated = 0x26015000;
constexpr QXError kDescriptorMemory = qxErrorCode(QXERROR_NO_MEMORY, 3);
constexpr QXError kComponentsFailed = 0x26011000;
constexpr QXError kPhyAccessFailed = 0x26000000;
constexpr QXError kPhyConfigureFailed = 0x26002000;
constexpr QXError kResetFailed = 0x26016000;
// A semaphore that firmware keeps past every try.
constexpr QXError kSemaphoreTimeout = qxErrorCode(QXERROR_TIMEOUT, 1);

// Waits, in 100 ns units.
constexpr int64_t kMicrosecond = 10, kMillisecond = 10'000;

}  // namespace QXC::igbe
