// The Kernel on its own: phases over services, configuration forwarding, the
// dispatch tables and the unpacking of call blocks.
#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "kernel/krnlobject.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/msgsink.h"
#include "krnl0lib/frame/netcalls.h"
#include "log/ringreader.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/seh.h"
#include "nt/system.h"
#include "root/composition.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace QXC {
namespace {

// Checks a Kernel by the traces it leaves: Recorder services append their phase calls to this
// list, dispatch targets return fixed numbers or store their arguments in got, and the log tests
// search the sinks. KernelTest shuts the new Kernel down at once, which drops the constructor's
// own service but leaves the object usable, and the tests then add their own. KernelLogTest skips
// that shutdown and works with the debug service in place. The list is global because the Kernel
// deletes the services it owns, and their destructors still write to it; build() empties it for
// the next test.
std::vector<std::string> calls;

// A service that records its phase calls and fails its first failures
// initialisations.
class Recorder final : public Service {
 public:
  // The default answer 0x100A0000 differs from 0, so a test can tell from the result which service
  // answered a configuration call.
  Recorder(const char* name, const char* moduleName = "", int failures = 0, int32_t configAnswer = 0x100A0000)
      : name_(name), module_(moduleName), failures_(failures), configAnswer_(configAnswer) {}
  ~Recorder() override { calls.push_back(std::string("delete ") + name_); }
  const char* getName() const override { return name_; }
  const char* getModuleName() const override { return module_; }
  int32_t initialize(bool on) override {
    calls.push_back(std::string(on ? "init " : "uninit ") + name_);
    // A failing call is recorded but returns before the base class sees it, so the service does
    // not become initialized. With failures = 1 the first initialize(true) gives 0x10210000 and
    // the second one succeeds.
    if (on && failures_ > 0) {
      --failures_;
      return 0x10210000;
    }
    return Service::initialize(on);
  }
  int32_t prepare(bool on) override {
    calls.push_back(std::string(on ? "prepare " : "unprepare ") + name_);
    return Service::prepare(on);
  }
  int32_t activate(bool on) override {
    calls.push_back(std::string(on ? "activate " : "deactivate ") + name_);
    return Service::activate(on);
  }
  int32_t setConfig(int32_t type, void*) override {
    calls.push_back(std::string("config ") + name_ + " " + std::to_string(type));
    return configAnswer_;
  }

 private:
  const char* name_;
  const char* module_;
  int failures_;
  int32_t configAnswer_;
};

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build();
    // The constructor registered the debug service; the tests use their own.
    kernel_->shutdown();
  }
  void build() {
    calls.clear();
    ReportedErrors::clear();
    std::memset(&driver_, 0, sizeof driver_);
    // The driver entry hands the Kernel its modules and exports first.
    _installDriverComposition();
    kernel_ = new Kernel(&driver_);
  }
  void TearDown() override {
    // In tests that use the SetUp above, the Kernel has already been shut down at least once, so
    // shutdown() has to bear being called again.
    kernel_->shutdown();
    delete kernel_;
    while (_addDeviceHandlers != nullptr) {
      AddDeviceHandler* handler = _addDeviceHandlers;
      _addDeviceHandlers = handler->next;
      delete handler;
    }
    // The status record lives in this test's machine.
    _systemStatus = nullptr;
  }
  bool reported(int code, const char* text) {
    // count() can be larger than the number of reports kept, so the search stops at kKept.
    int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      ReportedError e = ReportedErrors::recent(i);
      if (e.code == code && std::string(e.message) == text) return true;
    }
    return false;
  }

  machine::Machine machine_{machine::MachineConfig::standard(2, 0)};
  nt::Windows windows_;
  machine::ThreadAttachment attachment_{0};
  DRIVER_OBJECT driver_;
  Kernel* kernel_ = nullptr;
};

TEST_F(KernelTest, PhasesRunInOrderStopAtAFailureAndRetryFromTheFirst) {
  kernel_->addService(new Recorder("A"));
  kernel_->addService(new Recorder("B", "", 1));
  kernel_->addService(new Recorder("C"));
  auto* duplicate = new Recorder("A");
  kernel_->addService(duplicate);  // same name: ignored, and left to its creator
  EXPECT_EQ(kernel_->services.count, 3);
  delete duplicate;
  // Deleting the duplicate has just recorded "delete A", which must not show up in the sequence
  // checked below.
  calls.clear();

  // A succeeds, B fails and C is not reached. The Kernel stays uninitialized, but A keeps its own
  // state and is not rolled back.
  EXPECT_EQ(kernel_->initialize(true), 0x10210000);
  EXPECT_FALSE(kernel_->initialized);
  EXPECT_TRUE(kernel_->services[0]->initialized);
  // The retry starts at A again although A is already initialized, so "init A" and "init B" both
  // appear twice in the list.
  EXPECT_EQ(kernel_->initialize(true), 0);
  EXPECT_TRUE(kernel_->initialized);
  EXPECT_EQ(kernel_->initialize(true), 0);  // already on: no service is called
  EXPECT_EQ(kernel_->prepare(true), 0);
  EXPECT_EQ(kernel_->activate(true), 0);
  EXPECT_EQ(kernel_->activate(true), 0);
  // Switching off runs backwards, C to A. It leaves the active state alone, so the deactivation is
  // still to come in shutdown().
  EXPECT_EQ(kernel_->initialize(false), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"init A", "init B", "init A", "init B", "init C",
                                             "prepare A", "prepare B", "prepare C", "activate A", "activate B",
                                             "activate C", "uninit C", "uninit B", "uninit A"}));
  calls.clear();
  kernel_->shutdown();
  // All services are deactivated before the first one is deleted, both in reverse order. No
  // "uninit" appears because initialize(false) has already run, and no "unprepare" is expected
  // although prepare(true) ran.
  EXPECT_EQ(calls, (std::vector<std::string>{"deactivate C", "deactivate B", "deactivate A", "delete C",
                                             "delete B", "delete A"}));
  EXPECT_EQ(kernel_->services.count, 0);
}

TEST_F(KernelTest, ConfigurationGoesByModuleNameThenServiceNameThenToTheKernel) {
  // TaskSvc and Other share a module name. TaskSvc was added first and answers 0, and the first
  // case expects that Other is not asked.
  kernel_->addService(new Recorder("TaskSvc", "RealTime", 0, 0));
  kernel_->addService(new Recorder("DebugService", "Base"));
  kernel_->addService(new Recorder("Other", "RealTime"));
  uint32_t value = 0x20;
  struct Case {
    const char* name;
    int32_t type;
    uint32_t value;
    int32_t result;
    std::vector<std::string> calls;
    bool checkMode;
  };
  // A module name wins first, then a service name: "DebugService" is no module here and so finds
  // the service. "Nobody" matches neither and falls to the Kernel, where type 1 looks at bit 0x20
  // (0x20 turns checkMode on, 0x1F has all the bits below it and turns it off), type 100 takes any
  // non-zero value as on, and type 42 is refused. The rows share one Kernel, so checkMode carries
  // over from row to row.
  const Case cases[] = {
      {"RealTime", 7, 0, 0, {"config TaskSvc 7"}, false},
      {"DebugService", 7, 0, 0x100A0000, {"config DebugService 7"}, false},
      {"Nobody", 1, 0x20, 0, {}, true},
      {"Nobody", 1, 0x1F, 0, {}, false},
      {"Nobody", 100, 5, 0, {}, true},
      {"Nobody", 100, 0, 0, {}, false},
      {"Nobody", 42, 0, 0x10060000, {}, false},
  };
  for (const Case& c : cases) {
    calls.clear();
    value = c.value;
    EXPECT_EQ(kernel_->setDriverConfig(_string<char>(c.name), c.type, &value), c.result) << c.name << c.type;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(kernel_->checkMode, c.checkMode) << c.name << " " << c.type;
  }
}

// ---- dispatch ---------------------------------------------------------------------

uint64_t got[7];
// The 32-bit arguments go through uint32_t so that they are stored without sign extension.
// Otherwise g = 0x80000000 would land in got[6] as 0xFFFFFFFF80000000 and hide whether the upper
// half of the word leaked in.
int sevenArguments(int32_t a, int64_t b, void* c, uint32_t d, int32_t* e, uint64_t f, int32_t g) {
  got[0] = uint32_t(a);
  got[1] = uint64_t(b);
  got[2] = reinterpret_cast<uintptr_t>(c);
  got[3] = d;
  got[4] = reinterpret_cast<uintptr_t>(e);
  got[5] = f;
  got[6] = uint32_t(g);
  return a;
}
int answerOne() { return 1; }
int answerTwo() { return 2; }

TEST_F(KernelTest, CodesReachTheirSlotsAndTheEdgesFail) {
  // The sign bit selects the classic table. Its slots run from 0 to 0x7A, which makes 123 entries,
  // while the other table runs from 0 to 948.
  const int32_t classicFirst = int32_t(0x80000000), classicLast = int32_t(0x8000007A);
  // Just the first and last slot of both tables are filled, so the codes between them stand for
  // empty slots.
  for (int32_t code : {classicFirst, classicLast, 0, 948}) _registerDispatchEntry(code, &answerOne);
  struct Case {
    int32_t code;
    int32_t result;
  };
  // A code past the end of either table gives 0x10127FFF. An empty slot names its table and index:
  // code 5 gives 0x10122000 + 5, and 0x80000001 gives 0x10121000 + 1.
  const Case cases[] = {
      {classicFirst, 1}, {classicLast, 1}, {0, 1}, {948, 1},
      {int32_t(0x8000007B), 0x10127FFF}, {int32_t(0xFFFFFFFF), 0x10127FFF}, {949, 0x10127FFF},
      {0x7FFFFFFF, 0x10127FFF}, {5, 0x10122005}, {int32_t(0x80000001), 0x10121001},
  };
  for (const Case& c : cases) {
    // Cleared per case, or the report of an earlier code could satisfy the check for this one.
    ReportedErrors::clear();
    QXCallBlock block{};
    block.words[1] = 0xDEADBEEF;
    EXPECT_EQ(kernel_->dispatch(c.code, &block), c.result) << std::hex << c.code;
    // answerOne returns 1, so any other result is a dispatch error and must also have been
    // reported under the same code.
    EXPECT_EQ(c.result != 1, reported(c.result, "Invalid dispatch code")) << std::hex << c.code;
    EXPECT_EQ(block.words[0], 0u);  // the dispatch writes nothing into the block
    EXPECT_EQ(block.words[1], 0xDEADBEEFu);
  }
  // A later registration replaces the earlier one.
  _registerDispatchEntry(0, &answerTwo);
  QXCallBlock block{};
  EXPECT_EQ(kernel_->dispatch(0, &block), 2);
}

TEST_F(KernelTest, RegistrationOutOfRangeIsReportedAndStoresNothing) {
  struct Case {
    int32_t code;
    int32_t report;
    const char* text;
  };
  // The report carries the index in its low bits: 949 is 0x3B5 and gives 0x100823B5, and
  // 0x8000007B has index 123 and gives 0x1008107B.
  const Case cases[] = {
      {949, 0x10082000 | 949, "Dispatch code out of range"},
      {int32_t(0x8000007B), 0x10081000 | 123, "Old dispatch code out of range"},
  };
  for (const Case& c : cases) {
    ReportedErrors::clear();
    _registerDispatchEntry(c.code, &answerOne);
    EXPECT_TRUE(reported(c.report, c.text)) << std::hex << c.code;
  }
  // Nothing was registered on this fresh Kernel, so both tables must be entirely null. An entry
  // stored under a wrapped or clipped index would show up here.
  for (DispatchEntry* entry : kernel_->newTable) EXPECT_EQ(entry, nullptr);
  for (DispatchEntry* entry : kernel_->classicTable) EXPECT_EQ(entry, nullptr);
}

TEST_F(KernelTest, ThirtyTwoBitParametersTakeOnlyTheLowHalfOfTheirWord) {
  _registerDispatchEntry(10, &sevenArguments);
  int32_t target = 0;
  QXCallBlock block{};
  // Arguments start at words[1]; words[0] belongs to none of them. The 32-bit parameters get
  // garbage in the upper half, which has to be dropped.
  block.words[1] = 0xFFFFFFFF00000007ull;  // int: garbage above
  block.words[2] = 0x8000000000000001ull;  // 64-bit value: whole
  block.words[3] = 0x00007F0012345678ull;  // pointer: whole
  block.words[4] = 0x12345678FFFFFFFEull;  // unsigned int: low half
  block.words[5] = reinterpret_cast<uintptr_t>(&target);
  block.words[6] = 0xFEDCBA9876543210ull;
  block.words[7] = 0xAAAAAAAA80000000ull;
  block.words[8] = 0x5555;  // beyond the function's parameters: ignored
  // The target returns its first argument, so 7 also shows that the result comes back through the
  // dispatch unchanged.
  EXPECT_EQ(kernel_->dispatch(10, &block), 7);
  EXPECT_EQ(got[0], 7u);
  EXPECT_EQ(got[1], 0x8000000000000001ull);
  EXPECT_EQ(got[2], 0x00007F0012345678ull);
  EXPECT_EQ(got[3], 0xFFFFFFFEu);
  EXPECT_EQ(got[4], reinterpret_cast<uintptr_t>(&target));
  EXPECT_EQ(got[5], 0xFEDCBA9876543210ull);
  EXPECT_EQ(got[6], 0x80000000u);
}

TEST_F(KernelTest, ASecondKernelIsRefusedAndTheFilterStopsTheSystemWhenAsked) {
  DRIVER_OBJECT other{};
  // A Kernel already exists, so the constructor raises its refusal and SehGuard hands the code
  // back as a value.
  NTSTATUS status = SehGuard([&] { new Kernel(&other); });
  EXPECT_EQ(status, 0x10090000);
  // The refused attempt must not displace the first Kernel or clear the global pointer to it.
  EXPECT_EQ(_kernel(), kernel_);

  // By default the filter records a report and lets the handler run, so the system goes on.
  EXPECT_EQ(Kernel::exceptionFilter(STATUS_ACCESS_VIOLATION), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(ReportedErrors::recent(0).code, 0x10080000);
  kernel_->bugCheckOnException = true;
  // With the flag set the filter does not return. The simulated system stop arrives as a C++
  // exception.
  EXPECT_THROW(Kernel::exceptionFilter(STATUS_ACCESS_VIOLATION), BugCheckStop);
  // Reset before TearDown, so that an exception during the shutdown would not stop the simulated
  // system.
  kernel_->bugCheckOnException = false;
}

// The driver entry gives the log's socket sink the network stack: its sends
// reach the socket functions (which refuse a socket that does not exist)
// instead of a stand-in that refused the sink itself.
TEST_F(KernelTest, TheLogsSocketSinkSendsThroughTheNetworkStack) {
  SinkNetwork* network = _sinkNetwork();
  ASSERT_NE(network, nullptr);
  const uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(network->sendTo(0x7777, SinkSocketAddress{2, 0x1234, 0x0100FEA9}, record, sizeof record),
            qxErrorCode(QXERROR_INVALID_HANDLE, 1));
  void* packet = nullptr;
  EXPECT_EQ(network->recvPacket(0x7777, &packet), qxErrorCode(QXERROR_INVALID_HANDLE, 1));
}

TEST_F(KernelTest, ModulesAreCreatedOnceInTheirOrder) {
  EXPECT_EQ(kernel_->loadModules(), 0);
  // The second call also answers 0 but must add nothing; the list of names below would otherwise
  // hold duplicates.
  EXPECT_EQ(kernel_->loadModules(), 0);
  std::vector<std::string> names;
  for (Module* module : kernel_->modules) {
    names.push_back(module->getName());
    EXPECT_TRUE(module->enabled);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Camera Module", "Clock Module", "Kernel Module", "Network Module",
                                             "RealTime Module", "Serial Module", "MultiTasking Module"}));
}


// The Kernel as the driver entry builds it, with its debug service.
class KernelLogTest : public KernelTest {
 protected:
  // Calls build() instead of the base SetUp, which would shut the Kernel down and take the debug
  // service with it. The mask of all ones lets messages through that the built-in mask would drop.
  void SetUp() override {
    build();
    std::memset(allOnes_, 0xFF, sizeof allOnes_);
    _logState.currentMask = allOnes_;
  }
  void TearDown() override {
    // The Kernel goes first, while the mask in this object is still valid for anything it logs.
    // Then the global pointer is turned back to the built-in mask, since allOnes_ dies with the
    // test. The listeners are global as well and would be called in later tests.
    KernelTest::TearDown();
    _logState.currentMask = _builtinLogMask;
    _clearRealTimeModeListeners();
  }
  uint8_t allOnes_[kLogMaskBytes];
  static bool ringHolds(MsgSink* sink, const std::string& text) {
    ringreader::Ring ring = ringreader::read(sink->ring());
    EXPECT_TRUE(ring.wellFormed);
    for (const auto& entry : ring.entries) {
      // An entry is a whole record with its binary header, so the text is searched for inside it
      // rather than compared.
      if (std::string(entry.begin(), entry.end()).find(text) != std::string::npos) return true;
    }
    return false;
  }
};

std::vector<std::string> announced;
// A call with alive false is marked "final", which lets the test tell the last announcement from
// the others.
void recordMode(bool mode, bool alive) {
  announced.push_back(std::string(mode ? "on" : "off") + (alive ? "" : " final"));
}

TEST_F(KernelLogTest, StartUpMessagesWaitInTheStartUpSinkAndActivationSwitchesToTheKernelRing) {
  MsgSink* startup = _logState.sink;
  ASSERT_NE(startup, nullptr);
  EXPECT_EQ(startup->kind(), kSinkStartup);
  // The constructor may already have logged something, so the count is compared with this starting
  // value and not with zero.
  int32_t before = static_cast<VectorMsgSink*>(startup)->count();
  _log("before activation");
  int32_t kept = static_cast<VectorMsgSink*>(startup)->count();
  EXPECT_EQ(kept, before + 1);

  announced.clear();
  // Registered before the activation, so that the announcement made during it is heard too.
  _addRealTimeModeListener(_Delegate<void(bool, bool)>(&recordMode));
  ASSERT_EQ(kernel_->activate(true), 0);
  MsgSink* ring = _logState.sink;
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->kind(), kSinkKernelRing);
  EXPECT_EQ(DebugSvc::instance()->slots[kSinkStartup].sink, startup) << "the start-up records stay for the tracer";
  EXPECT_EQ(static_cast<VectorMsgSink*>(startup)->count(), kept);

  _log("after activation %d", 7);
  EXPECT_TRUE(ringHolds(ring, "after activation 7"));
  EXPECT_FALSE(ringHolds(ring, "before activation")) << "the start-up records are not copied into the ring";
  EXPECT_EQ(static_cast<VectorMsgSink*>(startup)->count(), kept) << "nothing more goes to the start-up sink";

  ASSERT_EQ(kernel_->activate(false), 0);
  EXPECT_EQ(announced, (std::vector<std::string>{"off", "off", "off final"}))
      << "the mode at activation, then the two announcements of the deactivation";
}


TEST_F(KernelLogTest, InterlockedTracesUnlessQuietAndIsNotImplemented) {
  ASSERT_EQ(kernel_->activate(true), 0);
  MsgSink* ring = _logState.sink;
  struct Case {
    uint8_t tracing;
    uintptr_t target;
    int32_t operation;
    int32_t flags;
    const char* trace;  // null: nothing traced
  };
  // Pointers print as two colon-separated groups of eight upper-case digits.
  const Case cases[] = {
      {1, 0x1000, 1, 0x00000000,
       "QX_interlocked(pInterlocked=00000000:00001000, operation=1, pParameter1=00000000:00000000, "
       "pParameter2=00000000:00001000, flags=00000000)"},
      {1, 0xABC0, -2, 0x000001ab,
       "QX_interlocked(pInterlocked=00000000:0000ABC0, operation=-2, pParameter1=00000000:00000000, "
       "pParameter2=00000000:0000ABC0, flags=000001ab)"},
      {1, 0x3000, 3, 0x40000000, nullptr},  // the quiet bit
      {0, 0x4000, 4, 0x00000000, nullptr},  // tracing off
  };
  // The switch is global, so its value is put back after the loop.
  uint8_t saved = _tracingOn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    _tracingOn = c.tracing;
    auto* target = reinterpret_cast<void*>(c.target);
    // The targets are made-up addresses, so the call must print them without touching the memory
    // behind them. The target is also passed as the second parameter and appears twice in the
    // trace. The result is the same whether or not anything is traced.
    EXPECT_EQ(QX_interlocked(target, c.operation, nullptr, target, c.flags), 0x10290000);
    if (c.trace != nullptr) {
      EXPECT_TRUE(ringHolds(ring, c.trace)) << c.trace;
    } else {
      // The silent cases use operations 3 and 4, which no traced case uses, so finding the number
      // would mean a trace was written. The comma keeps "operation=3" from matching a longer
      // number.
      char operation[32];
      std::snprintf(operation, sizeof operation, "operation=%d,", c.operation);
      EXPECT_FALSE(ringHolds(ring, operation));
    }
  }
  _tracingOn = saved;
  EXPECT_EQ(ReportedErrors::count(), 0) << "no parameter is checked";
}

}  // namespace
}  // namespace QXC
