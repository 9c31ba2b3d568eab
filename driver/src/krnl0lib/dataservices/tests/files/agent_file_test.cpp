// Memory files and Windows files made as the file agent makes them (from
// the agent's own process), and the requests they send it. A recording
// agent of the test, registered through the agent's dispatch entry, serves
// the real pipes and events in a's process and answers each request record
// as the agent would, from a file held in memory.
#include "file_fixture.h"

#include "OrvaneDrv.h"
#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileagententries.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "krnl0lib/dataservices/filerequest.h"
#include "krnl0lib/dataservices/filesvc.h"
#include "krnl0lib/dataservices/krnlmemfile.h"
#include "krnl0lib/dataservices/krnlwinfile.h"
#include "nt/mm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;
// The driver's flags, not the interface library's of the same names.
using QXC::QXF_ALTERNATIVE;
using QXC::QXF_KERNEL_EXEC;
using QXC::QXF_NO_CHECK;
using QXC::QXF_USER_EXEC;

// What a memory file answers for a read at its size, a write at its capacity and a seek to before
// its start.
constexpr int32_t kEndOfFile = 0x103D0000;

// The agent's side of the exchange: one file of bytes, every record kept.
struct Agent {
  // Copied before serve changes the record, and kept even for an exchange that then fails. No lock
  // guards the agent's state: the serving thread changes it during a driver call, and the tests
  // touch it between calls.
  std::vector<FileRequestData> requests;  // as they came
  std::string file;
  // Moved by plain reads, plain writes and seeks; the ReadAt and WriteAt kinds carry their own
  // position and leave this one alone.
  int64_t position = 0;
  // Given to the driver when the file object is made; it comes back in the file field of that
  // object's requests.
  int32_t fileId = 7;
  // Changes to a reply.
  int32_t openHandle = 0;
  // For a write this is also the number of bytes stored, so the file and the reply agree.
  int32_t replyShort = -1;   // bytes answered to each read or write, -1: all
  // Added to read replies alone; no extra bytes are copied for it.
  int32_t replyExtra = 0;    // bytes claimed beyond the chunk
  int32_t failKind = -1;     // a kind whose exchange fails
  // The value never reaches the kernel: non-zero just withholds the reply. With 0 here, a record
  // of failKind would go back unchanged as its own reply.
  int32_t failCode = 0;

  // Works on the record in place, so that the request becomes the reply. Returns 0 when the record
  // is to be sent back.
  int32_t serve(FileRequestData* r) {
    requests.push_back(*r);
    if (int32_t(r->kind) == failKind) return failCode;
    // An address in the agent's process, which can be used directly because the serving thread is
    // attached to that process.
    uint8_t* buffer = reinterpret_cast<uint8_t*>(uintptr_t(r->buffer()));
    const int32_t asked = r->length();
    auto count = [&](int32_t possible) { return replyShort >= 0 && replyShort < possible ? replyShort : possible; };
    switch (r->kind) {
      case kFileRequestOpen: r->file = openHandle; break;
      case kFileRequestRead:
      case kFileRequestReadAt: {
        const int64_t at = r->kind == kFileRequestReadAt ? r->position() : position;
        // A position at or past the end leaves 0 bytes. With 10000 bytes and a position of 8192,
        // 1808 are left.
        const int64_t left = at < int64_t(file.size()) ? int64_t(file.size()) - at : 0;
        const int32_t n = count(int32_t(std::min<int64_t>(asked, left)));
        std::memcpy(buffer, file.data() + at, size_t(n));
        if (r->kind == kFileRequestRead) position += n;
        // The claim can exceed what was copied: a ReadAt of 10 bytes at 9995 in a file of 10000
        // copies 5, and with replyExtra 5000 it claims 5005.
        r->setLength(n + replyExtra);
        break;
      }
      case kFileRequestWrite:
      case kFileRequestWriteAt: {
        const int64_t at = r->kind == kFileRequestWriteAt ? r->position() : position;
        const int32_t n = count(asked);
        // A write past the end grows the file, with zeros in any gap; a write inside it never
        // shortens it.
        if (file.size() < size_t(at + n)) file.resize(size_t(at + n));
        std::memcpy(file.data() + at, buffer, size_t(n));
        if (r->kind == kFileRequestWrite) position += n;
        r->setLength(n);
        break;
      }
      case kFileRequestSeek:
        // The mode picks the base and the offset is added without a range check: from the end of
        // 5020 bytes, -3 gives 5017.
        position = (r->seekMode() == QX_FILE_END       ? int64_t(file.size())
                    : r->seekMode() == QX_FILE_CURRENT ? position
                                                       : 0) +
                   r->seekOffset();
        // The reply reuses the offset field for the resulting absolute position.
        r->setSeekOffset(position);
        break;
      // The size travels back in the position field.
      case kFileRequestGetSize: r->setPosition(int64_t(file.size())); break;
      // Other kinds, closes among them, need no data in the reply, just the zero result below.
      default: break;
    }
    r->result = 0;
    return 0;
  }
};

// Serves agent's answers on the agent's pipes and events of the calling
// thread's process: an exchange that fails puts no reply, so the kernel
// finds the reply pipe empty.
class RecordingAgent {
 public:
  // Must run on a thread attached to the process that is to be the agent, since that process is
  // remembered for the serving thread. The thread starts last, when all four handles it uses are
  // set.
  explicit RecordingAgent(Agent& logic) : logic_(logic), process_(&win32::Process::current()) {
    EXPECT_EQ(::QX_createPipe(&requestPipe, nullptr, int32_t(sizeof(FileRequestData)), 4, 0, 0), 0);
    EXPECT_EQ(::QX_createPipe(&replyPipe, nullptr, int32_t(sizeof(FileRequestData)), 4, 0, 0), 0);
    EXPECT_EQ(::QX_createEvent(&requestEvent, nullptr, 0), 0);
    // The serving thread waits on the request event and sets this one; of the two, this one is
    // made with QXF_KERNEL_EXEC.
    EXPECT_EQ(::QX_createEvent(&replyEvent, nullptr, int32_t(QXF_KERNEL_EXEC)), 0);
    EXPECT_EQ(registerAs(requestEvent, replyEvent, requestPipe, replyPipe), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingAgent() {
    // The thread has to end before its pipes and events are closed. It sees the flag at the latest
    // when its current wait times out and the requests already queued are served.
    stop_ = true;
    thread_.join();
    // The call takes no arguments, as the count of 0 says; the array just supplies a pointer.
    const uint64_t none[1] = {0};
    QX_callDriver(QX_API_CODE_CLASSIC(kFileAgentSlotUnregister), none, 0);
    ::QX_removePipe(requestPipe);
    ::QX_removePipe(replyPipe);
    ::QX_closeEvent(requestEvent);
    ::QX_closeEvent(replyEvent);
  }
  // Static and free of checks, so that a test can also register handles that no recorder would
  // use, such as a zero reply event. The order of the words is request event, reply event, request
  // pipe, reply pipe.
  static int32_t registerAs(int32_t request, int32_t reply, int32_t requestPipe, int32_t replyPipe) {
    const uint64_t words[4] = {uint32_t(request), uint32_t(reply), uint32_t(requestPipe), uint32_t(replyPipe)};
    return QX_callDriver(QX_API_CODE_CLASSIC(kFileAgentSlotRegister), words, 4);
  }
  int32_t requestPipe = 0, replyPipe = 0, requestEvent = 0, replyEvent = 0;

 private:
  void serve() {
    // A new thread has to be attached first: the handles and the buffer addresses in the records
    // belong to this process.
    win32::ProcessThread in(*process_);
    while (!stop_.load()) {
      // A timeout also ends up here, which is how the loop gets to look at stop_ when no requests
      // come.
      if (::QX_waitForEvent(requestEvent, QX_FLAG_QUIET, 100000) != 0) continue;
      FileRequestData record;
      // Empties the pipe on each wake-up, so that records which arrived close together don't
      // depend on one event each.
      while (::QX_getPipe(requestPipe, &record, 1, nullptr, 0) == 0) {
        const int32_t code = logic_.serve(&record);
        // The reply goes in before the event is set, so the woken kernel finds it. The event is
        // set after a failure too; otherwise the kernel would be left waiting for it.
        if (code == 0) ::QX_putPipe(replyPipe, &record, 1, nullptr, 0);
        ::QX_setEvent(replyEvent);
      }
    }
  }
  Agent& logic_;
  win32::Process* process_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AgentFiles : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    win32::ProcessThread in(*a_);
    // Made while this thread is in a, which makes a the agent's process.
    recorder_ = std::make_unique<RecordingAgent>(agent_);
  }
  void TearDown() override {
    {
      win32::ProcessThread in(*a_);
      // The recorder closes its handles here, so this too has to run in a, and before the base
      // fixture takes the processes down.
      recorder_.reset();
    }
    FileFixture::TearDown();
  }
  // A Windows file object made by the agent's process for file id 7.
  int32_t makeWinFile() {
    // This reference ends with the function; the handle stays valid until it is closed.
    _Held<KrnlWinFile> made;
    EXPECT_EQ(_allocHandle(&made, _string<char>(), 0, uint32_t(agent_.fileId)), 0);
    return made != nullptr ? made->getHandle() : 0;
  }
  // The agent's view of a file: application memory of a, and its record
  // with the view address at byte 64.
  struct View {
    uint8_t* memory = nullptr;
    uint8_t* record = nullptr;
  };
  // Allocates in the current process, so the caller must be attached to the one that will own the
  // file. The record takes the first page and the view starts on the next.
  static View appView(SIZE_T size) {
    View v;
    PVOID base = nullptr;
    SIZE_T bytes = size + 4096;
    EXPECT_EQ(ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE),
              0);
    v.record = static_cast<uint8_t*>(base);
    v.memory = v.record + 4096;
    const uint64_t address = uint64_t(uintptr_t(v.memory));
    // The pages arrive zeroed, so the view address is the one thing set in the record.
    std::memcpy(v.record + 64, &address, sizeof address);
    return v;
  }
  // Through the agent's entry, as the agent's own call.
  int32_t makeMemFile(const View& v, int64_t size, int64_t capacity, uint32_t mode) {
    // The handle, size and capacity are passed by address, the mode by value. The result is the
    // error code if the call fails, otherwise the handle.
    uint32_t handle = 0;
    const uint64_t words[5] = {uint64_t(uintptr_t(&handle)), uint64_t(uintptr_t(v.record)),
                               uint64_t(uintptr_t(&size)), uint64_t(uintptr_t(&capacity)), mode};
    const int32_t code = QX_callDriver(QX_API_CODE_CLASSIC(kFileAgentSlotCreateMemFile), words, 5);
    return code != 0 ? code : int32_t(handle);
  }

  // Declared before the recorder, which keeps a reference to it, and so destroyed after it.
  Agent agent_;
  std::unique_ptr<RecordingAgent> recorder_;
};

TEST_F(AgentFiles, AWindowsFileReadIsChunkedThroughTheTransferBuffer) {
  win32::ProcessThread in(*a_);
  agent_.file.assign(10000, 0);
  // The 26-letter pattern doesn't divide 4096, so the three chunks begin with a, o and c, and a
  // swapped or repeated chunk would show.
  for (size_t i = 0; i < agent_.file.size(); ++i) agent_.file[i] = char('a' + i % 26);
  const int32_t h = makeWinFile();
  ASSERT_NE(h, 0);
  std::vector<char> data(12000, 0);
  int32_t got = 0;
  ASSERT_EQ(QX_readFile(h, data.data(), 10000, &got, 0), 0) << reportsText();
  EXPECT_EQ(got, 10000);
  EXPECT_EQ(std::string(data.data(), 10000), agent_.file);
  ASSERT_EQ(agent_.requests.size(), 3u);
  // Chunks of 4096: two make 8192, which leaves 1808 of the 10000 bytes.
  const int32_t lengths[] = {4096, 4096, 1808};
  _Held<KrnlWinFile> file = _referenceHandleAs<KrnlWinFile>(h);
  for (size_t i = 0; i < 3; ++i) {
    const FileRequestData& r = agent_.requests[i];
    EXPECT_EQ(r.kind, uint32_t(kFileRequestRead));
    EXPECT_EQ(r.file, 7);
    EXPECT_EQ(r.length(), lengths[i]);
    EXPECT_EQ(r.buffer(), file->appBuffer) << "the agent's own address of the transfer buffer";
  }

  // A reply with fewer bytes than asked ends the read; one that claims more
  // is cut to the chunk.
  agent_.requests.clear();
  // The first read left the agent's position at 10000, where a further read would find nothing.
  agent_.position = 0;
  agent_.replyShort = 100;
  ASSERT_EQ(QX_readFile(h, data.data(), 10000, &got, 0), 0);
  EXPECT_EQ(got, 100);
  EXPECT_EQ(agent_.requests.size(), 1u);
  agent_.replyShort = -1;
  agent_.replyExtra = 5000;
  agent_.position = 0;
  uint32_t done = 0;
  // Just as long as the request, so taking the claimed count at face value would run past its end.
  std::vector<char> small(10, 0);
  EXPECT_EQ(atTaskLevel([&] { return file->readAt(9995, small.data(), 10, &done); }), 0);
  EXPECT_EQ(done, 10u) << "a count beyond the chunk is taken as the chunk";
}

TEST_F(AgentFiles, AWindowsFileWriteSendsEveryChunkAndSeekAndSizeAskTheAgent) {
  win32::ProcessThread in(*a_);
  const int32_t h = makeWinFile();
  std::string text(5000, 'w');
  int32_t put = 0;
  ASSERT_EQ(QX_writeFile(h, text.data(), int32_t(text.size()), &put, 0), 0);
  EXPECT_EQ(put, 5000);
  EXPECT_EQ(agent_.file, text);
  ASSERT_EQ(agent_.requests.size(), 2u);
  // 5000 bytes less the first chunk of 4096.
  EXPECT_EQ(agent_.requests[1].length(), 904);

  agent_.requests.clear();
  // Unlike a short read, a short write doesn't stop the transfer. The 20 bytes land at 5000, which
  // makes the file 5020 bytes long for the seek and the size below.
  agent_.replyShort = 10;
  ASSERT_EQ(QX_writeFile(h, text.data(), int32_t(text.size()), &put, 0), 0);
  EXPECT_EQ(put, 20) << "two chunks of which 10 bytes each were taken";
  EXPECT_EQ(agent_.requests.size(), 2u) << "every chunk is sent";

  agent_.requests.clear();
  EXPECT_EQ(QX_setFileOffset(h, -3, QX_FILE_END, 0), 0);
  ASSERT_EQ(agent_.requests.size(), 1u);
  EXPECT_EQ(agent_.requests[0].kind, uint32_t(kFileRequestSeek));
  EXPECT_EQ(agent_.requests[0].seekMode(), uint32_t(QX_FILE_END));
  EXPECT_EQ(agent_.requests[0].seekOffset(), -3);
  int64_t at = 0;
  EXPECT_EQ(QX_getFileOffset(h, &at, 0), 0);
  EXPECT_EQ(at, 5017);
  int64_t size = 0;
  EXPECT_EQ(QX_getFileSize(h, &size, 0), 0);
  EXPECT_EQ(size, 5020);
  EXPECT_EQ(agent_.requests.back().kind, uint32_t(kFileRequestGetSize));

  // A failed exchange: reported with the operation's message; the size
  // query still answers 0, with -1 as the size.
  agent_.failKind = kFileRequestGetSize;
  agent_.failCode = 0x170B0000;
  ReportedErrors::clear();
  EXPECT_EQ(QX_getFileSize(h, &size, 0), 0);
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(reported(0x170B0000, "FileSvc::seekFileRequest; Failed to send file request"));
  // One kind fails at a time, so the size query works again and the close below gets its reply.
  // failCode stays set; here the failure does reach the caller.
  agent_.failKind = kFileRequestWrite;
  ReportedErrors::clear();
  EXPECT_EQ(QX_writeFile(h, "x", 1, &put, 0), 0x170B0000);
  EXPECT_TRUE(reported(0x170B0000, "FileSvc::writeFileRequest; Failed to send file request"));

  agent_.requests.clear();
  EXPECT_EQ(QX_closeFile(h, QXF_FILE_CUT), 0);
  ASSERT_EQ(agent_.requests.size(), 1u);
  EXPECT_EQ(agent_.requests[0].kind, uint32_t(kFileRequestClose));
  EXPECT_EQ(agent_.requests[0].flags, kFileRequestCut);
  EXPECT_EQ(agent_.requests[0].file, 7);
  EXPECT_EQ(QX_closeFile(h, 0), 0x10111000) << "the handle is gone";
}

TEST_F(AgentFiles, TheOpenRequestCarriesThePathModeFlagsAndSizeAndItsReplyHandleIsChecked) {
  win32::ProcessThread in(*a_);
  // A successful open needs a handle that really exists, because the driver checks the one in the
  // reply.
  agent_.openHandle = makeWinFile();
  const std::string path(300, 'p');
  int32_t h = -1;
  // The path is longer than the record's 260 characters and the size needs more than 32 bits, so
  // both get cut. The size's low half, 0x80000001, arrives as -2147483647.
  ASSERT_EQ(QX_openFile(&h, 0, path.c_str(), QX_FILE_CREATE | QX_FILE_WRITE, int64_t(0x1'8000'0001), QXF_KERNEL_EXEC),
            0)
      << reportsText();
  EXPECT_EQ(h, agent_.openHandle);
  ASSERT_EQ(agent_.requests.size(), 1u);
  const FileRequestData& r = agent_.requests[0];
  EXPECT_EQ(r.kind, uint32_t(kFileRequestOpen));
  EXPECT_EQ(r.mode, QX_FILE_CREATE | QX_FILE_WRITE);
  EXPECT_EQ(r.flags, QXF_KERNEL_EXEC);
  EXPECT_EQ(r.file, 0);
  EXPECT_EQ(std::string(r.pathName, sizeof r.pathName), path.substr(0, 260)) << "cut to 260, no terminating zero";
  EXPECT_EQ(r.size, int64_t(int32_t(0x80000001u))) << "the low 32 bits, sign-extended";

  struct Case {
    int32_t handle;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {0, 0x10060000, "Uninitialized/invalid handle."},
      {0x7FFFFF, 0x10110100, "Handle out of bounds."},
  };
  for (const Case& c : cases) {
    agent_.openHandle = c.handle;
    ReportedErrors::clear();
    // Preset to -1 so that the 0 found afterwards must have been written by the failed open.
    h = -1;
    EXPECT_EQ(QX_openFile(&h, 0, "C:\\f.txt", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE), c.code);
    EXPECT_TRUE(reported(c.code, c.message)) << reportsText();
    EXPECT_EQ(h, 0);
  }
  // The same from a task.
  agent_.openHandle = 0;
  h = -1;
  EXPECT_EQ(atTaskLevel([&] { return QX_openFile(&h, 0, "C:\\f.txt", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE); }),
            0x10060000);
  EXPECT_EQ(h, 0);
}

TEST_F(AgentFiles, AMemoryFileCopiesInItsLockedViewWithinSizeAndCapacity) {
  win32::ProcessThread in(*a_);
  View v = appView(4096);
  std::memcpy(v.memory, "memory file", 11);
  // Size 11 and capacity 16 leave 5 bytes to grow into, though the memory behind the view is
  // larger.
  const int32_t h = makeMemFile(v, 11, 16, QX_FILE_OPEN | QX_FILE_READ | QX_FILE_WRITE);
  ASSERT_GT(h, 0) << reportsText();
  _Held<KrnlMemFile> file = _referenceHandleAs<KrnlMemFile>(h);
  EXPECT_NE(file->sysAddress, uint64_t(uintptr_t(v.memory))) << "read through its own system view";
  char text[32] = {};
  int32_t got = 0;
  ASSERT_EQ(QX_readFile(h, text, sizeof text, &got, 0), 0);
  EXPECT_EQ(std::string(text, size_t(got)), "memory file");
  EXPECT_EQ(QX_readFile(h, text, 1, &got, 0), kEndOfFile) << "a read at the size";
  int32_t put = 0;
  // The read left the position at 11, so 5 of the 9 bytes fit. The check through v.memory shows
  // that the driver's view and the application's are the same pages.
  ASSERT_EQ(QX_writeFile(h, "-capacity", 9, &put, 0), 0);
  EXPECT_EQ(put, 5) << "a write crossing the capacity is cut to it";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.memory), 16), "memory file-capa");
  EXPECT_EQ(QX_writeFile(h, "x", 1, &put, 0), kEndOfFile) << "a write at the capacity";
  int64_t size = 0;
  EXPECT_EQ(QX_getFileSize(h, &size, 0), 0);
  EXPECT_EQ(size, 16);
  // The write raised the size from 11 to 16, so this would land at -1.
  EXPECT_EQ(QX_setFileOffset(h, -17, QX_FILE_END, 0), kEndOfFile);
  EXPECT_EQ(QX_setFileOffset(h, 6, QX_FILE_BEGIN, 0), 0);

  // The close with a cut reports the position as the final size.
  EXPECT_EQ(QX_closeFile(h, QXF_FILE_CUT), 0);
  // The close is the sole request: the reads, writes, seeks and size query before it were answered
  // without the agent. It names the file by its handle, not by an agent file id.
  ASSERT_EQ(agent_.requests.size(), 1u);
  EXPECT_EQ(agent_.requests[0].kind, uint32_t(kFileRequestCloseMemFile));
  EXPECT_EQ(agent_.requests[0].file, h);
  EXPECT_EQ(agent_.requests[0].size, 6);
}

TEST_F(AgentFiles, AMemoryFileRefusesAViewItCannotHold) {
  win32::ProcessThread in(*a_);
  View v = appView(4096);
  struct Case {
    const char* what;
    int64_t size;
    int64_t capacity;
  };
  // The view address in the record is good for all of these, so each is refused for its numbers:
  // 20 exceeds the capacity of 16, and 1 << 33 is 8 GiB.
  const Case cases[] = {
      {"a size beyond the view", 20, 16},
      {"a negative size", -1, 16},
      {"no view", 0, 0},
      {"a view over 4 GiB", 0, int64_t(1) << 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportedErrors::clear();
    EXPECT_EQ(makeMemFile(v, c.size, c.capacity, QX_FILE_OPEN | QX_FILE_READ), 0x100C1000);
    EXPECT_TRUE(reported(0x100C1000, "Failed to allocate MDL"));
  }
  // Clears the view address; the size and capacity passed next break none of the limits above.
  std::memset(v.record + 64, 0, 8);
  EXPECT_EQ(makeMemFile(v, 0, 16, QX_FILE_OPEN | QX_FILE_READ), 0x100C1000) << "a record without a view";
  const int32_t readOnly = makeMemFile(appView(4096), 4, 16, QX_FILE_OPEN | QX_FILE_READ);
  ASSERT_GT(readOnly, 0);
  int32_t put = 0;
  ReportedErrors::clear();
  // There is room for the byte at position 0 of 16, so the refusal comes from the mode alone.
  EXPECT_EQ(QX_writeFile(readOnly, "x", 1, &put, 0), 0x10160000);
  EXPECT_TRUE(reported(0x10160000, "File not opened for write access"));
}

TEST_F(AgentFiles, AMemoryFileLeftOpenGivesItsViewBackWhenItsProcessEnds) {
  open(*b_);
  // Kept outside the block because the file object is gone by the time it is needed. It is looked
  // up in the memory model, never read through.
  void* system = nullptr;
  {
    win32::ProcessThread in(*b_);
    const int32_t h = makeMemFile(appView(8192), 10, 8192, QX_FILE_OPEN | QX_FILE_READ | QX_FILE_WRITE);
    ASSERT_GT(h, 0) << reportsText();
    // Held just within this block, so that the test's own reference doesn't keep the file alive
    // when b closes.
    _Held<KrnlMemFile> file = _referenceHandleAs<KrnlMemFile>(h);
    system = reinterpret_cast<void*>(uintptr_t(file->sysAddress));
  }
  uint64_t physical = 0;
  EXPECT_TRUE(windows_.memory().physicalOf(system, &physical)) << "the view is locked and mapped";
  {
    win32::ProcessThread in(*b_);
    // No QX_closeFile was called, so closing the driver has to release the view itself.
    EXPECT_EQ(QX_closeDriver(), 0) << "b ends with the file open";
  }
  EXPECT_FALSE(windows_.memory().physicalOf(system, &physical)) << "its system mapping is gone";
}

TEST_F(AgentFiles, WithoutAnAgentEveryRequestFailsAtOnce) {
  win32::ProcessThread in(*a_);
  const int32_t h = makeWinFile();
  const uint64_t none[1] = {0};
  // The recorder's thread keeps running and would still record a request that reached its pipe,
  // which gives the final check for no requests its meaning.
  ASSERT_EQ(QX_callDriver(QX_API_CODE_CLASSIC(kFileAgentSlotUnregister), none, 0), 0);
  ReportedErrors::clear();
  char text[8];
  int32_t got = -1;
  EXPECT_EQ(QX_readFile(h, text, sizeof text, &got, 0), 0x10081000);
  EXPECT_TRUE(reported(0x10081000, "FileSvc::readFileRequest; Failed to send file request"));
  int32_t opened = -1;
  EXPECT_EQ(QX_openFile(&opened, 0, "C:\\f.txt", QX_FILE_OPEN | QX_FILE_READ, 0, QXF_ALTERNATIVE), 0x10080000);
  EXPECT_EQ(opened, 0);
  // The other three handles are real, so the missing reply event alone causes the failure, with a
  // code different from that of no agent at all.
  ASSERT_EQ(RecordingAgent::registerAs(recorder_->requestEvent, 0, recorder_->requestPipe, recorder_->replyPipe), 0);
  EXPECT_EQ(QX_readFile(h, text, sizeof text, &got, 0), 0x10082000) << "a registration with a zero handle";
  EXPECT_TRUE(agent_.requests.empty());
}

}  // namespace
}  // namespace orvane_test
