// Frames from the Linux peer to an adapter on a model's wire: a raw socket in
// the peer's namespace sends count frames of the test EtherType 0x88B5, each
// numbered in its first four payload bytes, pausing after every burst so the
// peer's queue never overflows on a loaded machine.
#pragma once

#include "net/linux_bridge.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace QXC {

// The exit status of the sender; 0 when every frame went out.
inline int sendFramesFromPeer(const net::PeerNamespace& peer, const std::string& peerEnd, const uint8_t* toMac,
                              int count, int burst, int pauseMs) {
  char mac[13];
  std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", toMac[0], toMac[1], toMac[2], toMac[3], toMac[4],
                toMac[5]);
  const std::string script =
      "import socket,time\n"
      "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
      "s.bind(('" + peerEnd + "',0))\n"
      "me=bytes.fromhex('" + std::string(mac) + "')\n"
      "src=open('/sys/class/net/" + peerEnd + "/address').read().strip().replace(':','')\n"
      "for i in range(" + std::to_string(count) + "):\n"
      "  s.send(me+bytes.fromhex(src)+b'\\x88\\xb5'+i.to_bytes(4,'big')+bytes(42))\n"
      "  if i%" + std::to_string(burst) + "==" + std::to_string(burst - 1) + ": time.sleep(" +
      std::to_string(pauseMs / 1000.0) + ")\n";
  const std::string path = "/tmp/orvane_peer_sender_" + peerEnd + "_" + std::to_string(getpid()) + ".py";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return -1;
  std::fputs(script.c_str(), file);
  std::fclose(file);
  const int status = peer.run("python3 " + path);
  std::remove(path.c_str());
  return status;
}

}  // namespace QXC
