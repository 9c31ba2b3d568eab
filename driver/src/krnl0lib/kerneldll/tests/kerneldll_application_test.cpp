// A kernel DLL built by mingw-w64, as an application uses it through the
// user-mode library: loaded from a buffer (also by another kernel DLL), its exports called with one and
// two arguments, decorated and relocated, a fault and a missing import ending
// only the call, driver functions imported by ordinal and by name, names and
// addresses asked for, the configuration calls of the kernel-DLL service, a
// ring-0 callback on an export, shared loads, and a free while a call runs.
#include "driver_fixture.h"

#include "krnl0lib/frame/process.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

// Goes into the flags of a call, or is or-ed into the handle where the function takes no flags, as
// with QX_freeKernel below.
constexpr int32_t kQuiet = 0x40000000;
constexpr int32_t kTaskExec = 0x100;
// Given with exports that take only their args pointer. Two-argument exports such as Add and
// FindAdd are called without it, so that the context pointer reaches them.
constexpr int32_t kNoContext = 0x8000;
constexpr int32_t kKernelExec = 0x4;

// A file that cannot be opened gives an empty vector, not an error; the size check in SetUp is
// what stops the test then.
std::vector<uint8_t> probeBytes() {
  std::ifstream in(KDLL_PROBE, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class KernelDllApplication : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    app_ = win32::Process::create("app.exe", true);
    // The test's thread is put into the application before QX_openDriver, so that this call and
    // the later ones are made as app.exe.
    in_ = std::make_unique<win32::ProcessThread>(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    bytes_ = probeBytes();
    ASSERT_GT(bytes_.size(), 1024u);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the driver is closed while the thread still
    // belongs to the application, and in_ was made on *app_, so it goes first.
    QX_closeDriver();
    in_.reset();
    app_.reset();
    DriverFixture::TearDown();
  }
  // The probe exports no "Init" (see the list of names below), and the load still answers 0. args
  // lives only as long as this call.
  int32_t load(const char* name, const std::vector<uint8_t>& bytes, int32_t* handle) {
    int32_t args = 0;
    return ::QX_loadKernelFromBuffer(handle, name, bytes.data(), int32_t(bytes.size()), "Init", &args, 0);
  }
  int32_t exec(int32_t handle, const char* name, void* args, void* context, int32_t flags = 0) {
    return ::QX_execKernelFunction(handle, name, args, context, flags);
  }

  std::unique_ptr<win32::Process> app_;
  std::unique_ptr<win32::ProcessThread> in_;
  std::vector<uint8_t> bytes_;
};

TEST_F(KernelDllApplication, ExportsRunInTheCallersContextAndFaultsEndOnlyTheCall) {
  int32_t h = 0;
  ASSERT_EQ(load("C:/dlls/kdll_probe.dll", bytes_, &h), 0);
  ASSERT_NE(h, 0);
  int32_t handleArgs[] = {h};
  int32_t five[] = {5};
  int32_t seven[] = {7};
  int32_t zero[] = {0};
  // Allocation flags that Memory hands on to QX_malloc; the zero above selects the driver heap in
  // the same export.
  int32_t alternative[] = {0x00200000};
  // The layout LoadOther reads: args[0] is the image, args[1] its length carried in a
  // pointer-sized word and cast back to int there.
  void* image[] = {bytes_.data(), reinterpret_cast<void*>(uintptr_t(bytes_.size()))};
  struct Case {
    const char* what;
    const char* name;
    void* args;
    void* context;
    int32_t flags;
    int32_t result;
    // Null where no report is checked for the row.
    const char* report;  // made with the result as its code
    const char* detail = nullptr;  // made before it with the code of missing linkage
  } cases[] = {
      {"two arguments", "Add", five, seven, 0, 12, nullptr},
      {"null context", "Add", five, nullptr, 0, 1005, nullptr},
      {"one argument", "Twice", five, nullptr, kNoContext, 10, nullptr},
      {"decorated export by its plain name", "Decorated", five, seven, 0, 8, nullptr},
      {"relocated table of addresses", "ViaTable", five, nullptr, kNoContext, 11, nullptr},
      {"driver function imported by ordinal", "CallDriver", handleArgs, nullptr, kNoContext, 7, nullptr},
      {"driver function imported by name", "Quiet", nullptr, nullptr, kNoContext, 0x100A0000,
       "Bad hacks are no longer supported."},
      {"error raised by the DLL", "Throw", zero, nullptr, kNoContext, 0x10210005, "Exception during user function.",
       nullptr},
      {"another kernel DLL loaded, called and freed by the DLL", "LoadOther", image, nullptr, kNoContext, 42,
       nullptr},
      {"driver heap from the DLL", "Memory", zero, nullptr, kNoContext, 5, nullptr},
      {"Windows pool from the DLL", "Memory", alternative, nullptr, kNoContext, 5, nullptr},
      {"division by zero", "Divide", zero, nullptr, kNoContext, int32_t(0xD0210094), "Exception during user function."},
      {"missing import", "CallMissing", zero, nullptr, kNoContext, int32_t(0xD0210002),
       "Exception during user function.", "Not available call to 'GetTickCount#0' in 'kernel32.dll'."},
      {"no such export", "Nope", five, nullptr, 0, 0x10051000, "Failed to get function."},
      // Without real time the thread has no task level: the call stays here.
      {"task level asked for", "Add", five, seven, kTaskExec, 12, nullptr},
  };
  // All rows share one handle, so each row after a fault also shows that the image still answers.
  // Worked results: Add gives 5 + 7 = 12, or 5 + 1000 = 1005 from its own base when the context is
  // null; ViaTable gives 2 * 5 + 1 = 11; LoadOther gives 2 * 21 = 42. Throw would add 1 to its
  // code if the exception came back to it, so exactly 0x10210005 proves that it did not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several rows expect the same text, so a report left by an earlier row could otherwise
    // satisfy this one.
    QXC::ReportedErrors::clear();
    EXPECT_EQ(exec(h, c.name, c.args, c.context, c.flags), c.result);
    if (c.report != nullptr) EXPECT_TRUE(reported(c.result, c.report));
    if (c.detail != nullptr) EXPECT_TRUE(reported(0x100A0000, c.detail));
  }
  // The calling thread goes on: the DLL still answers.
  EXPECT_EQ(exec(h, "Add", five, seven), 12);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

TEST_F(KernelDllApplication, NamesAddressesAndTheImageBaseAreAnswered) {
  int32_t h = 0;
  ASSERT_EQ(load("kdll_probe.dll", bytes_, &h), 0);
  // In the order of the image's export name table, which is sorted by byte value: '_' comes after
  // the capital letters, so the decorated name is last. CallDriver in the probe relies on Add
  // being first.
  const char* const expected[] = {"Add",    "Bump",   "Bumps", "CallBackOnStore", "CallDriver", "CallMissing",
                                  "Counts", "Divide", "FindAdd", "Hold",          "Level",      "LoadOther",
                                  "Memory", "Quiet",  "Throw", "Twice",           "ViaTable",   "_Decorated@8"};
  char name[256];
  int32_t index = 0;
  for (; ::QX_enumKernelFunctions(h, index, name, 0) == 0; ++index) {
    // Stops before expected is read past its end; the comparison after the loop catches an
    // enumeration that ends too early.
    ASSERT_LT(index, int32_t(std::size(expected)));
    EXPECT_STREQ(name, expected[index]);
  }
  EXPECT_EQ(index, int32_t(std::size(expected)));
  EXPECT_EQ(::QX_enumKernelFunctions(h, -1, name, 0), 0x10050000);

  void* add = nullptr;
  ASSERT_EQ(::QX_getKernelFunction(h, "Add", &add, 0), 0);
  uint64_t base = 0;
  ASSERT_EQ(::QX_execKernelCommand(h, 1, &base, 0), 0);
  EXPECT_EQ(base % 0x1000, 0u);
  EXPECT_GT(uint64_t(uintptr_t(add)), base);
  // The refused command must leave base alone: it is compared with the service's answer further
  // down.
  EXPECT_EQ(::QX_execKernelCommand(h, 2, &base, 0), 0x10460000);
  // The DLL asks the driver by name for its own export.
  int32_t args[] = {h};
  void* found = nullptr;
  // No kNoContext here: the export's second argument, the place for the address, travels as the
  // context.
  EXPECT_EQ(exec(h, "FindAdd", args, &found), 0);
  EXPECT_EQ(found, add);

  // The kernel-DLL service's configuration calls.
  uint64_t block[128] = {uint32_t(h)};
  ASSERT_EQ(::QX_getDriverConfig("RuvPlusSvc", 1, block), 0);
  EXPECT_EQ(block[0], base);
  std::memset(block, 0, sizeof block);
  // The answer to type 1 overwrote the handle in the first word, so it is entered again before the
  // next request.
  block[0] = uint32_t(h);
  ASSERT_EQ(::QX_getDriverConfig("RuvPlusSvc", 2, block), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(block), "orvanedrv.dll;kernel32.dll;");
  int32_t counts[4] = {};
  ASSERT_EQ(exec(h, "Counts", counts, nullptr, kNoContext), 0);
  // DllEntry counts its calls by reason, and reason 1 is the process attach.
  EXPECT_EQ(counts[1], 0) << "loading runs no entry point";
  int32_t handleBlock[256] = {h};
  EXPECT_EQ(::QX_getDriverConfig("RuvPlusSvc", 3, handleBlock), 0);
  ASSERT_EQ(exec(h, "Counts", counts, nullptr, kNoContext), 0);
  EXPECT_EQ(counts[1], 1) << "process attach";
  // Without real time there is no task level to attach on.
  EXPECT_EQ(::QX_getDriverConfig("RuvPlusSvc", 4, handleBlock), 0x103C0000);
  // A value that is not the handle of a loaded kernel DLL.
  handleBlock[0] = 0x7FFF;
  EXPECT_EQ(::QX_getDriverConfig("RuvPlusSvc", 1, handleBlock), 0x10110000);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

TEST_F(KernelDllApplication, ACallBackOnAnExportRunsInRingZero) {
  int32_t h = 0;
  ASSERT_EQ(load("kdll_probe.dll", bytes_, &h), 0);
  int32_t args[] = {30};
  int32_t callBack = 0;
  ASSERT_EQ(::QX_createKernelCallBack(&callBack, h, "Add", args, kKernelExec, 200), 0);
  ASSERT_NE(callBack, 0);
  int32_t context[64] = {12};
  // Add returns 30 from the callback's args plus 12 from the context, and the export's result
  // comes back as the answer of the call.
  EXPECT_EQ(::QX_execCallBack(callBack, context, 0), 42);
  EXPECT_EQ(::QX_createKernelCallBack(&callBack, h, "Nope", args, kKernelExec, 0), 0x10051000);
  // A refused creation writes 0 over the handle that the variable held before.
  EXPECT_EQ(callBack, 0);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

TEST_F(KernelDllApplication, LoadsOfOnePathShareOneFileUntilTheLastFree) {
  int32_t first = 0, second = 0;
  ASSERT_EQ(load("C:/dlls/kdll_probe.dll", bytes_, &first), 0);
  // Both spellings of the path lead to the same file. The second load answers with a code other
  // than 0 and yet gives a valid handle, which counts as a load of its own and needs its own free.
  EXPECT_EQ(load("C:\\dlls\\kdll_probe.dll", bytes_, &second), 0x18060000);
  EXPECT_EQ(second, first);
  int32_t five[] = {5};
  EXPECT_EQ(::QX_freeKernel(first), 0);
  EXPECT_EQ(exec(first, "Twice", five, nullptr, kNoContext), 10) << "one load still holds it";
  EXPECT_EQ(::QX_freeKernel(first | kQuiet), 0);
  EXPECT_EQ(exec(first, "Twice", five, nullptr, kNoContext), 0x10111000);
  EXPECT_EQ(::QX_freeKernel(first), 0x10111000);
}

TEST_F(KernelDllApplication, RefusedImagesLeaveNoHandle) {
  std::vector<uint8_t> x86 = bytes_;
  uint32_t nt = 0;
  // The word at 0x3C of a PE file is the offset of its NT headers. The machine field follows their
  // 4-byte signature, and the bytes 4C 01 make it 0x014C, the 32-bit x86 machine.
  std::memcpy(&nt, &x86[0x3C], 4);
  x86[nt + 4] = 0x4C;
  x86[nt + 5] = 0x01;
  // As long as the real image, so that the refusal comes from the content and not from the size.
  std::vector<uint8_t> text(bytes_.size(), 'x');
  const struct {
    const char* what;
    const std::vector<uint8_t>* bytes;
    int32_t result;
    const char* report;
  } cases[] = {
      {"32-bit machine", &x86, 0x18044000, "Cannot load kernel on this system"},
      {"not a PE file", &text, 0x18041000, "Not a PE file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QXC::ReportedErrors::clear();
    // Starts at -1, so that the 0 checked below must have been written by the refused load.
    int32_t h = -1;
    EXPECT_EQ(load("bad.dll", *c.bytes, &h), c.result);
    EXPECT_EQ(h, 0);
    EXPECT_TRUE(reported(c.result, c.report));
  }
  int32_t h = -1;
  int32_t args = 0;
  EXPECT_EQ(::QX_loadKernelFromBuffer(&h, "bad.dll", bytes_.data(), 0, "Init", &args, 0), 0x10064000);
  EXPECT_EQ(::QX_loadKernelFromBuffer(&h, "bad.dll", reinterpret_cast<void*>(0x10), 4096, "Init", &args, 0),
            0x10093000)
      << "an unreadable buffer";
  // Nothing of them is left: the good image still loads under the name.
  ASSERT_EQ(load("bad.dll", bytes_, &h), 0);
  EXPECT_EQ(::QX_freeKernel(h), 0);
}

// The memory functions reach an application's memory only through the
// checked copies, overlapping areas included; the application names no code
// for the kernel to run.
TEST_F(KernelDllApplication, MemoryAndExecutionFunctionsFromAnApplication) {
  char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = char(i);
  // The areas overlap by nine bytes. A plain forward copy would spread bytes[0] over them; the
  // right result has 0 to 9 at indexes 1 to 10 and leaves the 11 at index 11.
  EXPECT_EQ(::QX_memMove(bytes + 1, bytes, 10, 0), 0);
  const char moved[16] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(bytes, moved, 16), 0);
  // After the move, bytes[4] to bytes[7] hold 3, 4, 5 and 6, hence the 3 at the front.
  EXPECT_EQ(::QX_memCpy(bytes, bytes + 4, 4, 0), 0);
  EXPECT_EQ(bytes[0], 3);
  // Only the low byte of the value counts: 0x1FF fills with 0xFF.
  EXPECT_EQ(::QX_memSet(bytes, 0x1FF, 4, 0), 0);
  EXPECT_EQ(std::memcmp(bytes, "\xFF\xFF\xFF\xFF", 4), 0);
  EXPECT_EQ(bytes[4], 3) << "only size bytes";
  // The calls run while this table is being filled, and the loop below only compares. Clearing the
  // reports inside the loop, as the other tests do, would throw away what it looks for.
  const struct {
    const char* what;
    int32_t result;
    int32_t code;
    const char* report;
  } cases[] = {
      {"copy from an unreadable address", ::QX_memCpy(bytes, reinterpret_cast<void*>(0x10), 4, 0), 0x10090000,
       nullptr},
      {"copy to null", ::QX_memCpy(nullptr, bytes, 4, 0), 0x10061000,
       "Bad value for 1st parameter 'pDst' (pDst == null)"},
      {"negative size", ::QX_memMove(bytes, bytes, -1, 0), 0x10063000, "Bad value for 3rd parameter 'size' (size < 0)"},
      {"quiet null", ::QX_memSet(nullptr, 0, 4, kQuiet), 0, nullptr},
      {"no interrupt facility", ::QX_execSystemCall("x", "_runInterrupt", bytes, 0), 0x10180000,
       "QX_execSystemCall returned an error"},
      {"unknown query", ::QX_execSystemCall("x", "_other", bytes, 0), 0x100A0000, nullptr},
      {"code named by an application", ::QX_execSyncFunction(0, bytes, nullptr, 0), 0x10062000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.code);
    if (c.report != nullptr) EXPECT_TRUE(reported(c.code, c.report));
  }
  // Starts outside the valid range of 0 to 15, so the check below fails if nothing is written.
  uint8_t level = 0xEE;
  EXPECT_EQ(::QX_execSystemCall("x", "_currentIrql", &level, 0), 0);
  EXPECT_LT(level, 16);
}

// The image stays until the last call into it has returned.
TEST_F(KernelDllApplication, AFileFreedDuringACallIsKeptUntilTheCallReturns) {
  int32_t h = 0;
  ASSERT_EQ(load("kdll_probe.dll", bytes_, &h), 0);
  // Hold sets flags[1] once it is inside and spins until flags[0] is set, which lets the test
  // place the free in the middle of the call.
  volatile int32_t flags[2] = {0, 0};
  std::atomic<int32_t> result{-1};
  win32::Process* app = app_.get();
  std::thread caller([&] {
    // The new thread needs its own attachment to the simulated machine and its own entry into the
    // application before it can call the driver.
    machine::ThreadAttachment attached(0);
    win32::ProcessThread in(*app);
    result = exec(h, "Hold", const_cast<int32_t*>(flags), nullptr, kNoContext);
  });
  while (flags[1] == 0) std::this_thread::yield();
  // Reached only after Hold has reported itself inside, so the call is certainly running in the
  // image when the handle is freed.
  EXPECT_EQ(::QX_freeKernel(h), 0);
  int32_t five[] = {5};
  EXPECT_EQ(exec(h, "Twice", five, nullptr, kNoContext), 0x10111000) << "the handle is gone at once";
  // Set only after the free and the refused call; until then Hold cannot go on to its last read.
  flags[0] = 1;
  caller.join();
  // Hold returns base + 1 = 1001, and base lies in the image's data, so the image must still have
  // been mapped.
  EXPECT_EQ(result.load(), 1001) << "the call read its image after the free";
}

}  // namespace
}  // namespace orvane_test
