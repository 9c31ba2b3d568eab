// The camera model's own small IP host on the wire: answers ARP for its
// address, takes IPv4/UDP datagrams addressed to it (or broadcast) and sends
// UDP datagrams, fragmenting them unless "don't fragment" is asked. It learns
// the hardware addresses of the hosts that talk to it, as a camera does.
#pragma once

#include "net/switch.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace cameras {

using Mac = std::array<uint8_t, 6>;

struct UdpDatagram {
  uint32_t sourceIp = 0, destinationIp = 0;  // host order
  uint16_t sourcePort = 0, destinationPort = 0;
  Mac sourceMac{};
  std::vector<uint8_t> data;
};

class UdpStation {
 public:
  // Largest IP packet the link carries; a datagram with "don't fragment" that
  // is larger is lost on the way, as it is behind a router with a smaller MTU.
  static constexpr uint32_t kDefaultPathMtu = 1500;

  UdpStation(net::Switch& wire, const Mac& mac);
  ~UdpStation();
  // Puts the station's owner on the wire: frames for it reach owner.
  void join(net::SwitchPort* owner);
  // Takes the owner off the wire; no frame reaches it once this returns.
  void leave();

  void setAddress(uint32_t ip, uint32_t mask, uint32_t gateway);
  uint32_t ip() const { return ip_; }
  uint32_t mask() const { return mask_; }
  uint32_t gateway() const { return gateway_; }
  const Mac& mac() const { return mac_; }
  void setPathMtu(uint32_t mtu) { pathMtu_ = mtu; }
  uint32_t pathMtu() const { return pathMtu_; }

  // Parses one frame from the wire: ARP is answered here (the caller's
  // thread, never the switch's delivery), UDP for us is returned.
  bool receive(const uint8_t* frame, uint32_t length, UdpDatagram& out);

  // Sends data as one datagram from sourcePort; false when it was not sent
  // (unknown destination, too large for the path with don't-fragment, or
  // longer than a datagram holds).
  bool send(uint32_t destinationIp, uint16_t sourcePort, uint16_t destinationPort, const uint8_t* data,
            uint32_t length, bool dontFragment = false);

  // A host's hardware address, learned from its frames or configured.
  void learn(uint32_t ip, const Mac& mac);
  int sentFrames() const { return sentFrames_; }

 private:
  bool _destinationMac(uint32_t ip, Mac& mac);
  void _transmit(const std::vector<uint8_t>& frame);

  net::Switch& wire_;
  std::atomic<int> port_{-1};
  Mac mac_;
  uint32_t ip_ = 0, mask_ = 0, gateway_ = 0;
  uint32_t pathMtu_ = kDefaultPathMtu;
  uint16_t identification_ = 1;
  std::mutex lock_;
  std::map<uint32_t, Mac> neighbours_;
  std::atomic<int> sentFrames_{0};

};

uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t initial = 0);

}  // namespace cameras
