// The E810 register map: every named register of the controller family in
// table order, built into one map per adapter that the MAC, its command
// queues, its host memory cache and its ring queues share.
#pragma once

#include "krnl0lib/intel/registers/register.h"
#include "krnl0lib/intel/registers/registermap.h"

#include <cstdint>

namespace QXC {

// A forward declaration is enough here, since this header only passes the pointer on.
// iceaccess.cpp reads bars and includes the full class.
class PciNode;

namespace I100Gbe {

// The register objects of one E810 function. 141 rows, 69,022 registers.
class AccessMap final : public _RegisterMap {
 public:
  // These structs are compile-time tags and hold no data. Rows that share a tag share one
  // _Register type, so Mac_DEFAULT serves the many registers that need no type of their own.
  struct Mac_DEFAULT {};
  // Marks a register as eight bytes wide. The rows with this tag are exactly the ones with stride
  // kEight, so a new 64-bit counter array needs both: the tag for the width of the access and the
  // stride for the distance between elements.
  struct Mac_DEFAULT64 {
    static constexpr uint32_t kValueSize = 8;
  };
  // From here on each tag belongs to a single row of the table below, which gives that register a
  // C++ type of its own. Code written for one of these types cannot be handed another register by
  // mistake.
  struct Mac_PF_FUNC_RID {};
  struct Mac_GLGEN_RTRIG {};
  struct Mac_GLGEN_RSTAT {};
  struct Mac_GLGEN_RSTCTL {};
  struct Mac_GLRPB_SHW {};
  struct Mac_GLRPB_SLW {};
  struct Mac_GLRPB_SPS {};
  struct Mac_PRTDCB_FCCFG {};
  struct Mac_PF_FW_ATQLEN {};
  struct Mac_PF_FW_ARQLEN {};
  struct Mac_PF_SB_ATQLEN {};
  struct Mac_PF_SB_ARQLEN {};
  struct Mac_PFGEN_CTRL {};
  struct Mac_PFGEN_STATE {};
  struct Mac_PFGEN_DRUN {};
  struct Mac_PFGEN_PORTNUM {};
  struct Mac_PFLAN_RX_QALLOC {};
  struct Mac_PFLAN_TX_QALLOC {};
  struct Mac_PFINT_ALLOC {};
  struct Mac_QRX_CTRL {};
  struct Mac_QINT_RQCTL {};
  struct Mac_QRXFLXP_CNTXT {};
  struct Mac_QINT_TQCTL {};
  struct Mac_GLCOMM_QTX_CNTX_CTL {};
  struct Mac_GLCOMM_QTX_CNTX_STAT {};
  struct Mac_GLINT_DYN_CTL0 {};
  struct Mac_PFINT_FW_CTL {};
  struct Mac_PFINT_SB_CTL {};
  struct Mac_PFINT_OICR_ENA {};
  struct Mac_PFINT_OICR {};
  struct Mac_PFHMC_SDCMD {};
  struct Mac_PFHMC_PDINV {};
  struct Mac_PFHMC_SDDATALOW {};

  // access: BAR 0 of node (null for a map without hardware).
  AccessMap(PciNode* node, HwAccess* access);
  // Virtual, as the map derives from _RegisterMap. The register members are destroyed first, in
  // reverse order of declaration, and the base they were given as their map goes last.
  ~AccessMap() override = default;

  // The map has its own allocation pair, and release() ends in delete this. A map therefore has to
  // be created with new, and must not be a local variable or a member of another object.
  static void* operator new(size_t size);
  static void operator delete(void* map);

  // Relaxed order is enough to add a holder, because the caller reaches the map through a
  // reference that already keeps it alive. The decrement in release() is acquire-release instead,
  // so that what other holders did with the map is complete before the last one deletes it.
  void retain() { __atomic_add_fetch(&references, 1, __ATOMIC_RELAXED); }
  // Deletes the map with the last reference.
  void release();

  // Starts at one for the creator, which therefore must not call retain() for itself. With a MAC
  // and two objects sharing its map the count is 3, and the map goes when the third release()
  // brings it to 0.
  int32_t references = 1;

  // The table has 64 single registers and 77 arrays with 68,958 elements, which together give the
  // 69,022. Members are constructed in the order they are declared, after the _RegisterMap base,
  // so each row can safely pass this as its map. Moving a row changes its place in the table.
  _Register<Mac_PF_FUNC_RID> PF_FUNC_RID{this, 0x9E880, "PF_FUNC_RID"};
  _Register<Mac_DEFAULT> FWSTS{this, 0x83048, "FWSTS"};
  _Register<Mac_DEFAULT> GLGEN_STAT{this, 0xB612C, "GLGEN_STAT"};
  _Register<Mac_GLGEN_RTRIG> GLGEN_RTRIG{this, 0xB8190, "GLGEN_RTRIG"};
  _Register<Mac_GLGEN_RSTAT> GLGEN_RSTAT{this, 0xB8188, "GLGEN_RSTAT"};
  _Register<Mac_GLGEN_RSTCTL> GLGEN_RSTCTL{this, 0xB8180, "GLGEN_RSTCTL"};
  // With kAccessWidth the elements lie one register width apart. Eight registers of four bytes
  // take 0x20, so this array ends at 0xAC13F and GLRPB_SLW starts right behind it at 0xAC140.
  _RegisterArray<Mac_GLRPB_SHW, 8> GLRPB_SHW{this, 0xAC120, "GLRPB_SHW", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_GLRPB_SLW, 8> GLRPB_SLW{this, 0xAC140, "GLRPB_SLW", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_GLRPB_SPS, 8> GLRPB_SPS{this, 0xAC0C4, "GLRPB_SPS", _ArrayStride::kAccessWidth};
  _Register<Mac_DEFAULT> GLDCB_TC2PFC{this, 0x1D2694, "GLDCB_TC2PFC"};
  _Register<Mac_DEFAULT> GLDCB_RTC2PFC_RCB{this, 0x122100, "GLDCB_RTC2PFC_RCB"};
  _Register<Mac_PRTDCB_FCCFG> PRTDCB_FCCFG{this, 0x1E4640, "PRTDCB_FCCFG"};
  _Register<Mac_DEFAULT> PRTDCB_FCRTV{this, 0x1E4600, "PRTDCB_FCRTV"};
  // The PART1 and PART2 registers are separate rows because they lie 0x20 apart, here 0x1E3220 and
  // 0x1E3240. An array with access-width stride would put the second part at 0x1E3224.
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_DA_UCAST_PART1{this, 0x1E3220, "PRTMAC_HSEC_CTL_RX_PAUSE_DA_UCAST_PART1"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_DA_UCAST_PART2{this, 0x1E3240, "PRTMAC_HSEC_CTL_RX_PAUSE_DA_UCAST_PART2"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_ENABLE{this, 0x1E3180, "PRTMAC_HSEC_CTL_RX_PAUSE_ENABLE"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_SA_PART1{this, 0x1E3280, "PRTMAC_HSEC_CTL_RX_PAUSE_SA_PART1"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_SA_PART2{this, 0x1E32A0, "PRTMAC_HSEC_CTL_RX_PAUSE_SA_PART2"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_QUANTA_S{this, 0x1E3C40, "PRTMAC_HSEC_CTL_RX_QUANTA_S"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_TX_PAUSE_ENABLE{this, 0x1E31A0, "PRTMAC_HSEC_CTL_TX_PAUSE_ENABLE"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_ENABLE_GPP{this, 0x1E34C0, "PRTMAC_HSEC_CTL_RX_ENABLE_GPP"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_TX_SA_PART1{this, 0x1E3960, "PRTMAC_HSEC_CTL_TX_SA_PART1"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_TX_SA_PART2{this, 0x1E3980, "PRTMAC_HSEC_CTL_TX_SA_PART2"};
  // The GLPRT arrays have eight elements of eight bytes, 0x40 in all. Element 7 of this one is at
  // 0x380038, and an index of 8 would land on GLPRT_MLFC at 0x380040. The rows are not sorted by
  // offset, so a neighbour in the table is often not the neighbour in the BAR.
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_GORC{this, 0x380000, "GLPRT_GORC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_GOTC{this, 0x380B40, "GLPRT_GOTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_UPRC{this, 0x381300, "GLPRT_UPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_UPTC{this, 0x3811C0, "GLPRT_UPTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_MPRC{this, 0x381340, "GLPRT_MPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_MPTC{this, 0x381200, "GLPRT_MPTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_BPRC{this, 0x381380, "GLPRT_BPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_BPTC{this, 0x381240, "GLPRT_BPTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_AORC{this, 0x3812C0, "GLPRT_AORC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_CRCERRS{this, 0x380100, "GLPRT_CRCERRS", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_ILLERRC{this, 0x3801C0, "GLPRT_ILLERRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_LXOFFRXC{this, 0x3802C0, "GLPRT_LXOFFRXC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_LXOFFTXC{this, 0x381180, "GLPRT_LXOFFTXC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_LXONRXC{this, 0x380280, "GLPRT_LXONRXC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_LXONTXC{this, 0x381140, "GLPRT_LXONTXC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_MLFC{this, 0x380040, "GLPRT_MLFC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_MRFC{this, 0x380080, "GLPRT_MRFC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PRC1023{this, 0x380A00, "GLPRT_PRC1023", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PRC127{this, 0x380940, "GLPRT_PRC127", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PRC1522{this, 0x380A40, "GLPRT_PRC1522", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PRC255{this, 0x380980, "GLPRT_PRC255", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PRC511{this, 0x3809C0, "GLPRT_PRC511", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PRC64{this, 0x380900, "GLPRT_PRC64", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PRC9522{this, 0x380A80, "GLPRT_PRC9522", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PTC1023{this, 0x380C80, "GLPRT_PTC1023", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PTC127{this, 0x380BC0, "GLPRT_PTC127", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PTC1522{this, 0x380CC0, "GLPRT_PTC1522", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PTC255{this, 0x380C00, "GLPRT_PTC255", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PTC511{this, 0x380C40, "GLPRT_PTC511", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PTC64{this, 0x380B80, "GLPRT_PTC64", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_PTC9522{this, 0x380D00, "GLPRT_PTC9522", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_RFC{this, 0x380AC0, "GLPRT_RFC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_RJC{this, 0x380B00, "GLPRT_RJC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_RLEC{this, 0x380140, "GLPRT_RLEC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_ROC{this, 0x380240, "GLPRT_ROC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_RUC{this, 0x380200, "GLPRT_RUC", _ArrayStride::kEight};
  // The one GLPRT array outside the block from 0x380000 to 0x3813BF, so its offset cannot be
  // worked out from the others.
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_STDC{this, 0x340000, "GLPRT_STDC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 8> GLPRT_TDOLD{this, 0x381280, "GLPRT_TDOLD", _ArrayStride::kEight};
  _Register<Mac_DEFAULT> PRTRPB_RDPC{this, 0xAC260, "PRTRPB_RDPC"};
  _Register<Mac_DEFAULT> PRTRPB_LDPC{this, 0xAC280, "PRTRPB_LDPC"};
  // The GLSW arrays have 32 elements of eight bytes, or 0x100 each. GLSW_UPRC, GLSW_MPRC and
  // GLSW_BPRC therefore follow one another without a gap at 0x346000, 0x346100 and 0x346200.
  _RegisterArray<Mac_DEFAULT64, 32> GLSW_BPRC{this, 0x346200, "GLSW_BPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 32> GLSW_BPTC{this, 0x310200, "GLSW_BPTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 32> GLSW_GORC{this, 0x341000, "GLSW_GORC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 32> GLSW_GOTC{this, 0x302000, "GLSW_GOTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 32> GLSW_MPRC{this, 0x346100, "GLSW_MPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 32> GLSW_MPTC{this, 0x310100, "GLSW_MPTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 32> GLSW_UPRC{this, 0x346000, "GLSW_UPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 32> GLSW_UPTC{this, 0x310000, "GLSW_UPTC", _ArrayStride::kEight};
  // The 64-bit GLV arrays have 768 elements and fill 0x1800 bytes, but their bases are 0x2000
  // apart within each group. The last element here, 767, is at 0x3B6000 + 767 * 8 = 0x3B77F8.
  _RegisterArray<Mac_DEFAULT64, 768> GLV_BPRC{this, 0x3B6000, "GLV_BPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 768> GLV_BPTC{this, 0x30E000, "GLV_BPTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 768> GLV_GORC{this, 0x3B0000, "GLV_GORC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 768> GLV_GOTC{this, 0x300000, "GLV_GOTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 768> GLV_MPRC{this, 0x3B4000, "GLV_MPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 768> GLV_MPTC{this, 0x30C000, "GLV_MPTC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 768> GLV_UPRC{this, 0x3B2000, "GLV_UPRC", _ArrayStride::kEight};
  _RegisterArray<Mac_DEFAULT64, 768> GLV_UPTC{this, 0x30A000, "GLV_UPTC", _ArrayStride::kEight};
  // The base really ends in 4. At four bytes each, 768 elements take 0xC00, so the last is at
  // 0x295800 and GLV_REPC begins at 0x295804. Rounding either base would shift every index by one
  // register.
  _RegisterArray<Mac_DEFAULT, 768> GLV_RDPC{this, 0x294C04, "GLV_RDPC", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 768> GLV_REPC{this, 0x295804, "GLV_REPC", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 768> GLV_TEPC{this, 0x312000, "GLV_TEPC", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 256> GLSWID_RUPP{this, 0x345000, "GLSWID_RUPP", _ArrayStride::kAccessWidth};
  // The PF_FW rows alternate between the ATQ and the ARQ register of a kind in steps of 0x80, so
  // the ARQ register is always 0x80 above its ATQ partner.
  _Register<Mac_DEFAULT> PF_FW_ATQBAL{this, 0x80000, "PF_FW_ATQBAL"};
  _Register<Mac_DEFAULT> PF_FW_ARQBAL{this, 0x80080, "PF_FW_ARQBAL"};
  _Register<Mac_DEFAULT> PF_FW_ATQBAH{this, 0x80100, "PF_FW_ATQBAH"};
  _Register<Mac_DEFAULT> PF_FW_ARQBAH{this, 0x80180, "PF_FW_ARQBAH"};
  _Register<Mac_PF_FW_ATQLEN> PF_FW_ATQLEN{this, 0x80200, "PF_FW_ATQLEN"};
  _Register<Mac_PF_FW_ARQLEN> PF_FW_ARQLEN{this, 0x80280, "PF_FW_ARQLEN"};
  _Register<Mac_DEFAULT> PF_FW_ATQH{this, 0x80300, "PF_FW_ATQH"};
  _Register<Mac_DEFAULT> PF_FW_ARQH{this, 0x80380, "PF_FW_ARQH"};
  _Register<Mac_DEFAULT> PF_FW_ATQT{this, 0x80400, "PF_FW_ATQT"};
  _Register<Mac_DEFAULT> PF_FW_ARQT{this, 0x80480, "PF_FW_ARQT"};
  // The PF_SB registers are laid out differently from the PF_FW ones: the five ATQ registers come
  // first, from 0x22FC00 to 0x22FE00, then the five ARQ registers. Here an ARQ register is 0x280
  // above its ATQ partner, so code for both queues must take the registers from this table and not
  // compute one from the other.
  _Register<Mac_DEFAULT> PF_SB_ATQBAL{this, 0x22FC00, "PF_SB_ATQBAL"};
  _Register<Mac_DEFAULT> PF_SB_ARQBAL{this, 0x22FE80, "PF_SB_ARQBAL"};
  _Register<Mac_DEFAULT> PF_SB_ATQBAH{this, 0x22FC80, "PF_SB_ATQBAH"};
  _Register<Mac_DEFAULT> PF_SB_ARQBAH{this, 0x22FF00, "PF_SB_ARQBAH"};
  _Register<Mac_PF_SB_ATQLEN> PF_SB_ATQLEN{this, 0x22FD00, "PF_SB_ATQLEN"};
  _Register<Mac_PF_SB_ARQLEN> PF_SB_ARQLEN{this, 0x22FF80, "PF_SB_ARQLEN"};
  _Register<Mac_DEFAULT> PF_SB_ATQH{this, 0x22FD80, "PF_SB_ATQH"};
  _Register<Mac_DEFAULT> PF_SB_ARQH{this, 0x230000, "PF_SB_ARQH"};
  _Register<Mac_DEFAULT> PF_SB_ATQT{this, 0x22FE00, "PF_SB_ATQT"};
  _Register<Mac_DEFAULT> PF_SB_ARQT{this, 0x230080, "PF_SB_ARQT"};
  _Register<Mac_DEFAULT> PF_SB_REM_DEV_CTL{this, 0x2300F0, "PF_SB_REM_DEV_CTL"};
  _Register<Mac_PFGEN_CTRL> PFGEN_CTRL{this, 0x91000, "PFGEN_CTRL"};
  _Register<Mac_PFGEN_STATE> PFGEN_STATE{this, 0x88000, "PFGEN_STATE"};
  _Register<Mac_PFGEN_DRUN> PFGEN_DRUN{this, 0x91180, "PFGEN_DRUN"};
  _Register<Mac_PFGEN_PORTNUM> PFGEN_PORTNUM{this, 0x1D2400, "PFGEN_PORTNUM"};
  _Register<Mac_PFLAN_RX_QALLOC> PFLAN_RX_QALLOC{this, 0x1D2500, "PFLAN_RX_QALLOC"};
  _Register<Mac_PFLAN_TX_QALLOC> PFLAN_TX_QALLOC{this, 0x1D2580, "PFLAN_TX_QALLOC"};
  _Register<Mac_PFINT_ALLOC> PFINT_ALLOC{this, 0x1D2600, "PFINT_ALLOC"};
  // The receive queue arrays have 2048 elements, 0x2000 bytes each. QRX_TAIL at 0x290000 runs
  // directly into QRX_ITR at 0x292000, so a queue index of 2048 would write the wrong kind of
  // register.
  _RegisterArray<Mac_QRX_CTRL, 2048> QRX_CTRL{this, 0x120000, "QRX_CTRL", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 2048> QRX_TAIL{this, 0x290000, "QRX_TAIL", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_QINT_RQCTL, 2048> QINT_RQCTL{this, 0x150000, "QINT_RQCTL", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 2048> QRX_ITR{this, 0x292000, "QRX_ITR", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_QRXFLXP_CNTXT, 2048> QRXFLXP_CNTXT{this, 0x480000, "QRXFLXP_CNTXT", _ArrayStride::kAccessWidth};
  // The 16384 elements fill 0x10000 bytes, up to the start of QINT_RQCTL at 0x150000. This array,
  // QTX_COMM_DBELL and QTX_COMM_HEAD make up 49,152 of the map's registers, which is why a map is
  // costly to build and is shared.
  _RegisterArray<Mac_QINT_TQCTL, 16384> QINT_TQCTL{this, 0x140000, "QINT_TQCTL", _ArrayStride::kAccessWidth};
  _Register<Mac_GLCOMM_QTX_CNTX_CTL> GLCOMM_QTX_CNTX_CTL{this, 0x2D2DC8, "GLCOMM_QTX_CNTX_CTL"};
  _Register<Mac_GLCOMM_QTX_CNTX_STAT> GLCOMM_QTX_CNTX_STAT{this, 0x2D2DCC, "GLCOMM_QTX_CNTX_STAT"};
  // A window of ten registers, 40 bytes, and not one entry per queue as in the arrays around it.
  // All users of the map reach the same window.
  _RegisterArray<Mac_DEFAULT, 10> GLCOMM_QTX_CNTX_DATA{this, 0x2D2D40, "GLCOMM_QTX_CNTX_DATA", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 16384> QTX_COMM_DBELL{this, 0x2C0000, "QTX_COMM_DBELL", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 16384> QTX_COMM_HEAD{this, 0xE0000, "QTX_COMM_HEAD", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 256> QTX_COMM_DBLQ_DBELL{this, 0x2D1400, "QTX_COMM_DBLQ_DBELL", _ArrayStride::kAccessWidth};
  _Register<Mac_GLINT_DYN_CTL0> GLINT_DYN_CTL0{this, 0x160000, "GLINT_DYN_CTL0"};
  _Register<Mac_PFINT_FW_CTL> PFINT_FW_CTL{this, 0x16C800, "PFINT_FW_CTL"};
  _Register<Mac_PFINT_SB_CTL> PFINT_SB_CTL{this, 0x16B600, "PFINT_SB_CTL"};
  _Register<Mac_PFINT_OICR_ENA> PFINT_OICR_ENA{this, 0x16C900, "PFINT_OICR_ENA"};
  _Register<Mac_PFINT_OICR> PFINT_OICR{this, 0x16CA00, "PFINT_OICR"};
  _Register<Mac_PFHMC_SDCMD> PFHMC_SDCMD{this, 0x520000, "PFHMC_SDCMD"};
  // The highest offset in the table. BAR 0 has to cover at least 0x520304 bytes for all rows to be
  // reachable.
  _Register<Mac_PFHMC_PDINV> PFHMC_PDINV{this, 0x520300, "PFHMC_PDINV"};
  _Register<Mac_DEFAULT> PFHMC_SDDATAHIGH{this, 0x520200, "PFHMC_SDDATAHIGH"};
  _Register<Mac_PFHMC_SDDATALOW> PFHMC_SDDATALOW{this, 0x520100, "PFHMC_SDDATALOW"};
  _Register<Mac_DEFAULT> GLTSYN_CMD{this, 0x88810, "GLTSYN_CMD"};
  _Register<Mac_DEFAULT> GLTSYN_CMD_SYNC{this, 0x88814, "GLTSYN_CMD_SYNC"};
  _Register<Mac_DEFAULT> GLTSYN_SYNC_DLAY{this, 0x88818, "GLTSYN_SYNC_DLAY"};
  _RegisterArray<Mac_DEFAULT, 2> GLTSYN_ENA{this, 0x88808, "GLTSYN_ENA", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 2> GLTSYN_STAT{this, 0x888C0, "GLTSYN_STAT", _ArrayStride::kAccessWidth};
  // The index picks one of two L registers, at 0x888D0 and 0x888D4, and its H partner is 8 bytes
  // further on. A single 64-bit read at 0x888D0 would return both L registers and not an L and H
  // pair, hence the separate 32-bit arrays. GLTSYN_INCVAL_L and GLTSYN_INCVAL_H are arranged the
  // same way.
  _RegisterArray<Mac_DEFAULT, 2> GLTSYN_TIME_L{this, 0x888D0, "GLTSYN_TIME_L", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 2> GLTSYN_TIME_H{this, 0x888D8, "GLTSYN_TIME_H", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 2> GLTSYN_INCVAL_L{this, 0x88918, "GLTSYN_INCVAL_L", _ArrayStride::kAccessWidth};
  _RegisterArray<Mac_DEFAULT, 2> GLTSYN_INCVAL_H{this, 0x88920, "GLTSYN_INCVAL_H", _ArrayStride::kAccessWidth};
};

// The base of every E810 driver object that touches registers: the map of
// its adapter, built by the first object (the MAC) and shared by the objects
// it creates, so opening an adapter builds the 69,022 registers once.
class Access {
 public:
  // A map of its own on node's BAR 0.
  explicit Access(PciNode* node);
  // The map of owner.
  explicit Access(const Access& owner);
  // Gives back this object's reference only. The object that built the map may go before those
  // that share it, and the map stays until the last of them is destroyed. Destructors of derived
  // classes run earlier and can still use regs.
  virtual ~Access();
  // A plain assignment would overwrite regs without releasing the old map or retaining the new
  // one, and both counts would then be wrong.
  Access& operator=(const Access&) = delete;

  // Each Access holds one counted reference through this pointer, so it must not be redirected by
  // hand. Both constructors set it, either to a new map or to the owner's.
  AccessMap* regs;
};

}  // namespace I100Gbe
}  // namespace QXC
