// The register map of the X710, XL710, XXV710 and X722 controllers: every
// named register of the family in table order. The MAC, its admin queue, its
// host memory cache and its queues each derive from it.
#pragma once

#include "krnl0lib/intel/registers/register.h"
#include "machine/mmio.h"

namespace QXC {

// A forward declaration is enough here, as this header only passes the pointer on; the constructor
// that reads bars[0] lives in the source file with the full type.
class PciNode;

// Each register is a member that is given the map's own pointer, its byte offset in BAR 0 and its
// name. C++ constructs the _RegisterMap base first and then the members in the order they are
// declared, so moving a declaration changes the construction order. A derived class such as
// I40GbeAdminQueue carries a full set of register objects of its own; two such objects share only
// the hardware behind them.
class I40GbeAccess : public _RegisterMap {
 public:
  // Registers without a layout of their own.
  struct Mac_DEFAULT {};
  // The tags from here on are empty as well and describe no bits. Each one is used by a single
  // register below and makes that register a distinct C++ type, whereas the Mac_DEFAULT registers
  // share one.
  struct Mac_PF_FUNC_RID {};
  struct Mac_GLGEN_RTRIG {};
  struct Mac_GLGEN_RSTAT {};
  struct Mac_GLGEN_RSTCTL {};
  // The admin queue writes the two length registers through writeValue, with a pointer to the
  // whole word, while it uses a plain write for its Mac_DEFAULT registers.
  struct Mac_PF_ATQLEN {};
  struct Mac_PF_ARQLEN {};
  struct Mac_PFGEN_CTRL {};
  struct Mac_PFGEN_STATE {};
  struct Mac_PFGEN_DRUN {};
  struct Mac_PFGEN_PORTNUM {};
  struct Mac_PFLAN_QALLOC {};
  struct Mac_PFHMC_ERRORINFO {};
  struct Mac_PFINT_ICR0 {};
  struct Mac_PFINT_ICR0_ENA {};
  struct Mac_PFINT_STAT_CTL0 {};
  struct Mac_PFINT_DYN_CTL0 {};
  struct Mac_PFINT_LNKLST0 {};
  struct Mac_PFINT_RATE0 {};
  struct Mac_PRTGEN_CNF {};
  struct Mac_PRTGEN_CNF2 {};
  struct Mac_PRTGEN_STATUS {};
  struct Mac_PFHMC_SDCMD {};
  struct Mac_PFHMC_PDINV {};
  struct Mac_PFHMC_SDDATALOW {};
  struct Mac_GLHMC_LANQMAX {};
  struct Mac_GLHMC_LANRXOBJSZ {};
  struct Mac_GLHMC_LANTXOBJSZ {};
  struct Mac_PRTGL_SAH {};
  struct Mac_PRTTSYN_STAT_0 {};
  struct Mac_PRTTSYN_STAT_1 {};
  struct Mac_PRTTSYN_CTL0 {};
  struct Mac_PRTTSYN_CTL1 {};
  struct Mac_PRTDCB_MFLCN {};
  struct Mac_PRTDCB_FCCFG {};
  struct Mac_PRTRPB_SHW {};
  struct Mac_PRTRPB_SLW {};
  struct Mac_PRTRPB_SPS {};

  // The map over BAR 0 of node; a null node builds the registers unmapped.
  explicit I40GbeAccess(PciNode* node);
  // The map over a given accessor of node's BAR 0.
  I40GbeAccess(PciNode* node, HwAccess* access);
  // Stops nothing in the controller. A derived class that has started hardware must stop it in its
  // own destructor, as I40GbeAdminQueue does, because that body runs while the registers here
  // still exist.
  ~I40GbeAccess() override = default;

  // A register of the mapped BAR that has no named register, through the
  // node's gate as the named ones.
  uint32_t _barRead(uint32_t offset) const {
    // A refused gate reads as all ones, which is also what a PCI read yields when no device
    // answers. A caller cannot tell this from a register that really holds 0xFFFFFFFF.
    if (!_enterGate()) return 0xFFFFFFFFu;
    // The offset counts bytes from the start of the mapping and is not checked here. It must be a
    // multiple of four inside the BAR, and the map must have been built over a mapped BAR.
    const uint32_t word = machine::readRegister32(reinterpret_cast<volatile uint32_t*>(mappedBase + offset));
    // The word is kept in a local so that the gate is left only after the device access has ended.
    // The gate is left only on the path that entered it.
    _leaveGate();
    return word;
  }
  // The counterpart of _barRead, with the same demands on the offset.
  void _barWrite(uint32_t offset, uint32_t value) const {
    // A refused gate drops the write without telling the caller. Code that depends on the value
    // having arrived has to read it back.
    if (!_enterGate()) return;
    machine::writeRegister32(reinterpret_cast<volatile uint32_t*>(mappedBase + offset), value);
    _leaveGate();
  }

  // Port arrays hold one register per port, 8 bytes apart.
  _Register<Mac_PF_FUNC_RID> PF_FUNC_RID{this, 0x9C000, "PF_FUNC_RID"};
  _Register<Mac_DEFAULT> FWSTS{this, 0x83048, "FWSTS"};
  _Register<Mac_DEFAULT> GLGEN_STAT{this, 0xB612C, "GLGEN_STAT"};
  // The table does not follow address order: these three run downwards, 0xB8190, 0xB8188, 0xB8180.
  _Register<Mac_GLGEN_RTRIG> GLGEN_RTRIG{this, 0xB8190, "GLGEN_RTRIG"};
  _Register<Mac_GLGEN_RSTAT> GLGEN_RSTAT{this, 0xB8188, "GLGEN_RSTAT"};
  _Register<Mac_GLGEN_RSTCTL> GLGEN_RSTCTL{this, 0xB8180, "GLGEN_RSTCTL"};
  // The eight-byte step leaves room for the H array between the L elements. Port 2 has its L word
  // at 0x300000 + 2 * 8 = 0x300010 and its H word at 0x300014. With a four-byte step, element 1
  // would land on 0x300004, which is the H word of port 0.
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_GORCL{this, 0x300000, "GLPRT_GORCL", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_GORCH{this, 0x300004, "GLPRT_GORCH", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_GOTCL{this, 0x300680, "GLPRT_GOTCL", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_GOTCH{this, 0x300684, "GLPRT_GOTCH", _ArrayStride::kAtLeastEight};
  // Four ports of eight bytes fill a block of 0x20, and the next counter often starts right behind
  // it. Port 3 here ends with its H word at 0x3005BC, and 0x3005C0 is already GLPRT_MPRCL of port
  // 0, so an index of 4 would address another counter instead of failing visibly by its offset.
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_UPRCL{this, 0x3005A0, "GLPRT_UPRCL", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_UPRCH{this, 0x3005A4, "GLPRT_UPRCH", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_UPTCL{this, 0x3009C0, "GLPRT_UPTCL", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_UPTCH{this, 0x3009C4, "GLPRT_UPTCH", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_MPRCL{this, 0x3005C0, "GLPRT_MPRCL", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_MPRCH{this, 0x3005C4, "GLPRT_MPRCH", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_MPTCL{this, 0x3009E0, "GLPRT_MPTCL", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_MPTCH{this, 0x3009E4, "GLPRT_MPTCH", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_BPRCL{this, 0x3005E0, "GLPRT_BPRCL", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_BPRCH{this, 0x3005E4, "GLPRT_BPRCH", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_BPTCL{this, 0x300A00, "GLPRT_BPTCL", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_BPTCH{this, 0x300A04, "GLPRT_BPTCH", _ArrayStride::kAtLeastEight};
  // From here to GLPRT_MRFC the arrays have no H partner. They still step by eight bytes, so port
  // 1 of this one is at 0x300608 and the word at 0x300604 has no name in the map.
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_RDPC{this, 0x300600, "GLPRT_RDPC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_RUPP{this, 0x300660, "GLPRT_RUPP", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_CRCERRS{this, 0x300080, "GLPRT_CRCERRS", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_ILLERRC{this, 0x3000E0, "GLPRT_ILLERRC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_LDPC{this, 0x300620, "GLPRT_LDPC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_RFC{this, 0x300560, "GLPRT_RFC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_RJC{this, 0x300580, "GLPRT_RJC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_RLEC{this, 0x3000A0, "GLPRT_RLEC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_ROC{this, 0x300120, "GLPRT_ROC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_RUC{this, 0x300100, "GLPRT_RUC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_TDOLD{this, 0x300A20, "GLPRT_TDOLD", _ArrayStride::kAtLeastEight};
  // The receive and transmit arrays of this group lie far apart, 0x300160 against 0x3009A0, so the
  // offset of one cannot be derived from the other by a small step.
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_LXOFFRXC{this, 0x300160, "GLPRT_LXOFFRXC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_LXOFFTXC{this, 0x3009A0, "GLPRT_LXOFFTXC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_LXONRXC{this, 0x300140, "GLPRT_LXONRXC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_LXONTXC{this, 0x300980, "GLPRT_LXONTXC", _ArrayStride::kAtLeastEight};
  // This array and the three after it cover only the 0x20 bytes from their base, though the next
  // named register lies at least 0x100 above each base. The index is the port, as in the other
  // arrays of this group.
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PXOFFRXC{this, 0x300280, "GLPRT_PXOFFRXC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PXOFFTXC{this, 0x300880, "GLPRT_PXOFFTXC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PXONRXC{this, 0x300180, "GLPRT_PXONRXC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PXONTXC{this, 0x300780, "GLPRT_PXONTXC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_MLFC{this, 0x300020, "GLPRT_MLFC", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_MRFC{this, 0x300040, "GLPRT_MRFC", _ArrayStride::kAtLeastEight};
  // The seven receive pairs from 64 to 9522 lie 0x20 apart in the order of their numbers. The
  // sixth, GLPRT_PRC1522L, is therefore at 0x300480 + 5 * 0x20 = 0x300520.
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC64L{this, 0x300480, "GLPRT_PRC64L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC64H{this, 0x300484, "GLPRT_PRC64H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC127L{this, 0x3004A0, "GLPRT_PRC127L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC127H{this, 0x3004A4, "GLPRT_PRC127H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC255L{this, 0x3004C0, "GLPRT_PRC255L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC255H{this, 0x3004C4, "GLPRT_PRC255H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC511L{this, 0x3004E0, "GLPRT_PRC511L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC511H{this, 0x3004E4, "GLPRT_PRC511H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC1023L{this, 0x300500, "GLPRT_PRC1023L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC1023H{this, 0x300504, "GLPRT_PRC1023H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC1522L{this, 0x300520, "GLPRT_PRC1522L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC1522H{this, 0x300524, "GLPRT_PRC1522H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC9522L{this, 0x300540, "GLPRT_PRC9522L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PRC9522H{this, 0x300544, "GLPRT_PRC9522H", _ArrayStride::kAtLeastEight};
  // The transmit pairs repeat the receive layout 0x220 higher: 0x300480 becomes 0x3006A0, and
  // 0x300540 becomes 0x300760 for the last pair.
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC64L{this, 0x3006A0, "GLPRT_PTC64L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC64H{this, 0x3006A4, "GLPRT_PTC64H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC127L{this, 0x3006C0, "GLPRT_PTC127L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC127H{this, 0x3006C4, "GLPRT_PTC127H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC255L{this, 0x3006E0, "GLPRT_PTC255L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC255H{this, 0x3006E4, "GLPRT_PTC255H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC511L{this, 0x300700, "GLPRT_PTC511L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC511H{this, 0x300704, "GLPRT_PTC511H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC1023L{this, 0x300720, "GLPRT_PTC1023L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC1023H{this, 0x300724, "GLPRT_PTC1023H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC1522L{this, 0x300740, "GLPRT_PTC1522L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC1522H{this, 0x300744, "GLPRT_PTC1522H", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC9522L{this, 0x300760, "GLPRT_PTC9522L", _ArrayStride::kAtLeastEight};
  _RegisterArray<Mac_DEFAULT, 4> GLPRT_PTC9522H{this, 0x300764, "GLPRT_PTC9522H", _ArrayStride::kAtLeastEight};
  // The one array here that is not indexed by port. It has 384 elements with the same eight-byte
  // step, so the last one is at 0x310000 + 383 * 8 = 0x310BF8.
  _RegisterArray<Mac_DEFAULT, 384> GLV_RDPC{this, 0x310000, "GLV_RDPC", _ArrayStride::kAtLeastEight};
  // The registers of the two admin rings alternate: each ARQ register lies 0x80 above its ATQ
  // partner. The low and high address words of one ring are 0x100 apart, so the 64-bit ring
  // address takes two separate writes.
  _Register<Mac_DEFAULT> PF_ATQBAL{this, 0x80000, "PF_ATQBAL"};
  _Register<Mac_DEFAULT> PF_ARQBAL{this, 0x80080, "PF_ARQBAL"};
  _Register<Mac_DEFAULT> PF_ATQBAH{this, 0x80100, "PF_ATQBAH"};
  _Register<Mac_DEFAULT> PF_ARQBAH{this, 0x80180, "PF_ARQBAH"};
  // Holds the entry count together with the enable bit, so writing it starts the ring and writing
  // zero stops it. The address, head and tail have to be set before.
  _Register<Mac_PF_ATQLEN> PF_ATQLEN{this, 0x80200, "PF_ATQLEN"};
  _Register<Mac_PF_ARQLEN> PF_ARQLEN{this, 0x80280, "PF_ARQLEN"};
  // The admin queue compares this head, masked to the index bits, with the slot after its next one
  // to see whether the ring is full.
  _Register<Mac_DEFAULT> PF_ATQH{this, 0x80300, "PF_ATQH"};
  _Register<Mac_DEFAULT> PF_ARQH{this, 0x80380, "PF_ARQH"};
  // Writing the tail hands descriptors to the firmware, so a descriptor must be complete in memory
  // before this register moves.
  _Register<Mac_DEFAULT> PF_ATQT{this, 0x80400, "PF_ATQT"};
  _Register<Mac_DEFAULT> PF_ARQT{this, 0x80480, "PF_ARQT"};
  _Register<Mac_PFGEN_CTRL> PFGEN_CTRL{this, 0x92400, "PFGEN_CTRL"};
  _Register<Mac_PFGEN_STATE> PFGEN_STATE{this, 0x88000, "PFGEN_STATE"};
  _Register<Mac_PFGEN_DRUN> PFGEN_DRUN{this, 0x92500, "PFGEN_DRUN"};
  _Register<Mac_PFGEN_PORTNUM> PFGEN_PORTNUM{this, 0x1C0480, "PFGEN_PORTNUM"};
  _Register<Mac_PFLAN_QALLOC> PFLAN_QALLOC{this, 0x1C0400, "PFLAN_QALLOC"};
  _Register<Mac_PFHMC_ERRORINFO> PFHMC_ERRORINFO{this, 0xC0400, "PFHMC_ERRORINFO"};
  _Register<Mac_DEFAULT> PFHMC_ERRORDATA{this, 0xC0500, "PFHMC_ERRORDATA"};
  // The six PFINT registers are spaced by multiples of 0x80; the enable register is the next step
  // after the cause register, 0x38780 + 0x80 = 0x38800.
  _Register<Mac_PFINT_ICR0> PFINT_ICR0{this, 0x38780, "PFINT_ICR0"};
  _Register<Mac_PFINT_ICR0_ENA> PFINT_ICR0_ENA{this, 0x38800, "PFINT_ICR0_ENA"};
  _Register<Mac_PFINT_STAT_CTL0> PFINT_STAT_CTL0{this, 0x38400, "PFINT_STAT_CTL0"};
  _Register<Mac_PFINT_DYN_CTL0> PFINT_DYN_CTL0{this, 0x38480, "PFINT_DYN_CTL0"};
  _Register<Mac_PFINT_LNKLST0> PFINT_LNKLST0{this, 0x38500, "PFINT_LNKLST0"};
  _Register<Mac_PFINT_RATE0> PFINT_RATE0{this, 0x38580, "PFINT_RATE0"};
  // The PRT registers are single registers, not arrays like GLPRT, and take no port index.
  _Register<Mac_PRTGEN_CNF> PRTGEN_CNF{this, 0xB8120, "PRTGEN_CNF"};
  _Register<Mac_PRTGEN_CNF2> PRTGEN_CNF2{this, 0xB8160, "PRTGEN_CNF2"};
  _Register<Mac_PRTGEN_STATUS> PRTGEN_STATUS{this, 0xB8100, "PRTGEN_STATUS"};
  // The PFHMC registers sit 0x100 apart from 0xC0000 to 0xC0500 but are declared out of that
  // order. The low data word at 0xC0100 and the high one at 0xC0200 are not neighbours, so one
  // 64-bit access cannot cover both.
  _Register<Mac_PFHMC_SDCMD> PFHMC_SDCMD{this, 0xC0000, "PFHMC_SDCMD"};
  _Register<Mac_PFHMC_PDINV> PFHMC_PDINV{this, 0xC0300, "PFHMC_PDINV"};
  _Register<Mac_DEFAULT> PFHMC_SDDATAHIGH{this, 0xC0200, "PFHMC_SDDATAHIGH"};
  _Register<Mac_PFHMC_SDDATALOW> PFHMC_SDDATALOW{this, 0xC0100, "PFHMC_SDDATALOW"};
  // These three are adjacent words in a different order from the table: 0xC2004 for the transmit
  // object size, 0xC2008 for the queue maximum and 0xC200C for the receive object size.
  _Register<Mac_GLHMC_LANQMAX> GLHMC_LANQMAX{this, 0xC2008, "GLHMC_LANQMAX"};
  _Register<Mac_GLHMC_LANRXOBJSZ> GLHMC_LANRXOBJSZ{this, 0xC200C, "GLHMC_LANRXOBJSZ"};
  _Register<Mac_GLHMC_LANTXOBJSZ> GLHMC_LANTXOBJSZ{this, 0xC2004, "GLHMC_LANTXOBJSZ"};
  // The two halves are 0x20 apart here, not four bytes as in the port counters.
  _Register<Mac_DEFAULT> PRTGL_SAL{this, 0x1E2120, "PRTGL_SAL"};
  _Register<Mac_PRTGL_SAH> PRTGL_SAH{this, 0x1E2140, "PRTGL_SAH"};
  // The L and H words of the three PRTTSYN pairs are 0x20 apart, so a 64-bit value always takes
  // two register accesses.
  _Register<Mac_DEFAULT> PRTTSYN_INC_L{this, 0x1E4040, "PRTTSYN_INC_L"};
  _Register<Mac_DEFAULT> PRTTSYN_INC_H{this, 0x1E4060, "PRTTSYN_INC_H"};
  _Register<Mac_DEFAULT> PRTTSYN_TIME_L{this, 0x1E4100, "PRTTSYN_TIME_L"};
  _Register<Mac_DEFAULT> PRTTSYN_TIME_H{this, 0x1E4120, "PRTTSYN_TIME_H"};
  // The registers ending in 0 and 1 are not elements of an array: this one is at 0x1E4220 and its
  // sibling at 0x85140. The CTL pair is split in the same way.
  _Register<Mac_PRTTSYN_STAT_0> PRTTSYN_STAT_0{this, 0x1E4220, "PRTTSYN_STAT_0"};
  _Register<Mac_PRTTSYN_STAT_1> PRTTSYN_STAT_1{this, 0x85140, "PRTTSYN_STAT_1"};
  _Register<Mac_DEFAULT> PRTTSYN_TXTIME_L{this, 0x1E41C0, "PRTTSYN_TXTIME_L"};
  _Register<Mac_DEFAULT> PRTTSYN_TXTIME_H{this, 0x1E41E0, "PRTTSYN_TXTIME_H"};
  _Register<Mac_PRTTSYN_CTL0> PRTTSYN_CTL0{this, 0x1E4200, "PRTTSYN_CTL0"};
  _Register<Mac_PRTTSYN_CTL1> PRTTSYN_CTL1{this, 0x85020, "PRTTSYN_CTL1"};
  // The PRTDCB registers are spread over distant parts of the BAR, from 0x1C0980 to 0x1E4640, so
  // each needs its own offset.
  _Register<Mac_PRTDCB_MFLCN> PRTDCB_MFLCN{this, 0x1E2400, "PRTDCB_MFLCN"};
  _Register<Mac_PRTDCB_FCCFG> PRTDCB_FCCFG{this, 0x1E4640, "PRTDCB_FCCFG"};
  _Register<Mac_DEFAULT> PRTDCB_FCRTV{this, 0x1E4600, "PRTDCB_FCRTV"};
  _Register<Mac_DEFAULT> PRTDCB_TC2PFC{this, 0x1C0980, "PRTDCB_TC2PFC"};
  // The three PRTRPB registers follow each other at steps of 0x120.
  _Register<Mac_PRTRPB_SHW> PRTRPB_SHW{this, 0xAC580, "PRTRPB_SHW"};
  _Register<Mac_PRTRPB_SLW> PRTRPB_SLW{this, 0xAC6A0, "PRTRPB_SLW"};
  _Register<Mac_PRTRPB_SPS> PRTRPB_SPS{this, 0xAC7C0, "PRTRPB_SPS"};
  // The HSEC registers use a third spacing: the PART1 and PART2 words of an address are 0x10
  // apart, as are the receive and transmit pause enables at 0x1E30C0 and 0x1E30D0.
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_ENABLE_GCP{this, 0x1E30E0, "PRTMAC_HSEC_CTL_RX_ENABLE_GCP"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_ENABLE_GPP{this, 0x1E3260, "PRTMAC_HSEC_CTL_RX_ENABLE_GPP"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_ENABLE_PPP{this, 0x1E32E0, "PRTMAC_HSEC_CTL_RX_ENABLE_PPP"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_FORWARD_CONTROL{this, 0x1E3360, "PRTMAC_HSEC_CTL_RX_FORWARD_CONTROL"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_DA_UCAST_PART1{this, 0x1E3110, "PRTMAC_HSEC_CTL_RX_PAUSE_DA_UCAST_PART1"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_DA_UCAST_PART2{this, 0x1E3120, "PRTMAC_HSEC_CTL_RX_PAUSE_DA_UCAST_PART2"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_ENABLE{this, 0x1E30C0, "PRTMAC_HSEC_CTL_RX_PAUSE_ENABLE"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_SA_PART1{this, 0x1E3140, "PRTMAC_HSEC_CTL_RX_PAUSE_SA_PART1"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_RX_PAUSE_SA_PART2{this, 0x1E3150, "PRTMAC_HSEC_CTL_RX_PAUSE_SA_PART2"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_TX_PAUSE_ENABLE{this, 0x1E30D0, "PRTMAC_HSEC_CTL_TX_PAUSE_ENABLE"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_TX_SA_PART1{this, 0x1E34B0, "PRTMAC_HSEC_CTL_TX_SA_PART1"};
  _Register<Mac_DEFAULT> PRTMAC_HSEC_CTL_TX_SA_PART2{this, 0x1E34C0, "PRTMAC_HSEC_CTL_TX_SA_PART2"};
};

}  // namespace QXC
