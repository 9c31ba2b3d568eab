// The file and I/O exports at task level, as a kernel DLL calls them: native
// opens for reading through the file service with one shared file per path
// and a position per handle, forwarded opens and names through the
// application's kernel32.dll, the file times, and what bad handles, short
// buffers and names that would leave the drive are answered.
#include "w32_file_fixture.h"

#include "krnl0lib/frame/moduletable.h"
#include "w32/core/coresets.h"
#include "w32/core/synchexports.h"
#include "w32/core/w32handles.h"
#include "w32/core/w32process.h"
#include "w32/core/w32svc.h"
#include "w32/system/fileexports.h"
#include "w32/system/systemproviders.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiCoreFile;
using QXC::W32::ApiCoreIo;
using QXC::W32::FileTime;
using QXC::W32::SystemTime;

// Opens and searches fail with all ones in 64 bits, as INVALID_HANDLE_VALUE. Zero is the failure
// value of CreateEventA, and sizes and positions fail with 0xFFFFFFFF in 32 bits, so the three
// must not be mixed up in the checks.
constexpr uint64_t kInvalid = ~uint64_t(0);
constexpr uint32_t kRead = 0x80000000, kWrite = 0x40000000;
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kTruncateExisting = 5;
// Where a move is counted from. Moving by 0 from kCurrent changes nothing and so serves the tests
// as a query of the position.
constexpr uint32_t kBegin = 0, kCurrent = 1, kEnd = 2;

// The byte at offset i is i % 10 as a digit, so contents can be computed from offsets: digits(100)
// ends in '9' at offset 99.
std::string digits(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text.push_back(char('0' + i % 10));
  return text;
}

// Gives -1 where the handle does not validate as a W32 object. The tests use the kind to tell who
// serves a file: kW32FilePointer for the file service, kW32WindowsHandle for the application.
int32_t kindOf(uint64_t handle) {
  QXC::W32CountedObject* object = QXC::W32ObjectHandle::validate(handle);
  return object != nullptr ? object->kind : -1;
}

// Read access with open-existing is the combination that the file service answers natively.
// Changing either argument here would send the tests that rely on native handles down another
// path.
uint64_t openForReading(const char* name) {
  return ApiCoreFile::CreateFileA(name, kRead, 0, nullptr, kOpenExisting, 0, 0);
}

class W32Files : public W32FileFixture {};

// The steps build on one another: each read or move starts from the position the previous call on
// that handle left, so inserting a call changes the numbers expected further down.
TEST_F(W32Files, TwoOpensOfOnePathShareTheFileAndKeepTheirOwnPositions) {
  hostFile("data/a.txt", digits(100));
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  // The body is a lambda, so an ASSERT inside it leaves the lambda and not the test. Checks placed
  // after onTask can still run then.
  ASSERT_TRUE(onTask([&] {
    const uint64_t first = openForReading("C:\\Data\\A.TXT");
    const uint64_t second = openForReading("c:\\data\\a.txt");
    ASSERT_NE(first, kInvalid);
    ASSERT_NE(second, kInvalid);
    EXPECT_EQ(kindOf(first), QXC::kW32FilePointer) << "read-only opens are the file service's";
    QXC::W32Process* process = QXC::W32Process::current();
    EXPECT_EQ(process->openFiles.size(), 1u) << "one file for both names";

    char bytes[16] = {};
    // Outputs start with values the call would not produce, here 99, so that a call which forgets
    // to store its result is noticed.
    uint32_t read = 99;
    EXPECT_EQ(ApiCoreFile::ReadFile(second, bytes, 10, &read, nullptr), 1);
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(std::string(bytes, 10), "0123456789");
    EXPECT_EQ(ApiCoreFile::ReadFile(first, bytes, 4, &read, nullptr), 1);
    EXPECT_EQ(std::string(bytes, 4), "0123") << "the first handle's position is its own";
    // These two positions keep the handles apart: 10 bytes were read through the second and 4
    // through the first. One shared position would answer 14 for both.
    EXPECT_EQ(ApiCoreFile::SetFilePointer(second, 0, nullptr, kCurrent), 10u);
    EXPECT_EQ(ApiCoreFile::SetFilePointer(first, 0, nullptr, kCurrent), 4u);

    // A move from the end with a negative low part alone is sign-extended.
    EXPECT_EQ(ApiCoreFile::SetFilePointer(second, -1, nullptr, kEnd), 99u);
    // A position can itself have 0xFFFFFFFF as its low part, so the return value alone does not
    // prove failure. Callers look at the last error, which therefore has to be 0 after a success.
    EXPECT_EQ(lastError(), 0u) << "a native move that succeeds leaves 0";
    // The position is 99 of 100, so a request for 8 bytes gets the one that is left, and the next
    // request gets none and still succeeds.
    EXPECT_EQ(ApiCoreFile::ReadFile(second, bytes, 8, &read, nullptr), 1);
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(ApiCoreFile::ReadFile(second, bytes, 8, &read, nullptr), 1) << "the end of the file is no error";
    EXPECT_EQ(read, 0u);
    read = 5;
    EXPECT_EQ(ApiCoreFile::ReadFile(first, bytes, 0, &read, nullptr), 1) << "a read of nothing succeeds";
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(ApiCoreFile::WriteFile(first, bytes, 0, &read, nullptr), 1) << "so does a write of nothing";
    int64_t position = -1;
    EXPECT_EQ(ApiCoreFile::SetFilePointerEx(first, 20, &position, kBegin), 1);
    EXPECT_EQ(position, 20);
    uint32_t high = 7;
    EXPECT_EQ(ApiCoreFile::GetFileSize(first, &high), 100u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(ApiCoreFile::GetFileType(first), 1u) << "FILE_TYPE_DISK";
    uint8_t information[QXC::W32::kByHandleFileInformationSize] = {};
    EXPECT_EQ(ApiCoreFile::GetFileInformationByHandle(first, information), 0) << "not for native files";
    // A handle cut to 32 bits by 32-bit DLL code still names the file where
    // the handle is resolved, and only there.
    const uint64_t cut = uint32_t(first);
    EXPECT_EQ(ApiCoreFile::GetFileSize(cut, nullptr), 100u);
    EXPECT_EQ(ApiCoreFile::SetFilePointer(cut, 0, nullptr, kBegin), 0u);
    EXPECT_EQ(ApiCoreFile::SetFilePointerEx(cut, 0, nullptr, kBegin), 0);
    EXPECT_EQ(ApiCoreFile::GetFileType(cut), 0u);

    // The second handle stands at 100, the end, after the reads above, so the read that follows
    // checks success and not a byte count. Closing in this order shows that the shared file is
    // released by the last handle and not by the one that opened it first.
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(first), 1);
    EXPECT_EQ(ApiCoreFile::ReadFile(second, bytes, 2, &read, nullptr), 1) << "the file stays for the other handle";
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(second), 1);
    EXPECT_EQ(process->openFiles.size(), 0u) << "the last handle takes the file along";
  }));
}

TEST_F(W32Files, NamesAreFoundWithoutRegardToCaseThoughTheHostTellsCaseApart) {
  hostFile("Kernel/Setup.DAT", "setup");
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    // The native open folds the name to lower case; the drive still finds it.
    const uint64_t native = openForReading("C:\\KERNEL\\setup.dat");
    ASSERT_NE(native, kInvalid);
    char bytes[8] = {};
    uint32_t read = 0;
    EXPECT_EQ(ApiCoreFile::ReadFile(native, bytes, 5, &read, nullptr), 1);
    EXPECT_EQ(std::string(bytes, read), "setup");
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(native), 1);
    // 0x20 is FILE_ATTRIBUTE_ARCHIVE, the answer for an ordinary file. Attributes and deletion
    // take yet other spellings of the name, so the lookup without case is tested beyond the native
    // open.
    EXPECT_EQ(ApiCoreFile::GetFileAttributesA("c:\\kernel\\SETUP.dat"), 0x20u);
    EXPECT_EQ(ApiCoreFile::DeleteFileA("C:\\kernel\\setup.DAT"), 1);
  }));
  // Looks at the host directory itself, under the exact spelling the file was made with, so the
  // deletion is proved on disk and not just by the return value.
  EXPECT_FALSE(std::filesystem::exists(root_ / "Kernel" / "Setup.DAT"));
}

TEST_F(W32Files, OpensThatTheFileServiceCannotServeAreForwardedOrRefused) {
  hostFile("x.bin", "xyz");
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    const uint64_t longName = openForReading("\\\\?\\C:\\x.bin");
    EXPECT_EQ(kindOf(longName), QXC::kW32FilePointer) << "a long drive name is the drive name";
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(longName), 1);

    struct Case {
      const char* what;
      uint32_t access;
      uint32_t disposition;
    };
    // x.bin exists, so none of these fails for want of a file. Each row departs from read access
    // with open-existing in one of the two, and without write access the result is a refusal. The
    // writable test shows create-always succeeding once kWrite is added.
    for (const Case& c : {Case{"create always, reading", kRead, kCreateAlways},
                          Case{"create new, reading", kRead, kCreateNew},
                          Case{"open without reading", 0, kOpenExisting},
                          Case{"truncate", kRead, kTruncateExisting}}) {
      EXPECT_EQ(ApiCoreFile::CreateFileA("C:\\x.bin", c.access, 0, nullptr, c.disposition, 0, 0), kInvalid) << c.what;
    }
    // While the path is open for reading, an open of another mode finds it.
    const uint64_t open = openForReading("C:\\x.bin");
    ASSERT_NE(open, kInvalid);
    // The other spelling must lead to the same open file, and access 0 is still refused while that
    // file is open.
    EXPECT_EQ(ApiCoreFile::CreateFileA("C:\\X.BIN", 0, 0, nullptr, kOpenExisting, 0, 0), kInvalid);
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(open), 1);

    // A name beyond Latin-1 would narrow to another file's name.
    EXPECT_EQ(ApiCoreFile::CreateFileW(u"C:\\\u0178.bin", kRead, 0, nullptr, kOpenExisting, 0, 0), kInvalid);
    // The control for the refusal above: U+0178 cut to its low byte is 0x78, the letter x, so a
    // careless narrowing would have opened this very file.
    EXPECT_NE(ApiCoreFile::CreateFileW(u"C:\\x.bin", kRead, 0, nullptr, kOpenExisting, 0, 0), kInvalid);
  }));
}

// Write access hands the open to the application, and the handle that comes back wraps the
// application's own. The same exports must then give the same kind of answers through forwarding
// as they do natively.
TEST_F(W32Files, WritableOpensAreTheApplicationsHandles) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    const uint64_t file = ApiCoreFile::CreateFileA("C:\\out.txt", kRead | kWrite, 0, nullptr, kCreateAlways, 0, 0);
    ASSERT_NE(file, kInvalid);
    EXPECT_EQ(kindOf(file), QXC::kW32WindowsHandle);
    const std::string text = digits(5000);  // beyond the shared window's small blocks
    uint32_t written = 0;
    EXPECT_EQ(ApiCoreFile::WriteFile(file, text.data(), uint32_t(text.size()), &written, nullptr), 1);
    EXPECT_EQ(written, 5000u);
    uint32_t high = 9;
    EXPECT_EQ(ApiCoreFile::GetFileSize(file, &high), 5000u);
    EXPECT_EQ(high, 0u);
    // A high part is passed here, so the distance is the 64-bit value made of both halves. With a
    // null pointer the low part is sign-extended instead.
    int32_t distanceHigh = 0;
    EXPECT_EQ(ApiCoreFile::SetFilePointer(file, 10, &distanceHigh, kBegin), 10u);
    EXPECT_EQ(lastError(), 0u) << "the application's last error replaces the 87";
    // 4990 is what remains of 5000 bytes after the move to 10, so the read fills the buffer
    // exactly and must match the text from offset 10 on.
    std::vector<char> back(4990, 0);
    uint32_t read = 0;
    EXPECT_EQ(ApiCoreFile::ReadFile(file, back.data(), uint32_t(back.size()), &read, nullptr), 1);
    EXPECT_EQ(read, 4990u);
    EXPECT_EQ(std::string(back.data(), read), text.substr(10));
    int64_t position = 0;
    // Three back from the end of 5000 bytes is 4997. The Ex form takes the signed 64-bit distance
    // in one argument.
    EXPECT_EQ(ApiCoreFile::SetFilePointerEx(file, -3, &position, kEnd), 1);
    EXPECT_EQ(position, 4997);
    EXPECT_EQ(ApiCoreFile::GetFileType(file), 1u);
    uint8_t information[QXC::W32::kByHandleFileInformationSize] = {};
    EXPECT_EQ(ApiCoreFile::GetFileInformationByHandle(file, information), 1);
    uint32_t sizeLow = 0;
    // Offset 36 follows the attributes (4 bytes), three file times (24), the volume serial number
    // (4) and the high half of the size (4). The copy avoids an unaligned read from a byte array.
    std::memcpy(&sizeLow, information + 36, 4);  // nFileSizeLow
    EXPECT_EQ(sizeLow, 5000u);
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(file), 1);
  }));
  EXPECT_EQ(hostBytes("out.txt"), digits(5000));
}

TEST_F(W32Files, BadHandlesAreRefusedWithTheirFailureValues) {
  hostFile("a.txt", "abc");
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    uint64_t event = QXC::W32::ApiCoreSynchV110::CreateEventA(nullptr, 0, 0, nullptr);
    ASSERT_NE(event, 0u);
    int stray = 0;
    // The last value is the address of readable memory that holds no handle object, so a check
    // that merely finds the address mapped would not be enough to refuse it.
    for (uint64_t bad : {kInvalid, uint64_t(0), uint64_t(0x12345678), uint64_t(uintptr_t(&stray))}) {
      SCOPED_TRACE(bad);
      char byte = 0;
      // Each failing read must set the count to 0, so it starts at 5. A caller that ignores the
      // result then does not take stale bytes for data.
      uint32_t count = 5;
      EXPECT_EQ(ApiCoreFile::ReadFile(bad, &byte, 1, &count, nullptr), 0);
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(ApiCoreFile::WriteFile(bad, &byte, 1, &count, nullptr), 0);
      EXPECT_EQ(ApiCoreFile::GetFileSize(bad, nullptr), 0xFFFFFFFFu);
      EXPECT_EQ(ApiCoreFile::GetFileType(bad), 0u);
      EXPECT_EQ(ApiCoreFile::SetFilePointer(bad, 0, nullptr, kBegin), 0xFFFFFFFFu);
      EXPECT_EQ(lastError(), 87u) << "ERROR_INVALID_PARAMETER stays";
      EXPECT_EQ(ApiCoreFile::SetFilePointerEx(bad, 0, nullptr, kBegin), 0);
      EXPECT_EQ(ApiCoreIo::DeviceIoControl(bad, 0, nullptr, 0, nullptr, 0, &count, nullptr), 0);
      // The buffer is null here, so the answer has to come from the handle before anything is
      // written.
      EXPECT_EQ(ApiCoreFile::GetFileInformationByHandle(bad, nullptr), 0);
    }
    // A handle of another kind is no file.
    char byte = 0;
    // The event is a valid W32 handle, so validation alone would let it through and the kind must
    // be checked as well. A null count pointer is passed along with it.
    EXPECT_EQ(ApiCoreFile::ReadFile(event, &byte, 1, nullptr, nullptr), 0);
    EXPECT_EQ(ApiCoreFile::GetFileType(event), 0u);
    EXPECT_EQ(ApiCoreFile::GetFileSize(event, nullptr), 0xFFFFFFFFu);
    const uint64_t native = openForReading("C:\\a.txt");
    uint32_t count = 0;
    EXPECT_EQ(ApiCoreIo::DeviceIoControl(native, 0, nullptr, 0, nullptr, 0, &count, nullptr), 0)
        << "not a Windows file";
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(native), 1);
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(event), 1);
  }));
}

TEST_F(W32Files, DeviceControlCompletesBeforeItReturns) {
  hostFile("a.txt", "abc");
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    // kWrite is there to get the application's handle. Opened for reading alone, the file would be
    // native and DeviceIoControl would refuse it, as the test of bad handles shows.
    const uint64_t file = ApiCoreFile::CreateFileA("C:\\a.txt", kRead | kWrite, 0, nullptr, kOpenExisting, 0, 0);
    ASSERT_EQ(kindOf(file), QXC::kW32WindowsHandle);
    // The OVERLAPPED is laid out as four 64-bit words. 11 and 22 are marks that show whether a
    // refused call has written to it.
    uint64_t overlapped[4] = {11, 22, 0, 0x99};  // Internal, InternalHigh, Offset|OffsetHigh, hEvent
    uint32_t count = 0;
    EXPECT_EQ(ApiCoreIo::DeviceIoControl(file, 0x22200C, nullptr, 0, nullptr, 0, &count, overlapped), 0);
    EXPECT_EQ(overlapped[0], 11u) << "an event is refused with the OVERLAPPED untouched";
    // The event is cleared before the offset is set, so each refusal has a single cause.
    overlapped[3] = 0;
    overlapped[2] = 1;
    EXPECT_EQ(ApiCoreIo::DeviceIoControl(file, 0x22200C, nullptr, 0, nullptr, 0, &count, overlapped), 0);
    EXPECT_EQ(overlapped[0], 11u) << "an offset is refused";
    overlapped[2] = 0;
    // A host file is no device: the application refuses, the call is over.
    ApiCoreIo::DeviceIoControl(file, 0x22200C, nullptr, 0, nullptr, 0, &count, overlapped);
    // The result of the call is not checked, since what matters is that the OVERLAPPED is filled
    // in on return: nothing is left pending, and the second word agrees with the count.
    EXPECT_EQ(overlapped[0], 0u) << "STATUS_SUCCESS once done";
    EXPECT_EQ(overlapped[1], count);
    // 42 is planted so that GetOverlappedResult can be seen to take the count from the OVERLAPPED.
    // The wait flag of 1 has nothing to wait for, because the request is already over.
    overlapped[1] = 42;
    uint32_t transferred = 0;
    EXPECT_EQ(ApiCoreIo::GetOverlappedResult(file, overlapped, &transferred, 1), 1);
    EXPECT_EQ(transferred, 42u);
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(file), 1);
  }));
}

TEST_F(W32Files, NamesLeavingTheDriveAreRefused) {
  hostFile("inside.txt", "in");
  // This directory lies beside the drive's root on the host and must still be empty at the end.
  // The process id in its name keeps concurrent runs from sharing it.
  std::filesystem::create_directories(root_.parent_path() / ("orvane_w32files_outside_" + std::to_string(getpid())));
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    // One name for each way out: climbing above the root at once, climbing after going down (one
    // level down, two up), another drive, a network share, a stream of an existing file, and a
    // device name.
    for (const char* name : {"C:\\..\\etc\\passwd", "C:\\a\\..\\..\\x", "D:\\x", "\\\\server\\share\\x",
                             "C:\\inside.txt:stream", "C:\\CON"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(openForReading(name), kInvalid);
      EXPECT_EQ(ApiCoreFile::CreateFileA(name, kWrite, 0, nullptr, kCreateAlways, 0, 0), kInvalid);
      EXPECT_EQ(ApiCoreFile::GetFileAttributesA(name), 0xFFFFFFFFu);
      EXPECT_EQ(lastError(), 5u) << "ERROR_ACCESS_DENIED";
      EXPECT_EQ(ApiCoreFile::CreateDirectoryA(name, nullptr), 0);
      EXPECT_EQ(ApiCoreFile::DeleteFileA(name), 0);
    }
    // A rooted host-style name is a name on C:, not the host's.
    EXPECT_EQ(openForReading("/etc/passwd"), kInvalid);
    // Error 3 and not 5 is the point: the name was accepted as one on C: and looked up there,
    // where its directory is missing, while names that leave the drive are denied.
    EXPECT_EQ(ApiCoreFile::GetFileAttributesA("/etc/passwd"), 0xFFFFFFFFu);
    EXPECT_EQ(lastError(), 3u) << "ERROR_PATH_NOT_FOUND: there is no C:\\etc";
    EXPECT_EQ(ApiCoreFile::CreateSymbolicLinkW(u"C:\\link", u"\\\\?\\C:\\..", 1), 0u)
        << "no link is made that could lead out";
    EXPECT_EQ(lastError(), 1314u) << "ERROR_PRIVILEGE_NOT_HELD";
    uint8_t find[QXC::W32::kFindDataASize] = {};
    EXPECT_EQ(ApiCoreFile::FindFirstFileA("C:\\..\\*", find), kInvalid);
    EXPECT_EQ(ApiCoreFile::FindFirstFileA("D:\\*", find), kInvalid);
  }));
  const auto outside = root_.parent_path() / ("orvane_w32files_outside_" + std::to_string(getpid()));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::filesystem::remove_all(outside);
}

TEST_F(W32Files, DirectoriesAndSearchesAreTheApplications) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    // The attributes pointer is not a readable address, so it must be neither followed nor handed
    // on.
    EXPECT_EQ(ApiCoreFile::CreateDirectoryA("C:\\dir", reinterpret_cast<void*>(0x1234)), 1)
        << "the security attributes stay here";
    EXPECT_EQ(ApiCoreFile::CreateDirectoryA("C:\\dir", nullptr), 0);
    EXPECT_EQ(lastError(), 183u) << "ERROR_ALREADY_EXISTS";
    EXPECT_EQ(ApiCoreFile::CreateDirectoryW(u"C:\\dir\\sub", nullptr), 1);
    const uint64_t file = ApiCoreFile::CreateFileA("C:\\dir\\b.txt", kWrite, 0, nullptr, kCreateNew, 0, 0);
    EXPECT_EQ(QXC::W32::ApiCoreHandle::CloseHandle(file), 1);
    EXPECT_EQ(ApiCoreFile::GetFileAttributesA("C:\\dir"), 0x10u);
    EXPECT_EQ(ApiCoreFile::GetFileAttributesW(u"C:\\dir\\b.txt"), 0x20u);
    EXPECT_EQ(ApiCoreFile::GetFileAttributesA("C:\\dir\\none"), 0xFFFFFFFFu);
    // Error 2 means that the last part of the name is missing and error 3 that a directory on the
    // way to it is. The two lookups differ in just that.
    EXPECT_EQ(lastError(), 2u);
    EXPECT_EQ(ApiCoreFile::GetFileAttributesA("C:\\none\\none"), 0xFFFFFFFFu);
    EXPECT_EQ(lastError(), 3u);

    uint8_t find[QXC::W32::kFindDataASize] = {};
    const uint64_t search = ApiCoreFile::FindFirstFileA("C:\\dir\\*", find);
    ASSERT_NE(search, kInvalid);
    EXPECT_EQ(kindOf(search), -1) << "a search handle is the application's, not a W32 handle";
    // The name begins at offset 44 in both the narrow and the wide find data, after the
    // attributes, times, sizes and reserved words. It is copied at once because each further
    // search call reuses the buffer.
    std::vector<std::string> names{reinterpret_cast<char*>(find + 44)};
    // The limit of 10 ends the loop even if the search never reports its end. The last error is
    // read right after the failing call, before another call can replace it.
    for (int i = 0; i < 10 && ApiCoreFile::FindNextFileA(search, find) == 1; ++i)
      names.push_back(reinterpret_cast<char*>(find + 44));
    EXPECT_EQ(lastError(), 18u) << "ERROR_NO_MORE_FILES";
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.txt", "sub"}));
    EXPECT_EQ(ApiCoreFile::FindClose(search), 1);
    uint8_t wide[QXC::W32::kFindDataWSize] = {};
    const uint64_t txt = ApiCoreFile::FindFirstFileExW(u"C:\\dir\\*.TXT", 0, wide, 0, 0, 0);
    ASSERT_NE(txt, kInvalid);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide + 44)), u"b.txt");
    // b.txt is the single match for the upper-case pattern, so the search is already finished at
    // its second step.
    EXPECT_EQ(ApiCoreFile::FindNextFileW(txt, wide), 0);
    EXPECT_EQ(ApiCoreFile::FindClose(txt), 1);
    EXPECT_EQ(ApiCoreFile::FindFirstFileA("C:\\dir\\*.none", find), kInvalid);
    EXPECT_EQ(lastError(), 2u);

    // The order matters from here on: the directory is refused while it has entries, then the file
    // and the subdirectory go, and the same call succeeds.
    EXPECT_EQ(ApiCoreFile::RemoveDirectoryA("C:\\dir"), 0);
    EXPECT_EQ(lastError(), 145u) << "ERROR_DIR_NOT_EMPTY";
    EXPECT_EQ(ApiCoreFile::DeleteFileW(u"C:\\dir\\b.txt"), 1);
    EXPECT_EQ(ApiCoreFile::RemoveDirectoryW(u"C:\\dir\\sub"), 1);
    EXPECT_EQ(ApiCoreFile::RemoveDirectoryA("C:\\dir"), 1);
  }));
  EXPECT_FALSE(std::filesystem::exists(root_ / "dir"));
}

TEST_F(W32Files, OutputBuffersAreHonouredAndFilePartsPointIntoTheCallersBuffer) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    char path[260];
    std::memset(path, '#', sizeof path);
    char* part = nullptr;
    // The resolved name C:\a\c.txt has 10 characters. A buffer that is too short gets the size
    // with the terminator, 11, while success returns the length without it, 10. The file part
    // starts at index 5, after "C:\a\".
    EXPECT_EQ(ApiCoreFile::GetFullPathNameA("C:\\a\\b\\..\\c.txt", 5, path, &part), 11u) << "the size needed";
    EXPECT_EQ(path[0], '#') << "a short buffer is not written";
    EXPECT_EQ(ApiCoreFile::GetFullPathNameA("C:\\a\\b\\..\\c.txt", sizeof path, path, &part), 10u);
    EXPECT_STREQ(path, "C:\\a\\c.txt");
    EXPECT_EQ(part, path + 5);
    char16_t wide[64];
    char16_t* widePart = nullptr;
    EXPECT_EQ(ApiCoreFile::GetFullPathNameW(u"C:\\x\\y", 64, wide, &widePart), 6u);
    EXPECT_EQ(widePart, wide + 5);

    char16_t drives[8];
    std::fill(std::begin(drives), std::end(drives), u'#');
    // The list is "C:\" with its zero and one more zero to end the list, 5 units in all. Success
    // reports 4, leaving out the final zero.
    EXPECT_EQ(ApiCoreFile::GetLogicalDriveStringsW(2, drives), 5u);
    EXPECT_EQ(drives[0], u'#');
    EXPECT_EQ(ApiCoreFile::GetLogicalDriveStringsW(8, drives), 4u);
    EXPECT_EQ(std::u16string(drives, 5), std::u16string(u"C:\\\0\0", 5));
    EXPECT_EQ(drives[5], u'#') << "nothing past what the list holds";

    char16_t volume[8], system[3];
    std::fill(std::begin(system), std::end(system), u'#');
    uint32_t serial = 0, component = 0, flags = 0;
    // The name needs five units with its terminator. The call fails as a whole and leaves the
    // short buffer as it was.
    EXPECT_EQ(ApiCoreFile::GetVolumeInformationW(u"C:\\", volume, 8, &serial, &component, &flags, system, 3), 0)
        << "\"NTFS\" does not fit in three units";
    EXPECT_EQ(system[0], u'#');
    char16_t systemName[8] = {};
    EXPECT_EQ(ApiCoreFile::GetVolumeInformationW(u"C:\\", volume, 8, &serial, &component, &flags, systemName, 8), 1);
    EXPECT_EQ(std::u16string(systemName), u"NTFS");
    EXPECT_EQ(component, 255u);
    char16_t device[32];
    std::fill(std::begin(device), std::end(device), u'#');
    EXPECT_EQ(ApiCoreFile::QueryDosDeviceW(u"C:", device, 10), 0u);
    EXPECT_EQ(lastError(), 122u) << "ERROR_INSUFFICIENT_BUFFER";
    EXPECT_EQ(device[0], u'#');
    // The path has 23 characters and is followed by two zeros, one for the string and one for the
    // list, which makes 25. The unit at index 25 is therefore the first that must stay untouched.
    EXPECT_EQ(ApiCoreFile::QueryDosDeviceW(u"C:", device, 32), 25u);
    EXPECT_EQ(std::u16string(device), u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(device[25], u'#');
    // The name and its terminator come back, nothing beyond them.
    struct {
      char16_t name[20];
      char16_t canary[240];
    } temp;
    std::fill(std::begin(temp.canary), std::end(temp.canary), u'#');
    // The name takes three characters of the prefix and the low 16 bits of the number, so "abcd"
    // and 0x12345 give abc2345.tmp. With the canary the struct spans 260 units, the MAX_PATH size
    // callers are expected to provide.
    EXPECT_EQ(ApiCoreFile::GetTempFileNameW(u"C:\\t", u"abcd", 0x12345, temp.name), 0x2345u);
    EXPECT_EQ(std::u16string(temp.name), u"C:\\t\\abc2345.tmp");
    EXPECT_EQ(std::u16string(temp.canary, 240), std::u16string(240, u'#'));
    EXPECT_EQ(ApiCoreFile::GetDriveTypeA("C:\\"), 3u);
    EXPECT_EQ(ApiCoreFile::GetDriveTypeW(u"Q:\\"), 1u);
  }));
}

// No task or process is set up here, so these conversions have to work without either.
TEST_F(W32Files, FileTimesConvertNatively) {
  struct Compare {
    FileTime first, second;
    int32_t expected;
  };
  // Each pair is low half, then high half. The values with the top bit set show that both halves
  // compare as unsigned, and the last row shows that the high half decides even when the low one
  // is larger.
  for (const Compare& c : {Compare{{0x80000000, 0}, {0, 0}, 1}, Compare{{0, 0}, {0, 0}, 0},
                           Compare{{0, 0x80000000}, {5, 0}, 1}, Compare{{5, 1}, {0, 0x80000001}, -1}}) {
    EXPECT_EQ(ApiCoreFile::CompareFileTime(&c.first, &c.second), c.expected);
  }
  struct Fields {
    uint64_t ticks;
    SystemTime expected;
  };
  for (const Fields& c : {Fields{0, {1601, 1, 1, 1, 0, 0, 0, 0}},
                          // 2016-06-01 00:00:00.123 UTC, a Wednesday.
                          Fields{131092128001230000ull, {2016, 6, 3, 1, 0, 0, 0, 123}}}) {
    // Ticks are 100 nanoseconds counted from 1601, so the final 1230000 of the second value are
    // 123 milliseconds. In the expected fields the day of the week comes before the day of the
    // month.
    const FileTime time{uint32_t(c.ticks), uint32_t(c.ticks >> 32)};
    SystemTime fields{};
    EXPECT_EQ(ApiCoreFile::FileTimeToSystemTime(&time, &fields), 1);
    EXPECT_EQ(std::memcmp(&fields, &c.expected, sizeof fields), 0) << c.ticks;
  }
  // The top bit of the 64-bit time is set, which is out of range. The conversion must fail without
  // touching the output, hence the 0x5A filling.
  const FileTime beyond{0, 0x80000000};
  SystemTime untouched{};
  std::memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(ApiCoreFile::FileTimeToSystemTime(&beyond, &untouched), 0);
  EXPECT_EQ(untouched.wYear, 0x5A5A);
  FileTime local{};
  const FileTime some{123, 456};
  // Local time equals UTC here: both halves come back unchanged.
  EXPECT_EQ(ApiCoreFile::FileTimeToLocalFileTime(&some, &local), 1);
  EXPECT_EQ(local.dwLowDateTime, 123u);
  EXPECT_EQ(local.dwHighDateTime, 456u);
}

TEST_F(W32Files, EveryFileLibraryBindsTheSameImplementations) {
  QXC::W32Svc* service = QXC::_SingleInstance<QXC::W32Svc>::instance();
  ASSERT_NE(service, nullptr);
  // Answers 0 both for an unknown library and for a name it does not export. The set is searched
  // with a temporary entry that carries just the name, and the function address is taken from the
  // entry found.
  auto function = [&](const char* library, const char* name) -> uint64_t {
    auto it = service->providers.find(QXC::_string<char>(library));
    if (it == service->providers.end()) return 0;
    QXC::_Ptr<QXC::PeFunction> probe(new QXC::PeFunction(0, QXC::_string<char>(name), -1, 0));
    QXC::PeFunctionSet& set = QXC::ExportProvider::exports(it->value);
    auto found = set.find(probe);
    return found != set.end() ? (*found)->function : 0;
  };
  for (const char* name : {"CreateFileA", "ReadFile", "FindFirstFileA", "FileTimeToSystemTime", "SetFilePointerEx"}) {
    SCOPED_TRACE(name);
    // Checked against 0 first, since two failed lookups would otherwise compare as equal.
    const uint64_t own = function("api-ms-win-core-file-l1-1-0.dll", name);
    EXPECT_NE(own, 0u);
    EXPECT_EQ(function("api-ms-win-core-file-l2-1-0.dll", name), own);
    EXPECT_EQ(function("kernel32.dll", name), own);
  }
  // Ties the table to the C++ functions themselves. The comparisons above show that the libraries
  // agree with one another, not what they agree on.
  EXPECT_EQ(function("api-ms-win-core-file-l1-1-0.dll", "CreateFileA"),
            uint64_t(uintptr_t(reinterpret_cast<const void*>(&ApiCoreFile::CreateFileA))));
  EXPECT_EQ(function("kernel32.dll", "DeviceIoControl"),
            uint64_t(uintptr_t(reinterpret_cast<const void*>(&ApiCoreIo::DeviceIoControl))));
  EXPECT_EQ(function("api-ms-win-core-io-l1-1-0.dll", "ReadFile"), 0u) << "the I/O set has its two exports only";
  // The zero stubs of the second file set answer 0 at once.
  using Stub = uint64_t(QXC_W32_MS*)();
  // The address must be known to be nonzero before it is called as a function. The cast uses the
  // calling convention of the exports, which differs from the host's own.
  const uint64_t stub = function("api-ms-win-core-file-l2-1-0.dll", "GetFileInformationByHandleW");
  ASSERT_NE(stub, 0u);
  EXPECT_EQ(reinterpret_cast<Stub>(stub)(), 0u);
}

}  // namespace
}  // namespace orvane_test
