// The GVSP receive path racing the stream's flushes and its end: one thread
// hands the receiver whole blocks as the network stack does while another
// flushes and queues the buffers again, or deletes the stream. The master
// clock races ahead here, so the pool's own wait for the receive path gives
// up at once (as on a host that preempts the receive context for longer):
// a block is still delivered or taken by the flush, never both, and no
// datagram reaches a stream or buffer that is gone.
#include "gvsp_datagrams.h"
#include "krnl0lib/camera/gevbufferpool.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/realtime/realtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace QXC {
namespace {

using namespace gvsptest;

// A receiver whose stream does not delete it: the test ends it after the
// sending thread, as the socket's last reference would.
class KeptReceiver : public HeapReceiver {
 public:
  using HeapReceiver::HeapReceiver;
  void releaseLink() override {}
};

class GvspStreamRace : public ::testing::Test {
 protected:
  static constexpr int kBuffers = 4;
  static constexpr uint32_t kWidth = 32, kHeight = 8, kPerPacket = 64;

  void SetUp() override {
    // Every look at the master clock finds a millisecond gone.
    LocalRealTimer::_clock = [] {
      static std::atomic<int64_t> now{0};
      return now.fetch_add(10'000) + 10'000;
    };
    stream_ = std::make_unique<GevStream>(nullptr, 0);
    receiver_ = std::make_unique<KeptReceiver>(stream_.get());
    receiver_->createPool(1, &parcelId_);
    stream_->link = receiver_.get();
    __atomic_store_n(&stream_->started, uint8_t(1), __ATOMIC_RELEASE);
    stream_->packetSize = int32_t(kPerPacket + 36);
    stream_->installBufferHandler(GenTlBufferHandler([this](GenTlStream*) { return delivered_.fetch_add(1), 0; }));
    for (int i = 0; i < kBuffers; ++i) {
      GenTlBuffer* b = nullptr;
      ASSERT_EQ(stream_->allocBuffer(&b, int32_t(kWidth * kHeight), nullptr), 0);
      buffers_.push_back(static_cast<GevBufferBase*>(b));
      ASSERT_EQ(stream_->queueBuffer(b), 0);
    }
    // The datagrams of a few blocks, made once.
    for (uint64_t block = 1; block <= 8; ++block) {
      std::vector<IpPacket*> datagrams;
      for (const Gvsp& g : imageBlock(block, kWidth, kHeight, kPerPacket)) datagrams.push_back(maker_.make(g));
      blocks_.push_back(datagrams);
    }
  }
  void TearDown() override {
    stream_.reset();
    receiver_.reset();
    LocalRealTimer::_clock = nullptr;
  }

  // Sends the blocks again and again until stop (block ids keep growing
  // only within the eight; a repeated id is a new block to the pool once
  // another came between).
  void sendUntil(const std::atomic<bool>& stop) {
    for (int round = 0; round < kMostRounds && !stop.load(); ++round) {
      for (const auto& datagrams : blocks_) {
        for (IpPacket* d : datagrams) receiver_->onDatagram(d);
      }
    }
  }

  static constexpr int kMostRounds = 20'000'000;
  uint8_t parcelId_ = 0;
  std::unique_ptr<GevStream> stream_;
  std::unique_ptr<KeptReceiver> receiver_;
  std::vector<GevBufferBase*> buffers_;  // the stream's
  DatagramMaker maker_;
  std::vector<std::vector<IpPacket*>> blocks_;
  std::atomic<int> delivered_{0};
};

TEST_F(GvspStreamRace, AfterStopAndFlushEveryBufferCanBeRevokedWhileDatagramsKeepComing) {
  // What a stream's close does, again and again: stop, discard everything,
  // revoke every buffer; then (here) new buffers and a new start. A revoked
  // buffer must be out of the receive path's reach: a block in progress
  // taken by the flush is not filled or delivered afterwards.
  constexpr int kCloses = 300;
  std::atomic<bool> stop{false};
  std::thread sender([&] { sendUntil(stop); });
  int revoked = 0;
  bool failed = false;
  for (int close = 0; close < kCloses && !failed; ++close) {
    const int before = delivered_.load();
    // A hang guard only: blocks must flow between the closes.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (delivered_.load() == before && std::chrono::steady_clock::now() < giveUp) {
      GenTlBuffer* out = nullptr;
      while (stream_->popOutputBuffer(&out) == 0) EXPECT_EQ(stream_->queueBuffer(out), 0);
      std::this_thread::yield();
    }
    EXPECT_GT(delivered_.load(), before) << "close " << close;
    stream_->stop(true);
    EXPECT_EQ(stream_->flush(4), 0);
    for (GevBufferBase* b : buffers_) {
      EXPECT_FALSE(b->isQueued()) << "close " << close;
      const int32_t code = stream_->revokeBuffer(b);
      EXPECT_EQ(code, 0) << "close " << close << ": a buffer the receive path still has";
      if (code != 0) failed = true;
      else ++revoked;
    }
    buffers_.clear();
    for (int i = 0; i < kBuffers; ++i) {
      GenTlBuffer* b = nullptr;
      EXPECT_EQ(stream_->allocBuffer(&b, int32_t(kWidth * kHeight), nullptr), 0);
      buffers_.push_back(static_cast<GevBufferBase*>(b));
      EXPECT_EQ(stream_->queueBuffer(b), 0);
    }
    __atomic_store_n(&stream_->started, uint8_t(1), __ATOMIC_RELEASE);
  }
  stop = true;
  sender.join();
  EXPECT_EQ(revoked, kCloses * kBuffers);
}

TEST_F(GvspStreamRace, TheStreamsEndWaitsOutTheDatagramInTheReceivePath) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) SetUp();
    std::atomic<bool> stop{false};
    std::thread sender([&] { sendUntil(stop); });
    // A hang guard only.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (delivered_.load() < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    EXPECT_GE(delivered_.load(), 2);
    // Buffers of delivered blocks go back, as the application's close does.
    GenTlBuffer* out = nullptr;
    while (stream_->popOutputBuffer(&out) == 0) {
    }
    stream_.reset();  // the datagrams that keep coming are dropped
    stop = true;
    sender.join();
    TearDown();
    delivered_ = 0;
    buffers_.clear();
    blocks_.clear();
  }
}

}  // namespace
}  // namespace QXC
