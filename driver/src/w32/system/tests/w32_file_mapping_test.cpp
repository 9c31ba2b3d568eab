// File mappings as a kernel DLL makes them, through kernel32.dll's bound
// exports on a task: only a file that the driver opened itself is mapped, a
// view is the kernel file's own memory within the file's size, and a view
// keeps its file's memory until it is unmapped, even after every handle is
// closed.
#include "w32_file_fixture.h"

#include "OrvaneDrv.h"
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileagententries.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "krnl0lib/dataservices/krnlmemfile.h"
#include "krnl0lib/frame/moduletable.h"
#include "nt/mm.h"
#include "qxerror.h"
#include "w32/core/w32exports.h"
#include "w32/core/w32files.h"
#include "w32/core/w32handles.h"
#include "w32/core/w32process.h"
#include "w32/core/w32svc.h"

#include <cstring>
#include <functional>
#include <string>

namespace orvane_test {
namespace {

constexpr uint64_t kInvalid = ~uint64_t(0);
constexpr uint32_t kRead = 0x80000000, kWrite = 0x40000000;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kPageReadOnly = 2;
constexpr uint32_t kFileMapRead = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr const char* kText = "mapped through the kernel file's own memory";

using CreateFileAFn = uint64_t(QXC_W32_MS*)(const char*, uint32_t, uint32_t, void*, uint32_t, uint32_t, uint64_t);
using CreateFileMappingAFn = uint64_t(QXC_W32_MS*)(uint64_t, void*, uint32_t, uint32_t, uint32_t, const char*);
using CreateFileMappingWFn = uint64_t(QXC_W32_MS*)(uint64_t, void*, uint32_t, uint32_t, uint32_t, const char16_t*);
using MapViewOfFileFn = void*(QXC_W32_MS*)(uint64_t, uint32_t, uint32_t, uint32_t, uint64_t);
using UnmapViewOfFileFn = int32_t(QXC_W32_MS*)(const void*);
using CloseHandleFn = int32_t(QXC_W32_MS*)(uint64_t);
using CreateEventAFn = uint64_t(QXC_W32_MS*)(void*, int32_t, int32_t, const char*);

// What a kernel DLL binds for name from kernel32.dll.
template <typename Function>
Function kernel32(const char* name) {
  // A missing service, provider or export yields null instead of a failure here; SetUp asserts on
  // the pointers afterwards.
  QXC::W32Svc* service = QXC::_SingleInstance<QXC::W32Svc>::instance();
  if (service == nullptr) return nullptr;
  auto it = service->providers.find(QXC::_string<char>("kernel32.dll"));
  if (it == service->providers.end()) return nullptr;
  // The set is searched by element, so a temporary PeFunction carrying only the name serves as the
  // key. The address returned comes from the element found, not from this probe.
  QXC::_Ptr<QXC::PeFunction> probe(new QXC::PeFunction(0, QXC::_string<char>(name), -1, 0));
  QXC::PeFunctionSet& set = QXC::ExportProvider::exports(it->value);
  auto found = set.find(probe);
  return found != set.end() ? reinterpret_cast<Function>(uintptr_t((*found)->function)) : nullptr;
}

class W32FileMappings : public W32FileFixture {
 protected:
  void SetUp() override {
    W32FileFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked again before the exports are looked up.
    if (IsSkipped() || HasFatalFailure()) return;
    createFile_ = kernel32<CreateFileAFn>("CreateFileA");
    createMappingA_ = kernel32<CreateFileMappingAFn>("CreateFileMappingA");
    createMappingW_ = kernel32<CreateFileMappingWFn>("CreateFileMappingW");
    map_ = kernel32<MapViewOfFileFn>("MapViewOfFile");
    unmap_ = kernel32<UnmapViewOfFileFn>("UnmapViewOfFile");
    close_ = kernel32<CloseHandleFn>("CloseHandle");
    createEvent_ = kernel32<CreateEventAFn>("CreateEventA");
    // One missing export stops the test here, before a body could call through a null pointer on
    // the task.
    ASSERT_TRUE(createFile_ && createMappingA_ && createMappingW_ && map_ && unmap_ && close_ && createEvent_);
  }

  // A memory file of the driver's, made from application memory of a as the
  // file agent makes one: the kernel file that a view can show.
  int32_t kernelMemoryFile(const std::string& bytes) {
    // Two pages are allocated: the first holds the agent's record, the second, at base + 4096, the
    // file's bytes. The text must therefore fit in 4096 bytes, which is also the capacity passed
    // below. The caller must already be inside process a, because the memory is taken from the
    // current process.
    PVOID base = nullptr;
    SIZE_T length = 2 * 4096;
    EXPECT_EQ(ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE),
              0);
    auto* record = static_cast<uint8_t*>(base);
    uint8_t* memory = record + 4096;
    const uint64_t address = uint64_t(uintptr_t(memory));
    // The record tells the driver where the bytes are: the address of the second page is stored at
    // the offset that KrnlMemFile defines.
    std::memcpy(record + QXC::KrnlMemFile::kViewAddressOffset, &address, sizeof address);
    std::memcpy(memory, bytes.data(), bytes.size());
    int64_t size = int64_t(bytes.size());
    int64_t capacity = 4096;
    uint32_t handle = 0;
    // The entry takes its arguments as five 64-bit words in this order. The first four are
    // addresses, of the handle to fill in, the record, the size and the capacity; the flags go by
    // value.
    const uint64_t words[5] = {uint64_t(uintptr_t(&handle)), uint64_t(uintptr_t(record)), uint64_t(uintptr_t(&size)),
                               uint64_t(uintptr_t(&capacity)), QXC::QX_FILE_OPEN | QXC::QX_FILE_READ};
    // A failure here does not stop the function. The handle then stays 0 unless the call wrote it,
    // which is why callers assert that the result is greater than 0.
    EXPECT_EQ(QX_callDriver(QX_API_CODE_CLASSIC(QXC::kFileAgentSlotCreateMemFile), words, 5), 0);
    return int32_t(handle);
  }

  // The process's file handle over a driver file, as the native open enters
  // the files it opens.
  static uint64_t fileHandleOver(int32_t kernelHandle) {
    QXC::W32Process* process = QXC::W32Process::current();
    // The driver's handle and the open flags are set before the file gets a process handle, so the
    // handle never names a half-filled file. The flags are the same ones kernelMemoryFile opened
    // the driver file with.
    QXC::W32::W32FileRef file(new QXC::W32::W32File, process->fileLock.get());
    file.file->fileHandle = uint32_t(kernelHandle);
    file.file->openFlags = QXC::QX_FILE_OPEN | QXC::QX_FILE_READ;
    return process->handles.add(new QXC::W32::W32FilePointer(file.file.get(), process->fileLock.get(), true), true);
  }

  // Runs body on the task and requires it to reach its end: a fault there
  // ends the task without failing onTask.
  static void onTaskToTheEnd(const std::function<void()>& body) {
    // The flag is set after body returns, so a body cut short by a fault leaves it false. An
    // ASSERT that fails inside body returns from body alone: the flag still becomes true, and the
    // assertion reports the failure itself.
    bool ended = false;
    EXPECT_TRUE(onTask([&] {
      body();
      ended = true;
    }));
    EXPECT_TRUE(ended) << "the task's work ended early";
  }

  CreateFileAFn createFile_ = nullptr;
  CreateFileMappingAFn createMappingA_ = nullptr;
  CreateFileMappingWFn createMappingW_ = nullptr;
  MapViewOfFileFn map_ = nullptr;
  UnmapViewOfFileFn unmap_ = nullptr;
  CloseHandleFn close_ = nullptr;
  CreateEventAFn createEvent_ = nullptr;
};

TEST_F(W32FileMappings, AViewIsTheKernelFilesMemoryWithinItsSize) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  const int32_t kernelFile = kernelMemoryFile(kText);
  ASSERT_GT(kernelFile, 0);
  const uint64_t size = std::strlen(kText);
  onTaskToTheEnd([&] {
    const uint64_t file = fileHandleOver(kernelFile);
    // The driver's own address for the file's bytes is the base from which the expected views
    // below are computed.
    const uint8_t* memory =
        reinterpret_cast<const uint8_t*>(uintptr_t(QXC::_referenceHandleAs<QXC::KrnlMemFile>(kernelFile)->sysAddress));
    ASSERT_NE(memory, nullptr);
    // A maximum size of 0 in both halves asks for the file's current size.
    const uint64_t mapping = createMappingA_(file, nullptr, kPageReadOnly, 0, 0, nullptr);
    ASSERT_NE(mapping, 0u);
    EXPECT_EQ(lastError(), 0u) << "a mapping made clears the last error";
    EXPECT_EQ(QXC::W32ObjectHandle::validate(mapping)->kind, QXC::kW32FileMapping);

    // A byte count of 0 asks for a view from the offset to the end; a null view means that the
    // call is to be refused.
    struct Case {
      const char* what;
      uint32_t offsetHigh;
      uint32_t offsetLow;
      uint64_t bytes;
      const uint8_t* view;
    };
    // The text has 43 bytes. From offset 3, 40 bytes end at 43 and fit, while 41 end at 44 and do
    // not. Offset 43 with count 0 still gives an address, one past the last byte, but 44 is
    // refused. A high half of 1 means an offset of 4 GiB. Adding 3 to the largest count wraps to
    // 2, so a plain comparison of offset + count with the size would let it through.
    const Case cases[] = {
        {"the whole file", 0, 0, 0, memory},
        {"exactly its size", 0, 0, size, memory},
        {"one byte more than the file", 0, 0, size + 1, nullptr},
        {"a part inside", 0, 3, size - 3, memory + 3},
        {"a part passing the end", 0, 3, size - 2, nullptr},
        {"from the end, to the end", 0, uint32_t(size), 0, memory + size},
        {"an offset beyond the size", 0, uint32_t(size) + 1, 0, nullptr},
        {"an offset in the high half", 1, 0, 0, nullptr},
        {"a count that would wrap", 0, 3, ~uint64_t(0), nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      void* view = map_(mapping, kFileMapRead, c.offsetHigh, c.offsetLow, c.bytes);
      EXPECT_EQ(view, c.view);
      // Each view is released at once, because one left over would keep the file open past the
      // final unmap checked at the end.
      if (view != nullptr) {
        EXPECT_EQ(unmap_(view), 1);
      }
    }
    const auto* view = static_cast<const char*>(map_(mapping, kFileMapRead, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, size), kText);
    // This second map_ adds a view at the same address, so two unmap_ calls are now owed for it.
    // The next line pays one and the other stays open across the closing of the handles.
    EXPECT_EQ(map_(mapping, kFileMapRead, 0, 0, 0), view) << "every view of the file is its one memory";
    EXPECT_EQ(unmap_(view), 1);

    // Both handles go while the view is mapped: the view keeps the file.
    EXPECT_EQ(close_(mapping), 1);
    EXPECT_EQ(close_(file), 1);
    EXPECT_EQ(std::string(view, size), kText) << "the view outlives the handles";
    EXPECT_NE(QXC::_referenceHandleAs<QXC::KrnlMemFile>(kernelFile), nullptr) << "the driver file is still open";
    EXPECT_EQ(unmap_(view), 1);
    QXC::ReportedErrors::clear();
    EXPECT_EQ(QXC::_referenceHandleAs<QXC::KrnlFile>(kernelFile), nullptr) << "the last unmap closes the file";
  });
}

TEST_F(W32FileMappings, OnlyAFileOfTheDriverIsMapped) {
  hostFile("data/plain.txt", kText);
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  onTaskToTheEnd([&] {
    // The access asked for decides the kind of handle: reading alone gives the driver's own file,
    // and adding kWrite to the same path gives a handle of the application.
    const uint64_t native = createFile_("C:\\data\\plain.txt", kRead, 0, nullptr, kOpenExisting, 0, 0);
    ASSERT_NE(native, kInvalid);
    ASSERT_EQ(QXC::W32ObjectHandle::validate(native)->kind, QXC::kW32FilePointer) << "opened by the driver itself";
    const uint64_t windows = createFile_("C:\\data\\plain.txt", kRead | kWrite, 0, nullptr, kOpenExisting, 0, 0);
    ASSERT_NE(windows, kInvalid);
    ASSERT_EQ(QXC::W32ObjectHandle::validate(windows)->kind, QXC::kW32WindowsHandle) << "a handle of the application";
    // CreateEventA answers failure with 0, whereas CreateFileA answers with all bits set, hence
    // the different checks.
    const uint64_t event = createEvent_(nullptr, 1, 0, nullptr);
    ASSERT_NE(event, 0u);
    // The number is kept after the close as a stale handle. No call that should make a new handle
    // comes between the close and its use in the table.
    const uint64_t closed = createFile_("C:\\data\\plain.txt", kRead, 0, nullptr, kOpenExisting, 0, 0);
    ASSERT_NE(closed, kInvalid);
    ASSERT_EQ(close_(closed), 1);

    struct Case {
      const char* what;
      uint64_t file;
    };
    // The last row is the address of a live, readable object, so being able to read memory there
    // must not be enough to pass as a handle.
    const Case refused[] = {
        {"a forwarded Windows file", windows},
        {"an event", event},
        {"a closed file handle", closed},
        {"the paging file", kInvalid},
        {"a null handle", 0},
        {"the address of another object", uint64_t(uintptr_t(&running))},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(createMappingA_(c.file, nullptr, kPageReadOnly, 0, 0, nullptr), 0u);
      EXPECT_EQ(lastError(), kErrorAccessDenied);
      EXPECT_EQ(createMappingW_(c.file, nullptr, kPageReadOnly, 0, 0, u"name"), 0u);
      EXPECT_EQ(lastError(), kErrorAccessDenied);
    }

    // The low 32 bits of a file handle name the file, as the C runtime keeps it.
    const uint64_t narrow = createMappingA_(native & 0xFFFFFFFF, nullptr, kPageReadOnly, 0, 16, "ignored");
    ASSERT_NE(narrow, 0u);
    EXPECT_EQ(lastError(), 0u);
    // A size of 0 takes the whole file, so the text is read back through this mapping and not
    // through the one made with a size of 16.
    const uint64_t wide = createMappingW_(native, nullptr, kPageReadOnly, 0, 0, u"ignored");
    ASSERT_NE(wide, 0u);
    EXPECT_EQ(lastError(), 0u);
    // The agent made the file opened for reading a memory file: its view
    // is the kernel's copy of the application's file.
    const auto* view = static_cast<const char*>(map_(wide, kFileMapRead, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, std::strlen(kText)), kText);
    EXPECT_EQ(unmap_(view), 1);

    // The last row contrasts with the file handle above: the low 32 bits are enough to name a file
    // but not a mapping.
    const Case noMapping[] = {
        {"the current process", uint64_t(-1)},
        {"the current thread", uint64_t(-2)},
        {"a null handle", 0},
        {"a file handle", native},
        {"an event", event},
        {"the low 32 bits of a mapping", narrow & 0xFFFFFFFF},
    };
    for (const Case& c : noMapping) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(map_(c.file, kFileMapRead, 0, 0, 0), nullptr);
    }
    EXPECT_EQ(close_(narrow), 1);
    EXPECT_EQ(map_(narrow, kFileMapRead, 0, 0, 0), nullptr) << "a closed mapping";
    uint8_t local[16];
    // Because of this answer, a result of 1 from unmap_ does not prove that a view was released.
    // The first test therefore also looks at whether the driver file is still there.
    EXPECT_EQ(unmap_(local), 1) << "an address that is no view is answered TRUE";
    EXPECT_EQ(close_(wide), 1);
    EXPECT_EQ(close_(native), 1);
    EXPECT_EQ(close_(windows), 1);
    EXPECT_EQ(close_(event), 1);
  });
}

TEST_F(W32FileMappings, AFileWhoseDriverFileIsClosedIsReported) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  const int32_t kernelFile = kernelMemoryFile(kText);
  ASSERT_GT(kernelFile, 0);
  onTaskToTheEnd([&] {
    const uint64_t file = fileHandleOver(kernelFile);
    // Only the driver's file goes away. The process handle stays valid and its W32File still
    // carries the old number, so the refusal has to come from looking up the driver file.
    ASSERT_EQ(QXC::QX_closeFile(kernelFile, 0), 0);
    // Cleared here so that the report found below can come only from the mapping call.
    QXC::ReportedErrors::clear();
    EXPECT_EQ(createMappingA_(file, nullptr, kPageReadOnly, 0, 0, nullptr), 0u);
    EXPECT_EQ(lastError(), kErrorAccessDenied);
    EXPECT_TRUE(reported(QXERROR_INVALID_HANDLE, "W32::ApiKernel32::CreateFileMappingA: file not opened"));
    // The process handle can still be closed with success although its driver file is already
    // gone.
    EXPECT_EQ(close_(file), 1);
  });
}

}  // namespace
}  // namespace orvane_test
