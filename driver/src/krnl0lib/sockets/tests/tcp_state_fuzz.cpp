// libFuzzer entry: the TCP state machine driven by a hostile peer and a
// careless application. Each input is a small program run against a fresh
// client connection on the test adapter: the first byte picks where the
// connection starts (SYN-SENT or ESTABLISHED, and the peer's window scale);
// then each step is a segment from the peer (flags, sequence and
// acknowledgement numbers near the connection's own, window, options, data),
// an application send, receive or disconnect, a correct acknowledgement from
// the peer, or a pause of virtual time that lets retransmission and the
// other timers run. After every step the connection's own numbers must hold
// together; after the socket is gone, every receive packet must be home.
#include "tcp_fixture.h"
#include "machine/host_runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace QXC {
namespace {

using namespace tcpwire;

// Reads the program's bytes; past the end everything is zero.
class ProgramReader {
 public:
  ProgramReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t word() {
    const uint16_t high = byte();
    return uint16_t(high << 8 | byte());
  }
  frames::Bytes bytes(size_t n) {
    frames::Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(byte());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

[[noreturn]] void _broken(const char* what, const TcpSocket* s) {
  std::fprintf(stderr, "TCP state fuzz: %s (state %d, una %u, nxt %u, available %d)\n", what, int(s->state),
               unsigned(s->sndUna), unsigned(s->sndNxt), int(s->bytesAvailable));
  std::abort();
}

// The fixture outside a test: set up once for the fuzzer's whole run.
class TcpStateFuzzStack : public TcpFixture {
 public:
  void TestBody() override {}

  void start() {
    SetUp();
    inTask([&] {
      makeIp();
      resolvePeer();
      forget();
    });
    rxTotal = adapter->rxPool.total;
    // One task serves every input: a task per input would pile up stacks.
    server = task(100, [this] {
      for (;;) {
        if (const auto* program = programNow.load(std::memory_order_acquire)) {
          run(program->first, program->second);
          programNow.store(nullptr, std::memory_order_release);
        }
        Task::current()->waitForWakeup(1000);
      }
    });
    server->trigger();
  }

  void program(const uint8_t* data, size_t size) {
    const std::pair<const uint8_t*, size_t> p{data, size};
    programNow.store(&p, std::memory_order_release);
    while (programNow.load(std::memory_order_acquire) != nullptr) {
      advance(100000);
      std::this_thread::yield();
    }
  }

 private:
  static void check(const TcpSocket* s) {
    if (s->state < kTcpClosed || s->state > kTcpLastAck) _broken("state out of range", s);
    if (int32_t(s->sndNxt - s->sndUna) < 0) _broken("unacknowledged past the next number", s);
    if (s->bytesAvailable < 0) _broken("negative bytes available", s);
    if (s->recvQueueCount < 0 || s->sendQueueCount < 0) _broken("negative queue count", s);
  }

  void segmentFrom(TcpSocket* s, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                   const frames::Bytes& data, const frames::Bytes& options) {
    receive(segment(kPeerPort, uint16_t(s->port), seq, ack, flags, window, data, options));
  }

  void run(const uint8_t* data, size_t size) {
    ProgramReader in(data, size);
    const uint8_t mode = in.byte();
    const int peerShift = (mode >> 1) % 9 == 8 ? -1 : (mode >> 1) % 9;
    {
      _NetRef ref;
      int result = -1;
      ref = makeSocket<TcpClientSocket>(tcpConfig(0, 1, 16, 16), &result);
      if (result != 0) return;  // the port range may be in its time-wait
      auto* s = static_cast<TcpClientSocket*>(ref.get());
      const SocketAddress to{IpAddress::fromV4(kPeerIp), kProtocolTcp, kPeerPort};
      s->connect(to, kTcpNoWait);
      if (!awaitInTask([&] { return s->state == kTcpSynSent; })) _broken("no SYN-SENT", s);
      uint32_t peerNext = 90000 + uint32_t(mode) * 65537u;
      if ((mode & 1) != 0) {
        segmentFrom(s, peerNext, s->sndNxt, SYN | ACK, 0xFFFF, {}, synOptions(1460, peerShift));
        ++peerNext;
        awaitInTask([&] { return s->state == kTcpEstablished; });
      }
      forget();
      frames::Bytes buffer(2048);
      for (int steps = 0; in.more() && steps < 64; ++steps) {
        const uint8_t op = in.byte();
        switch ((op & 7) % 6) {
          case 0: {  // a segment from the peer, near the connection's numbers
            const uint8_t flags = in.byte() & 0x3F;
            const int16_t seqDelta = int16_t(in.word());
            const int16_t ackDelta = int16_t(in.word());
            const uint16_t window = in.word();
            const frames::Bytes options = in.bytes(size_t((op >> 3) & 3) * 4);
            const frames::Bytes payload = in.bytes(in.byte() % 97);
            const uint32_t seq = peerNext + uint32_t(int32_t(seqDelta));
            segmentFrom(s, seq, s->sndNxt + uint32_t(int32_t(ackDelta)), flags, window, payload, options);
            if (seqDelta == 0) peerNext += uint32_t(payload.size()) + ((flags & (SYN | FIN)) != 0 ? 1 : 0);
            break;
          }
          case 1: {  // the application sends without waiting
            int sent = 0;
            s->send(buffer.data(), int(in.byte()) * 8, &sent, 0);
            break;
          }
          case 2: {  // the application takes what is there
            int received = 0;
            s->recv(buffer.data(), int(in.byte()) * 8, &received, 0);
            if (received < 0 || size_t(received) > buffer.size()) _broken("received count out of range", s);
            break;
          }
          case 3:  // time passes: retransmission, persist and time-wait timers
            Task::current()->waitForWakeup(int64_t(in.byte()) * 200000 + 10000);
            break;
          case 4:  // the peer acknowledges everything, with a full window
            segmentFrom(s, peerNext, s->sndNxt, ACK, 0xFFFF, {}, {});
            break;
          case 5:
            s->disconnect();
            break;
        }
        forget();  // drains the ring and answers ARP
        check(s);
      }
      forget();
    }
    // The socket is gone: every receive packet is back in its pool.
    if (!awaitInTask([&] { return adapter->rxPool.freeCount() + adapter->postedCount == rxTotal; })) {
      std::fprintf(stderr, "TCP state fuzz: receive packets lost (%d free + %d posted of %d)\n",
                   int(adapter->rxPool.freeCount()), int(adapter->postedCount), int(rxTotal));
      std::abort();
    }
    forget();
    // The adapter keeps a copy of every frame sent: none is needed any more.
    {
      _SpinGuard guard(adapter->txLock);
      adapter->stamps.clear();
    }
    stampsSeen = 0;
  }

  int32_t rxTotal = 0;
  RealTimeTask* server = nullptr;
  std::atomic<const std::pair<const uint8_t*, size_t>*> programNow{nullptr};
};

TcpStateFuzzStack* _fuzzStack() {
  static TcpStateFuzzStack* stack = [] {
    auto* s = new TcpStateFuzzStack();
    s->start();
    return s;
  }();
  return stack;
}

}  // namespace
}  // namespace QXC

// The stack's objects keep pointers in the simulated PC's memory, which
// LeakSanitizer does not scan: its check at exit would report all of them.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QXC::_fuzzStack();
  // The sanitizers and libFuzzer are linked into this program: their
  // allocator must count as host runtime, or a task preempted inside it
  // leaves its lock to the next task on that processor, for ever.
  if (!machine::detail::inHostRuntimeCode(reinterpret_cast<uintptr_t>(&malloc))) {
    std::fprintf(stderr, "TCP state fuzz: the linked-in allocator is not host runtime\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  QXC::_fuzzStack()->program(data, size);
  return 0;
}
