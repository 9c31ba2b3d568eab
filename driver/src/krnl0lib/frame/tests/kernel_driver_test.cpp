// The Kernel of a loaded driver: the driver values it reads at activation,
// its registration with the pool-memory root, the heap pre-growth, the
// power state and processor checks of client registration, the process heap
// of application memory, the order of process notification and cleanup, and
// the processor and system information of a real processor inventory.
#include "krnl0lib/frame/tests/client_fixture.h"

#include "hw/bios.h"
#include "hw/cpus.h"
#include "hw/tests/firmware_list.h"
#include "hw/heap.h"
#include "hw/memory.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "krnl0lib/frame/process.h"
#include "machine/cpuid.h"
#include "machine/machine.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/seh.h"
#include "nt/status.h"

#include <cstring>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using QXC::Kernel;
using QXC::Process;

// The last part of the key is the name the driver is loaded under, so values written here are the
// ones activate(true) picks up.
constexpr char16_t kDriverKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Drivers\\OrvaneDrv";

// The pool-memory root as the status record names it.
#pragma pack(push, 1)
struct RootRecord {
  uint64_t count;
  uint32_t sizeWord;
  // Byte packing puts this field at offset 12, straight after the 4-byte sizeWord. Natural
  // alignment would move it to 16, and the cast of poolRecord would then read a wrong address.
  uint64_t sentinel;
};
#pragma pack(pop)
// A node of a circular doubly linked list. The sentinel has this shape too, and an empty list
// would be a sentinel whose next points to itself.
struct RootNode {
  RootNode* next;
  RootNode* previous;
  Kernel* kernel;
  void* reserved;
};

// Fixture with the driver loaded and a_ already holding an open driver handle. That gives a_ a
// process record, but a_ is not yet initialised as a client; tests that need this call initProcess
// themselves.
class KernelDriver : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
  }
  // Runs QX_initProcess as a thread of p, because the driver acts for the current process. The
  // output values are dropped and only the result code counts. The literal "A=1\0" ends in two
  // zero bytes, one written out and one added by the language.
  static int32_t initProcess(win32::Process& p) {
    win32::ProcessThread in(p);
    char tag[16];
    int32_t version = 0, build = 0, status = 0;
    uint64_t base = 0;
    return QX_initProcess(tag, &version, &build, &base, &status, "A=1\0", 0);
  }
  // Counts by pool tag, so blocks allocated under other tags do not disturb the leak check made
  // across an unload.
  size_t globalPoolBlocks() { return windows_.memory().usage().poolBlocksByTag[QXC::kTagGlobal]; }
};

// ---- driver values -------------------------------------------------------------

TEST_F(KernelDriver, ActivationReadsTheDriverValuesOfTheRegistry) {
  Kernel* kernel = QXC::_kernel();
  // Without the driver's key a flag keeps what it was, and check mode is
  // never cleared by an activation.
  kernel->bugCheckOnDoubleFree = true;
  kernel->checkMode = true;
  ASSERT_EQ(kernel->activate(true), 0);
  EXPECT_FALSE(kernel->bugCheckOnException);
  EXPECT_TRUE(kernel->bugCheckOnDoubleFree);
  EXPECT_TRUE(kernel->checkMode);
  ASSERT_EQ(kernel->activate(false), 0);

  // The registry holds numbers while the Kernel holds flags, so any nonzero value must read as
  // true: CheckMode 3 and BugCheckOnDoubleFree 7 both expect true. ProofMode 1 turns check mode on
  // even though CheckMode is 0. A value that is present and 0 clears its bug check flag, unlike a
  // missing one.
  struct Case {
    const char* what;
    uint32_t bugCheckOnException, bugCheckOnDoubleFree, checkMode, proofMode;
    bool expectException, expectDoubleFree, expectCheckMode;
  };
  const Case cases[] = {
      {"all 0", 0, 0, 0, 0, false, false, false},
      {"CheckMode", 0, 0, 3, 0, false, false, true},
      {"ProofMode when CheckMode is 0", 0, 0, 0, 1, false, false, true},
      {"the two flags", 1, 7, 0, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    windows_.registry().setDword(kDriverKey, u"BugCheckOnException", c.bugCheckOnException);
    windows_.registry().setDword(kDriverKey, u"BugCheckOnDoubleFree", c.bugCheckOnDoubleFree);
    windows_.registry().setDword(kDriverKey, u"CheckMode", c.checkMode);
    windows_.registry().setDword(kDriverKey, u"ProofMode", c.proofMode);
    // Activation never clears check mode, so it is reset by hand here. Otherwise the true left by
    // the ProofMode round would still be there in the last round, which expects false.
    kernel->checkMode = false;
    ASSERT_EQ(kernel->activate(true), 0);
    EXPECT_EQ(kernel->bugCheckOnException, c.expectException);
    EXPECT_EQ(kernel->bugCheckOnDoubleFree, c.expectDoubleFree);
    EXPECT_EQ(kernel->checkMode, c.expectCheckMode);
    ASSERT_EQ(kernel->activate(false), 0);
  }
  // The last round left both flags set. They are cleared because, with bugCheckOnDoubleFree on, a
  // double free throws BugCheckStop instead of just being reported.
  kernel->bugCheckOnException = false;
  kernel->bugCheckOnDoubleFree = false;
}

TEST_F(KernelDriver, ADoubleFreeStopsTheSystemOnlyWhenTheDriverFlagAsks) {
  Kernel* kernel = QXC::_kernel();
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    // The value 0 is written out rather than left missing, since a missing value would keep
    // whatever the flag was before.
    windows_.registry().setDword(kDriverKey, u"BugCheckOnDoubleFree", flag ? 1 : 0);
    ASSERT_EQ(kernel->activate(true), 0);
    void* p = QXC::Memory::_operatorNew(64);
    // This first free is the legitimate one. Nothing is allocated between it and the second free,
    // so the block cannot have been handed out again and the second call is a true double free.
    QXC::Memory::free(nullptr, p);
    // The stop counter is compared with its earlier value and not with 0, so stops from before
    // this round do not matter.
    const int stopsBefore = QXC::ReportedErrors::stopCount();
    if (flag) {
      EXPECT_THROW(QXC::Memory::free(nullptr, p), QXC::BugCheckStop);
      ASSERT_EQ(QXC::ReportedErrors::stopCount(), stopsBefore + 1);
      QXC::BugCheckStop stop = QXC::ReportedErrors::lastStop();
      EXPECT_EQ(stop.code, 0x10080000u);
      EXPECT_EQ(stop.p1, 2u);
    } else {
      QXC::Memory::free(nullptr, p);
      EXPECT_EQ(QXC::ReportedErrors::stopCount(), stopsBefore);
    }
    // The error is recorded in both rounds. The flag decides only whether the stop follows the
    // report, and recent(0) is the newest report.
    EXPECT_EQ(QXC::ReportedErrors::recent(0).code, 0x10080000);
    ASSERT_EQ(kernel->activate(false), 0);
  }
  kernel->bugCheckOnDoubleFree = false;
}

// A service whose activation fails.
class Refusing final : public QXC::Service {
 public:
  const char* getName() const override { return "Refusing"; }
  // Only switching on fails. Switching off goes to the base class, so the Kernel can still take
  // this service down after the failed start.
  int32_t activate(bool on) override { return on ? 0x10210000 : Service::activate(false); }
};

TEST_F(KernelDriver, AFailedActivationIsStillSwitchedOff) {
  Kernel* kernel = QXC::_kernel();
  kernel->addService(new Refusing);
  QXC::ReportedErrors::clear();
  EXPECT_EQ(kernel->activate(true), 0x10210000);
  EXPECT_TRUE(reported(0x10210000, "Failed to activate service Refusing"));
  EXPECT_FALSE(kernel->active);
  EXPECT_TRUE(QXC::_memoryRoot->activated) << "memory came up before the service failed";
  // The Kernel is not active, yet switching it off takes paging down.
  EXPECT_EQ(kernel->activate(false), 0);
  EXPECT_FALSE(QXC::_memoryRoot->activated);
  // Switching off once more, with nothing left to take down, is also a success.
  EXPECT_EQ(kernel->activate(false), 0);
}

// ---- pool-memory root ----------------------------------------------------------------

TEST_F(KernelDriver, ThePoolRootListsTheKernelAndGoesWithTheLastOne) {
  // The second pass runs on a freshly loaded driver and shows that the root is built anew, with a
  // count of 1 again, and not continued from the first load.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    QXC::SystemStatus* status = QXC::_systemStatus;
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->magic, QXC::kStatusMagic);
    auto* root = static_cast<RootRecord*>(status->poolRecord);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->count, 1u);
    auto* sentinel = reinterpret_cast<RootNode*>(root->sentinel);
    // With one Kernel the ring has two members: the sentinel leads to the node, the node leads
    // back to the sentinel, and the sentinel's previous is the same node. These checks together
    // rule out a second entry or a half-linked one.
    ASSERT_NE(sentinel->next, sentinel);
    EXPECT_EQ(sentinel->next->kernel, QXC::_kernel());
    EXPECT_EQ(sentinel->next->next, sentinel);
    EXPECT_EQ(sentinel->previous, sentinel->next);
    EXPECT_EQ(globalPoolBlocks(), 3u) << "the record, its sentinel and the Kernel's node";

    {
      win32::ProcessThread in(*a_);
      ASSERT_EQ(QX_closeDriver(), 0);
    }
    // The client has closed its handle before this, so the unload starts without an open one. The
    // status pointer taken above is still read afterwards, because the control region outlives the
    // driver.
    windows_.io().unloadAll();
    // The record stays in the processor's control region, naming nothing:
    // the next load must not find the freed root.
    EXPECT_EQ(status->magic, 0u);
    EXPECT_EQ(status->poolRecord, nullptr);
    EXPECT_EQ(globalPoolBlocks(), 0u) << "nothing of the root is left behind";
    ASSERT_EQ(windows_.io().loadDriver(u"OrvaneDrv"), STATUS_SUCCESS);
    // a_ becomes a client of the newly loaded driver, which the next pass needs in order to close
    // it again.
    open(*a_);
  }
}

// ---- heap pre-growth ------------------------------------------------------------------

TEST_F(KernelDriver, ConfigurationType3PreGrowsTheDriverHeap) {
  QXC::VeloraHeap* heap = QXC::_memoryRoot->rootHeap;
  win32::ProcessThread in(*a_);
  struct Case {
    uint32_t bytes;
    int32_t result;
  };
  // The cases are 3 MiB (3145728 bytes), a count that is no power of two, and zero, which is
  // refused and must leave the heap as it was.
  const Case cases[] = {{3u << 20, 0}, {100000, 0}, {0, 0x100C0000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const uint64_t total = heap->total;
    uint32_t value = c.bytes;
    QXC::ReportedErrors::clear();
    // The service name matches nothing on purpose: type 3 is answered without finding a service of
    // that name.
    EXPECT_EQ(QX_setDriverConfig("NoServiceHasThisName", 3, &value), c.result);
    // The heap's total is kept in granules, not bytes, so the byte count is converted before the
    // comparison. Exactly one block's worth may be added.
    if (c.result == 0) {
      // One block of the whole count, with its header, among the free blocks.
      EXPECT_EQ(heap->total - total, uint64_t(QXC::_granulesFor(c.bytes)));
      // A bucket on the stack serves only as a search key with the wanted size. The lookup proves
      // that a free block of at least that size exists; the exact size is pinned by the change in
      // total above.
      QXC::Bucket probe{nullptr, QXC::_granulesFor(c.bytes), 0};
      auto it = heap->freeSizeSet.lowerBound(&probe);
      ASSERT_NE(it, heap->freeSizeSet.end());
      EXPECT_FALSE((*it)->inUse());
    } else {
      EXPECT_EQ(heap->total, total);
      EXPECT_TRUE(reported(c.result, "QX_setDriverConfig returned an error"));
    }
  }
}

// ---- client registration ------------------------------------------------------------------

TEST_F(KernelDriver, TheFirstClientKeepsWindowsAwakeUntilTheLastLeaves) {
  Kernel* kernel = QXC::_kernel();
  EXPECT_EQ(kernel->powerStateHandle, nullptr) << "the loading process alone asks for nothing";
  ASSERT_EQ(initProcess(*a_), 0);
  void* handle = kernel->powerStateHandle;
  ASSERT_NE(handle, nullptr);
  // The simulated Windows gives out a pointer to the registered flags as the handle, which lets
  // the test read back what was asked for. Driver code has to treat such a handle as opaque.
  EXPECT_EQ(*static_cast<EXECUTION_STATE*>(handle), ES_SYSTEM_REQUIRED | ES_CONTINUOUS);

  open(*b_);
  ASSERT_EQ(initProcess(*b_), 0);
  EXPECT_EQ(kernel->powerStateHandle, handle) << "registered once";
  {
    win32::ProcessThread in(*a_);
    // The registration follows QX_initProcess and QX_exitProcess, not the open handle: a_ leaves
    // here while its handle is still open and closes that later.
    ASSERT_EQ(QX_exitProcess(0), 0);
  }
  EXPECT_EQ(kernel->powerStateHandle, handle) << "another client is still there";
  {
    win32::ProcessThread in(*a_);
    ASSERT_EQ(QX_closeDriver(), 0);
  }
  {
    win32::ProcessThread in(*b_);
    ASSERT_EQ(QX_exitProcess(0), 0);
  }
  // b_ was the last initialised client, so its exit drops the registration even though its driver
  // handle is still open. That open handle also lets it initialise again below.
  EXPECT_EQ(kernel->powerStateHandle, nullptr);
  // A client that never leaves: the unload gives the registration back.
  ASSERT_EQ(initProcess(*b_), 0);
  EXPECT_NE(kernel->powerStateHandle, nullptr);
}

// An inventory with the given number of processors, made the current one.
class FakeInventory {
 public:
  // Builds the processors directly instead of calling prepare(), so a count can be tested that the
  // simulated machine does not have. Index and number of each processor are the same here.
  explicit FakeInventory(int32_t count) : cpus_(nullptr, nullptr) {
    for (int32_t i = 0; i < count; ++i) cpus_.cpus.push_back(new QXC::WindowsCpu(&cpus_, i, i));
    // Set by hand because the step that would count the processors, prepare(), is not run.
    cpus_.windowsCount = count;
    QXC::Cpus::_current = &cpus_;
  }

 private:
  QXC::Cpus cpus_;
};

TEST_F(KernelDriver, SixtyFiveProcessorsAreMoreThanSupported) {
  struct Case {
    int32_t processors;
    int32_t result;
  };
  // The refused count is carried in the low bits of the error code: 65 is 0x41 and gives
  // 0x103BD041, 70 is 0x46 and gives 0x103BD046. The case of 64 is the highest count still
  // accepted.
  const Case cases[] = {{64, 0}, {65, int32_t(65u | 0x103BD000u)}, {70, int32_t(70u | 0x103BD000u)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors);
    FakeInventory inventory(c.processors);
    QXC::ReportedErrors::clear();
    // The first round leaves a_ initialised, so the later rounds also show that the processor
    // count is checked again when the same process calls once more.
    EXPECT_EQ(initProcess(*a_), c.result);
    if (c.result != 0) {
      EXPECT_TRUE(reported(c.result, "More CPUs than supported"));
    }
  }
  // FakeInventory never resets the pointer itself. The destruction of its Cpus member at the end
  // of each round must do that, or the pointer would name a dead stack object.
  EXPECT_EQ(QXC::Cpus::_current, nullptr);
}

// ---- the process heap ----------------------------------------------------------------------

TEST_F(KernelDriver, EveryProcessGetsTenMegabytesOfItsOwnAddressSpace) {
  Process* record = recordOf(*a_);
  ASSERT_NE(record, nullptr);
  QXC::ProcessHeap* heap = record->heap;
  ASSERT_NE(heap, nullptr);
  // The first region exists as soon as the record does, before anything has been allocated from
  // the heap.
  ASSERT_EQ(heap->regions.size(), 1);
  EXPECT_EQ(heap->regions[0].size, QXC::ProcessHeap::kGrowthSize);
  EXPECT_EQ(heap->kind, uint32_t(QXC::kBucketProcess));

  // a_ stays the current process until the end of the test. This matters for the last part, where
  // a block of b_ is freed while a_ is current.
  win32::ProcessThread in(*a_);
  // Blocks carry the process kind and come back through the central free.
  void* block = heap->alloc(1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(QXC::Bucket::of(block)->kind(), uint32_t(QXC::kBucketProcess));
  std::memset(block, 0x5A, 1000);  // writable memory of the process
  const uint64_t used = heap->used;
  QXC::Memory::free(nullptr, block);
  // Usage is counted in granules with the block header included, so the free must give back the
  // granules for 1000 bytes and not 1000.
  EXPECT_EQ(heap->used, used - QXC::_granulesFor(1000));

  // A request beyond the first region takes a second one.
  void* big = heap->alloc(QXC::ProcessHeap::kGrowthSize + 4096);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(heap->regions.size(), 2);
  QXC::Memory::free(nullptr, big);

  // Another process's block is not taken into this heap.
  Process* other = nullptr;
  open(*b_);
  other = recordOf(*b_);
  ASSERT_NE(other, nullptr);
  void* foreign = other->heap->alloc(64);
  ASSERT_NE(foreign, nullptr);
  const uint64_t foreignUsed = other->heap->used;
  QXC::ReportedErrors::clear();
  QXC::Memory::free(nullptr, foreign);
  // The expected text holds the address as two groups of eight hex digits, high half first:
  // 0x0000000112345678 would read 00000001:12345678. The joined string is a temporary that lives
  // until the whole call has finished, so c_str() remains valid for the comparison.
  EXPECT_TRUE(reported(0x10080000, (std::string("Memory non Freeable memory (") + [&] {
                                      char text[32];
                                      std::snprintf(text, sizeof text, "%08X:%08X",
                                                    unsigned(uint64_t(uintptr_t(foreign)) >> 32),
                                                    unsigned(uintptr_t(foreign)));
                                      return std::string(text);
                                    }() + ")")
                                       .c_str()));
  // The refused free must change nothing: the block still counts as used in the heap of its owner.
  EXPECT_EQ(other->heap->used, foreignUsed);
}

TEST_F(KernelDriver, TheRegionsGoBackWithTheRecord) {
  Process* record = recordOf(*a_);
  ASSERT_NE(record, nullptr);
  const size_t before = windows_.memory().usage().userViews;
  {
    win32::ProcessThread in(*a_);
    ASSERT_EQ(QX_closeDriver(), 0);
  }
  // The heap has taken only its first region here, so closing the driver must remove exactly one
  // mapped view from the process.
  EXPECT_EQ(windows_.memory().usage().userViews, before - 1);
  EXPECT_EQ(QXC::ReportedErrors::count(), 0);
  open(*a_);
}

// ---- notification before cleanup ---------------------------------------------------------------

TEST_F(KernelDriver, CleanupAfterTheProcessNotificationTouchesNoFreedRecord) {
  Process* record = recordOf(*a_);
  ASSERT_NE(record, nullptr);
  const int32_t clients = QXC::_kernel()->processCount();
  // Windows ends the process while its handle is still open: the
  // notification ends the record first (its application memory goes back
  // without a report).
  QXC::ReportedErrors::clear();
  // The extra reference keeps the process object alive after its exit, since the close request
  // below still runs in it. The matching dereference is the last step of the test.
  ObReferenceObject(a_->kernel());
  windows_.processes().exitProcess(a_->kernel(), STATUS_SUCCESS);
  EXPECT_EQ(recordOf(*a_), nullptr);
  EXPECT_EQ(QXC::_kernel()->processCount(), clients - 1);
  // The freed record's block is the next one of its size. Filled so that it
  // reads as a live record, it would run a second exit if the requests
  // that follow took it for the record.
  void* reuse = QXC::Memory::_operatorNew(sizeof(Process));
  // The test depends on getting the record's own block back. With any other address the byte check
  // below would watch the wrong memory and pass without proving anything.
  ASSERT_EQ(reuse, static_cast<void*>(record));
  std::memset(reuse, 0x01, sizeof(Process));
  // The cleanup and close requests of the handle come after it.
  {
    win32::ProcessThread in(*a_);
    // The close must succeed without a record to act on, and without lowering the process count a
    // second time.
    EXPECT_EQ(QX_closeDriver(), 0);
  }
  const auto* bytes = static_cast<const uint8_t*>(reuse);
  size_t touched = 0;
  for (size_t i = 0; i < sizeof(Process); ++i) touched += bytes[i] != 0x01 ? 1 : 0;
  EXPECT_EQ(touched, 0u) << "the requests wrote into memory that is no longer the record";
  QXC::Memory::free(nullptr, reuse);
  EXPECT_EQ(QXC::_kernel()->processCount(), clients - 1);
  EXPECT_EQ(QXC::ReportedErrors::count(), 0);
  ObDereferenceObject(a_->kernel());
}

// ---- processor and system information over a real inventory -----------------------------------

using QXC::FirmwareList;

// A loaded driver on a machine of two Windows processors and one dedicated
// processor with the given identification, and its processor inventory.
class ProcessorInformation : public ::testing::Test {
 protected:
  // Builds from the bottom up: machine, Windows on it, this thread attached to processor 0, then
  // the driver and a client. stop() takes these down in the opposite order.
  void start(const machine::CpuidProfile& profile) {
    machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
    config.cpuid = profile;
    machine_ = std::make_unique<machine::Machine>(config);
    windows_ = std::make_unique<nt::Windows>();
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    windows_->io().registerDriver(u"OrvaneDrv", &DriverEntry);
    QXC::ReportedErrors::clear();
    app_ = win32::Process::create("app.exe", true);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
  }
  void buildInventory() {
    cpus_ = new QXC::Cpus(nullptr, &firmware_);
    ASSERT_EQ(cpus_->prepare(), 0);
    ASSERT_EQ(cpus_->cpuCount(), 3);
    // Only the Windows processors are prepared. The dedicated one, index 2, stays unbooted, and
    // the index test relies on that.
    for (int32_t i = 0; i < cpus_->windowsCount; ++i) ASSERT_EQ(cpus_->cpu(i)->prepare(), 0);
  }
  // Runs at the end of each round and again from TearDown. After a first run cpus_ is null and the
  // owning pointers are empty, so the second run has nothing to delete or close.
  void stop() {
    delete cpus_;
    cpus_ = nullptr;
    if (app_) {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    if (windows_) windows_->io().unloadAll();
    // The status record lies in memory of the machine that is about to be destroyed, so the
    // pointer must not survive into the next start().
    QXC::_systemStatus = nullptr;
    attachment_.reset();
    windows_.reset();
    machine_.reset();
  }
  void TearDown() override { stop(); }
  // Asks for processors 0 and 1 and expects code (0: the temperature).
  void measure(int32_t code, const char* text);

  static machine::CpuidProfile intel(uint32_t family, uint32_t model, bool sensor) {
    machine::CpuidProfile p = machine::CpuidProfile::intelSkylake();
    p.family = family;
    p.model = model;
    // Bit 0 of EAX in CPUID leaf 6 announces the digital temperature sensor.
    p.leaf6Eax = sensor ? 1 : 0;
    return p;
  }
  static bool reported(int code, const char* text) {
    // The total count may exceed the number of reports that are kept, so the search stops at
    // whichever is smaller. The text must match in full, not in part.
    int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      QXC::ReportedError e = QXC::ReportedErrors::recent(i);
      if (e.code == code && std::string(e.message) == text) return true;
    }
    return false;
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  FirmwareList firmware_{{0, 1, 2}};
  QXC::Cpus* cpus_ = nullptr;
};

TEST_F(ProcessorInformation, TheThermalRegistersOfKnownIntelModelsGiveTheTemperature) {
  struct Case {
    const char* what;
    machine::CpuidProfile profile;
    int32_t code;  // for processor 0 and 1
    const char* text;
  };
  // The failing Intel cases each differ from an accepted profile in one point, so each reaches
  // exactly one check: model 0x55 fails on the model alone, and family 15 keeps the known model
  // 0x2A and the sensor.
  const Case cases[] = {
      {"Sandy Bridge", intel(6, 0x2A, true), 0, nullptr},
      {"Cedarview", intel(6, 0x36, true), 0, nullptr},
      {"another model", intel(6, 0x55, true), 0x100A3000, "Function not supported for this CPU model"},
      {"no thermal sensor", intel(6, 0x2A, false), 0x100A4000, "Function not supported by this CPU"},
      {"family 15", intel(15, 0x2A, true), 0x100A2000, "Function not supported by this family of CPUs"},
      {"not Intel", machine::CpuidProfile::amdZen(), 0x100A1000, "Function currently only available on Intel CPUs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The identification is fixed when the machine is created, so every case needs a new machine
    // and a newly loaded driver.
    start(c.profile);
    buildInventory();
    measure(c.code, c.text);
    stop();
  }
}

void ProcessorInformation::measure(int32_t code, const char* text) {
  win32::ProcessThread in(*app_);
  for (int32_t index : {0, 1}) {
      SCOPED_TRACE(index);
      QXProcessorInformation info{};
      info.structSize = 24;
      // A marker that no successful reading here produces. It must still be there after a refusal,
      // which shows that the field was left alone.
      info.temperature = -1;
      QXC::ReportedErrors::clear();
      EXPECT_EQ(QX_getProcessorInformation(index, &info, 0), code);
      // The processor's record is filled before the checks of its model.
      EXPECT_EQ(info.index, index);
      EXPECT_EQ(info.number, index);
      EXPECT_EQ(info.reserved, 0);
      if (code == 0) {
        // The machine's registers: readout 56 at a resolution of 1 below a
        // target of 100 degrees.
        EXPECT_EQ(info.temperatureTarget, 100);
        // The readout counts degrees below the target, so the temperature is 100 - 56 * 1 = 44.
        EXPECT_EQ(info.temperature, 44);
      } else {
        EXPECT_EQ(info.temperature, -1);
        // A refusal leaves two reports: the specific reason first, then the general one of the
        // exported function.
        EXPECT_TRUE(reported(code, text));
        EXPECT_TRUE(reported(code, "QX_getProcessorInformation returned an error"));
      }
  }
}

TEST_F(ProcessorInformation, TheEnabledExtendedFeaturesComeFromWindows) {
  start(machine::CpuidProfile::intelSkylake());
  buildInventory();
  const uint64_t xcr0 = machine_->windowsCpu(0).xcr0();
  // Without this check a field that was never filled would match a register of 0.
  ASSERT_NE(xcr0, 0u);
  EXPECT_EQ(cpus_->enabledFeatures, xcr0) << "what RtlGetEnabledExtendedFeatures reports";
}

TEST_F(ProcessorInformation, IndexChecksAndTheDedicatedProcessorBeforeItsBoot) {
  start(intel(6, 0x2A, true));
  buildInventory();
  win32::ProcessThread in(*app_);
  struct Case {
    int32_t index;
    int32_t code;
    const char* text;
  };
  // The index asked for is in the low bits of each code, for example 7 in 0x101FC007. Index 2
  // exists but has not booted; 3 is the first one past the end.
  const Case cases[] = {
      {2, 0x10370002, "CPU not booted"},
      {3, 0x101FC003, "CPU not existent"},  // the number of processors
      {7, 0x101FC007, "CPU not existent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    QXProcessorInformation info{};
    info.structSize = 24;
    QXC::ReportedErrors::clear();
    EXPECT_EQ(QX_getProcessorInformation(c.index, &info, 0), c.code);
    EXPECT_TRUE(reported(c.code, c.text));
    // The quiet bit drops the second report, not the result.
    QXC::ReportedErrors::clear();
    EXPECT_EQ(QX_getProcessorInformation(c.index, &info, QX_FLAG_QUIET), c.code);
    EXPECT_FALSE(reported(c.code, "QX_getProcessorInformation returned an error"));
  }
}

TEST_F(ProcessorInformation, SystemInformationCountsWindowsAndDedicatedProcessors) {
  start(intel(6, 0x2A, true));
  struct Case {
    bool inventory;
    uint32_t processors;
    uint32_t windows;
  };
  // Before the inventory exists only Windows' processors are known.
  const Case cases[] = {{false, 2, 2}, {true, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inventory);
    if (c.inventory) buildInventory();
    win32::ProcessThread in(*app_);
    QXSystemInformation system{};
    system.structSize = 680;
    // The fill pattern makes untouched bytes visible: whatever still reads 0xEE after the call was
    // not written by it.
    std::memset(system.data, 0xEE, sizeof system.data);
    ASSERT_EQ(QX_getSystemInformation(&system, 0), 0);
    // The data array begins after the 4-byte structSize, so an offset in the structure is the
    // array index plus 4: data[14] is offset 18.
    uint32_t processors = 0, windows = 0;
    std::memcpy(&processors, system.data + 0, 4);  // offset 4
    std::memcpy(&windows, system.data + 4, 4);     // offset 8
    EXPECT_EQ(processors, c.processors);
    EXPECT_EQ(windows, c.windows);
    EXPECT_EQ(system.data[8], 0xEE) << "offset 12 is not written";
    EXPECT_EQ(system.data[14], 1);  // offset 18
    EXPECT_EQ(system.data[15], 0);  // offset 19
    EXPECT_EQ(system.data[16], 0xEE) << "offset 20 is not written";
  }
}

// ---- the Kernel's exports --------------------------------------------------------------------

TEST_F(KernelDriver, ActivationEntersTheKernelsFunctionsInTheOrdinalRegistry) {
  Kernel* kernel = QXC::_kernel();
  ASSERT_EQ(kernel->activate(true), 0);
  QXC::RuvPlusSvc* registry = QXC::RuvPlusSvc::instance();
  ASSERT_NE(registry, nullptr);
  // One expected entry of the registry. The function's address is compared as well, so an ordinal
  // tied to the wrong function fails even if its name is right.
  struct Case {
    uint32_t ordinal;
    const char* name;
    int32_t arguments;
    const void* function;
  };
  const Case cases[] = {
      {138, "QX_emptyFunction", 1, reinterpret_cast<const void*>(&QXC::QX_emptyFunction)},
      {186, "QX_beep", 2, reinterpret_cast<const void*>(&QXC::QX_beep)},
      {29, "QX_getSharedMemEx", 3, reinterpret_cast<const void*>(&QXC::QX_getSharedMemEx)},
      {910, "QX_getKernelMemory", 4, reinterpret_cast<const void*>(&QXC::QX_getKernelMemory)},
      {758, "QX_setDebugBreakPoint", 4, reinterpret_cast<const void*>(&QXC::QX_setDebugBreakPoint)},
      {915, "QX_validateHandle", 3, reinterpret_cast<const void*>(&QXC::QX_validateHandle)},
      {39, "QX_enumDevices", 4, reinterpret_cast<const void*>(&QXC::QX_enumDevices)},
      {196, "QX_installParcelDevice", 3, reinterpret_cast<const void*>(&QXC::QX_installParcelDevice)},
      {197, "QX_startParcelDevice", 2, reinterpret_cast<const void*>(&QXC::QX_startParcelDevice)},
  };
  // The driver's own library name and the alias answer alike.
  for (const char* library : {"velora.dll", "OrvaneDrv.dll"}) {
    QXC::CustomDriverDll* provider = registry->findProvider(library);
    ASSERT_NE(provider, nullptr) << library;
    for (const Case& c : cases) {
      QXC::PeFunction* byOrdinal = provider->findOrdinal(c.ordinal);
      ASSERT_NE(byOrdinal, nullptr) << c.name;
      EXPECT_EQ(std::string(byOrdinal->name.c_str()), c.name);
      EXPECT_EQ(byOrdinal->argumentCount, c.arguments) << c.name;
      EXPECT_EQ(byOrdinal->function, uint64_t(uintptr_t(c.function))) << c.name;
      // Looking up by name must return the same entry object as looking up by ordinal, not an
      // equal copy.
      EXPECT_EQ(provider->findName(c.name), byOrdinal) << c.name;
    }
  }
  ASSERT_EQ(kernel->activate(false), 0);
}

TEST_F(KernelDriver, TheModulesRegisterTheirFunctionsOnceTheDriverIsInitialised) {
  const Kernel* kernel = QXC::_kernel();
  EXPECT_EQ(kernel->modules.count, 7);
  for (QXC::Module* module : kernel->modules) EXPECT_TRUE(module->enabled) << module->getName();
  // A module function through the user-mode library: the task API answers
  // its own argument check rather than "Invalid dispatch code".
  win32::ProcessThread in(*a_);
  EXPECT_EQ(QX_getTaskPriority(0, nullptr, 0), 0x10062000);
}

}  // namespace
}  // namespace orvane_test
