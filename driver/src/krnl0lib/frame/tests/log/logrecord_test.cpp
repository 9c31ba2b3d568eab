// Log records byte for byte (header and every kind), read back with the
// independent ring reader; the mask, the counters and the error report.
#include "cpl/vsnprinter.h"
#include "krnl0lib/frame/tests/log/logfixture.h"
#include "nt/process.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <string>

namespace QXC {
namespace {

using ringreader::Bytes;

// Writes records through the log functions and compares them, as bytes or by single fields, with
// what the ring reader returns. No simulated processor is attached, so the time stamp and context
// word are zero, and the process and thread ids from SetUp are the only header parts that vary
// between runs. The log is reset for each test, so sequence numbers start at 0 and can be written
// out as expected values. Text is stored with its length in front and without a terminator.
class LogRecordTest : public LogFixture {
 public:
  void SetUp() override {
    windows_ = std::make_unique<nt::Windows>();
    LogFixture::SetUp();
    pid_ = uint32_t(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId()));
    tid_ = uint32_t(reinterpret_cast<uintptr_t>(PsGetCurrentThreadId()));
  }
  void TearDown() override {
    LogFixture::TearDown();
    windows_.reset();
  }

  // The header a Windows thread without a simulated processor writes: no
  // time-stamp counter, processor 0, level 0, interrupts on, priority 0.
  Bytes header(uint32_t type, uint32_t sequence) {
    // The fields add up to 28 bytes: 4 + 4 + 8 + 4 + 4 + 4. Other tests use that offset to find
    // what follows the header.
    return Bytes().u32(type).u32(sequence).u64(0).u32(pid_).u32(tid_).u32(0);
  }

  std::unique_ptr<nt::Windows> windows_;
  uint32_t pid_ = 0, tid_ = 0;
};

TEST_F(LogRecordTest, EveryKindIsWrittenFieldByField) {
  const uint8_t data[5] = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4};
  // A USB request block: its first u16 is its own length.
  const uint8_t urb[6] = {6, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  // The data dump record stores just the low 32 bits of the address, so the expected value is cut
  // in the same way.
  uint32_t dataAddress = uint32_t(reinterpret_cast<uintptr_t>(data));

  struct Case {
    const char* what;
    void (*write)(const uint8_t* data, const uint8_t* urb);
    // The lambdas capture nothing, so that they fit plain function pointers, and they get the
    // fixture as an argument. This is why the members of the fixture are public: a test body may
    // not reach protected ones through a LogRecordTest pointer.
    std::vector<uint8_t> (*expect)(LogRecordTest* t, uint32_t seq, uint32_t address);
  };
  const Case cases[] = {
      {"text", [](const uint8_t*, const uint8_t*) { _logId(0, "a=%d", 5); },
       [](LogRecordTest* t, uint32_t s, uint32_t) {
         // The type word has the message id in its upper half, then 0xC3, then the kind. Id 0x2705
         // with kind 0x0A therefore gives 0x2705C30A, as in the next case.
         return t->header(0x0000C30A, s).u32(3).text("a=5").v;  // n, text
       }},
      {"text with id", [](const uint8_t*, const uint8_t*) { _logId(0x2705, "%s!", "cam"); },
       [](LogRecordTest* t, uint32_t s, uint32_t) { return t->header(0x2705C30A, s).u32(4).text("cam!").v; }},
      {"api trace", [](const uint8_t*, const uint8_t*) { _logApi(0xFF00, "QX_getAbsTime(pAbsTime=%p)", nullptr); },
       [](LogRecordTest* t, uint32_t s, uint32_t) {
         // The pointer is printed by the same printer the log uses, so this case does not depend
         // on how a null pointer looks.
         std::string text = "QX_getAbsTime(pAbsTime=" + [] {
           char b[64];
           printToBuffer64(b, "%p", nullptr);
           return std::string(b);
         }() + ")";
         return t->header(0xFF00C303, s).u32(uint32_t(text.size())).text(text.c_str()).v;
       }},
      {"tagged", [](const uint8_t*, const uint8_t*) { _logTagged(0x0042, "dll"); },
       [](LogRecordTest* t, uint32_t s, uint32_t) { return t->header(0x0042C305, s).u32(3).text("dll").v; }},
      {"value", [](const uint8_t*, const uint8_t*) { _logValue(0x0007, 0xCAFEBABE, "v"); },
       [](LogRecordTest* t, uint32_t s, uint32_t) {
         return t->header(0x0007C306, s).u32(0xCAFEBABE).u32(1).text("v").v;  // value, n, text
       }},
      {"request", [](const uint8_t* d, const uint8_t*) { _logRequest(0x0009, 0x11, d, 5, "irp"); },
       [](LogRecordTest* t, uint32_t s, uint32_t) {
         return t->header(0x0009C308, s).u32(0x11).u32(5).u8(0xD0).u8(0xD1).u8(0xD2).u8(0xD3).u8(0xD4)
             .u32(3).text("irp").v;  // value, m, data, n, text
       }},
      {"usb request", [](const uint8_t* d, const uint8_t* u) { _logUsbRequest(0x000A, 0x22, d, 2, u, "u"); },
       [](LogRecordTest* t, uint32_t s, uint32_t) {
         // The block has no separate length field in the record, because its own first two bytes
         // already say 6.
         return t->header(0x000AC309, s).u32(0x22).u32(2).u8(0xD0).u8(0xD1)  // value, m, data
             .u8(6).u8(0).u8(0xAA).u8(0xBB).u8(0xCC).u8(0xDD)                 // the whole block
             .u32(1).text("u").v;
       }},
      {"usb request without block", [](const uint8_t* d, const uint8_t*) { _logUsbRequest(0x000A, 0x22, d, 1, nullptr, "u"); },
       [](LogRecordTest* t, uint32_t s, uint32_t) {
         // A null block is stored as a length of 0 in two bytes, so a reader can still step over
         // it to the text.
         return t->header(0x000AC309, s).u32(0x22).u32(1).u8(0xD0).u16(0)  // 2 bytes in its place
             .u32(1).text("u").v;
       }},
      {"user message", [](const uint8_t*, const uint8_t*) { _logUser(0x1234, "100%s"); },
       [](LogRecordTest* t, uint32_t s, uint32_t) { return t->header(0x1234C30B, s).u32(5).text("100%s").v; }},
      {"data dump", [](const uint8_t* d, const uint8_t*) { _logData(0x0BAD, d, 3, "dump"); },
       [](LogRecordTest* t, uint32_t s, uint32_t a) {
         // The address of the dumped data comes first, then the count of 3 and just those three
         // bytes of the five.
         return t->header(0x0BADC30C, s).u32(a).u32(3).u8(0xD0).u8(0xD1).u8(0xD2).u32(4).text("dump").v;
       }},
      {"error report",
       [](const uint8_t*, const uint8_t*) {
         _reportError(0x10062000, "Bad value for 2nd parameter '%s' (!duration)", "krnl0lib\\debugsvc", 1249,
                      "duration");
       },
       [](LogRecordTest* t, uint32_t s, uint32_t) {
         const char* text =
             "ERROR 10062000 (Bad value for 2nd parameter 'duration' (!duration)) - krnl0lib\\debugsvc (1249)";
         // An error report has no message id; the upper half of its code, 0x1006, stands in that
         // place.
         return t->header(0x1006C307, s).u32(0x10062000).u32(uint32_t(std::strlen(text))).text(text)
             .u32(0).v;  // code, n, text, 4 bytes beyond the fields
       }},
  };
  uint32_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = records().size();
    c.write(data, urb);
    auto all = records();
    ASSERT_EQ(all.size(), before + 1);
    // The whole record is compared, so a wrong length, order or padding fails as well as a wrong
    // value.
    EXPECT_EQ(all.back(), c.expect(this, sequence, dataAddress));
    ++sequence;
  }
  EXPECT_EQ(_logState.counters->sequence, sequence);
  EXPECT_EQ(_logState.counters->lost, 0u);
}

TEST_F(LogRecordTest, WarningsCarryTheirPrefixAndAreCutToTheField) {
  _logWarning("x");
  _logWarning("%s", std::string(400, 'w').c_str());
  auto all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], header(0x0000C30A, 0).u32(10).text("WARNING: x").v);
  // The prefix "WARNING: " takes 9 of the 255 bytes and leaves 246 for the text.
  std::string cut = "WARNING: " + std::string(246, 'w');
  EXPECT_EQ(all[1], header(0x0000C30A, 1).u32(255).text(cut.c_str()).v);
}

TEST_F(LogRecordTest, TextsLongerThanTheFieldAreCutAt255Bytes) {
  std::string longText(600, 't');
  _logId(0, "%s", longText.c_str());
  _logUser(3, longText.c_str());
  for (const auto& r : records()) {
    uint32_t n;
    // Byte 28 is the first one after the header and holds the text length. A full record is then
    // 28 + 4 + 255 = 287 bytes, and both the formatted and the unformatted writer must stop there.
    std::memcpy(&n, r.data() + 28, 4);
    EXPECT_EQ(n, 255u);
    EXPECT_EQ(r.size(), 28u + 4 + 255);
  }
}

TEST_F(LogRecordTest, TheMaskFiltersEveryKindButErrorsAndRequestTraces) {
  maskOut(0);
  // Id 0x42 is 66, so this clears bit 2 of byte 8 and turns that byte into 0xFB. Id 0x43 is the
  // neighbouring bit and must stay on.
  maskOut(0x0042);
  _logId(0, "dropped");
  _logWarning("dropped");
  _logId(0x0042, "dropped");
  _logApi(0x0042, "dropped");
  _logUser(0x0042, "dropped");
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(_logState.counters->sequence, 0u) << "a filtered call takes no number";
  _logIrp(0x0042, 1, nullptr, 0, "irp");
  _logIrpData(0x0042, 1, nullptr, 0, nullptr, "urb");
  _logId(0x0043, "passes");
  EXPECT_EQ(_reportError(0x10080000, "kept", "f", 1), 0x10080000);
  // The four are the two request traces, which pass in spite of the cleared bit, the message with
  // id 0x43 and the error report.
  EXPECT_EQ(records().size(), 4u);

  // The built-in mask switches every filtered kind off.
  _logState.currentMask = _builtinLogMask;
  _logId(0, "no");
  _logApi(0xFF00, "no");
  EXPECT_EQ(_reportError(0x10062000, "Bad value for 2nd parameter 'duration' (!duration)", "src", 1249), 0x10062000);
  auto all = records();
  // Just one record has been added to the four, and the type read below shows that it is the error
  // report.
  ASSERT_EQ(all.size(), 5u);
  uint32_t type;
  std::memcpy(&type, all.back().data(), 4);
  EXPECT_EQ(type, 0x1006C307u);
}

TEST_F(LogRecordTest, ARefusedRecordIsLostButUsesUpItsNumber) {
  // The tracer's ring: 100 bytes of data.
  alignas(8) uint8_t block[120] = {};
  MsgRing* ring = _ringInit(block, sizeof block);
  TracerMsgSink tracer(ring, sizeof block);
  _logState.sink = &tracer;
  // Of the 100 bytes the first record takes 36 and leaves 64. The second needs 92 and is refused,
  // and the third with 34 still fits, so a refusal does not close the ring.
  _logUser(1, "fits");                  // 28 + 4 + 4 = 36 bytes
  _logUser(1, std::string(60, 'f').c_str());  // 92 bytes: no room left
  _logUser(1, "ok");                    // 34 bytes
  EXPECT_EQ(_logState.counters->lost, 1u);
  // The number is taken before the room is known, so the refused record has used up number 1.
  EXPECT_EQ(_logState.counters->sequence, 3u);
  auto all = ringreader::read(block).entries;
  ASSERT_EQ(all.size(), 2u);
  uint32_t first, second;
  std::memcpy(&first, all[0].data() + 4, 4);
  std::memcpy(&second, all[1].data() + 4, 4);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 2u) << "the reader sees a gap of one";

  // No sink at all: filtered or not, the record is counted as lost.
  _logState.sink = nullptr;
  _logId(0, "nowhere");
  EXPECT_EQ(_reportError(0x10210000, "nowhere", "f", 2), 0x10210000);
  // One was lost to the full ring and two more to the missing sink.
  EXPECT_EQ(_logState.counters->lost, 3u);
  EXPECT_EQ(ReportedErrors::count(), 1) << "the report is still kept in memory";
}

TEST_F(LogRecordTest, KernelDllMessagesAreDispatchedByKindAndNeverFormatted) {
  struct Case {
    uint32_t kind;
    uint32_t expectedType;  // 0: nothing written
  };
  // The kind mostly becomes the low byte of the type, but 0 is written as 0x0A and 4 as 0x05. The
  // upper half 0x0033 is the id passed below. Kind 7 is checked separately after the loop, because
  // there the id argument is an error code.
  const Case cases[] = {
      {0, 0x0033C30A}, {1, 0},          {2, 0},          {3, 0x0033C303},  {4, 0x0033C305},
      {5, 0x0033C305}, {6, 0x0033C306}, {8, 0x0033C308}, {10, 0x0033C30A}, {11, 0x0033C30B},
      {12, 0},         {99, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Emptied per case, so that the ring holds either this one record or nothing.
    sink_->clear();
    // No arguments are supplied for "%s%d", so any attempt to format the text would read values
    // that were never passed.
    _logMessageOfType(c.kind, 0x33, "%s%d", 7, nullptr, 0, nullptr);
    auto all = records();
    if (c.expectedType == 0) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    uint32_t type;
    std::memcpy(&type, all[0].data(), 4);
    EXPECT_EQ(type, c.expectedType);
    // The text stands at the end of the record for the kinds listed here, and "%s%d" is exactly 4
    // bytes long.
    std::string tail(all[0].end() - 4, all[0].end());
    EXPECT_EQ(tail, "%s%d") << "the text stands as given";
  }
  sink_->clear();
  // For kind 7 the second argument is the full error code, and the string and number after the
  // text are the source and line of the report. The "%s" must survive this path as well.
  _logMessageOfType(7, 0x10190000, "taken %s", 0, "kdll\\file", 77, nullptr);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_STREQ(ReportedErrors::recent(0).text, "ERROR 10190000 (taken %s) - kdll\\file (77)");
}

}  // namespace
}  // namespace QXC
