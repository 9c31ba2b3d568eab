// A host on the wire for the camera model's tests: sends GVCP commands from a
// port of its own and collects every datagram that reaches it.
#pragma once

#include "cameras/gige/udp_station.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace cameras {

class TestHost : public net::SwitchPort {
 public:
  TestHost(net::Switch& wire, uint8_t last, uint32_t ip) : station_(wire, Mac{0x02, 0x48, 0x4F, 0x53, 0x54, last}) {
    station_.setAddress(ip, 0xFFFF0000, 0);
    station_.join(this);
  }

  ~TestHost() override { station_.leave(); }

  void deliver(const uint8_t* frame, uint32_t length) override {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.emplace_back(frame, frame + length);
    signal_.notify_all();
  }

  // The next datagram for port, waiting a bounded time.
  bool next(uint16_t port, UdpDatagram& out, int waitMs = 1000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> hold(lock_);
    for (auto it = others_.begin(); it != others_.end(); ++it) {
      if (it->destinationPort == port) {
        out = std::move(*it);
        others_.erase(it);
        return true;
      }
    }
    for (;;) {
      while (!frames_.empty()) {
        std::vector<uint8_t> f = std::move(frames_.front());
        frames_.pop_front();
        hold.unlock();
        UdpDatagram d;
        const bool ok = station_.receive(f.data(), uint32_t(f.size()), d);
        hold.lock();
        if (ok && d.destinationPort == port) {
          out = std::move(d);
          return true;
        }
        if (ok) others_.push_back(std::move(d));
      }
      if (signal_.wait_until(hold, until) == std::cv_status::timeout && frames_.empty()) return false;
    }
  }

  bool send(uint32_t ip, uint16_t fromPort, uint16_t toPort, const std::vector<uint8_t>& data) {
    return station_.send(ip, fromPort, toPort, data.data(), uint32_t(data.size()));
  }
  UdpStation& station() { return station_; }

 private:
  std::deque<UdpDatagram> others_;  // datagrams for other ports, kept for their turn
  UdpStation station_;
  std::mutex lock_;
  std::condition_variable signal_;
  std::deque<std::vector<uint8_t>> frames_;
};

}  // namespace cameras
