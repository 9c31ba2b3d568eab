// Windows files through the user-mode library's file agent: a task opens,
// writes, seeks, reads and closes files below the drive's root, an
// application opens an XML file the same way, paths that leave the drive are
// refused, and an agent that stops answering or goes away ends the waiting
// request instead of hanging it. A file opened for reading only is a memory
// file of its whole contents; every other open stays a Windows file.
#include "file_fixture.h"

#include "OrvaneDrv.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileagententries.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "krnl0lib/dataservices/filerequest.h"
#include "krnl0lib/dataservices/filesvc.h"
#include "krnl0lib/dataservices/krnlfile.h"
#include "krnl0lib/dataservices/krnlmemfile.h"
#include "krnl0lib/dataservices/krnlwinfile.h"
#include "kernel/handle.h"
#include "qxerror.h"
#include "win32/files.h"

#include "fileagentmemfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;
using QXC::QXF_ALTERNATIVE;
using QXC::QXF_KERNEL_EXEC;

namespace fs = std::filesystem;

// Steps through the alphabet by 7, giving A, H, O, V, C and so on. As 7 and 26 share no factor,
// the text repeats after 26 characters and not sooner, so data shifted by a chunk of 4096 bytes
// (14 more than a multiple of 26) does not match.
std::string pattern(size_t size) {
  std::string text(size, 0);
  for (size_t i = 0; i < size; ++i) text[i] = char('A' + (i * 7) % 26);
  return text;
}

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a test
// that must tell them apart asks fs::exists.
std::string hostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a temporary directory that serves as the root of drive C:, with a data directory
// in it. The agent is not started here: tests of the library's agent call enable(), and the others
// register a SilentAgent in its place.
class FileAgent : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    static std::atomic<int> made{0};
    // The process id separates test programs that run at the same time, and the counter separates
    // the tests within one.
    root_ = fs::temp_directory_path() / ("orvane_agent_" + std::to_string(getpid()) + "_" + std::to_string(made++));
    fs::create_directories(root_ / "data");
    win32::setFileRoot(root_.string());
  }
  // The agent is disabled while its process can still be entered, and the directory is removed
  // last, when nothing serves files from it. The result of the disable is ignored, since some
  // tests never enable the agent.
  void TearDown() override {
    {
      win32::ProcessThread in(*a_);
      ::QX_disableFileAgent();
    }
    FileFixture::TearDown();
    win32::setFileRoot("");
    fs::remove_all(root_);
  }
  // A failed ASSERT leaves this helper and not the test that called it, so the test runs on
  // without an agent and fails at its first open.
  void enable() {
    win32::ProcessThread in(*a_);
    ASSERT_EQ(::QX_enableFileAgent(), 0);
    EXPECT_EQ(::QX_enableFileAgent(), 0x10190000) << "one agent per process";
  }

  fs::path root_;
};

TEST_F(FileAgent, ATaskWritesSeeksReadsAndClosesAWindowsFile) {
  enable();
  win32::ProcessThread in(*a_);
  const std::string text = pattern(10000);
  std::string back(10000, 0), tail(200, 0);
  int32_t h = 0, put = 0, got = 0, gotTail = 0;
  int64_t size = 0, at = 0;
  int32_t codes[8] = {};
  // The task fills codes and returns 0 in every case; the checks follow on the test's thread. A
  // step that fails is therefore seen at its index, and the steps after it have still run.
  ASSERT_EQ(atTaskLevel([&] {
              codes[0] = QX_openFile(&h, 0, "C:\\data\\log.bin", QX_FILE_CREATE | QX_FILE_READ | QX_FILE_WRITE, 1 << 20,
                                     QXF_KERNEL_EXEC);
              codes[1] = QX_writeFile(h, text.data(), int32_t(text.size()), &put, 0);
              // The write left the position at 10000, where a read would find nothing.
              codes[2] = QX_setFileOffset(h, 0, QX_FILE_BEGIN, 0);
              codes[3] = QX_readFile(h, back.data(), int32_t(back.size()), &got, 0);
              codes[4] = QX_getFileSize(h, &size, 0);
              // 100 before the end is 9900, so the following read of 200 bytes gets 100 and leaves
              // the position at 10000, which is taken before the next seek moves it.
              codes[5] = QX_setFileOffset(h, -100, QX_FILE_END, 0);
              codes[6] = QX_readFile(h, tail.data(), int32_t(tail.size()), &gotTail, 0);
              QX_getFileOffset(h, &at, 0);
              QX_setFileOffset(h, 4000, QX_FILE_BEGIN, 0);
              // The cut keeps the 4000 bytes in front of the position set just before.
              codes[7] = QX_closeFile(h, QXF_FILE_CUT);
              return 0;
            }),
            0)
      << reportsText();
  for (int32_t code : codes) EXPECT_EQ(code, 0) << reportsText();
  EXPECT_GT(h, 0);
  EXPECT_EQ(put, 10000);
  EXPECT_EQ(got, 10000);
  EXPECT_EQ(back, text);
  EXPECT_EQ(size, 10000);
  EXPECT_EQ(gotTail, 100) << "a read past the end brings what is there";
  EXPECT_EQ(tail.substr(0, 100), text.substr(9900));
  EXPECT_EQ(at, 10000);
  EXPECT_EQ(hostFile(root_ / "data" / "log.bin"), text.substr(0, 4000)) << "the close cut the file at its position";

  // From the application's thread too, and an open of a file that is not
  // there is the agent's answer.
  int32_t again = 0;
  // The path has no drive letter and still names the file opened as C:\data\log.bin above.
  ASSERT_EQ(QX_openFile(&again, 0, "\\data\\log.bin", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE), 0)
      << reportsText();
  std::string first(16, 0);
  EXPECT_EQ(QX_readFile(again, first.data(), 16, &got, 0), 0);
  EXPECT_EQ(first, text.substr(0, 16));
  EXPECT_EQ(QX_closeFile(again, 0), 0);
  int32_t missing = -1;
  // Starts from -1, so the 0 expected afterwards shows that the failing open wrote the handle.
  EXPECT_EQ(QX_openFile(&missing, 0, "C:\\data\\none.bin", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE),
            QXERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, 0);
}

TEST_F(FileAgent, AnApplicationOpensAnXmlFileThroughTheAgent) {
  enable();
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the agent opens it. The same holds for the files made this way in the tests below.
  std::ofstream(root_ / "data" / "config.xml") << "<config version='2'><port name='eth0'/></config>";
  win32::ProcessThread in(*a_);
  int32_t h = 0;
  ASSERT_EQ(::QX_openXmlFile(&h, 0, "C:\\data\\config.xml", 0), 0) << reportsText();
  int32_t id = -1;
  char name[QX_XML_NAME_SIZE] = {};
  ASSERT_EQ(::QX_enumXmlElements(h, 0, 0, &id, name, 0), 0);
  EXPECT_STREQ(name, "config");
  // The id is passed by value as the parent and by address for the result, so it holds the config
  // element on the way in and the port element on the way out.
  ASSERT_EQ(::QX_enumXmlElements(h, id, 0, &id, name, 0), 0);
  EXPECT_STREQ(name, "port");
  EXPECT_EQ(::QX_closeXmlFile(h, 0), 0);
}

TEST_F(FileAgent, PathsThatLeaveTheDriveAreRefused) {
  enable();
  // Stands beside the drive's root and not below it, so that a path reaching it has left the
  // drive.
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "_outside");
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  // A link inside the root that leads out of it. Its path has no dots and no foreign prefix, so
  // examining the text alone would let it through.
  fs::create_directory_symlink(outside, root_ / "link");
  win32::ProcessThread in(*a_);
  // Names an existing file one level above the root. The second case in the table goes up two
  // levels from data and would land beside the root as well.
  const std::string escape = "..\\" + outside.filename().string() + "\\secret.txt";
  // NUL and COM1 are device names to Windows in any directory and with any extension, and a colon
  // after the file name selects a stream of the file. Those cases name no place outside the drive,
  // yet they are no ordinary files on it either.
  const char* const cases[] = {
      escape.c_str(),
      "C:\\data\\..\\..\\secret.txt",
      "D:\\secret.txt",
      "\\\\server\\share\\secret.txt",
      "\\\\.\\GLOBALROOT\\Device\\Velora-OrvaneDrv-System-Device",
      "\\\\?\\C:\\data\\x.txt",
      "NUL",
      "C:\\data\\COM1.txt",
      "C:\\data\\x.txt:stream",
      "C:\\link\\secret.txt",
  };
  for (const char* path : cases) {
    SCOPED_TRACE(path);
    int32_t h = -1;
    // Asks for create and write as well, so that a path wrongly let through would leave a trace in
    // the directories checked after the loop.
    const int32_t code = QX_openFile(&h, 0, path, QX_FILE_CREATE | QX_FILE_OPEN | QX_FILE_READ | QX_FILE_WRITE, 0,
                                     QXF_ALTERNATIVE);
    EXPECT_EQ(code, QXERROR_ACCESS_FAILED);
    EXPECT_EQ(h, 0);
  }
  EXPECT_EQ(hostFile(outside / "secret.txt"), "secret");
  // The one entry is secret.txt; x.txt or anything else created through the link would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root_.parent_path() / "secret.txt"));
  fs::remove_all(outside);
}

TEST_F(FileAgent, AReadOnlyOpenIsAMemoryFileOfTheWholeFileLockedByTheKernel) {
  enable();
  const std::string text = pattern(10000);
  std::ofstream(root_ / "data" / "ro.bin", std::ios::binary) << text;
  win32::ProcessThread in(*a_);
  int32_t h = 0, got = 0, put = -1;
  int64_t size = 0;
  // Larger than the file by 2000 bytes, to show that the read stops at the file's size.
  std::string back(12000, 0), more(16, 0);
  int32_t codes[5] = {};
  ASSERT_EQ(atTaskLevel([&] {
              // Opened for reading, with no maximum size and without QXF_ALTERNATIVE: the
              // combination that gives a memory file when the file is neither empty nor over the
              // limit.
              codes[0] = QX_openFile(&h, 0, "C:\\data\\ro.bin", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_KERNEL_EXEC);
              codes[1] = QX_readFile(h, back.data(), int32_t(back.size()), &got, 0);
              // The first read consumed the whole file, so this one starts at its end. The count
              // pointer may be null.
              codes[2] = QX_readFile(h, more.data(), int32_t(more.size()), nullptr, 0);
              codes[3] = QX_getFileSize(h, &size, 0);
              codes[4] = QX_writeFile(h, "x", 1, &put, 0);
              return 0;
            }),
            0)
      << reportsText();
  EXPECT_EQ(codes[0], 0) << reportsText();
  {
    // The block gives the reference back before the close, after which the handle must no longer
    // lead to a file.
    _Held<KrnlMemFile> file = _referenceHandleAs<KrnlMemFile>(h);
    ASSERT_NE(file, nullptr) << "a memory file";
    EXPECT_EQ(file->size, 10000);
    EXPECT_EQ(file->capacity, 10000) << "the view is the file";
    EXPECT_EQ(file->readable, 1);
    EXPECT_EQ(file->writable, 0);
    uint64_t physical = 0;
    EXPECT_TRUE(windows_.memory().physicalOf(reinterpret_cast<void*>(uintptr_t(file->sysAddress)), &physical))
        << "the agent's view is locked into system space";
  }
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(got, 10000) << "a read is cut at the size";
  EXPECT_EQ(back.substr(0, 10000), text);
  EXPECT_EQ(codes[2], QXERROR_FILE) << "end of file";
  EXPECT_EQ(codes[3], 0);
  EXPECT_EQ(size, 10000);
  EXPECT_EQ(codes[4], QXERROR_ACCESS_FAILED) << "not opened for writing";
  // The cut flag on a file without write access does not make the close fail.
  EXPECT_EQ(atTaskLevel([&] { return QX_closeFile(h, QXF_FILE_CUT); }), 0);
  EXPECT_EQ(_referenceHandleAs<KrnlFile>(h), nullptr);
  EXPECT_EQ(hostFile(root_ / "data" / "ro.bin"), text) << "a read-only file is never cut";
}

TEST_F(FileAgent, OpensAMemoryFileCannotServeStayWindowsFilesAndTheirWritesReachTheFile) {
  enable();
  std::ofstream(root_ / "data" / "empty.bin", std::ios::binary).flush();
  // One byte more than the limit, the smallest size that must not become a memory file. The marker
  // replaces six characters with six, so the size stays as it is.
  std::string large(size_t(orvanedrv::kMemFileLimit) + 1, 'L');
  large.replace(0, 6, "LARGE!");
  std::ofstream(root_ / "data" / "large.bin", std::ios::binary) << large;
  std::ofstream(root_ / "data" / "old.txt", std::ios::binary) << "0123456789";
  win32::ProcessThread in(*a_);
  struct Case {
    const char* what;
    const char* path;
    uint32_t mode;
    int64_t maxSize;
    uint32_t flags;
  };
  // Each row breaks one condition for a memory file: the flag asks for the Windows file, there is
  // nothing to map, the file is too large, or the open is for writing. Rows one and four use the
  // same file, so the file itself does not decide it.
  const Case cases[] = {
      {"the Windows file asked for", "C:\\data\\old.txt", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE},
      {"an empty file", "C:\\data\\empty.bin", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_KERNEL_EXEC},
      {"a file over the limit", "C:\\data\\large.bin", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_KERNEL_EXEC},
      {"an open for writing", "C:\\data\\old.txt", QX_FILE_OPEN | QX_FILE_READ | QX_FILE_WRITE, 0, QXF_KERNEL_EXEC},
      {"a new file with a maximum size", "C:\\data\\new.txt", QX_FILE_CREATE | QX_FILE_WRITE, 4096, QXF_KERNEL_EXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t h = 0;
    ASSERT_EQ(atTaskLevel([&] { return QX_openFile(&h, 0, c.path, int32_t(c.mode), c.maxSize, int32_t(c.flags)); }), 0)
        << reportsText();
    // A memory file would give null here, because the handle is looked up as the other class.
    EXPECT_NE(_referenceHandleAs<KrnlWinFile>(h), nullptr) << "a Windows file";
    EXPECT_EQ(atTaskLevel([&] { return QX_closeFile(h, 0); }), 0);
  }

  // A file over the limit still reads, through the transfer buffer.
  int32_t h = 0, got = 0;
  std::string first(6, 0);
  ASSERT_EQ(atTaskLevel([&] {
              const int32_t code = QX_openFile(&h, 0, "C:\\data\\large.bin", QX_FILE_OPEN | QX_FILE_READ, 0,
                                               QXF_KERNEL_EXEC);
              // Reads only after a successful open and otherwise hands back the open's code, so
              // the assertion shows the first failure.
              return code != 0 ? code : QX_readFile(h, first.data(), 6, &got, 0);
            }),
            0);
  EXPECT_EQ(first, "LARGE!");
  EXPECT_EQ(atTaskLevel([&] { return QX_closeFile(h, 0); }), 0);

  // Every write is in the file by the time the close returns.
  int32_t put = 0;
  // Each step runs only when the one before it succeeded, and code keeps the first failure.
  // "written" is put at 0, then the seek back lets "W" replace its first byte alone, giving
  // "Written".
  ASSERT_EQ(atTaskLevel([&] {
              int32_t code = QX_openFile(&h, 0, "C:\\data\\new.txt", QX_FILE_CREATE | QX_FILE_WRITE, 4096,
                                         QXF_KERNEL_EXEC);
              if (code == 0) code = QX_writeFile(h, "written", 7, &put, 0);
              if (code == 0) code = QX_setFileOffset(h, 0, QX_FILE_BEGIN, 0);
              if (code == 0) code = QX_writeFile(h, "W", 1, &put, 0);
              if (code == 0) code = QX_closeFile(h, 0);
              return code;
            }),
            0)
      << reportsText();
  EXPECT_EQ(hostFile(root_ / "data" / "new.txt"), "Written");
}

// Sends the agent's close request directly through FileSvc, with handles that are open in the
// process but belong to no memory file. The agent has to compare the handle with those it made
// itself; closing whatever it is given would close an event or another file.
TEST_F(FileAgent, AForgedMemoryFileCloseOfAHandleTheAgentDidNotMakeClosesNothing) {
  enable();
  std::ofstream(root_ / "data" / "ro.txt", std::ios::binary) << "memory file";
  std::ofstream(root_ / "data" / "win.txt", std::ios::binary) << "windows file";
  win32::ProcessThread in(*a_);
  int32_t memory = 0, windows = 0, event = 0;
  ASSERT_EQ(::QX_createEvent(&event, nullptr, 0), 0);
  ASSERT_EQ(atTaskLevel([&] {
              int32_t code = QX_openFile(&memory, 0, "C:\\data\\ro.txt", QX_FILE_OPEN | QX_FILE_READ, 0,
                                         QXF_KERNEL_EXEC);
              if (code == 0)
                code = QX_openFile(&windows, 0, "C:\\data\\win.txt", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE);
              return code;
            }),
            0)
      << reportsText();
  // Without a real memory file open, the refusals below would prove nothing about how the agent
  // finds its own.
  ASSERT_NE(_referenceHandleAs<KrnlMemFile>(memory), nullptr);
  const int32_t forged[] = {event, windows};
  for (int32_t handle : forged) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(atTaskLevel([&] { return FileSvc::instance()->closeFileRequest(handle, 0); }), QXERROR_INVALID_HANDLE);
  }
  // The lengths are those of the two texts, 11 and 12, so each read can take its file whole.
  std::string a(11, 0), b(12, 0);
  int32_t got = 0;
  EXPECT_EQ(atTaskLevel([&] {
              int32_t code = QX_readFile(memory, a.data(), 11, &got, 0);
              if (code == 0) code = QX_readFile(windows, b.data(), 12, &got, 0);
              return code;
            }),
            0);
  EXPECT_EQ(a, "memory file") << "the memory file's view is still there";
  EXPECT_EQ(b, "windows file") << "the Windows file is still open";
  // The bitwise or calls both closes even when the first fails, and gives 0 only when both do.
  EXPECT_EQ(atTaskLevel([&] { return QX_closeFile(memory, 0) | QX_closeFile(windows, 0); }), 0);
  ::QX_closeEvent(event);
}

// An agent of the test that registers its pipes and events and never
// answers: the kernel's wait must end on its own.
struct SilentAgent {
  // Uses EXPECT throughout, because gtest's ASSERT returns from the function and cannot stand in a
  // constructor. Both pipes hold items of exactly one FileRequestData, the size the kernel
  // requires of them.
  SilentAgent() {
    EXPECT_EQ(::QX_createPipe(&requestPipe, nullptr, int32_t(sizeof(FileRequestData)), 4, 0, 0), 0);
    EXPECT_EQ(::QX_createPipe(&replyPipe, nullptr, int32_t(sizeof(FileRequestData)), 4, 0, 0), 0);
    EXPECT_EQ(::QX_createEvent(&requestEvent, nullptr, 0), 0);
    EXPECT_EQ(::QX_createEvent(&replyEvent, nullptr, int32_t(QXF_KERNEL_EXEC)), 0);
    // The order is the registration's own: both events, then both pipes, request before reply. The
    // cast to uint32_t keeps a handle from being sign-extended into the upper half of the word.
    const uint64_t words[4] = {uint32_t(requestEvent), uint32_t(replyEvent), uint32_t(requestPipe),
                               uint32_t(replyPipe)};
    EXPECT_EQ(QX_callDriver(QX_API_CODE_CLASSIC(kFileAgentSlotRegister), words, 4), 0);
  }
  // Unregisters before the handles are closed, so the kernel is not left with a registration whose
  // pipes and events are gone.
  ~SilentAgent() {
    // C++ has no array of length zero, so there is one element, and the call passes a count of 0.
    const uint64_t none[1] = {0};
    QX_callDriver(QX_API_CODE_CLASSIC(kFileAgentSlotUnregister), none, 0);
    // A test that removes the pipe itself sets the member to 0, so it is not removed twice.
    if (requestPipe != 0) ::QX_removePipe(requestPipe);
    ::QX_removePipe(replyPipe);
    ::QX_closeEvent(requestEvent);
    ::QX_closeEvent(replyEvent);
  }
  int32_t requestPipe = 0, replyPipe = 0, requestEvent = 0, replyEvent = 0;
};

// QXF_ALTERNATIVE settles on a Windows file, so the tests with their own agent do not depend on
// how a memory file is opened.
int32_t openFrom(const char* path, int32_t* h) {
  return QX_openFile(h, 0, path, QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE);
}

TEST_F(FileAgent, AppendTruncateAndRemoveReachTheFile) {
  enable();
  std::ofstream(root_ / "data" / "a.txt") << "0123456789";
  win32::ProcessThread in(*a_);
  int32_t h = 0, put = 0;
  const uint32_t write = QX_FILE_OPEN | QX_FILE_WRITE;
  // The open places the position at the end, so "ab" follows the ten digits. The truncating open
  // further down drops all twelve characters before "new" is written.
  ASSERT_EQ(QX_openFile(&h, 0, "C:\\data\\a.txt", write | QX_FILE_APPEND, 0, QXF_ALTERNATIVE), 0) << reportsText();
  EXPECT_EQ(QX_writeFile(h, "ab", 2, &put, 0), 0);
  EXPECT_EQ(QX_closeFile(h, 0), 0);
  EXPECT_EQ(hostFile(root_ / "data" / "a.txt"), "0123456789ab");
  ASSERT_EQ(QX_openFile(&h, 0, "C:\\data\\a.txt", write | QX_FILE_TRUNCATE, 0, QXF_ALTERNATIVE), 0);
  EXPECT_EQ(QX_writeFile(h, "new", 3, &put, 0), 0);
  EXPECT_EQ(QX_closeFile(h, 0), 0);
  EXPECT_EQ(hostFile(root_ / "data" / "a.txt"), "new");
  ASSERT_EQ(QX_openFile(&h, 0, "C:\\data\\a.txt", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE), 0);
  // The file is open for reading only, and the removal works all the same.
  EXPECT_EQ(atTaskLevel([&] { return _referenceHandleAs<KrnlFile>(h)->closeAndRemove(); }), 0);
  EXPECT_FALSE(fs::exists(root_ / "data" / "a.txt")) << "closed and removed";
}

TEST_F(FileAgent, TheRegistrationTakesOnlyEventsAndPipesAndItsPipesMustHoldARecord) {
  win32::ProcessThread in(*a_);
  SilentAgent agent;
  // Returns the driver's code instead of checking it, since most of the calls below are expected
  // to be refused.
  auto registerWith = [](int32_t requestEvent, int32_t replyEvent, int32_t requestPipe, int32_t replyPipe) {
    const uint64_t words[4] = {uint32_t(requestEvent), uint32_t(replyEvent), uint32_t(requestPipe),
                               uint32_t(replyPipe)};
    return QX_callDriver(QX_API_CODE_CLASSIC(kFileAgentSlotRegister), words, 4);
  };
  EXPECT_EQ(registerWith(agent.requestPipe, agent.replyEvent, agent.requestPipe, agent.replyPipe),
            QXERROR_INVALID_HANDLE)
      << "a pipe as an event";
  EXPECT_EQ(registerWith(agent.requestEvent, agent.replyEvent, agent.requestEvent, agent.replyPipe),
            QXERROR_INVALID_HANDLE)
      << "an event as a pipe";
  EXPECT_EQ(registerWith(agent.requestEvent, agent.replyEvent, 0x7FFF, agent.replyPipe), QXERROR_INVALID_HANDLE)
      << "a handle of nothing";

  // A second registration replaces the first: here one whose request pipe
  // holds items shorter than a record, which every request then finds.
  int32_t small = 0;
  ASSERT_EQ(::QX_createPipe(&small, nullptr, 64, 4, 0, 0), 0);
  ASSERT_EQ(registerWith(agent.requestEvent, agent.replyEvent, small, agent.replyPipe), 0);
  int32_t h = -1;
  ReportedErrors::clear();
  // The request fails while it is being put into the pipe, before any wait begins, so this test
  // needs no answering agent and no passing time.
  EXPECT_EQ(atTaskLevel([&] { return openFrom("C:\\x.txt", &h); }), 0x10111000);
  EXPECT_TRUE(reported(0x10111000, "Could not get pipe memory."));
  EXPECT_TRUE(reported(0x10111000, "FileSvc::openFileRequest; Failed to put FileRequestData"));

  // A request pipe whose header the application rewrote after registering it.
  ASSERT_EQ(registerWith(agent.requestEvent, agent.replyEvent, agent.requestPipe, agent.replyPipe), 0);
  auto* header = static_cast<int32_t*>(::QX_getPipeView(agent.requestPipe));
  ASSERT_NE(header, nullptr);
  const int32_t kind = header[0];
  // Flipping the lowest bit gives a different value whatever the kind is. The kernel sees it
  // because the view is the pipe's own memory, and so it has to check the header at each request
  // and not just at the registration.
  header[0] = kind ^ 1;  // another kind
  EXPECT_EQ(atTaskLevel([&] { return openFrom("C:\\x.txt", &h); }), 0x10111000);
  // Restored so that the agent's destructor removes an intact pipe.
  header[0] = kind;
  ::QX_removePipe(small);
}

TEST_F(FileAgent, AnAgentThatStopsAnsweringEndsTheRequestAfterItsLimitAndItsLateReplyIsSkipped) {
  win32::ProcessThread in(*a_);
  // The real-time processor is brought up while time still runs in steps:
  // its boot has a limit of its own that jumping time would pass.
  ASSERT_EQ(atTaskLevel([] { return 0; }), 0);
  // Time runs from deadline to deadline: the limit's hundred slices pass at once.
  running_.reset();
  running_ = std::make_unique<Ticker>(machine_.clock(), Ticker::kDeadlines);
  SilentAgent silent;
  int32_t h = -1;
  ReportedErrors::clear();
  const uint64_t before = machine_.clock().now();
  EXPECT_EQ(atTaskLevel([&] { return openFrom("C:\\late.txt", &h); }), QXERROR_TIMEOUT);
  // The limit runs on the task's master clock, which the driver calibrates
  // against the machine's: over 10 s the two may differ by a fraction of a
  // millisecond.
  EXPECT_GE(machine_.clock().now() - before, machine::Clock::kUnitsPerSecond * 10 - machine::Clock::kUnitsPerSecond / 100)
      << "waited its 10 s";
  EXPECT_TRUE(reported(QXERROR_TIMEOUT, "FileSvc; no answer from the file agent")) << reportsText();
  EXPECT_TRUE(reported(QXERROR_TIMEOUT, "FileSvc::openFileRequest; Failed to get FileRequestData"));
  EXPECT_EQ(h, 0);

  // The agent wakes up: it answers the late request, then the next one.
  // The kernel skips the first reply and takes the second.
  std::atomic<bool> stop{false};
  // The request that timed out is still in the request pipe, so the first record this thread takes
  // is the old one. It sends each record back with nothing but the result changed, which leaves
  // intact whatever ties a reply to its request.
  std::thread agent([&] {
    win32::ProcessThread serving(*a_);
    int32_t answered = 0;
    while (!stop.load() && answered < 2) {
      FileRequestData r;
      // A failed get means that the pipe is empty. The wait has a limit, so the loop comes round
      // to look at stop even when no request arrives.
      if (::QX_getPipe(silent.requestPipe, &r, 1, nullptr, 0) != 0) {
        ::QX_waitForEvent(silent.requestEvent, QX_FLAG_QUIET, 100000);
        continue;
      }
      // Two different codes, so the value the open returns tells which of the replies was taken.
      r.result = answered == 0 ? 0x10111111 : 0x10222222;
      ::QX_putPipe(silent.replyPipe, &r, 1, nullptr, 0);
      ::QX_setEvent(silent.replyEvent);
      ++answered;
    }
  });
  EXPECT_EQ(atTaskLevel([&] { return openFrom("C:\\next.txt", &h); }), 0x10222222) << "the second request's reply";
  // The thread ends by itself after two answers; this ends it when fewer requests came, so that
  // the join returns.
  stop = true;
  agent.join();
}

TEST_F(FileAgent, AnAgentGoneInTheMiddleOfARequestEndsItsWait) {
  win32::ProcessThread in(*a_);
  SilentAgent silent;
  std::thread remover([&] {
    win32::ProcessThread removing(*a_);
    // Once the request is in the pipe and the kernel waits.
    while (::QX_waitForEvent(silent.requestEvent, QX_FLAG_QUIET, 100000) != 0) {
    }
    ::QX_removePipe(silent.requestPipe);
    // Keeps the destructor from removing the pipe again. The join below comes before the
    // destructor runs, so the two threads do not touch the member at the same time.
    silent.requestPipe = 0;
  });
  int32_t h = -1;
  ReportedErrors::clear();
  // The code differs from the silent agent's QXERROR_TIMEOUT: the wait noticed the missing pipe
  // and did not run to its limit.
  EXPECT_EQ(atTaskLevel([&] { return openFrom("C:\\gone.txt", &h); }), QXERROR_DEVICE_GONE) << reportsText();
  remover.join();
  EXPECT_TRUE(reported(QXERROR_DEVICE_GONE, "FileSvc::openFileRequest; Failed to get FileRequestData"));
}

TEST_F(FileAgent, AnAgentsHostileRepliesMoveNoDataPastTheBuffers) {
  win32::ProcessThread in(*a_);
  SilentAgent scribbler;
  // Every reply claims the most it can: a huge count and a handle of no file.
  std::atomic<bool> stop{false};
  // Set from the test's thread while the agent runs, so it is atomic. It is 0 until the event
  // exists, and no request is made before that.
  std::atomic<int32_t> replyHandle{0};
  std::thread agent([&] {
    win32::ProcessThread serving(*a_);
    while (!stop.load()) {
      FileRequestData r;
      if (::QX_getPipe(scribbler.requestPipe, &r, 1, nullptr, 0) != 0) {
        ::QX_waitForEvent(scribbler.requestEvent, QX_FLAG_QUIET, 100000);
        continue;
      }
      // Every request is answered with success, so no error code stops the kernel early and it has
      // to judge the handle and the length by themselves. Reads claim 2147483647 bytes, all other
      // requests -5.
      r.result = 0;
      r.file = replyHandle.load();
      r.setLength(r.kind == kFileRequestRead ? 0x7FFFFFFF : -5);
      ::QX_putPipe(scribbler.replyPipe, &r, 1, nullptr, 0);
      ::QX_setEvent(scribbler.replyEvent);
    }
  });
  // A valid handle of the same process, so the open is refused for the object's type and not
  // because the handle names nothing.
  int32_t event = 0;
  ASSERT_EQ(::QX_createEvent(&event, nullptr, 0), 0);
  replyHandle = event;
  int32_t h = -1;
  EXPECT_EQ(openFrom("C:\\x.txt", &h), QXERROR_WRONG_TYPE) << "a handle of no file object";
  EXPECT_EQ(h, 0);
  ::QX_closeEvent(event);

  // A Windows file whose reads come back claiming 2 GiB: each chunk is cut
  // to what was asked, and the bytes past the caller's length stay as they were.
  _Held<KrnlWinFile> file;
  // Made directly and not by an open, because this agent's replies never carry a handle that an
  // open would accept.
  ASSERT_EQ(_allocHandle(&file, _string<char>(), 0, uint32_t(1)), 0);
  // The last 1000 bytes lie beyond the 5000 asked for and show any copy that trusts the reply's
  // length.
  std::vector<char> data(6000, 'z');
  int32_t got = 0;
  EXPECT_EQ(QX_readFile(file->getHandle(), data.data(), 5000, &got, 0), 0);
  EXPECT_EQ(got, 5000);
  EXPECT_EQ(std::string(data.data() + 5000, 1000), std::string(1000, 'z'));
  // Starts at -1, so the 0 below is written by the call: the -5 from the reply is neither passed
  // on nor subtracted from what is left.
  int32_t put = -1;
  EXPECT_EQ(QX_writeFile(file->getHandle(), data.data(), 100, &put, 0), 0);
  EXPECT_EQ(put, 0) << "a negative count is none";
  // The flag has to be set before the join, since this agent's loop has no other way to end.
  stop = true;
  agent.join();
  EXPECT_EQ(QX_closeFile(file->getHandle(), 0), 0);
}

}  // namespace
}  // namespace orvane_test
