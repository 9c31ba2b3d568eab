// The machine description: a small text file naming the simulated PC that a
// host program (a GenTL consumer, the wizard, a benchmark) brings up in its
// own process. One statement per line, '#' starts a comment:
//
//   cpus <windows> <dedicated>     processors Windows keeps, then the dedicated ones
//   i210 <wire>                    an I210 on the PCI bus, its port on the wire
//   camera <wire> [<frames/s>]     the GigE Vision camera model on the wire
//   linecamera <wire> <width> <lines> [<lost packets per million>]
//                                  the camera model as a line-scan camera (Mono8),
//                                  one image per block of lines, with injected loss
//   bridge <wire> <interface>      the wire joined to a Linux interface
//
// The file is outside input: every line, name and number is checked and an
// unknown statement is refused with the line it is on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct MachineDescription {
  struct Camera {
    std::string wire;
    float frameRate = 30.0f;
    bool lineScan = false;
    uint32_t width = 0, lines = 0;
    uint32_t lossPerMillion = 0;
  };
  struct Bridge {
    std::string wire;
    std::string interface;
  };
  uint32_t windowsCpus = 2;
  uint32_t dedicatedCpus = 1;
  std::vector<std::string> i210Wires;  // in PCI slot order
  std::vector<Camera> cameras;
  std::vector<Bridge> bridges;
};

inline constexpr size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 256;
inline constexpr uint32_t kMaxCpus = 16;
inline constexpr size_t kMaxAdapters = 4;
inline constexpr size_t kMaxCameras = 8;
inline constexpr size_t kMaxWireName = 31;
inline constexpr size_t kMaxInterfaceName = 15;
inline constexpr uint32_t kMaxLineWidth = 16384, kMaxLines = 4096, kMillion = 1000000;  // IFNAMSIZ less its terminator

// The description in text; nullopt with *error set ("line N: ...") when the
// text is not a valid description.
std::optional<MachineDescription> parseMachineDescription(std::string_view text, std::string* error);

// The built-in machine: the demo's, an I210 whose wire carries the camera model.
MachineDescription defaultMachineDescription();

// The description the process names in the environment variable
// ORVANE_MACHINE (a file path), or the built-in one when it is unset.
std::optional<MachineDescription> processMachineDescription(std::string* error);

}  // namespace host
