// An adapter on the virtual wire, for tests and benchmarks: its controller
// rings are served by a port of the platform's switch.
#pragma once

#include "krnl0lib/network/networkadapter.h"
#include "machine/device_access.h"
#include "net/switch.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace QXC {

class WireAdapter : public NetworkAdapter, public net::SwitchPort {
 public:
  // The default ring holds a camera's burst of a whole block.
  explicit WireAdapter(net::Switch& wire, uint8_t lastByte, size_t ringSize = 256)
      : NetworkAdapter(nullptr, 0), wire(wire), ringSize(ringSize) {
    port = wire.attach(this);
    address[5] = lastByte;
  }
  ~WireAdapter() override {
    wire.detach(port);
    if (configured) close();
  }

  // The wire side, on the sender's thread. As a controller's DMA would, the
  // frame goes straight into the next posted buffer, so the receive task
  // neither copies it nor frees it; only without a free buffer does it wait
  // in a queue (and then so do the frames behind it, to keep their order).
  void deliver(const uint8_t* frame, uint32_t length) override {
    machine::detail::DeviceAccess access;  // a sender may be a task
    std::lock_guard<std::mutex> guard(lock);
    ++delivered;
    if (incoming.empty() && !posted.empty()) {
      Packet* p = posted.front();
      posted.pop_front();
      filled.push_back({p, _copyInto(p, frame, length)});
      return;
    }
    incoming.emplace_back(frame, frame + length);
  }

  void setMulticastList(const uint8_t (*)[6], int) override {}
  int open() override {
    std::memcpy(macAddress, address, 6);
    return 0;
  }
  void stop() override {
    machine::detail::DeviceAccess access;
    std::lock_guard<std::mutex> guard(lock);
    for (Packet* p : posted) p->dropRef();
    for (const Filled& f : filled) f.packet->dropRef();
    posted.clear();
    filled.clear();
  }
  bool postRxBuffer(Packet* p) override {
    machine::detail::DeviceAccess access;
    std::lock_guard<std::mutex> guard(lock);
    if (posted.size() + filled.size() >= ringSize) return false;
    posted.push_back(p);
    return true;
  }
  bool takeRxPacket(Packet** out) override {
    *out = nullptr;
    machine::detail::DeviceAccess access;
    std::lock_guard<std::mutex> guard(lock);
    if (!filled.empty()) {
      const Filled f = filled.front();
      filled.pop_front();
      *out = f.packet;
      return f.good;
    }
    if (incoming.empty() || posted.empty()) return false;
    Packet* p = posted.front();
    posted.pop_front();
    *out = p;
    const bool good = _copyInto(p, incoming.front().data(), uint32_t(incoming.front().size()));
    incoming.pop_front();
    return good;
  }
  bool isRxRingFull() override {
    machine::detail::DeviceAccess access;
    std::lock_guard<std::mutex> guard(lock);
    return posted.size() + filled.size() >= ringSize;
  }
  bool sendPacket(Packet* p) override {
    wire.transmit(port, p->data, p->length);
    done.push_back(p);
    return true;
  }
  bool takeSentPacket(Packet** out) override {
    *out = nullptr;
    if (done.empty()) return false;
    *out = done.front();
    done.pop_front();
    return true;
  }
  bool isTxRingFull() override { return false; }
  void setMacAddress(const uint8_t*) override {}
  bool isLinkUp() override { return true; }
  uint32_t getLinkState() override { return kLinkUp | kLink1G; }

  net::Switch& wire;
  int port;
  uint8_t address[6] = {0x02, 0x00, 0x00, 0x00, 0x25, 0x00};
  // Ring entries the wire has filled, in arrival order; a frame longer than
  // its buffer is a bad frame, never copied past it.
  struct Filled {
    Packet* packet;
    bool good;
  };
  const size_t ringSize;

  bool _copyInto(Packet* p, const uint8_t* frame, uint32_t length) {
    if (length > uint32_t(getBufferSize())) return false;
    std::memcpy(p->data, frame, length);
    p->length = length;
    return true;
  }

  std::mutex lock;
  std::deque<std::vector<uint8_t>> incoming;
  std::deque<Filled> filled;
  std::deque<Packet*> posted, done;
  std::atomic<int> delivered{0};
};

}  // namespace QXC
