// The debug service: the trace channel takes the backlog in sequence, the
// crash-dump block, keyed debug messages and the speaker beep on the
// simulated interval timer.
#include "cpl/errorreport.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/frame/tests/log/ringreader.h"
#include "machine/machine.h"
#include "machine/pit_speaker.h"
#include "nt/harderror.h"
#include "nt/process.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

// Tests the debug service and its C entry points on a simulated machine with a simulated Windows.
// The fixture gives every test a new machine, Windows and service, and clears the log and the
// reported errors first. The trace tests attach a pipe ring and a message buffer that they own,
// send messages, then read the ring back and decode its records with the small helpers at the top.
// The other tests compare the dump block, the port writes and the hard errors shown with values
// worked out by hand.
uint32_t word32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

std::string textOf(const std::vector<uint8_t>& record) {
  // Text records: header, u32 length, text.
  uint32_t n = word32(record, sizeof(LogRecordHeader));
  return std::string(reinterpret_cast<const char*>(record.data()) + sizeof(LogRecordHeader) + 4, n);
}

class DebugServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<machine::Machine>(machine::MachineConfig::standard(2, 0));
    windows_ = std::make_unique<nt::Windows>();
    machine::attachCurrentThread(0);
    _resetLog();
    ReportedErrors::clear();
    service_ = new DebugSvc;
  }
  void TearDown() override {
    // Teardown mirrors the setup: the service goes first, while the thread is still attached and
    // both Windows and the machine exist.
    delete service_;
    _resetLog();
    machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  DebugSvc* service_;
};

TEST_F(DebugServiceTest, TraceChannelTakesTheBacklogInSequenceThenAnnouncesItself) {
  service_->selectSink(kSinkStartup);
  ASSERT_EQ(service_->setConfig(2, nullptr), 0);
  _logId(0, "one");
  _logId(0, "two");
  _logId(0, "three");
  ASSERT_EQ(_logState.counters->sequence, 3u);

  constexpr int32_t kPipe = 0x8000;
  std::vector<uint8_t> pipeBlock(kPipe);
  MsgRing* pipe = _ringInit(pipeBlock.data(), kPipe);
  LogSharedData shared{};
  shared.counters.sequence = 100;  // the tracer's own numbering so far
  DebugBuffer* buffer = new DebugBuffer{};
  ASSERT_EQ(service_->setPipe(pipe, kPipe, &shared, buffer, nullptr), 0);

  ringreader::Ring ring = ringreader::read(pipe);
  // Three backlog messages and the channel's own announcement.
  ASSERT_EQ(ring.entries.size(), 4u);
  const char* texts[] = {"one", "two", "three"};
  for (uint32_t i = 0; i < 3; ++i) {
    // The tracer stood at 100 and the log had counted 3, so the backlog comes out as 103, 104 and
    // 105, and the announcement follows with 106.
    EXPECT_EQ(word32(ring.entries[i], 4), 103 + i) << i;
    EXPECT_EQ(textOf(ring.entries[i]), texts[i]);
  }
  const auto& opened = ring.entries[3];
  // The upper half of the first header word holds the message id.
  EXPECT_EQ(word32(opened, 0) >> 16, kMsgIdTraceChannel);
  EXPECT_EQ(word32(opened, 4), 106u);
  EXPECT_EQ(textOf(opened), "TraceChannel opened: OrvaneDrv.sys v11.11 Build 6783.134");
  EXPECT_EQ(_tracingOn, 1);
  EXPECT_EQ(_logState.sink->kind(), kSinkTracer);

  // Keyed messages: the same key text and id keep one entry.
  const char* key = "frame";
  EXPECT_EQ(QX_dbgMessage(key, 7, "first"), 0);
  EXPECT_EQ(QX_dbgMessage(key, 7, "second"), 0);
  int used = 0;
  for (const DebugMessageEntry& entry : buffer->entries) {
    if (entry.hits == 0) continue;
    ++used;
    EXPECT_EQ(entry.hits, 2);
    EXPECT_EQ(entry.id, 7u);
    EXPECT_STREQ(entry.keyText, "frame");
    EXPECT_STREQ(entry.message, "second");
    // The slot comes from the address of the key, not its text, which is why both calls pass the
    // same pointer. If the low address bits were 0x1000, XOR with 7 would give 4103, and 4103 %
    // 401 is slot 93.
    EXPECT_EQ(&entry - buffer->entries, int((uint32_t(uintptr_t(key)) ^ 7u) % 401));
  }
  EXPECT_EQ(used, 1);

  // The channel is closed before the buffer is deleted, because the service was handed its
  // address. A keyed message sent after that is refused with an error code.
  service_->setPipe(nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(_tracingOn, 0);
  EXPECT_EQ(QX_dbgMessage(key, 7, "closed"), 0x100A0000);
  delete buffer;
}

TEST_F(DebugServiceTest, CrashDumpBlockNamesTheRing) {
  service_->selectSink(kSinkStartup);
  MsgRing* ring = _logState.sink->ring();
  ASSERT_NE(ring, nullptr);
  service_->storeDumpInfo();
  const uint8_t* block = service_->dumpBlock;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(uintptr_t(block) & 0xFFF, 0u);
  // The ring's capacity plus 20 bytes, rounded up to whole pages: a capacity of 32768 gives (32768
  // + 20 + 4095) / 4096 = 9.
  uint32_t pages = (uint32_t(ring->capacity) + 20 + 4095) / 4096;
  // Numbers are stored low byte first. The ring's offset is the low 12 bits of its address, so an
  // address ending in 0xA34 gives the bytes 0x34 and 0x0A.
  const uint8_t expected[32] = {
      'V', 'E', 'L', 'O', 'R', 'A', '_', 'D', 'M', 'P', 0, 0,            // magic
      3, 0,                                                               // version
      uint8_t(uintptr_t(ring) & 0xFF), uint8_t((uintptr_t(ring) >> 8) & 0x0F),  // ring offset in page
      'O', 'r', 'v', 'a', 'n', 'e', 'D', 'r', 'v', 0, 0, 0,                // driver name
      uint8_t(pages), uint8_t(pages >> 8), 0, 0,                          // ring pages
  };
  EXPECT_EQ(std::vector<uint8_t>(block, block + 32), std::vector<uint8_t>(expected, expected + 32));
  // Page checksum: XOR in the low half, sum in the high half.
  std::vector<uint8_t> page(4096, 0);
  // The two high words cancel in the XOR and overflow in the sum, so both halves come to 3. A sum
  // that kept its carry would give another value.
  const uint32_t words[] = {1, 2, 0x80000000u, 0x80000000u};
  std::memcpy(page.data(), words, sizeof words);
  EXPECT_EQ(DebugSvc::_pageChecksum(page.data(), page.data(), page.data() + 4096),
            (uint64_t(3) << 32) | 3u);
}

TEST_F(DebugServiceTest, BeepWritesTheSpeakerSequenceAndSoundsForTheDuration) {
  machine::PitSpeakerModel pit(machine_->clock(), machine_->ports());
  // -1 stands for a call still running. The beep waits on its own thread, attached to processor 1,
  // while this thread moves the clock; on a single thread the wait would never end.
  std::atomic<int> result{-1};
  std::thread caller([&] {
    machine::attachCurrentThread(1);
    result = QX_beep(440, 10000000);
    machine::detachCurrentThread();
  });
  // Time moves only to the next deadline, so the wait ends exactly at its own.
  while (result.load() == -1) {
    if (auto deadline = machine_->clock().nextDeadline()) machine_->clock().advanceTo(*deadline);
    std::this_thread::yield();
  }
  caller.join();
  EXPECT_EQ(result.load(), 0);
  std::vector<machine::PitSpeakerModel::PortWrite> writes = pit.writes();
  ASSERT_EQ(writes.size(), 6u);
  // The timer runs at 1193182 Hz, and 1193182 / 440 cut to a whole number is 2711, or 0x0A97, sent
  // as 0x97 and then 0x0A.
  const std::pair<uint16_t, uint8_t> expected[] = {
      {0x61, 0x00},  // speaker off
      {0x43, 0xB6},  // channel 2, low then high byte, square wave
      {0x42, 0x97},  // divisor 2711, low byte
      {0x42, 0x0A},  // high byte
      {0x61, 0x03},  // gate and speaker on
      {0x61, 0x00},  // off again
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(writes[i].port, expected[i].first) << i;
    EXPECT_EQ(writes[i].value, expected[i].second) << i;
  }
  EXPECT_EQ(writes[5].time - writes[4].time, 10000000u);

  struct Bad {
    int freq, duration, code;
  };
  // Nobody advances the clock here, so bad values must be refused before any wait starts. The code
  // tells which parameter was bad: 0x10061000 the first, 0x10062000 the second.
  for (Bad bad : {Bad{0, 1, 0x10061000}, Bad{0x8000, 1, 0x10061000}, Bad{440, 0, 0x10062000}}) {
    EXPECT_EQ(QX_beep(bad.freq, bad.duration), bad.code);
  }
}


TEST_F(DebugServiceTest, AMessageToTheUserIsAnInformationalHardError) {
  nt::clearHardErrors();
  PETHREAD thread = PsGetCurrentThread();
  // Hard errors are switched off for this thread on purpose: the message must appear all the same,
  // and the setting must be back afterwards.
  PsSetThreadHardErrorsAreDisabled(thread, TRUE);
  ASSERT_EQ(QX_showMessage(42, "Disk full"), 0);
  const std::vector<nt::ShownHardError> shown = nt::shownHardErrors();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(uint32_t(shown[0].status), 0x40000015u);
  // The code is appended to the text in hexadecimal, 42 as 0x2a.
  EXPECT_EQ(shown[0].text, u"Disk full (ERROR = 0x0000002a).");
  EXPECT_TRUE(PsGetThreadHardErrorsAreDisabled(thread)) << "the thread's mode comes back";
  PsSetThreadHardErrorsAreDisabled(thread, FALSE);

  struct Bad {
    const char* text;
    int code;
    const char* message;
  };
  // From here on showing a hard error fails. Null and empty texts are refused before that point,
  // so only "Shown?" gets as far as this failure.
  nt::failHardErrors(STATUS_UNSUCCESSFUL);
  for (Bad bad : {Bad{nullptr, 0x10062000, "Bad value for 2nd parameter 'pMsg' (pMsg == null || *pMsg == '"},
                  Bad{"", 0x10062000, "Bad value for 2nd parameter 'pMsg' (pMsg == null || *pMsg == '"},
                  Bad{"Shown?", 0x10210000, "Failed to show message"}}) {
    ReportedErrors::clear();
    EXPECT_EQ(QX_showMessage(1, bad.text), bad.code);
    EXPECT_STREQ(ReportedErrors::recent(0).message, bad.message);
  }
  nt::clearHardErrors();
}

// Turns variable arguments into the va_list that QX_vprintK takes; the result waits in a local
// because va_end must run before the return.
int printK(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = QX_vprintK(format, args);
  va_end(args);
  return result;
}

int debugK(const char* key, uint32_t id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = QX_vdebugK(key, id, format, args);
  va_end(args);
  return result;
}

TEST_F(DebugServiceTest, FormattedUserAndKeyedMessages) {
  service_->selectSink(kSinkStartup);
  ASSERT_EQ(service_->setConfig(2, nullptr), 0);
  constexpr int32_t kPipe = 0x8000;
  std::vector<uint8_t> pipeBlock(kPipe);
  MsgRing* pipe = _ringInit(pipeBlock.data(), kPipe);
  LogSharedData shared{};
  auto buffer = std::make_unique<DebugBuffer>();
  ASSERT_EQ(service_->setPipe(pipe, kPipe, &shared, buffer.get(), nullptr), 0);
  // Attaching the pipe may already have written records, so the new message is counted from here.
  const size_t before = ringreader::read(pipe).entries.size();

  ASSERT_EQ(printK("frame %d of %s", 7, "camera"), 0);
  const ringreader::Ring ring = ringreader::read(pipe);
  ASSERT_EQ(ring.entries.size(), before + 1);
  EXPECT_EQ(textOf(ring.entries.back()), "frame 7 of camera");

  ASSERT_EQ(debugK("rate", 2, "%u fps", 30u), 0);
  int stored = 0;
  for (const DebugMessageEntry& entry : buffer->entries) {
    if (entry.hits == 0) continue;
    ++stored;
    EXPECT_STREQ(entry.message, "30 fps");
  }
  EXPECT_EQ(stored, 1);

  // An empty format is refused as the first parameter here and as the third in the keyed call,
  // hence 0x10061000 and 0x10063000.
  EXPECT_EQ(printK(""), 0x10061000);
  EXPECT_EQ(debugK("rate", 2, ""), 0x10063000);
  // The pipe, the shared data and the buffer are locals that are gone before TearDown deletes the
  // service, so they are detached first.
  service_->setPipe(nullptr, 0, nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace QXC
