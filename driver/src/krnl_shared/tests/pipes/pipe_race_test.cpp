// One writer and one reader on each ring kind at once, as a real-time task
// and an application thread use a pipe: every record arrives once, whole and
// in order. Run under ThreadSanitizer too, which checks the rings' atomics
// and the order of their copies (both threads use one view here, so the
// sanitizer sees both sides).
#include "kernel/qxflags.h"
#include "krnl_shared/pipememory.h"
#include "qxerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace QXC {
namespace {

class NoSide final : public PipeSide {
 public:
  void signal(int32_t, void*) override {}
  int32_t report(int32_t code, const char*) override { return code; }
};

struct Kind {
  const char* name;
  uint32_t flags;
};

TEST(PipeRace, OneWriterOneReaderOnEachKind) {
  const Kind kinds[] = {{"items", 0},
                        {"messages", QXF_MESSAGE_PIPE},
                        {"lock-free items", QXF_LOCK_FREE_PIPE},
                        {"lock-free messages", QXF_LOCK_FREE_PIPE | QXF_MESSAGE_PIPE}};
  constexpr int kRecords = 20000;
  constexpr int32_t kItem = 24;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const int32_t k = _pipeKindOf(kind.flags);
    const int64_t size = _pipeBlockSize(k, kItem, 8);
    auto block = std::make_unique<uint64_t[]>(size_t(size + 7) / 8);
    _initPipe(block.get(), k, kItem, 8, 1, 0, kind.flags);
    const Pipe::Shape shape = Pipe::shapeOf(block.get(), uint32_t(size));
    const bool messages = (kind.flags & QXF_MESSAGE_PIPE) != 0;
    std::atomic<int> wrong{0};
    std::thread writer([&] {
      NoSide side;
      Pipe pipe(block.get(), uint32_t(size), shape, &side);
      for (int i = 0; i < kRecords;) {
        uint8_t record[kItem];
        const int32_t length = messages ? 1 + i % kItem : kItem;
        std::memset(record, uint8_t(i), sizeof record);
        std::memcpy(record, &i, 4);
        if (pipe.put(record, messages ? length : 1, nullptr, 0) == 0) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
    std::thread reader([&] {
      NoSide side;
      Pipe pipe(block.get(), uint32_t(size), shape, &side);
      for (int i = 0; i < kRecords;) {
        uint8_t record[kItem] = {};
        int32_t n = 0;
        if (pipe.get(record, messages ? kItem : 1, &n, 0) != 0) {
          std::this_thread::yield();
          continue;
        }
        const int32_t length = messages ? 1 + i % kItem : kItem;
        if (messages && n != length) wrong.fetch_add(1);
        if (length >= 4) {
          int32_t seen = 0;
          std::memcpy(&seen, record, 4);
          if (seen != i) wrong.fetch_add(1);
        }
        if (record[length - 1] != (length > 4 ? uint8_t(i) : reinterpret_cast<uint8_t*>(&i)[length - 1]))
          wrong.fetch_add(1);
        ++i;
      }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
}  // namespace QXC
