// Bridges the switch to a Linux interface through a raw packet socket, and the
// network namespace with a veth pair that a peer test creates for the Linux
// stack on the far side (169.254.0.0/16 addresses only; removed afterwards).
#pragma once

#include "net/switch.h"

#include <atomic>
#include <string>
#include <thread>

namespace net {

class LinuxBridge : public SwitchPort {
 public:
  // Binds to interface (in the current namespace) and joins sw.
  LinuxBridge(Switch& sw, const std::string& interface);
  ~LinuxBridge() override;
  bool isOpen() const { return socket_ >= 0; }
  void deliver(const uint8_t* frame, uint32_t length) override;

 private:
  void _receiveLoop();

  Switch& switch_;
  int port_ = -1;
  int socket_ = -1;
  int ifIndex_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A namespace "name" holding the peer end of a veth pair whose other end,
// hostEnd, stays here for a bridge. Every name and address is the test's own.
class PeerNamespace {
 public:
  PeerNamespace(const std::string& name, const std::string& hostEnd, const std::string& peerEnd,
                const std::string& peerAddressCidr);
  ~PeerNamespace();
  bool ready() const { return ready_; }
  // Runs a fixed command inside the namespace; its exit status.
  int run(const std::string& command) const;

 private:
  static int _system(const std::string& command);
  std::string name_, hostEnd_;
  bool ready_ = false;
};

}  // namespace net
