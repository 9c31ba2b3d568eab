// aravis receiving a camera model's stream: the wire is bridged to a veth
// pair into a network namespace of this run, where arv-camera-test-0.8
// streams from the camera for the given time; its completed buffers,
// missing packets and its process's CPU time (user and system) per frame.
// Needs root and aravis; otherwise ran stays false. 169.254.0.0/16 only.
#pragma once

#include "cameras/gige/gige_camera.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "net/switch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace bench {

struct AravisReception {
  bool ran = false;
  long frames = -1;
  long missingPackets = -1;
  double cpuPerFrameUs = -1;
};

inline long aravisCounter(const std::string& out, const std::string& name) {
  const auto at = out.find(name + " ");
  if (at == std::string::npos) return -1;
  const auto equals = out.find('=', at);
  return equals == std::string::npos ? -1 : std::strtol(out.c_str() + equals + 1, nullptr, 10);
}

// The camera model of config (on the host's clock, as aravis keeps host
// time) on wire while aravis receives for seconds.
inline AravisReception aravisReceiving(net::Switch& wire, cameras::GigeCameraConfig config, int seconds) {
  AravisReception r;
  if (geteuid() != 0 || access("/usr/bin/arv-camera-test-0.8", X_OK) != 0) return r;
  const std::string tag = std::to_string(getpid() % 100000);
  net::PeerNamespace peer("oarv" + tag, "oarvh" + tag, "oarvp" + tag, "169.254.100.2/16");
  if (!peer.ready()) return r;
  net::LinuxBridge bridge(wire, "oarvh" + tag);
  if (!bridge.isOpen()) return r;
  config.clock = nullptr;
  auto camera = std::make_unique<cameras::GigeCameraModel>(wire, config);
  char ip[16];
  std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", config.ip >> 24, (config.ip >> 16) & 0xFF, (config.ip >> 8) & 0xFF,
                config.ip & 0xFF);
  const std::string out = net::runAndRead("ip netns exec oarv" + tag + " /usr/bin/time -f 'cpu %U %S' timeout -s INT " +
                                          std::to_string(seconds) + " arv-camera-test-0.8 -n " + ip +
                                          " -j always -i 1500 2>&1");
  camera.reset();
  r.ran = true;
  r.frames = aravisCounter(out, "n_completed_buffers");
  r.missingPackets = aravisCounter(out, "n_missing_packets");
  double user = 0, system = 0;
  const auto at = out.find("cpu ");
  if (at != std::string::npos && std::sscanf(out.c_str() + at, "cpu %lf %lf", &user, &system) == 2 && r.frames > 0)
    r.cpuPerFrameUs = (user + system) / double(r.frames) * 1e6;
  return r;
}

}  // namespace bench
