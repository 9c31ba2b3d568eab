// Pipes between an application thread and a real-time task of the same
// application: each kind, both ways, at the full and empty edges and across
// the wrap at the end of the ring; the pipe creation from a task; the
// driver's refusal of a pipe whose header the application rewrote.
#include "pipe_fixture.h"

#include "kernel/qxflags.h"
#include "qxerror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using QXC::QXF_LOCK_FREE_PIPE;
using QXC::QXF_MESSAGE_PIPE;

constexpr int32_t kItem = 12, kCount = 5;

struct Kind {
  const char* name;
  uint32_t flags;
  bool messages;
};
const Kind kKinds[] = {
    {"items", 0, false},
    {"messages", QXF_MESSAGE_PIPE, true},
    {"lock-free items", QXF_LOCK_FREE_PIPE, false},
    {"lock-free messages", QXF_LOCK_FREE_PIPE | QXF_MESSAGE_PIPE, true},
};

std::vector<uint8_t> record(int round, int i, size_t length) {
  std::vector<uint8_t> r(length);
  for (size_t k = 0; k < length; ++k) r[k] = uint8_t(round * 31 + i * 7 + int(k));
  return r;
}

// Each call puts records until the pipe is full; the other side takes them
// until it is empty. Seven rounds go round the ring more than once.
TEST_F(PipeFixture, EachKindCarriesRecordsBothWaysAcrossTheEdges) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    int32_t pipe = 0;
    ASSERT_EQ(::QX_createPipe(&pipe, nullptr, kItem, kCount, 0, int32_t(kind.flags)), 0);
    ASSERT_NE(pipe, 0);
    void* view = ::QX_getPipeView(pipe);
    void* system = nullptr;
    {
      nt::KernelModeCall own;
      ASSERT_EQ(QXC::QX_getSharedMemEx(pipe, &system, 0), 0);
    }
    EXPECT_NE(view, system) << "the application has its own mapping";
    // Messages of 1 to 12 bytes; items of 12 bytes.
    auto lengthOf = [&](int round, int i) { return kind.messages ? size_t(1 + (round + i) % kItem) : size_t(kItem); };
    for (int round = 0; round < 7; ++round) {
      const bool toTask = round % 2 == 0;
      // The putting side.
      std::vector<std::vector<uint8_t>> sent;
      auto putAll = [&](bool kernel) {
        for (int i = 0; i < 64; ++i) {
          const auto r = record(round, i, lengthOf(round, i));
          const int32_t length = kind.messages ? int32_t(r.size()) : 1;
          int32_t n = 0;
          const int32_t code = kernel ? QXC::QX_putPipe(pipe, r.data(), length, &n, int32_t(QXC::QXF_NO_CHECK))
                                      : ::QX_putPipe(pipe, r.data(), length, &n, 0);
          if (code != 0) {
            EXPECT_EQ(code, QXERROR_NO_MEMORY) << "a full pipe";
            return;
          }
          sent.push_back(r);
        }
        ADD_FAILURE() << "never full";
      };
      std::vector<std::vector<uint8_t>> received;
      auto getAll = [&](bool kernel) {
        for (int i = 0; i < 64; ++i) {
          std::vector<uint8_t> buffer(kItem);
          const int32_t length = kind.messages ? kItem : 1;
          int32_t n = 0;
          const int32_t code = kernel ? QXC::QX_getPipe(pipe, buffer.data(), length, &n, int32_t(QXC::QXF_NO_CHECK))
                                      : ::QX_getPipe(pipe, buffer.data(), length, &n, 0);
          if (code != 0) {
            EXPECT_EQ(code, QXERROR_NO_DATA) << "an empty pipe";
            return;
          }
          buffer.resize(kind.messages ? size_t(n) : size_t(kItem));
          received.push_back(buffer);
        }
        ADD_FAILURE() << "never empty";
      };
      if (toTask) {
        putAll(false);
        ASSERT_TRUE(onTask([&] { getAll(true); }));
      } else {
        ASSERT_TRUE(onTask([&] { putAll(true); }));
        getAll(false);
      }
      EXPECT_GE(sent.size(), size_t(kind.messages ? 2 : kCount)) << "round " << round;
      EXPECT_EQ(received, sent) << "round " << round;
    }
    EXPECT_EQ(::QX_removePipe(pipe), 0);
    EXPECT_EQ(::QX_getPipeView(pipe), nullptr);
  }
}

// A task creates the pipe (on its process's action thread) and fills it; the
// application finds it by its handle and reads the records at its own view.
TEST_F(PipeFixture, APipeCreatedByATaskReachesTheApplication) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t pipe = 0, created = -1, put = -1;
  const uint64_t records[2] = {0x1111222233334444, 0x5555666677778888};
  ASSERT_TRUE(onTask([&] {
    created = QXC::QX_createPipe(&pipe, nullptr, 8, 4, 0, int32_t(QXF_LOCK_FREE_PIPE));
    int32_t n = 0;
    put = QXC::QX_putPipe(pipe, records, 2, &n, 0);
  }));
  ASSERT_EQ(created, 0);
  ASSERT_EQ(put, 0);
  uint64_t got[2] = {};
  int32_t n = 0;
  ASSERT_EQ(::QX_getPipe(pipe, got, 2, &n, 0), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(got[0], records[0]);
  EXPECT_EQ(got[1], records[1]);
  EXPECT_EQ(::QX_removePipe(pipe), 0);
}

// The driver keeps the shape it first took a pipe with: an application that
// rewrites the header afterwards (a larger item size, another kind) is
// refused, and the block outside stays untouched.
TEST_F(PipeFixture, AHeaderRewrittenByTheApplicationIsRefused) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  struct Case {
    const char* what;
    uint32_t offset;
    int32_t value;
  };
  const Case cases[] = {
      {"item size grown to the block", 268, 64},
      {"kind changed to messages", 0, 1},
      {"kind out of range", 0, 9},
      {"initialised mark cleared", 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t pipe = 0;
    ASSERT_EQ(::QX_createPipe(&pipe, nullptr, 8, 4, 0, 0), 0);
    uint64_t value = 7;
    int32_t code = -1;
    ASSERT_TRUE(onTask([&] { code = QXC::QX_putPipe(pipe, &value, 1, nullptr, 0); }));
    ASSERT_EQ(code, 0) << "the driver took the pipe";
    auto* view = static_cast<uint8_t*>(::QX_getPipeView(pipe));
    std::memcpy(view + c.offset, &c.value, 4);
    uint64_t big[8] = {};
    ASSERT_TRUE(onTask([&] { code = QXC::QX_getPipe(pipe, big, 1, nullptr, 0); }));
    EXPECT_EQ(code, qxErrorCode(QXERROR_INVALID_HANDLE, 1)) << "Could not get pipe memory.";
    EXPECT_EQ(big[1], 0u) << "nothing past the caller's item";
    EXPECT_EQ(::QX_removePipe(pipe), 0);
  }
}

TEST_F(PipeFixture, ArgumentChecksAndLevels) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  nt::KernelModeCall own;
  QXC::ReportedErrors::clear();
  int32_t pipe = 1;
  EXPECT_EQ(QXC::QX_createPipe(nullptr, nullptr, 8, 4, 0, 0), 0x10061000);
  EXPECT_TRUE(reported(0x10061000, "Bad value for 1st parameter 'phPipe' (phPipe == null)"));
  EXPECT_EQ(QXC::QX_createPipe(&pipe, nullptr, 0, 4, 0, 0), 0x10063000);
  EXPECT_TRUE(reported(0x10063000, "Bad value for 3rd parameter 'itemSize' (itemSize <= 0)"));
  EXPECT_EQ(QXC::QX_createPipe(&pipe, nullptr, 8, 0, 0, 0), 0x10064000);
  EXPECT_TRUE(reported(0x10064000, "Bad value for 4th parameter 'itemCount' (itemCount <= 0)"));
  EXPECT_EQ(QXC::QX_createPipe(&pipe, nullptr, 8, 4, 0x7FFF, 0), 0x10115000);
  EXPECT_TRUE(reported(0x10115000, "Invalid handle for 5th parameter 'hNotify'"));
  // 80-byte records, 8 of them: a block of 944 bytes.
  ASSERT_EQ(QXC::QX_createPipe(&pipe, nullptr, 80, 8, 0, 0), 0);
  QXC::_Held<QXC::KrnlSharedMem> memory = QXC::_sharedMemOf(pipe);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->getSize(), 944u);
  memory = {};
  // A name in use by a shared memory of the process.
  int32_t named = 0, again = 5;
  ASSERT_EQ(QXC::QX_createPipe(&named, "pipe name", 8, 4, 0, 0), 0);
  EXPECT_EQ(QXC::QX_createPipe(&again, "pipe name", 8, 4, 0, 0), 0x10190000);
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(reported(0x10190000, "Could not create pipe memory."));
  int32_t n = 9;
  uint8_t buffer[80];
  EXPECT_EQ(QXC::QX_getPipe(0, buffer, 1, &n, 0), 0x10061000);
  EXPECT_EQ(QXC::QX_getPipe(pipe, nullptr, 1, &n, 0), 0x10062000);
  EXPECT_EQ(QXC::QX_getPipe(pipe, buffer, 0, &n, 0), QXERROR_NO_DATA);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(QXC::QX_getPipe(0x7FFF, buffer, 1, &n, 0), 0x10111000);
  EXPECT_TRUE(reported(0x10111000, "Could not get pipe memory."));
  EXPECT_EQ(QXC::QX_removePipe(0), 0x10061000);
  EXPECT_EQ(QXC::QX_removePipe(pipe | QX_FLAG_QUIET), 0);
  EXPECT_EQ(QXC::QX_removePipe(named), 0);
  EXPECT_EQ(QXC::QX_removePipe(pipe), 0x10111000) << "gone";
}

}  // namespace
}  // namespace orvane_test
