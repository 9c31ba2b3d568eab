// The test adapter on the virtual wire: its controller rings are served by a
// port of the platform's switch.
#pragma once

#include "net/switch.h"
#include "test_adapter.h"

#include <mutex>

namespace QXC {

class WireAdapter : public NetworkAdapter, public net::SwitchPort {
 public:
  explicit WireAdapter(net::Switch& wire, uint8_t lastByte) : NetworkAdapter(nullptr, 0), wire(wire) {
    port = wire.attach(this);
    address[5] = lastByte;
  }
  ~WireAdapter() override {
    wire.detach(port);
    if (configured) close();
  }

  // The wire side, on the sender's thread: the frame waits for the receive task.
  void deliver(const uint8_t* frame, uint32_t length) override {
    std::lock_guard<std::mutex> guard(lock);
    incoming.emplace_back(frame, frame + length);
    ++delivered;
  }

  void setMulticastList(const uint8_t (*)[6], int) override {}
  int open() override {
    std::memcpy(macAddress, address, 6);
    return 0;
  }
  void stop() override {
    for (Packet* p : posted) p->dropRef();
    posted.clear();
  }
  bool postRxBuffer(Packet* p) override {
    if (isRxRingFull()) return false;
    posted.push_back(p);
    return true;
  }
  bool takeRxPacket(Packet** out) override {
    *out = nullptr;
    std::vector<uint8_t> frame;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (incoming.empty() || posted.empty()) return false;
      frame = std::move(incoming.front());
      incoming.pop_front();
    }
    Packet* p = posted.front();
    posted.pop_front();
    *out = p;
    // A frame longer than the buffer is a bad frame, never copied past it.
    if (frame.size() > uint32_t(getBufferSize())) return false;
    std::memcpy(p->data, frame.data(), frame.size());
    p->length = uint32_t(frame.size());
    return true;
  }
  bool isRxRingFull() override { return posted.size() >= 64; }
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
  std::mutex lock;
  std::deque<std::vector<uint8_t>> incoming;
  std::deque<Packet*> posted, done;
  int delivered = 0;
};

}  // namespace QXC
