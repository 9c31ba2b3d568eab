// The USB3 Vision stream link's completion racing flushes: one thread hands
// the link whole blocks as the endpoint completes them while another
// flushes (taking the block in progress away) and queues the buffers again.
// A block is delivered, dropped or taken by the flush, never two of these:
// no buffer ends up in two places, and none is filled after it was taken.
#include "krnl0lib/camera/u3vdevice.h"
#include "krnl0lib/camera/u3vstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

Bytes leader(uint64_t id) {
  Bytes l(52);
  put(l, 0, 0x4C563355, 4);
  put(l, 6, 52, 2);
  put(l, 8, id, 8);
  put(l, 18, 0x0001, 2);
  put(l, 20, id * 10, 8);
  put(l, 28, 0x01080001, 4);
  put(l, 32, 8, 4);
  put(l, 36, 8, 4);
  return l;
}

Bytes trailer(uint64_t id) {
  Bytes t(32);
  put(t, 0, 0x54563355, 4);
  put(t, 6, 32, 2);
  put(t, 8, id, 8);
  put(t, 20, 64, 8);
  put(t, 28, 8, 4);
  return t;
}

TEST(U3VFlushRace, AFlushTakingTheBlockInProgressNeverHandsItOutTwice) {
  constexpr int kBuffers = 4;
  constexpr uint32_t kSize = 64;
  constexpr int kFlushes = 2000;
  constexpr int kMostPasses = 1'000'000;
  constexpr int kMostBlocks = 2'000'000;
  U3VDevice device(nullptr, nullptr);
  U3VStream stream(&device, 0);
  stream.link = new U3VStreamLink(&stream);
  stream.link->reset(1, false, false);  // leader, one payload transfer, trailer
  std::vector<std::unique_ptr<U3VBuffer>> buffers;
  std::vector<Bytes> memory(kBuffers, Bytes(kSize));
  for (int i = 0; i < kBuffers; ++i) {
    buffers.emplace_back(new U3VBuffer(&stream));
    buffers.back()->driverAddress = memory[size_t(i)].data();
    buffers.back()->size = kSize;
    ASSERT_EQ(stream.queueBuffer(buffers.back().get()), 0);
  }
  std::atomic<int> delivered{0}, dropped{0};
  stream.installBufferHandler(GenTlBufferHandler([&](GenTlStream*) { return delivered.fetch_add(1), 0; }));
  stream.installErrorHandler(GenTlStreamErrorHandler([&](GenTlStream*, GenTlErrorEvent*) { return dropped.fetch_add(1), 0; }));

  std::atomic<bool> flushing{false}, done{false};
  std::thread completion([&] {
    const Bytes payload(kSize, 0xA5);
    while (!flushing.load()) std::this_thread::yield();
    for (int id = 1; id <= kMostBlocks && !done.load(); ++id) {
      const Bytes l = leader(uint64_t(id)), t = trailer(uint64_t(id));
      stream.link->handleTransfer(l.data(), uint32_t(l.size()));
      stream.link->handleTransfer(payload.data(), uint32_t(payload.size()));
      stream.link->handleTransfer(t.data(), uint32_t(t.size()));
    }
  });
  // The application's side: takes delivered buffers, flushes (both modes
  // take the block in progress away) and queues every unqueued buffer again.
  int flushes = 0;
  flushing = true;
  bool twice = false;
  for (int pass = 0; pass < kMostPasses && !twice; ++pass) {
    if (flushes >= kFlushes && delivered.load() >= kFlushes / 10) break;
    GenTlBuffer* out = nullptr;
    while (!twice && stream.popOutputBuffer(&out) == 0) {
      twice = stream.queueBuffer(out) != 0;
    }
    // Now and then: blocks must also get through between the flushes.
    if (pass % 4 == 0) {
      EXPECT_EQ(stream.flush(flushes % 2 == 0 ? 2 : 4), 0);
      ++flushes;
    }
    for (auto& b : buffers) {
      if (!twice && !b->isQueued()) twice = stream.queueBuffer(b.get()) != 0;
    }
    std::this_thread::yield();
  }
  EXPECT_FALSE(twice) << "a buffer was queued while it was still queued: handed out twice";
  done = true;
  completion.join();

  // Every buffer is in exactly one place: the input queue, the output queue
  // or the block in progress.
  std::map<U3VBuffer*, int> places;
  U3VBuffer* b = nullptr;
  while (stream.inputQueue.pop(&b)) ++places[b];
  while (stream.outputQueue.pop(&b)) ++places[b];
  if (U3VBuffer* current = stream.link->takeCurrent()) ++places[current];
  EXPECT_EQ(places.size(), size_t(kBuffers));
  for (const auto& [buffer, count] : places) EXPECT_EQ(count, 1) << "a buffer in two places";
  EXPECT_GE(flushes, kFlushes);
  EXPECT_GE(delivered.load(), kFlushes / 10);
  for (auto& buffer : buffers) buffer->driverAddress = nullptr;  // the test's memory, not a mapping
}

}  // namespace
}  // namespace QXC
