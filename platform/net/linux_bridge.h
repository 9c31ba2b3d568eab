// Bridges the switch to a Linux interface through a raw packet socket, and the
// network namespace with a veth pair that a peer test creates for the Linux
// stack on the far side (169.254.0.0/16 addresses only; removed afterwards).
#pragma once

#include "net/switch.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

class LinuxBridge : public SwitchPort {
 public:
  // Binds to interface (in the current namespace) and joins sw.
  LinuxBridge(Switch& sw, const std::string& interface);
  ~LinuxBridge() override;
  bool isOpen() const { return socket_ >= 0; }
  // Queues the frame for the bridge's sender, as a NIC queues it for its
  // wire: the system call that hands it to Linux, and the namespace's work
  // that runs inside it, stay off the sender's thread (often a simulated
  // CPU). A full queue drops the frame, as a full transmit ring would.
  void deliver(const uint8_t* frame, uint32_t length) override;
  // Frames dropped because the queue was full.
  uint64_t dropped() const { return dropped_; }

 private:
  static constexpr size_t kQueuedFrames = 4096;
  void _receiveLoop();
  void _sendLoop();

  Switch& switch_;
  int port_ = -1;
  int socket_ = -1;
  int ifIndex_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // A ring of frames waiting for the sender; slots keep their capacity.
  std::mutex sendLock_;
  std::condition_variable sendReady_;
  std::vector<std::vector<uint8_t>> queued_;
  size_t head_ = 0, count_ = 0;
  bool senderWaiting_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread sender_;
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
