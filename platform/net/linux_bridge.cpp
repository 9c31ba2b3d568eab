#include "net/linux_bridge.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace net {

namespace {
constexpr int kPollMilliseconds = 20;
// Room for a burst at the TCP windows of the stacks on both sides: a frame
// the kernel drops for want of buffer space costs the sender a retransmission.
constexpr int kSocketBufferBytes = 8 << 20;
}

LinuxBridge::LinuxBridge(Switch& sw, const std::string& interface) : switch_(sw) {
  ifIndex_ = int(if_nametoindex(interface.c_str()));
  if (ifIndex_ == 0) return;
  socket_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (socket_ < 0) return;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = ifIndex_;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_);
    socket_ = -1;
    return;
  }
  // The kernel takes a received frame's outer VLAN tag into the packet's
  // metadata; auxiliary data hands it back so it can be put back in place.
  const int on = 1;
  (void)::setsockopt(socket_, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
  // As root the limits of net.core.[rw]mem_max do not apply; otherwise the
  // kernel takes what it allows.
  for (const int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (::setsockopt(socket_, SOL_SOCKET, option, &kSocketBufferBytes, sizeof kSocketBufferBytes) != 0) {
      (void)::setsockopt(socket_, SOL_SOCKET, option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &kSocketBufferBytes,
                         sizeof kSocketBufferBytes);
    }
  }
  // Frames to the veth go straight to its driver; no queueing discipline
  // stands between the wire and the namespace.
  (void)::setsockopt(socket_, SOL_PACKET, PACKET_QDISC_BYPASS, &on, sizeof on);
  port_ = switch_.attach(this);
  thread_ = std::thread([this] { _receiveLoop(); });
}

LinuxBridge::~LinuxBridge() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (port_ >= 0) switch_.detach(port_);
  if (socket_ >= 0) ::close(socket_);
}

void LinuxBridge::deliver(const uint8_t* frame, uint32_t length) {
  if (socket_ >= 0) (void)::send(socket_, frame, length, 0);
}

void LinuxBridge::_receiveLoop() {
  constexpr uint32_t kTagBytes = 4;
  uint8_t buffer[Switch::kMaxFrame + kTagBytes];
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  bool drained = true;
  while (!stop_) {
    // One poll per burst: frames already queued are read without waiting.
    if (drained) {
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, kPollMilliseconds) <= 0) continue;
    }
    sockaddr_ll from{};
    iovec data{buffer, Switch::kMaxFrame};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_, &message, MSG_DONTWAIT);
    drained = n <= 0;
    // Frames this socket sent itself come back as outgoing: not from the wire.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    uint32_t length = uint32_t(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      const bool tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) != 0 || aux.tp_vlan_tci != 0;
      if (!tagged || length < 12 || length + kTagBytes > Switch::kMaxFrame) continue;
      const uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : ETH_P_8021Q;
      std::memmove(buffer + 12 + kTagBytes, buffer + 12, length - 12);
      const uint8_t tag[kTagBytes] = {uint8_t(tpid >> 8), uint8_t(tpid), uint8_t(aux.tp_vlan_tci >> 8),
                                      uint8_t(aux.tp_vlan_tci)};
      std::memcpy(buffer + 12, tag, kTagBytes);
      length += kTagBytes;
    }
    switch_.transmit(port_, buffer, length);
  }
}

PeerNamespace::PeerNamespace(const std::string& name, const std::string& hostEnd, const std::string& peerEnd,
                             const std::string& peerAddressCidr)
    : name_(name), hostEnd_(hostEnd) {
  // Left-overs of an interrupted run go first.
  _system("ip netns del " + name_ + " 2>/dev/null");
  _system("ip link del " + hostEnd_ + " 2>/dev/null");
  ready_ = _system("ip netns add " + name_) == 0 &&
           _system("ip link add " + hostEnd_ + " type veth peer name " + peerEnd) == 0 &&
           _system("ip link set " + peerEnd + " netns " + name_) == 0 &&
           _system("sysctl -qw net.ipv6.conf." + hostEnd_ + ".disable_ipv6=1") == 0 &&
           _system("ip link set " + hostEnd_ + " up") == 0 &&
           run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1") == 0 &&
           run("ip addr add " + peerAddressCidr + " dev " + peerEnd) == 0 &&
           run("ip link set " + peerEnd + " up") == 0 && run("ip link set lo up") == 0;
}

PeerNamespace::~PeerNamespace() {
  _system("ip link del " + hostEnd_ + " 2>/dev/null");
  _system("ip netns del " + name_ + " 2>/dev/null");
}

int PeerNamespace::run(const std::string& command) const { return _system("ip netns exec " + name_ + " " + command); }

int PeerNamespace::_system(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace net
