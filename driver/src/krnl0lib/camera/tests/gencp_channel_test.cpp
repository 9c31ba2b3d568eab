// The GenCP engine over a scripted link: retries with one request id and the
// resend flag, pending acknowledges that move the deadline once, stray
// answers, commands without acknowledge, short reads, request-id wrap, and the
// event task's acknowledges; all in virtual time, the bodies as real-time
// tasks.
#include "../../realtime/tests/core/realtime_fixture.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gvcp.h"
#include "krnl0lib/realtime/realtimer.h"

#include <deque>
#include <mutex>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kMs = 10'000;  // 100 ns units

// A link whose far end is a script: every sent packet is recorded, and the
// script answers it with packets that arrive after given delays.
class ScriptLink : public GenCpLink {
 public:
  // The delay counts from the moment of sending, in 100 ns units.
  struct Answer {
    int64_t delay;
    Bytes bytes;
  };
  std::function<std::vector<Answer>(const Bytes& sent)> script;

  // Two buffers serve outgoing and incoming packets alike. When both are taken the caller gets a
  // null pointer, until release or send gives one back.
  uint8_t* requestPacket() override {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& b : buffers_) {
      if (!b.used) {
        b.used = true;
        return b.data;
      }
    }
    return nullptr;
  }
  bool send(uint8_t* buffer, uint32_t length) override {
    Bytes sent(buffer, buffer + length);
    // The bytes are already copied, so the buffer goes back before the script runs. This has to
    // stay outside the lock below, because release takes the same non-recursive mutex.
    release(buffer);
    // A length of 0 gives the buffer back without sending: nothing is recorded and the script is
    // not asked.
    if (length == 0) return true;
    std::vector<Answer> answers = script ? script(sent) : std::vector<Answer>{};
    std::lock_guard<std::mutex> hold(lock_);
    // sentAt and sent grow together under the lock, so equal indexes describe the same packet.
    sentAt.push_back(_taskMasterTime());
    this->sent.push_back(sent);
    // The delay becomes an absolute arrival time here. An answer due 50 ms after a packet sent at
    // 200 ms is stored with 250 ms.
    for (auto& a : answers) due_.push_back({_taskMasterTime() + a.delay, a.bytes});
    return true;
  }
  // False means either that no packet is ready or that both buffers are taken. In the second case
  // the packet stays in the queue for a later call.
  bool receive(uint8_t** buffer, uint32_t* length) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (ready_.empty()) return false;
    for (auto& b : buffers_) {
      if (!b.used) {
        b.used = true;
        // The packet is copied without a length check, so scripted answers must fit into 548
        // bytes.
        std::memcpy(b.data, ready_.front().data(), ready_.front().size());
        *length = uint32_t(ready_.front().size());
        ready_.pop_front();
        *buffer = b.data;
        return true;
      }
    }
    return false;
  }
  void release(uint8_t* buffer) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& b : buffers_) {
      if (b.data == buffer) b.used = false;
    }
  }
  uint32_t getMaxPacketSize() override { return 548; }

  // The far end's packets whose time has come reach the receive queue and
  // signal the channel (called by the test thread as the clock moves).
  void pump() {
    bool arrived = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const int64_t now = _taskMasterTime();
      for (auto it = due_.begin(); it != due_.end();) {
        // Answers are checked in the order they were scripted, not by time, so two that fall due
        // in the same step arrive in script order.
        if (it->delay <= now) {
          ready_.push_back(it->bytes);
          it = due_.erase(it);
          arrived = true;
        } else {
          ++it;
        }
      }
    }
    // The signal comes after the lock is dropped, so a receiver it wakes can take the lock at
    // once. One signal may stand for several packets.
    if (arrived) receiveSignal();
  }
  // Delivers a packet at once, without delay or script, for messages that answer no command.
  void arrive(const Bytes& b) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ready_.push_back(b);
    }
    receiveSignal();
  }

  std::vector<Bytes> sent;
  std::vector<int64_t> sentAt;

 private:
  struct Buffer {
    uint8_t data[548];
    bool used = false;
  };
  Buffer buffers_[2];
  std::mutex lock_;
  std::deque<Answer> due_;  // delay holds the arrival time here
  std::deque<Bytes> ready_;
};

class TestControlChannel : public GenCpControlChannel {
 public:
  TestControlChannel() {
    commandTimeout = int32_t(300 * kMs);
    heartbeatTimeout = int32_t(3000 * kMs);
    // Two retries allow three sends of one command.
    retryCount = 2;
    // Members are built before the constructor body runs, and getLink already resolves to this
    // class here, so the handler can reach the finished link.
    installLinkHandler();
  }
  // 536 bytes of data, 4 of address and 8 of header fill the link's 548-byte packet exactly.
  int32_t getMaxReadLength() override { return 536; }
  int32_t getMaxWriteLength() override { return 536; }
  GenCpProtocol* getProtocol() override { return &protocol; }
  GenCpLink* getLink() override { return &link; }

  GevProtocol protocol;
  ScriptLink link;
};

// The request id occupies bytes 6 and 7 of the header, high byte first.
uint16_t idOf(const Bytes& b) { return uint16_t(b[6] << 8 | b[7]); }

// Builds the 8-byte header of status, code, data length and id, each high byte first, and then the
// data. Code 0x81 with four data bytes for id 1 starts 00 00 00 81 00 04 00 01. An idDelta other
// than 0 makes an answer that belongs to no waiting command.
Bytes ackOf(const Bytes& command, uint16_t code, Bytes data, uint16_t status = 0, int idDelta = 0) {
  const uint16_t id = uint16_t(idOf(command) + idDelta);
  Bytes b(8 + data.size());
  const uint16_t fields[4] = {status, code, uint16_t(data.size()), id};
  for (int i = 0; i < 4; ++i) b[size_t(2 * i)] = uint8_t(fields[i] >> 8), b[size_t(2 * i + 1)] = uint8_t(fields[i]);
  std::copy(data.begin(), data.end(), b.begin() + 8);
  return b;
}

bool reported(const char* message) {
  // The number of reports can exceed what is kept, so the search stops at kKept.
  for (int i = 0; i < std::min(ReportedErrors::count(), ReportedErrors::kKept); ++i)
    if (std::strstr(ReportedErrors::recent(i).message, message) != nullptr) return true;
  return false;
}

class GenCpFixture : public RealTimeFixture {
 protected:
  // Runs body as a task while this thread moves the clock and the link's far end.
  template <typename Body>
  void inTask(TestControlChannel& channel, Body body) {
    // The task sets the flag while the test thread polls it, so it has to be atomic.
    std::atomic<bool> done{false};
    RealTimeTask* t = task(100, [&] {
      body();
      done = true;
    });
    t->trigger();
    // Each step is 0.1 ms of virtual time, so the loop gives up after 200 virtual seconds. A body
    // that never ends then fails the assertion below instead of hanging the run.
    for (int i = 0; i < 2'000'000 && !done; ++i) {
      advance(kMs / 10);
      // The clock moves first, so packets that fall due in this step are delivered in the same
      // step.
      channel.link.pump();
      std::this_thread::yield();
    }
    ASSERT_TRUE(done.load());
  }

  int32_t readReg(TestControlChannel& c, uint32_t address, uint32_t* value, std::vector<uint16_t>* flags = nullptr) {
    // The first function builds the packet anew for each attempt, so flags receives one entry per
    // send. The second reads the value out of the acknowledge.
    return c.transact(
        [address, flags](GenCpProtocol::GenCpPacket& p, uint16_t id, uint16_t f) {
          if (flags) flags->push_back(f);
          return buildReadReg(p, id, f, address);
        },
        [value](const GenCpProtocol::GenCpPacket& p, uint16_t id) { return parseReadRegAck(p, id, value); });
  }
};

TEST_F(GenCpFixture, RetriesKeepTheIdAndSetTheResendFlag) {
  // No retries shows the single-attempt case, two retries show the resend behaviour.
  for (int retries : {0, 2}) {
    TestControlChannel channel;
    channel.retryCount = retries;
    std::vector<uint16_t> flags;
    int32_t result = 0;
    int64_t start = 0, end = 0;
    inTask(channel, [&] {
      uint32_t value;
      start = _taskMasterTime();
      result = readReg(channel, 0x0A00, &value, &flags);
      end = _taskMasterTime();
    });
    EXPECT_EQ(result, CAMERA_COMMAND_TIMEOUT);
    EXPECT_TRUE(reported("Execution of camera command timed out."));
    ASSERT_EQ(channel.link.sent.size(), size_t(retries + 1));
    for (size_t i = 0; i < flags.size(); ++i) {
      // The first send carries 0x4000; each later one adds 0x8000 and becomes 0xC000, while the id
      // stays the same.
      EXPECT_EQ(flags[i], i == 0 ? 0x4000 : 0xC000) << i;
      EXPECT_EQ(idOf(channel.link.sent[i]), idOf(channel.link.sent[0]));
    }
    // With two retries, three attempts of 300 ms take at least 900 ms.
    EXPECT_GE(end - start, int64_t(retries + 1) * 300 * kMs) << "each attempt waits its full time";
  }
}

TEST_F(GenCpFixture, StrayAnswersAreReportedAndTheWaitGoesOn) {
  TestControlChannel channel;
  channel.link.script = [](const Bytes& sent) {
    // The first answer carries an id one too high and the value 1, the second the right id and 42.
    // The value read therefore shows which answer was accepted, and both arrive within the 300 ms
    // timeout.
    return std::vector<ScriptLink::Answer>{{50 * kMs, ackOf(sent, 0x81, {0, 0, 0, 1}, 0, 1)},
                                           {100 * kMs, ackOf(sent, 0x81, {0, 0, 0, 42})}};
  };
  int32_t result = -1;
  uint32_t value = 0;
  inTask(channel, [&] { result = readReg(channel, 0x0A00, &value); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(value, 42u);
  // One send shows that a stray answer does not start a retry.
  EXPECT_EQ(channel.link.sent.size(), 1u);
  EXPECT_TRUE(reported("Received unrecognized packet while waiting for camera command acknowledge."));
}

TEST_F(GenCpFixture, APendingAcknowledgeMovesTheDeadlineOnce) {
  // Pending at 100 ms announcing 1000 ms: the deadline becomes 1150 ms; a
  // second pending does not move it again; no final answer.
  TestControlChannel channel;
  // Without retries the measured time belongs to a single attempt.
  channel.retryCount = 0;
  channel.link.script = [](const Bytes& sent) {
    // The last two data bytes are the announced time in ms: 0x03E8 is 1000 and 0x1388 is 5000.
    return std::vector<ScriptLink::Answer>{{100 * kMs, ackOf(sent, 0x89, {0, 0, 0x03, 0xE8})},
                                           {200 * kMs, ackOf(sent, 0x89, {0, 0, 0x13, 0x88})}};
  };
  int32_t result = 0;
  int64_t took = 0;
  inTask(channel, [&] {
    uint32_t value;
    const int64_t start = _taskMasterTime();
    result = readReg(channel, 0x0A00, &value);
    took = _taskMasterTime() - start;
  });
  EXPECT_EQ(result, CAMERA_COMMAND_TIMEOUT);
  EXPECT_GE(took, 1150 * kMs);
  // Had the second announcement counted, the wait would have lasted at least 200 + 5000 = 5200 ms,
  // beyond this bound.
  EXPECT_LT(took, 5000 * kMs) << "the second pending acknowledge did not move it";

  // With the answer 900 ms after the pending acknowledge, the command succeeds.
  TestControlChannel late;
  late.retryCount = 0;
  late.link.script = [](const Bytes& sent) {
    // The answer at 1000 ms comes long after the ordinary 300 ms timeout but before the extended
    // 1150 ms, so it can be accepted only if the deadline really moved.
    return std::vector<ScriptLink::Answer>{{100 * kMs, ackOf(sent, 0x89, {0, 0, 0x03, 0xE8})},
                                           {1000 * kMs, ackOf(sent, 0x81, {0, 0, 0, 7})}};
  };
  uint32_t value = 0;
  inTask(late, [&] { result = readReg(late, 0x0A00, &value); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(value, 7u);
}

TEST_F(GenCpFixture, CommandsWithoutAcknowledgeAndWithZeroTimeout) {
  TestControlChannel channel;
  int32_t result = -1;
  inTask(channel, [&] {
    // An empty parse function means that no acknowledge is expected. The link has no script and
    // never answers, yet the command succeeds as soon as it is sent.
    result = channel.transact(
        [](GenCpProtocol::GenCpPacket& p, uint16_t id, uint16_t f) { return buildWriteReg(p, id, f, 0x0D00, 0); },
        GenCpParse());
  });
  EXPECT_EQ(result, 0) << "sent, nothing awaited";
  ASSERT_EQ(channel.link.sent.size(), 1u);
  EXPECT_EQ(channel.link.sent[0][1], 0x00) << "no acknowledge asked on the wire";

  TestControlChannel zero;
  zero.commandTimeout = 0;
  zero.link.script = [](const Bytes& sent) {
    // Even an answer without delay reaches the channel only when the test thread pumps the link,
    // and a zero timeout does not wait for that.
    return std::vector<ScriptLink::Answer>{{0, ackOf(sent, 0x81, {0, 0, 0, 1})}};
  };
  inTask(zero, [&] {
    uint32_t value;
    result = readReg(zero, 0x0A00, &value);
  });
  EXPECT_EQ(result, CAMERA_COMMAND_TIMEOUT);
  EXPECT_EQ(zero.link.sent.size(), 3u) << "every attempt ends at once";
}

TEST_F(GenCpFixture, StatusShortReadsAndIdWrap) {
  TestControlChannel channel;
  channel.link.script = [](const Bytes& sent) {
    const uint16_t command = uint16_t(sent[2] << 8 | sent[3]);
    // The acknowledge holds a 4-byte address and 60 data bytes where 100 were asked for. The
    // packet itself is well formed, so only the count gives the short read away.
    if (command == 0x84) return std::vector<ScriptLink::Answer>{{10 * kMs, ackOf(sent, 0x85, Bytes(4 + 60, 1))}};
    // Every register read is refused with status 0x8006 and no data. The four sends counted below
    // show that such a status ends the command without a retry.
    return std::vector<ScriptLink::Answer>{{10 * kMs, ackOf(sent, 0x81, {}, 0x8006)}};
  };
  int32_t status = 0, shortRead = 0;
  std::vector<uint16_t> ids;
  inTask(channel, [&] {
    uint32_t value;
    status = readReg(channel, 0x0A00, &value);
    uint8_t data[100];
    shortRead = channel.readMem(0x200, data, 100);
    // The next id is one higher, 65535. The one after that would be 0 in 16 bits and is skipped,
    // so it becomes 1.
    channel.requestIdState.id = 65534;
    for (int i = 0; i < 2; ++i) readReg(channel, 0x0A00, &value);
  });
  EXPECT_EQ(status, cameraStatus(0x8006));
  EXPECT_TRUE(reported("Execution of camera command failed, status=0x8006"));
  EXPECT_EQ(shortRead, CAMERA_TRANSFER_INCOMPLETE);
  EXPECT_TRUE(reported("Reading camera memory failed, not all bytes read."));
  ASSERT_EQ(channel.link.sent.size(), 4u);
  EXPECT_EQ(idOf(channel.link.sent[0]), 1) << "the first id after construction";
  EXPECT_EQ(idOf(channel.link.sent[1]), 2);
  EXPECT_EQ(idOf(channel.link.sent[2]), 65535);
  EXPECT_EQ(idOf(channel.link.sent[3]), 1) << "0 is never used";
}

class TestEventChannel : public GenCpEventChannel {
 public:
  // The task has to stop here, while protocol and link still exist. Both are destroyed before the
  // base class destructor runs, which would be too late.
  ~TestEventChannel() override { stopTask(); }
  GenCpProtocol* getProtocol() override { return &protocol; }
  GenCpLink* getLink() override { return &link; }
  GevProtocol protocol;
  ScriptLink link;
};

TEST_F(GenCpFixture, EventTaskAcknowledgesAndHandsOnEachEvent) {
  TestEventChannel channel;
  channel.installLinkHandler();
  std::vector<std::pair<uint32_t, int>> seen;
  channel.eventHandler = [&seen](GenCpEvent& e) {
    // Records the tag and the number of items. The cast is valid only for this tag, so any other
    // event counts as one.
    seen.emplace_back(e.getTag(), e.getTag() == 0x454D5647 ? static_cast<GevMultiEvent&>(e).items.size() : 1);
    return 0;
  };
  // The header holds 0x42, the flag 0x01 that asks for an acknowledge, the code 0x00C0, the length
  // 48 and the id 0x1234. The 48 bytes make three events of 16 bytes each.
  Bytes three{0x42, 0x01, 0x00, 0xC0, 0x00, 48, 0x12, 0x34};
  three.resize(8 + 48, 0);
  Bytes data{0x42, 0x01, 0x00, 0xC2, 0x00, 20, 0x12, 0x35};
  data.resize(8 + 20, 0);
  // The flag byte is 0 here, so this event must reach the handler without an acknowledge being
  // sent.
  Bytes noAck{0x42, 0x00, 0x00, 0xC0, 0x00, 16, 0x12, 0x36};
  noAck.resize(8 + 16, 0);
  // 40 bytes are two and a half events of 16, so the packet cannot be divided evenly.
  Bytes broken{0x42, 0x01, 0x00, 0xC0, 0x00, 40, 0x12, 0x37};
  broken.resize(8 + 40, 0);
  // The broken packet comes second, so the two after it show that the task carries on. Four
  // packets share two link buffers, so each buffer has to be released before the later packets can
  // be received.
  for (const Bytes& b : {three, broken, data, noAck}) channel.link.arrive(b);
  // Until the task has handed on what it could and ended its pass.
  auto passEnded = [&] { return seen.size() >= 3 && channel.task->dormant && !channel.task->isActive(); };
  // Waiting for the third event alone would be too early, since the task may still be at work. The
  // loop gives up after 10 virtual seconds.
  for (int i = 0; i < 100000 && !passEnded(); ++i) {
    advance(kMs / 10);
    std::this_thread::yield();
  }
  ASSERT_EQ(seen.size(), 3u) << "the broken event is dropped";
  EXPECT_EQ(seen[0], std::make_pair(0x454D5647u, 3));
  EXPECT_EQ(seen[1], std::make_pair(0x45564547u, 1));
  ASSERT_EQ(channel.link.sent.size(), 2u) << "acknowledges only where asked";
  // An acknowledge has status 0, the event's code plus one, no data and the event's own id.
  // Neither the broken packet 0x1237 nor the unflagged 0x1236 gets one.
  EXPECT_EQ(channel.link.sent[0], (Bytes{0, 0, 0x00, 0xC1, 0, 0, 0x12, 0x34}));
  EXPECT_EQ(channel.link.sent[1], (Bytes{0, 0, 0x00, 0xC3, 0, 0, 0x12, 0x35}));
}

}  // namespace
}  // namespace QXC
