// Task switching through the copied switch templates, run natively: a
// context switches to a second one on its own stack and back, twice, and
// every register, the x87/SSE/AVX state, the interrupt flag, CR3, the
// current-context slot and the per-processor words follow the records.
#include "hw/context.h"
#include "hw/percpu.h"

#include "machine/cpu.h"
#include "machine/machine.h"
#include "machine/msr.h"
#include "machine/paravirtual.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

// The 64 + 24 + 8 bytes in front of ymm put it at 96, a multiple of 32, so with the struct's own
// alignment every ymm slot is 32-byte aligned. Adding a field must keep that and the asserted
// offsets.
struct alignas(32) SwitchState {
  uint64_t gpr[8];  // rbx, rbp, rsi, rdi, r12, r13, r14, r15
  double x87[3];
  uint32_t mxcsr;
  uint32_t sseOnly;    // not 0: only the low halves are loaded, AVX left in its initial state
  uint8_t ymm[4][32];  // ymm6, ymm7, ymm12, ymm15
};
static_assert(offsetof(SwitchState, x87) == 64 && offsetof(SwitchState, mxcsr) == 88 &&
              offsetof(SwitchState, sseOnly) == 92 &&
              offsetof(SwitchState, ymm) == 96 && sizeof(SwitchState) == 224);

// Registers around an interrupt or a fault: all of them matter there.
struct alignas(32) InterruptState {
  uint64_t gpr[12];  // rbx, rbp, rsi, rdi, r8-r15
  double x87[3];
  uint32_t mxcsr;
  uint32_t pad;
  uint8_t ymm[4][32];  // ymm0, ymm5, ymm8, ymm15
  // These three are kept apart from gpr because they have no input value here: the tests compare
  // them with constants that the triggering code leaves in them.
  uint64_t after[3];   // rax, rcx, rdx once it returned
  uint64_t spare;
};
static_assert(offsetof(InterruptState, x87) == 96 && offsetof(InterruptState, mxcsr) == 120 &&
              offsetof(InterruptState, ymm) == 128 && offsetof(InterruptState, after) == 256);

extern "C" {
void switchWithState(void (*call)(), const SwitchState* in, SwitchState* out);
void interruptWithState(uint32_t vector, const InterruptState* in, InterruptState* out);
void faultWithState(int kind, const InterruptState* in, InterruptState* out);
extern const uint8_t faultUd2[], faultGp[], faultPf[], faultStack[];
// Read by faultMethod to give a context with an unusable stack pointer a working one before it
// resumes.
uint64_t faultSavedRsp;
void peerEntry();
void peerMain(void* peer);
// rax, rcx, rdx, rbx, rsi, rdi, rbp, r8-r15, rsp, rflags
uint64_t peerArrival[17];
}

namespace QXC {
namespace {

// Offsets from the GS base. SetUp also stores this one in _perCpuSlot, so the copied templates and
// the tests look at the same word.
constexpr uint32_t kSlot = 0x40;
constexpr uint32_t kGsTls = 0x58;
constexpr uint32_t kGsProcess = 0x60;

// Builds a register set that differs for each seed. Seed 1 gives rbx 0x0101010101010101, r15
// 0x0101010101010108 and a ymm6 starting with byte 7. Neighbouring seeds also get different
// rounding modes, so a mixed-up MXCSR shows.
SwitchState makeState(uint64_t seed) {
  SwitchState s{};
  for (int i = 0; i < 8; ++i) s.gpr[i] = seed * 0x0101010101010101ull + uint64_t(i);
  s.x87[0] = double(seed) + 0.25;
  s.x87[1] = -double(seed) * 1e10;
  s.x87[2] = 1.0 / double(seed + 3);
  s.mxcsr = seed & 1 ? 0x7F80 : 0x3F80;  // round toward zero / round down
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 32; ++i) s.ymm[r][i] = uint8_t(seed * 7 + r * 32 + i);
  }
  return s;
}

// Compares raw bytes, so x87 values must match to the last bit. sseOnly is not compared: it is an
// instruction to the loader, and a caller that sets it must first zero the upper ymm halves in
// want.
void expectSameState(const SwitchState& got, const SwitchState& want, const char* who) {
  SCOPED_TRACE(who);
  const char* names[] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got.gpr[i], want.gpr[i]) << names[i];
  EXPECT_EQ(std::memcmp(got.x87, want.x87, sizeof want.x87), 0) << "x87 stack";
  EXPECT_EQ(got.mxcsr, want.mxcsr);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(std::memcmp(got.ymm[r], want.ymm[r], 32), 0) << "ymm register " << r;
}

// Stands for a dispatcher: the two words the copies read, the two contexts
// and the switch decision.
struct Dispatcher {
  // The copies are patched with the addresses of these two words, not with their contents, so
  // decide can redirect them by storing new pointers. The object must therefore stay in place
  // while the copies exist.
  InterruptedRegisters* currentFrame = nullptr;
  FpuSave* currentFpu = nullptr;
  InterruptedRegisters frames[2]{};
  int current = 0;
  bool switching = true;  // false: the decision keeps the current context
  const uint8_t* taskCopy = nullptr;
  const uint8_t* loadCopy = nullptr;  // set: the decision loads without saving
  void (*callCopy)() = nullptr;
  int decisions = 0;
  bool interruptsSeenByDecision = true;
};

// Called by the copied call template in the middle of a switch. It returns the address of the code
// to go on with: _switchReturn to stay in the current context, or a copy that loads the context
// the two words now name.
const uint8_t* QX_MSABI decide(Dispatcher* d) {
  ++d->decisions;
  // Recorded here because the caller's own flag is back in force once the switch returns, so a
  // test could not see this afterwards.
  d->interruptsSeenByDecision = machine::interruptsEnabled();
  if (!d->switching) return reinterpret_cast<const uint8_t*>(&_switchReturn);
  // Alternates between 0 and 1, so two decisions make one round trip. Both words have to move
  // together, or one context would run with the other's floating-point state.
  d->current = 1 - d->current;
  d->currentFrame = &d->frames[d->current];
  d->currentFpu = &d->frames[d->current].fpu;
  return d->loadCopy != nullptr ? d->loadCopy : d->taskCopy;
}

// What the second context sees each time it runs.
struct PeerView {
  bool interrupts;
  uint64_t cr3;
  uint64_t slot, tls, process;
};

// state and out are indexed by run % 2 but view by run itself, so peerMain's loop can run at most
// three times for one Peer.
struct Peer {
  void (*body)(struct Peer*) = nullptr;
  Dispatcher* dispatcher;
  int rounds;
  SwitchState state[2];
  SwitchState out[2];
  PeerView view[3];
  int runs = 0;
};

// The peer calls this while it is running, since CR3 and the GS words hold the first context's
// values again by the time the test can check them.
PeerView look() {
  return {machine::interruptsEnabled(), machine::readCr3(), machine::readGsQword(kSlot),
          machine::readGsQword(kGsTls), machine::readGsQword(kGsProcess)};
}

// Owns one patched copy of a code template. The length is taken from the template itself and kept,
// because freeing needs the same size as allocating. Pointers to code are valid only as long as
// the Copy lives.
struct Copy {
  uint8_t* code = nullptr;
  int32_t length = 0;
  Copy(const uint8_t* source, const std::vector<TemplatePatch>& patches) {
    length = _templateLength(source);
    code = _allocCode(size_t(length));
    EXPECT_EQ(_copyTemplate(source, code, length, patches.data(), int32_t(patches.size())), length);
  }
  ~Copy() { _freeCode(code, size_t(length)); }
};

// Each case runs with the plain XSAVE and with XSAVEOPT, which leaves out
// the components in their initial state or unchanged since their restore.
class TaskSwitch : public ::testing::TestWithParam<bool> {
 protected:
  // Order matters: the machine and the thread's attachment come first, as later steps use the
  // processor, then the save method, then the areas allocated under it, and last the copies, which
  // take the addresses of d_ members.
  void SetUp() override {
    machine_ = std::make_unique<machine::Machine>(machine::MachineConfig::standard(1, 1));
    on_ = std::make_unique<machine::ThreadAttachment>(0);
    // Leaf 0xD of CPUID gives in ecx the size of an XSAVE area for all supported components. The
    // mask 7 selects x87, SSE and AVX, the three states the tests compare.
    _setFpuMethod(_fpuMethod(FpuMethod::Xsave, machine::cpuid(0xD, 0).ecx, GetParam()), 7);
    savedSlot_ = _perCpuSlot;
    _perCpuSlot = kSlot;
    for (InterruptedRegisters& frame : d_.frames) _allocFpuArea(frame.fpu);
    d_.currentFrame = &d_.frames[0];
    d_.currentFpu = &d_.frames[0].fpu;
    const std::vector<TemplatePatch> words = {
        {kMarkContext, reinterpret_cast<uint64_t>(&d_.currentFrame)},
        {kMarkFpu, reinterpret_cast<uint64_t>(&d_.currentFpu)},
    };
    // Only the call template makes a decision, so only it gets the method and its object. The task
    // template just needs the two words.
    std::vector<TemplatePatch> call = words;
    call.push_back({kMarkMethod, reinterpret_cast<uint64_t>(&decide)});
    call.push_back({kMarkObject, reinterpret_cast<uint64_t>(&d_)});
    callCopy_ = std::make_unique<Copy>(_switchCallTemplate, call);
    taskCopy_ = std::make_unique<Copy>(_switchTaskTemplate, words);
    d_.taskCopy = taskCopy_->code;
    d_.callCopy = reinterpret_cast<void (*)()>(callCopy_->code);
    stack_.resize(64 * 1024);
  }

  // Undoes SetUp. The GS slot is cleared while the thread is still attached, as it may point to a
  // descriptor on a finished test's stack. The areas are freed before the save method changes, and
  // the machine goes last.
  void TearDown() override {
    machine::writeGsQword(kSlot, 0);
    _perCpuSlot = savedSlot_;
    for (InterruptedRegisters& frame : d_.frames) _freeFpuArea(frame.fpu);
    callCopy_.reset();
    taskCopy_.reset();
    _setFpuMethod(_fpuMethod(FpuMethod::Fnsave, 0), 1);
    on_.reset();
    machine_.reset();
  }

  // A record for a context that never ran: peerEntry with the peer in rdi
  // and distinct values in every other register.
  void preparePeer(Peer& peer, uint64_t cr3, uint64_t flags, ExecutionContext* descriptor) {
    InterruptedRegisters& f = d_.frames[1];
    // Walks the record as an array, which relies on the sixteen registers lying next to each
    // other. rdi and rsp get a filler here too, so their real values must be stored after this
    // loop.
    uint64_t* regs = &f.rax;  // rax .. r15 in record order
    for (int i = 0; i < 16; ++i) regs[i] = 0xA000 + uint64_t(i);
    f.rdi = reinterpret_cast<uint64_t>(&peer);
    // Rounds the end of the buffer down to 16 bytes. The 8 subtracted below leave rsp % 16 == 8,
    // the state at a function's entry, just after a call has pushed its return address.
    const uint64_t top = (reinterpret_cast<uint64_t>(stack_.data()) + stack_.size()) & ~uint64_t(15);
    f.rsp = top - 8;
    f.kernelStack = top - 8;
    f.rip = reinterpret_cast<uint64_t>(&peerEntry);
    f.rflags = flags;
    f.cr3 = cr3;
    f.context = descriptor;
    f.perCpu[0] = 0x5858;
    f.perCpu[1] = 0x6060;
    // A save sets this word to 0, so a 1 that survives proves that the record was loaded but never
    // saved.
    f.cleared = 1;
    peer.dispatcher = &d_;
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<machine::ThreadAttachment> on_;
  uint32_t savedSlot_ = 0;
  Dispatcher d_;
  std::unique_ptr<Copy> callCopy_, taskCopy_;
  std::vector<uint8_t> stack_;
};

INSTANTIATE_TEST_SUITE_P(SaveMethods, TaskSwitch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Xsaveopt" : "Xsave";
                         });

}  // namespace
}  // namespace QXC

// First code of the second context. A body that never comes back keeps the loop from starting.
// Otherwise each pass notes what it sees and switches away, and the next pass begins when the
// first context switches here again.
extern "C" void peerMain(void* raw) {
  auto* peer = static_cast<QXC::Peer*>(raw);
  if (peer->body != nullptr) peer->body(peer);
  for (;;) {
    const int run = peer->runs;
    peer->view[run] = QXC::look();
    // Has to be counted before the switch: the first context checks runs as soon as it is back,
    // while this one is still suspended inside the call.
    peer->runs = run + 1;
    // out is complete only once this context is resumed, so the result of run 0 can be read after
    // run 1 has started, not earlier.
    switchWithState(peer->dispatcher->callCopy, &peer->state[run % 2], &peer->out[run % 2]);
  }
}

namespace QXC {
namespace {

TEST_P(TaskSwitch, RoundTripsKeepBothContexts) {
  struct Case {
    const char* name;
    bool interrupts;     // the caller's interrupt flag
    // 0 leaves CR3 as it is. Bit 0 asks for a reload and is not part of the address, so 0x7001 is
    // seen as 0x7000.
    uint64_t peerCr3;    // the second record's CR3 word
    // Bit 9 (0x200) is the interrupt flag. 0x283 adds sign and carry to it, while 0x0C3 has sign,
    // zero and carry but no interrupt flag.
    uint64_t peerFlags;  // its flags
    uint64_t cr3SeenByPeer;
  };
  const Case cases[] = {
      {"enabled, own CR3", true, 0x7000, 0x202, 0x7000},
      {"disabled, CR3 left alone", false, 0, 0x202, 0x1000},
      {"reload asked by bit 0, arithmetic flags", true, 0x7001, 0x283, 0x7000},
      {"peer starts with interrupts disabled", true, 0x1000, 0x0C3, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine::writeCr3(0x1000);
    machine::writeGsQword(kGsTls, 0x1158);
    machine::writeGsQword(kGsProcess, 0x1160);
    ExecutionContext mainDescriptor{0, kLevelWindows, 0, 0, nullptr, nullptr};
    ExecutionContext peerDescriptor{0, kLevelTask, 0, 0, nullptr, nullptr};
    machine::writeGsQword(kSlot, reinterpret_cast<uint64_t>(&mainDescriptor));
    Peer peer;
    peer.state[0] = makeState(21);
    peer.state[1] = makeState(22);
    // The fixture is shared by all cases, so everything the last case left behind is put back to
    // the start, with context 0 current.
    d_.current = 0;
    d_.currentFrame = &d_.frames[0];
    d_.currentFpu = &d_.frames[0].fpu;
    // With saved at 0 the first load starts from a fresh state instead of restoring what the
    // previous case left in the area.
    d_.frames[0].fpu.saved = 0;
    d_.frames[1].fpu.saved = 0;
    d_.decisions = 0;
    d_.frames[0].cleared = 1;
    preparePeer(peer, c.peerCr3, c.peerFlags, &peerDescriptor);
    if (c.interrupts) {
      machine::enableInterrupts();
    } else {
      machine::disableInterrupts();
    }

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const SwitchState in = makeState(uint64_t(round + 1));
      SwitchState out{};
      // Returns only after the peer has run one pass and switched back, so everything checked
      // below has been through a save and a load.
      switchWithState(d_.callCopy, &in, &out);
      expectSameState(out, in, "the first context after coming back");
      EXPECT_EQ(machine::interruptsEnabled(), c.interrupts);
      // The first context's record names 0x1000, so this must hold even in the cases where the
      // peer ran on another CR3.
      EXPECT_EQ(machine::readCr3(), 0x1000u);
      EXPECT_EQ(machine::readGsQword(kSlot), reinterpret_cast<uint64_t>(&mainDescriptor));
      EXPECT_EQ(machine::readGsQword(kGsTls), 0x1158u);
      EXPECT_EQ(machine::readGsQword(kGsProcess), 0x1160u);
      EXPECT_EQ(d_.frames[0].cleared, 0u) << "the save clears the word";
      EXPECT_EQ(d_.frames[0].cr3, 0x1000u);
      EXPECT_EQ(d_.frames[0].context, &mainDescriptor);
      EXPECT_EQ(d_.frames[0].perCpu[0], 0x1158u);
      EXPECT_EQ(peer.runs, round + 1);
      const PeerView& view = peer.view[round];
      EXPECT_EQ(view.interrupts, (c.peerFlags & 0x200) != 0);
      EXPECT_EQ(view.cr3, c.cr3SeenByPeer);
      EXPECT_EQ(view.slot, reinterpret_cast<uint64_t>(&peerDescriptor));
      EXPECT_EQ(view.tls, 0x5858u);
      EXPECT_EQ(view.process, 0x6060u);
      // In round 0 the peer is still suspended in its first switch and out[0] is empty. Its second
      // run in round 1 fills it.
      if (round == 1) expectSameState(peer.out[0], peer.state[0], "the second context after coming back");
    }
    // Two rounds, each with one decision on the way out and one on the way back.
    EXPECT_EQ(d_.decisions, 4);
    EXPECT_FALSE(d_.interruptsSeenByDecision) << "the decision runs with interrupts disabled";

    // What the second context found in its registers the first time.
    const InterruptedRegisters& f = d_.frames[1];
    // Arranged like peerArrival, not like the record. Filler 0xA005 was replaced by the peer
    // pointer and 0xA006 by the stack pointer, so rbp follows with 0xA007.
    const uint64_t order[] = {0xA000, 0xA001, 0xA002, 0xA003, 0xA004, 0, 0xA007,
                              0xA008, 0xA009, 0xA00A, 0xA00B, 0xA00C, 0xA00D, 0xA00E, 0xA00F};
    for (int i = 0; i < 15; ++i) {
      if (i == 5) continue;  // rdi: the peer
      EXPECT_EQ(peerArrival[i], order[i]) << "register " << i;
    }
    EXPECT_EQ(peerArrival[5], reinterpret_cast<uint64_t>(&peer));
    EXPECT_EQ(peerArrival[15] % 16, 8u) << "entered as after a call";
    // The mask covers carry, parity, adjust, zero, sign, direction and overflow. The interrupt
    // flag is left out, as the view has already checked it.
    EXPECT_EQ(peerArrival[16] & 0xCD5, c.peerFlags & 0xCD5) << "arithmetic flags from the record";
    EXPECT_EQ(f.cleared, 0u);
    machine::enableInterrupts();
  }
}

// Each CR3 load traps into the processor's fault handler, so the handler's
// count of emulated instructions shows how many a round trip made.
TEST_P(TaskSwitch, Cr3IsLoadedOnlyWhenItChanges) {
  struct Case {
    const char* name;
    uint64_t peerCr3;
    // 0x7000 costs one load going and one coming back. 0x1001 forces one load, but CR3 then reads
    // 0x1000, which matches the first record, so the way back needs none.
    uint64_t loads;  // CR3 loads in one round trip
    uint64_t cr3SeenByPeer;
  };
  const Case cases[] = {
      {"no address space named", 0, 0, 0x1000},
      {"the same one", 0x1000, 0, 0x1000},
      {"another one, and back", 0x7000, 2, 0x7000},
      {"the same with bit 0: reload once", 0x1001, 1, 0x1000},
  };
  machine::Cpu& cpu = machine_->cpu(0);
  // Taken from the case with peerCr3 0, which must stay first: the later cases subtract it to
  // remove traps that have nothing to do with CR3 loads.
  uint64_t baseline = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine::writeCr3(0x1000);
    Peer peer;
    peer.state[0] = makeState(11);
    peer.state[1] = makeState(12);
    d_.current = 0;
    d_.currentFrame = &d_.frames[0];
    d_.currentFpu = &d_.frames[0].fpu;
    d_.frames[1].fpu.saved = 0;
    ExecutionContext peerDescriptor{0, kLevelTask, 0, 0, nullptr, nullptr};
    preparePeer(peer, c.peerCr3, 0x202, &peerDescriptor);
    const SwitchState in = makeState(9);
    SwitchState out{};
    // The window holds just the round trip. What the peer reads in look falls inside it in every
    // case, so it is part of the baseline too.
    const uint64_t before = cpu.stats().emulatedInstructions.load();
    switchWithState(d_.callCopy, &in, &out);
    const uint64_t emulated = cpu.stats().emulatedInstructions.load() - before;
    if (c.peerCr3 == 0) baseline = emulated;
    // The paravirtual interrupt flag and CR0 accesses leave only CR3 loads to trap.
    if (MACHINE_PARAVIRTUAL) {
      EXPECT_EQ(baseline, 0u);
    }
    EXPECT_EQ(emulated, baseline + c.loads);
    EXPECT_EQ(peer.view[0].cr3, c.cr3SeenByPeer);
    EXPECT_EQ(machine::readCr3(), 0x1000u);
  }
}

// The load-only switch: the second context, started by a cooperative switch
// with a freshly initialised x87 unit (its record never saved one), gives the
// processor back with a load-only switch, which drops it unsaved.
struct LoadOnly {
  const uint8_t* loadCopy = nullptr;
  uint16_t controlWordSeen = 0;
  int peerRuns = 0;
};
// peerMain hands a body nothing but its Peer, so the test passes its extra data through this
// global. It must be set before the first switch.
LoadOnly* loadOnly;

// Runs as the second context and reads the control word before anything can change it. Setting
// loadCopy makes the next decision pick the load-only copy, so the final call never returns here:
// no record of this point is kept.
void loadOnlyPeer(Peer* peer) {
  ++loadOnly->peerRuns;
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  loadOnly->controlWordSeen = cw;
  peer->dispatcher->loadCopy = loadOnly->loadCopy;
  peer->dispatcher->callCopy();
}

TEST_P(TaskSwitch, LoadOnlyDropsTheOutgoingContext) {
  Copy load(_switchLoadTemplate, {{kMarkContext, reinterpret_cast<uint64_t>(&d_.currentFrame)},
                                  {kMarkFpu, reinterpret_cast<uint64_t>(&d_.currentFpu)}});
  LoadOnly state;
  state.loadCopy = load.code;
  loadOnly = &state;
  Peer peer;
  peer.body = &loadOnlyPeer;
  ExecutionContext peerDescriptor{0, kLevelTask, 0, 0, nullptr, nullptr};
  preparePeer(peer, 0, 0x202, &peerDescriptor);
  d_.frames[1].fpu.saved = 0;

  // Double precision: what the second context must not inherit, and what
  // the first one must find again.
  const uint16_t doublePrecision = 0x27F;
  __asm__ volatile("fldcw %0" ::"m"(doublePrecision));
  // Leaves through the task copy, which saves this context, and comes back through the load-only
  // copy, which restores it.
  d_.callCopy();
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  // The standard control word is put back before any check runs, so a failure cannot leave the
  // rest of the program computing in double precision.
  const uint16_t standard = 0x37F;
  __asm__ volatile("fldcw %0" ::"m"(standard));

  EXPECT_EQ(state.peerRuns, 1);
  EXPECT_EQ(state.controlWordSeen, 0x37F) << "FNINIT for a record that never saved";
  EXPECT_EQ(cw, doublePrecision) << "the first context's state came back";
  EXPECT_EQ(d_.current, 0);
  // preparePeer set this to 1, and a save would have cleared it. The unchanged rip and saved
  // fields confirm the same: the record still describes a context that never ran.
  EXPECT_EQ(d_.frames[1].cleared, 1u) << "the dropped record is not saved";
  EXPECT_EQ(d_.frames[1].rip, reinterpret_cast<uint64_t>(&peerEntry));
  EXPECT_EQ(d_.frames[1].fpu.saved, 0);
  // The copy it points to is freed when load goes out of scope.
  d_.loadCopy = nullptr;
}

TEST_P(TaskSwitch, NoSwitchReturnsWithTheCallersState) {
  // decide now returns _switchReturn before touching the two words, so the call goes out and back
  // within one context.
  d_.switching = false;
  for (bool interrupts : {true, false}) {
    SCOPED_TRACE(interrupts);
    if (interrupts) {
      machine::enableInterrupts();
    } else {
      machine::disableInterrupts();
    }
    // The two seeds differ in parity, so the rounds also use different rounding modes.
    const SwitchState in = makeState(interrupts ? 5 : 6);
    SwitchState out{};
    switchWithState(d_.callCopy, &in, &out);
    expectSameState(out, in, "after the call");
    EXPECT_EQ(machine::interruptsEnabled(), interrupts);
    EXPECT_FALSE(d_.interruptsSeenByDecision);
  }
  machine::enableInterrupts();
}

// A context whose AVX state is in its initial configuration is saved without
// it (XSAVEOPT writes only the header bit), while its area still holds the
// upper halves of an earlier round: they must not come back. Once the context
// uses AVX again its upper halves are saved and return.
TEST_P(TaskSwitch, AvxLeftInitialComesBackInitialAndUsedAgainComesBack) {
  SwitchState avx = makeState(31), sseOnly = makeState(32), avxAgain = makeState(33);
  sseOnly.sseOnly = 1;
  // An AVX state in its initial configuration reads as zero in the upper 16 bytes of each
  // register, so that is what must come back, not the filler makeState put there.
  SwitchState sseOnlyExpected = sseOnly;
  for (auto& reg : sseOnlyExpected.ymm) std::memset(reg + 16, 0, 16);

  Peer peer;
  peer.state[0] = makeState(41);
  peer.state[1] = makeState(42);
  peer.state[1].sseOnly = 1;  // the peer, too, alternates between the two
  ExecutionContext peerDescriptor{0, kLevelTask, 0, 0, nullptr, nullptr};
  preparePeer(peer, 0, 0x202, &peerDescriptor);
  d_.frames[1].fpu.saved = 0;

  struct Round {
    const SwitchState* in;
    const SwitchState* expected;
    const char* name;
  } rounds[] = {
      {&avx, &avx, "AVX in use"},
      {&sseOnly, &sseOnlyExpected, "AVX initial, the area holding the last round's upper halves"},
      {&avxAgain, &avxAgain, "AVX in use again"},
  };
  // (The peer notes what it sees in three slots: three rounds.)
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rounds[i].name);
    SwitchState out{};
    switchWithState(d_.callCopy, rounds[i].in, &out);
    expectSameState(out, *rounds[i].expected, "the first context");
    // The peer's result lags one round behind: in round i it has just finished the switch it began
    // in run i - 1. Round 1 thus checks state[0] with AVX in use, and round 2 checks state[1],
    // whose upper halves must be zero.
    if (i >= 1) {
      SwitchState peerExpected = peer.state[(i - 1) % 2];
      if (peerExpected.sseOnly) {
        for (auto& reg : peerExpected.ymm) std::memset(reg + 16, 0, 16);
      }
      expectSameState(peer.out[(i - 1) % 2], peerExpected, "the second context");
    }
  }
  EXPECT_EQ(peer.runs, 3);
}

}  // namespace
}  // namespace QXC

// ---- Interrupts and faults on a dedicated processor --------------------------

namespace QXC {
namespace {

constexpr uint8_t kVector = 0xE0;

// Like makeState, but for registers that must survive an interrupt at any point. Seed 7 gives rsi
// (index 2) 0x0007000700070027. The seed must not be 0, as x87[1] divides by it.
InterruptState makeInterruptState(uint64_t seed) {
  InterruptState s{};
  for (int i = 0; i < 12; ++i) s.gpr[i] = seed * 0x0001000100010001ull + uint64_t(i) * 0x10;
  s.x87[0] = double(seed) * 3.5;
  s.x87[1] = 1e-3 / double(seed);
  s.x87[2] = -double(seed);
  s.mxcsr = seed & 1 ? 0x5F80 : 0x1F80;
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 32; ++i) s.ymm[r][i] = uint8_t(seed * 13 + r * 32 + i);
  }
  return s;
}

// Leaves out after: those registers belong to the triggering instruction, and the callers check
// them on their own.
void expectSameInterruptState(const InterruptState& got, const InterruptState& want, const char* who) {
  SCOPED_TRACE(who);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got.gpr[i], want.gpr[i]) << "register " << i;
  EXPECT_EQ(std::memcmp(got.x87, want.x87, sizeof want.x87), 0) << "x87 stack";
  EXPECT_EQ(got.mxcsr, want.mxcsr);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(std::memcmp(got.ymm[r], want.ymm[r], 32), 0) << "ymm register " << r;
}

struct alignas(16) Idt {
  machine::IdtGate gates[256]{};
};

// The processor the job runs on uses idt and takes interrupts in x2APIC mode.
void useIdt(const Idt& idt) {
  // The limit is the offset of the table's last byte, hence the 1 subtracted from its size.
  machine::loadIdtr({uint16_t(sizeof idt.gates - 1), reinterpret_cast<uint64_t>(idt.gates)});
  // The other bits of the register are kept. This must come before the next write, since the
  // x2APIC registers can be reached as MSRs only once the mode is on.
  machine::wrmsr(machine::msr::kApicBase, machine::rdmsr(machine::msr::kApicBase) | machine::msr::kApicBaseX2Apic);
  machine::wrmsr(0x80F, 0x1FF);
}

struct InterruptSide {
  Dispatcher* d;
  const uint8_t* switchCopy;
  int calls = 0;
  uint64_t lastRip = 0;
  bool fpuSavedAtCall = false;
};
InterruptSide* interruptSide;

// The interrupt counterpart of decide, called by the copied entry with the interrupted rip. It
// returns _interruptReturn to go on with the interrupted context, or the copy that switches to the
// other one.
const uint8_t* QX_MSABI interruptMethod(InterruptSide* side, uint64_t rip) {
  ++side->calls;
  side->lastRip = rip;
  // Must be read before the words move below, so that it concerns the context that was
  // interrupted.
  side->fpuSavedAtCall = side->d->currentFpu->saved != 0;
  // Ends the interrupt at the local APIC. Without it the next interrupt on the same vector would
  // be held back, and the peer could never switch back.
  machine::wrmsr(0x80B, 0);
  // Compiled code may use the vector registers here.
  __asm__ volatile("pcmpeqb %%xmm0, %%xmm0\n\tpcmpeqb %%xmm8, %%xmm8" ::: "xmm0", "xmm8");
  if (!side->d->switching) return reinterpret_cast<const uint8_t*>(&_interruptReturn);
  Dispatcher* d = side->d;
  d->current = 1 - d->current;
  d->currentFrame = &d->frames[d->current];
  d->currentFpu = &d->frames[d->current].fpu;
  return side->switchCopy;
}

struct InterruptPeer {
  InterruptState state[2], out[2];
  int runs = 0;
};
InterruptPeer* interruptPeer;

// Never returns, so peerMain's own loop is not reached. Each pass raises the interrupt that
// switches away, and the pass goes on when a later interrupt of the first context switches back
// here.
void interruptPeerBody(Peer*) {
  for (;;) {
    const int run = interruptPeer->runs++;
    interruptWithState(kVector, &interruptPeer->state[run % 2], &interruptPeer->out[run % 2]);
  }
}

TEST_P(TaskSwitch, InterruptSwitchesAndReturnsThroughTheEntry) {
  const std::vector<TemplatePatch> words = {
      {kMarkContext, reinterpret_cast<uint64_t>(&d_.currentFrame)},
      {kMarkFpu, reinterpret_cast<uint64_t>(&d_.currentFpu)},
  };
  // switchCopy is filled in further down: the entry copy needs the address of side first.
  InterruptSide side{&d_, nullptr};
  interruptSide = &side;
  std::vector<TemplatePatch> entryPatches = words;
  entryPatches.push_back({kMarkMethod, reinterpret_cast<uint64_t>(&interruptMethod)});
  entryPatches.push_back({kMarkObject, reinterpret_cast<uint64_t>(&side)});
  Copy entry(_interruptEntryTemplate, entryPatches);
  Copy fromInterrupt(_switchInterruptTemplate, words);
  side.switchCopy = fromInterrupt.code;
  uint8_t* gate = _makeGate(entry.code, true);
  ASSERT_NE(gate, nullptr);
  // Static because the processor keeps the table's address after the job, until TearDown removes
  // the machine, when this function's locals are already gone.
  static Idt idt;
  idt.gates[kVector] = machine::makeGate(reinterpret_cast<machine::InterruptHandler>(gate));

  InterruptPeer peerState;
  interruptPeer = &peerState;
  peerState.state[0] = makeInterruptState(31);
  peerState.state[1] = makeInterruptState(32);
  Peer peer;
  peer.body = &interruptPeerBody;
  ExecutionContext peerDescriptor{1, kLevelTask, 0, 0, nullptr, nullptr};
  preparePeer(peer, 0, 0x202, &peerDescriptor);

  struct Round {
    bool switching;
    int peerRunsAfter;
  };
  // Starts and ends with an interrupt that does not switch. The two switching rounds in between
  // let the peer run twice, so its first pass is completed.
  const Round rounds[] = {{false, 0}, {true, 1}, {true, 2}, {false, 2}};
  machine_->cpu(1).runAndWait([&] {
    useIdt(idt);
    machine::writeGsQword(kSlot, 0);
    machine::enableInterrupts();
    for (const Round& r : rounds) {
      SCOPED_TRACE(r.peerRunsAfter);
      d_.switching = r.switching;
      // Gives the seeds 7, 2, 3 and 9, so no round can pass on values left over from another.
      const InterruptState in = makeInterruptState(uint64_t(r.peerRunsAfter + (r.switching ? 1 : 7)));
      InterruptState out{};
      const int callsBefore = side.calls;
      interruptWithState(kVector, &in, &out);
      // A switching round takes two interrupts, the one raised here and the one with which the
      // peer gives the processor back.
      EXPECT_EQ(side.calls, callsBefore + (r.switching ? 2 : 1));
      expectSameInterruptState(out, in, "the interrupted context");
      // These are the operands of the MSR write that raised the interrupt. An interrupt may arrive
      // between any two instructions, so even registers a normal call may change must be kept.
      EXPECT_EQ(out.after[1], 0x83Fu) << "rcx";
      EXPECT_EQ(out.after[0], kVector) << "rax";
      EXPECT_EQ(out.after[2], 0u) << "rdx";
      EXPECT_TRUE(machine::interruptsEnabled());
      EXPECT_TRUE(side.fpuSavedAtCall);
      EXPECT_EQ(peerState.runs, r.peerRunsAfter);
    }
    machine::disableInterrupts();
  });
  EXPECT_EQ(d_.current, 0);
  // Only out[0] is complete: the peer's second pass is still suspended inside its interrupt.
  expectSameInterruptState(peerState.out[0], peerState.state[0], "the second context");
  EXPECT_EQ(d_.frames[1].cleared, 0u);
  // The last round did not switch, so lastRip comes from the first context, whose record is
  // frames[0].
  EXPECT_EQ(d_.frames[0].rip, side.lastRip) << "the entry passes the interrupted rip";
  _freeGate(gate);
}

struct FaultHandler {
  InterruptedRegisters frame{};
  // Starts with a value none of the tested faults pushes, so a vector without an error code must
  // leave it untouched.
  uint32_t errorCode = 0xFFFFFFFF;
  uint64_t faultAddress = 0;
  const uint8_t* resume = nullptr;
  uint64_t skip = 0;
  bool backToSavedStack = false;
  int calls = 0;
  bool interruptsAtCall = true;
  uint64_t stackAtCall = 0;
  alignas(16) uint8_t stack[8192];
  alignas(16) uint8_t frameStack[4096];  // for the processor frame, as an interrupt stack
};

// Runs on the handler's stack with the faulting context already saved in frame. Whatever it
// changes in the record takes effect when the returned copy resumes the context.
const uint8_t* QX_MSABI faultMethod(FaultHandler* h) {
  ++h->calls;
  h->interruptsAtCall = machine::interruptsEnabled();
  h->stackAtCall = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  // The saved rip points at the faulting instruction, which would fault again. For ud2 the skip is
  // 2, its length in bytes.
  h->frame.rip += h->skip;
  if (h->backToSavedStack) h->frame.rsp = faultSavedRsp;
  // Spoils xmm5 and empties the x87 stack. Both belong to the state compared after the resume, so
  // they must come back from the record.
  __asm__ volatile("pcmpeqb %%xmm5, %%xmm5\n\tfninit" ::: "xmm5");
  return h->resume;
}

TEST_P(TaskSwitch, FaultEntrySavesTheContextAndResumes) {
  struct Case {
    const char* name;
    int kind;
    uint8_t vector;
    bool hasErrorCode;
    bool pageFault;
    const uint8_t* at;
    uint64_t length;
    uint64_t rcxAfter, rdxAfter;
    bool brokenStack;  // the frame must go on the gate's own stack
    uint32_t errorCode;
    uint64_t faultAddress;
  };
  // Each row leaves its mark: the protection fault has a non-canonical address in rcx, the first
  // page fault reads address 0x18 from rdx, and the last one is a write at 0xFF8, 8 bytes below
  // 0x1000, which gives error code 2.
  const Case cases[] = {
      {"invalid opcode", 0, 6, false, false, faultUd2, 2, 0x5678, 0x9ABC, false, 0xFFFFFFFF, 0},
      {"general protection", 1, 13, true, false, faultGp, 3, 0x8000000000000000ull, 0x9ABC, false, 0, 0},
      {"page fault", 2, 14, true, true, faultPf, 3, 0x5678, 0x18, false, 0, 0x18},
      {"page fault on a broken stack", 3, 14, true, true, faultStack, 1, 0x5678, 0x9ABC, true, 2, 0xFF8},
  };
  static Idt idt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_unique<FaultHandler>();
    _allocFpuArea(h->frame.fpu);
    // One past the end of the buffer, as the stack grows downwards.
    const uint64_t stackTop = reinterpret_cast<uint64_t>(h->stack + sizeof h->stack);
    Copy resume(_faultResumeTemplate, {{kMarkContext, reinterpret_cast<uint64_t>(&h->frame)},
                                       {kMarkFpu, reinterpret_cast<uint64_t>(&h->frame.fpu)}});
    // Error code and CR2 get the address 0 where the vector does not supply them. The processor
    // pushes an error code for some vectors only, so the entry has to know whether one lies on the
    // stack.
    Copy entry(_faultEntryTemplate,
               {{kMarkContext, reinterpret_cast<uint64_t>(&h->frame)},
                {kMarkFpu, reinterpret_cast<uint64_t>(&h->frame.fpu)},
                {kMarkErrorCode, c.hasErrorCode ? reinterpret_cast<uint64_t>(&h->errorCode) : 0},
                {kMarkStack, stackTop},
                {kMarkCr2, c.pageFault ? reinterpret_cast<uint64_t>(&h->faultAddress) : 0},
                {kMarkMethod, reinterpret_cast<uint64_t>(&faultMethod)},
                {kMarkObject, reinterpret_cast<uint64_t>(h.get())}});
    h->resume = resume.code;
    h->skip = c.length;
    h->backToSavedStack = c.brokenStack;
    // Only the broken-stack case gets a stack of its own for the processor frame. Pushed through
    // the bad stack pointer, the frame itself would fault again.
    uint8_t* gate = _makeGate(entry.code, true, c.brokenStack ? h->frameStack + sizeof h->frameStack : nullptr);
    idt.gates[c.vector] = machine::makeGate(reinterpret_cast<machine::InterruptHandler>(gate));

    const InterruptState in = makeInterruptState(uint64_t(40 + c.kind));
    InterruptState out{};
    machine_->cpu(1).runAndWait([&] {
      useIdt(idt);
      machine::enableInterrupts();
      faultWithState(c.kind, &in, &out);
      EXPECT_TRUE(machine::interruptsEnabled()) << "the resume restores the interrupt flag";
      machine::disableInterrupts();
    });
    EXPECT_EQ(h->calls, 1);
    expectSameInterruptState(out, in, "after the resume");
    EXPECT_EQ(out.after[0], 0x1234u);
    EXPECT_EQ(out.after[1], c.rcxAfter);
    EXPECT_EQ(out.after[2], c.rdxAfter);
    // The record shows the faulting instruction's address plus the skip that faultMethod added.
    EXPECT_EQ(h->frame.rip, reinterpret_cast<uint64_t>(c.at) + c.length);
    EXPECT_EQ(h->frame.rbx, in.gpr[0]);
    EXPECT_EQ(h->frame.r15, in.gpr[11]);
    EXPECT_EQ(h->frame.rax, 0x1234u);
    // The record holds the flags from before the fault, with interrupts enabled, although the
    // method itself runs with them disabled.
    EXPECT_NE(h->frame.rflags & 0x200, 0u);
    EXPECT_FALSE(h->interruptsAtCall);
    EXPECT_GT(h->stackAtCall, reinterpret_cast<uint64_t>(h->stack));
    EXPECT_LT(h->stackAtCall, stackTop) << "the method runs on the handler's stack";
    EXPECT_EQ(h->frame.cleared, 0u);
    EXPECT_EQ(h->errorCode, c.errorCode) << "the error code is taken only when pushed";
    EXPECT_EQ(h->faultAddress, c.faultAddress);
    // The table outlives this round, so its entry is emptied before the gate it points to is
    // freed.
    idt.gates[c.vector] = {};
    _freeGate(gate);
    _freeFpuArea(h->frame.fpu);
  }
}

}  // namespace
}  // namespace QXC
