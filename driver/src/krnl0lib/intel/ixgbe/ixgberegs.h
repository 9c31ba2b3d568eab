// Register offsets, bits, speeds and result codes of the ixgbe family
// (82599, X540, X550).
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC::ixgbe {

// Supplies the numbers with which the driver and its tests address the adapter and decode its
// answers: register offsets, bits and fields, speed and pause flags, result codes and wait units.
// Several offsets are the start of an array that users index themselves, such as RXPBSIZE0 + 4 *
// n. RAL16 is a base counted from entry 0, so entry 16 is at 0xA200 + 8 * 16 = 0xA280.
constexpr uint32_t CTRL = 0x0000, STATUS = 0x0008, CTRL_EXT = 0x0018, ESDP = 0x0020, I2CCTL = 0x0028,
                   EICR = 0x0800, EITR0 = 0x0820, EITR1 = 0x0824, EIMS = 0x0880, EIMC = 0x0888, GPIE = 0x0898,
                   IVAR0 = 0x0900, EIMS_EX0 = 0x0AA0, EIMC_EX0 = 0x0AB0, EIMC_EX1 = 0x0AB4, EIAM_EX0 = 0x0AD0,
                   EIAM_EX1 = 0x0AD4, QPRDC0 = 0x1430, RDRXCTL = 0x2F00, RXCTRL = 0x3000, RSCDBU = 0x3028,
                   FCTTV0 = 0x3200, FCRTL0 = 0x3220, FCRTH0 = 0x3260, FCRTV = 0x32A0, RXPBSIZE0 = 0x3C00,
                   FCCFG = 0x3D00, MPC0 = 0x3FA0, PCS1GANA = 0x4218, PCS1GLPAR = 0x421C, HLREG0 = 0x4240,
                   MSCA = 0x425C, MSRWD = 0x4260, MAXFRS = 0x4268, MFLCN = 0x4294, AUTOC = 0x42A0,
                   LINKS = 0x42A4, AUTOC2 = 0x42A8, ANLP1 = 0x42B0, RTTDCS = 0x4900, RTTDQSEL = 0x4904,
                   TXPBTHRESH0 = 0x4950, RTTDT1C = 0x4984, DMATXCTL = 0x4A80, RXCSUM = 0x5000, FCTRL = 0x5080,
                   VLNCTRL = 0x5088, MCSTCTRL = 0x5090, RXMTRL = 0x5120, ETQF3 = 0x5134, TSYNCRXCTL = 0x5188,
                   RXSTMPH = 0x51A4, RXSTMPL = 0x51E8, MTA = 0x5200, RAL0 = 0x5400, PSRTYPE0 = 0x5480,
                   MRQC = 0x5818, RETA0 = 0x5C00, RSSRK0 = 0x5C80, MTQC = 0x8120, TSYNCTXCTL = 0x8C00,
                   TXSTMPL = 0x8C04, TXSTMPH = 0x8C08, SYSTIML = 0x8C0C, SYSTIMH = 0x8C10, TIMINCA = 0x8C14,
                   TSAUXC = 0x8C20, SYSTIMR = 0x8C58, SECRXCTRL = 0x8D00, SECRXSTAT = 0x8D04, VFTA = 0xA000,
                   RAL16 = 0xA200, TXPBSIZE0 = 0xCC00, L34T_IMIR0 = 0xE800, PSRTYPE16 = 0xEA00, LLITHRESH = 0xEC90,
                   UTA = 0xF400, EEC = 0x10010, EERD = 0x10014, SWSM = 0x10140, SW_FW_SYNC = 0x10160,
                   CORECTL = 0x14F00, AUTOC_RESET_HOLD = 0x11050;

// Statistics (clear on read).
constexpr uint32_t CRCERRS = 0x4000, ILLERRC = 0x4004, MLFC = 0x4034, MRFC = 0x4038, RLEC = 0x4040, GPRC = 0x4074,
                   BPRC = 0x4078, MPRC = 0x407C, GPTC = 0x4080, GORCL = 0x4088, GORCH = 0x408C, GOTCL = 0x4090,
                   GOTCH = 0x4094, RUC = 0x40A4, RFC = 0x40A8, ROC = 0x40AC, RJC = 0x40B0, MPTC = 0x40F0,
                   BPTC = 0x40F4, LXONTXC = 0x3F60, LXOFFTXC = 0x3F68, LXONRXCNT = 0x41A4, LXOFFRXCNT = 0x41A8;

// Bits.
constexpr uint32_t CTRL_MASTER_DISABLE = 0x4, CTRL_LINK_RESET = 0x8, CTRL_RESET = 0x04000000,
                   CTRL_RESETS = 0x04000008;
constexpr uint32_t STATUS_LAN_ID_1 = 0x4, STATUS_MASTER_ENABLE = 0x80000;
// Together these bits make 0x10014000, the mask the tests look for in CTRL_EXT after a successful
// open.
constexpr uint32_t CTRL_EXT_NS_DIS = 0x10000, CTRL_EXT_PFRSTD = 0x4000, CTRL_EXT_DRV_LOAD = 0x10000000;
// ESDP_RATE_SELECT reaches the module only while ESDP_RATE_SELECT_DIR makes the pin an output.
constexpr uint32_t ESDP_LASER_OFF = 0x8, ESDP_RATE_SELECT = 0x20, ESDP_RATE_SELECT_DIR = 0x2000;
// The IN bits report the level on the wire and the OUT bits drive it. They can differ, since a
// module may hold a line low that the driver has released.
constexpr uint32_t I2C_CLK_IN = 0x1, I2C_CLK_OUT = 0x2, I2C_DATA_IN = 0x4, I2C_DATA_OUT = 0x8;
constexpr uint32_t EICR_RX = 0x1, EICR_TX = 0x2, EICR_MISSED = 0x20000, EICR_LSC = 0x100000,
                   EIMS_OTHER = 0x80020000;
constexpr uint32_t QUEUE_ENABLE = 0x02000000, QUEUE_SOFTWARE_FLUSH = 0x04000000;
constexpr uint32_t RXCTRL_ENABLE = 0x1, DMATXCTL_ENABLE = 0x1, SECRXCTRL_RX_DIS = 0x2, SECRXSTAT_READY = 0x1;
// Busy and address cycle share a value: the bit that starts a cycle reads as set until the cycle
// is done. Write adds 0x04000000 to it and read adds 0x0C000000.
constexpr uint32_t MSCA_BUSY = 0x40000000, MSCA_ADDRESS = 0x40000000, MSCA_WRITE = 0x44000000,
                   MSCA_READ = 0x4C000000;
// AUTOC_MODE is a three-bit field, so compare modes after masking: AUTOC_SGMII, 0xA000, also
// contains the AUTOC_AN bit.
constexpr uint32_t AUTOC_RESTART = 0x1000, AUTOC_MODE = 0xE000, AUTOC_AN = 0x8000, AUTOC_KX4_KX = 0x8000,
                   AUTOC_1G_AN = 0x4000, AUTOC_10G_SERIAL = 0x6000, AUTOC_SGMII = 0xA000, AUTOC_KR = 0x10000,
                   AUTOC_KX = 0x40000000, AUTOC_KX4 = 0x80000000, AUTOC_FLU_BIT9 = 0x200,
                   AUTOC_PAUSE_SYM = 0x10000000, AUTOC_PAUSE_ASM = 0x20000000;
constexpr uint32_t AUTOC2_10G_MODE = 0x30000, AUTOC2_10G_SFI = 0x20000, AUTOC2_RESET_HOLD = 0x70000000;
// LINKS_UP and LINKS_AN_COMPLETE lie above the speed and survive the shift: 0x70000000 >> 28 is 7,
// which still has to be masked with 3.
constexpr uint32_t LINKS_AN_COMPLETE = 0x80000000, LINKS_UP = 0x40000000, LINKS_SPEED_SHIFT = 28,
                   LINKS_ALTERNATE = 0x08000000;
constexpr uint32_t EEC_PRESENT = 0x100, EEC_ADDRESS_16 = 0x400, EEC_REQ = 0x40, EEC_GNT = 0x80;
constexpr uint32_t EERD_START = 0x1, EERD_DONE = 0x2;
// On the 82599 both SWSM bits guard changes to SW_FW_SYNC; the X540 uses bit 31 of SW_FW_SYNC
// itself.
constexpr uint32_t SWSM_SMBI = 0x1, SWSM_SWESMBI = 0x2, SWSM_BOTH = 0x3, SW_FW_SYNC_SEMAPHORE = 0x80000000;
// An address entry without this bit is not matched, so clearing it retires the entry.
constexpr uint32_t RAH_VALID = 0x80000000;
constexpr uint32_t TSYNC_VALID = 0x1;

// Software/firmware semaphore masks.
constexpr uint32_t kSwFwEeprom = 1, kSwFwPhy0 = 2, kSwFwPhy1 = 4, kSwFwMac = 8, kSwFwFlash = 0x400;

// Speed bits.
constexpr uint32_t kSpeed100M = 0x8, kSpeed1G = 0x20, kSpeed10G = 0x80, kSpeed2500M = 0x400, kSpeed5G = 0x800;
// The sum is 0xCA8, the capability word expected of the X550.
constexpr uint32_t kSpeedsAll = kSpeed10G | kSpeed5G | kSpeed2500M | kSpeed1G | kSpeed100M;

// connectionParams bits.
constexpr uint32_t kConnRxPause = 0x10, kConnTxPause = 0x20;
// Link-word bits of the pauses.
constexpr uint32_t kLinkWordRxPause = 0x10, kLinkWordTxPause = 0x20;

// Result codes.
constexpr QXError kControllerNotSupported = qxErrorCode(QXERROR_NOT_FOUND, 1);
constexpr QXError kPhyAccessFailed = 0x26000000;
// The tests expect this code when open finds unusable EEPROM contents.
constexpr QXError kControllerState = 0x26010000;
constexpr QXError kPhyNoResponse = 0x26011500;

// Waits, in 100 ns units.
constexpr int64_t kMicrosecond = 10, kMillisecond = 10'000;

}  // namespace QXC::ixgbe
