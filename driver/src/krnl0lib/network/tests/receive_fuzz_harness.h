// libFuzzer harness of the stack's receive path: a MAC consumer on the test
// adapter with IPv4 (ARP, ICMP answering, reassembly) and IPv6 (NDP, echo
// answering, reassembly), both with a raw-IP recorder, on the simulated PC.
// Every input becomes one received frame, given to the adapter's receive pass
// in a real-time task (the stack's locks belong to tasks); what the stack
// sends in answer is taken off the ring and dropped. A target names the
// layer it aims at by how it wraps the input (kLayer), so that the fuzzer
// spends its time behind that layer's outer checks.
#pragma once

#include "ipv6_frames.h"
#include "layer_fixture.h"
#include "krnl0lib/network/icmpv6.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/network/ndp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace QXC {

enum class FuzzLayer { kEthernet, kArp, kIpv4, kIcmp, kIpv6, kNdp };

// The fixture outside a test: set up once for the fuzzer's whole run.
class ReceiveFuzzStack : public LayerFixture {
 public:
  void TestBody() override {}
  void start() {
    SetUp();
    inTask([&] {
      makeIpv4();
      enableIcmp();
      _NetRef dispatcher;
      mac->getDispatcher(NetConsumer::kIpv6, &dispatcher);
      Ipv6Config c{};
      std::memcpy(c.address, frames::kOurIp6, 16);
      static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv6(&ip6Ref, c);
      const QXNetworkIcmpConfig echo{0, 1, 1};
      static_cast<Ipv6*>(ip6Ref.get())->setIcmpConfig(echo);
      static_cast<Ipv6*>(ip6Ref.get())->rawShareMaster->getOrCreate(&raw6, NetShareMaster::Creator([](SharedNetConsumer** out) {
        *out = new RecordingProtocol();
        return 0;
      }));
    });
    // One task serves every input: a task per input would pile up stacks.
    server = task(100, [this] {
      for (;;) {
        if (pending.load(std::memory_order_acquire) != nullptr) {
          receive(*pending.load());
          collect();
          recorder->datagrams.clear();
          static_cast<RecordingProtocol*>(raw6.get())->datagrams.clear();
          pending.store(nullptr, std::memory_order_release);
        }
        Task::current()->waitForWakeup(1000);
      }
    });
    server->trigger();
  }
  void frame(const frames::Bytes& f) {
    pending.store(&f, std::memory_order_release);
    while (pending.load(std::memory_order_acquire) != nullptr) {
      advance(1000);
      std::this_thread::yield();
    }
  }

  const uint8_t* ourMac() const { return mac->macAddress; }

  _NetRef ip6Ref, raw6;
  RealTimeTask* server = nullptr;
  std::atomic<const frames::Bytes*> pending{nullptr};
};

// The input wrapped for the layer: behind an Ethernet header to us, and for
// ICMP and NDP behind an IP header with a right checksum for the message.
inline frames::Bytes _fuzzFrame(FuzzLayer layer, const uint8_t* mac, const uint8_t* data, size_t size) {
  using namespace frames;
  const Bytes input(data, data + size);
  switch (layer) {
    case FuzzLayer::kEthernet: {
      Bytes f(mac, mac + 6);
      f.insert(f.end(), input.begin(), input.end());
      return f;
    }
    case FuzzLayer::kArp: {
      Bytes f = ethernet(mac, kPeerMac, 0x0806);
      f.insert(f.end(), input.begin(), input.end());
      return f;
    }
    case FuzzLayer::kIpv4: {
      Bytes f = ethernet(mac, kPeerMac, 0x0800);
      f.insert(f.end(), input.begin(), input.end());
      // A right header checksum over what the input's IHL names, so the
      // fuzzer gets past it.
      if (input.size() >= 20) {
        const size_t header = std::min<size_t>(size_t(input[0] & 0xF) * 4, input.size());
        f[14 + 10] = f[14 + 11] = 0;
        put16(&f[14 + 10], checksum(&f[14], header));
      }
      return f;
    }
    case FuzzLayer::kIcmp: {
      Bytes m = input;
      if (m.size() >= 4) {
        m[2] = m[3] = 0;
        put16(&m[2], checksum(m.data(), m.size()));
      }
      return ipv4(ethernet(mac, kPeerMac, 0x0800), kPeerIp, kOurIp, 1, m);
    }
    case FuzzLayer::kIpv6: {
      Bytes f = ethernet(mac, kPeerMac, 0x86DD);
      f.insert(f.end(), input.begin(), input.end());
      return f;
    }
    case FuzzLayer::kNdp: {
      // The first input byte picks the type (133 to 137), the rest is the body.
      if (input.empty()) return ipv6(ethernet(mac, kPeerMac, 0x86DD), kPeerIp6, kOurIp6, 58, Bytes());
      const uint8_t type = uint8_t(133 + input[0] % 5);
      const Bytes body(input.begin() + 1, input.end());
      return ipv6(ethernet(mac, kPeerMac, 0x86DD), kPeerIp6, kOurIp6, 58, icmpv6(type, 0, body, kPeerIp6, kOurIp6));
    }
  }
  return {};
}

inline ReceiveFuzzStack* _fuzzStack() {
  static ReceiveFuzzStack* stack = [] {
    auto* s = new ReceiveFuzzStack();
    s->start();
    return s;
  }();
  return stack;
}

inline int _fuzzReceive(FuzzLayer layer, const uint8_t* data, size_t size) {
  ReceiveFuzzStack* stack = _fuzzStack();
  if (size > 1600) return 0;
  const frames::Bytes f = _fuzzFrame(layer, stack->ourMac(), data, size);
  if (f.size() > 1518 + 8) return 0;
  stack->frame(f);
  return 0;
}

}  // namespace QXC

// The stack's objects keep pointers in the simulated PC's memory, which
// LeakSanitizer does not scan: its check at exit would report all of them.
// (One fuzz entry includes this header per program.)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
