/*
 * Turns the text of a machine description into a MachineDescription, or refuses it with a message.
 * processMachineDescription chooses the source: the built-in machine when ORVANE_MACHINE is unset
 * or empty, otherwise the named file, whose text goes to parseMachineDescription. The parser takes
 * one line at a time, cuts it into words and checks their number and content before a statement is
 * accepted. Wires are matched against adapters only after the last line, so statements may come in
 * any order. The error string is written only on failure.
 */
#include "host/machine_description.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace host {
namespace {

// The words are views into the caller's text, not copies, so they are valid only as long as that
// text is. Runs of blanks count as one separator, and a blank line gives an empty vector.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // After trailing blanks end equals at; without this test an empty word would be added and the
    // word counts checked by the parser would be off.
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Explicit ranges keep the answer independent of the locale. The dot is accepted for interface
// names and when an unknown keyword is echoed, but not for wire names.
bool isNameCharacter(char c, bool dot) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         (dot && c == '.');
}

// Names reach a socket's interface lookup: letters, digits and a few marks only.
bool isName(std::string_view name, size_t longest, bool dot) {
  // The empty test is needed because all_of is true for an empty range.
  return !name.empty() && name.size() <= longest &&
         std::all_of(name.begin(), name.end(), [dot](char c) { return isNameCharacter(c, dot); });
}

bool parseCount(std::string_view word, uint32_t lowest, uint32_t highest, uint32_t* value) {
  uint32_t v = 0;
  auto [end, code] = std::from_chars(word.data(), word.data() + word.size(), v);
  // from_chars takes no sign for an unsigned value, so "-1" fails, and it reports overflow through
  // code. Comparing end with the end of the word refuses trailing characters such as "12x". On
  // refusal *value stays as it was.
  if (code != std::errc() || end != word.data() + word.size() || v < lowest || v > highest) return false;
  *value = v;
  return true;
}

bool parseRate(std::string_view word, float* value) {
  uint32_t whole = 0;
  // Whole numbers only: "60" becomes 60.0f, while "12.5" stops at the dot and is refused.
  if (!parseCount(word, 1, 1000, &whole)) return false;
  *value = float(whole);
  return true;
}

}  // namespace

std::optional<MachineDescription> parseMachineDescription(std::string_view text, std::string* error) {
  MachineDescription d;
  d.dedicatedCpus = 1;
  bool cpusSeen = false;
  size_t lineNumber = 0;
  // Captures lineNumber by reference, so the message names the line being read at the time of the
  // call. It returns nullopt so that a caller can refuse and leave in one statement.
  auto refuse = [&](const std::string& why) -> std::optional<MachineDescription> {
    *error = "line " + std::to_string(lineNumber) + ": " + why;
    return std::nullopt;
  };
  if (text.size() > kMaxDescriptionBytes) {
    *error = "the description is longer than " + std::to_string(kMaxDescriptionBytes) + " bytes";
    return std::nullopt;
  }
  size_t at = 0;
  while (at < text.size()) {
    ++lineNumber;
    size_t end = text.find('\n', at);
    // The last line may lack its newline; at then becomes size + 1 and the loop ends.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Measured before the carriage return and the comment are removed, so both count: 256 bytes
    // pass, 257 do not.
    if (line.size() > kMaxLineBytes) return refuse("longer than " + std::to_string(kMaxLineBytes) + " bytes");
    // wordsOf does not treat '\r' as a blank, so it would otherwise stick to the last word and
    // fail the name and number checks.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> w = wordsOf(line);
    // Skips blank and comment-only lines, which were already counted in lineNumber; w[0] below
    // relies on there being a word.
    if (w.empty()) continue;
    const std::string_view key = w[0];
    if (key == "cpus") {
      if (cpusSeen) return refuse("\"cpus\" given twice");
      // The word count comes first and short-circuits, so w[1] and w[2] exist when they are
      // parsed. If only the second number is bad, d is already partly changed, but a refusal
      // discards it.
      if (w.size() != 3 || !parseCount(w[1], 1, kMaxCpus, &d.windowsCpus) ||
          !parseCount(w[2], 0, kMaxCpus, &d.dedicatedCpus)) {
        return refuse("\"cpus\" takes the Windows and the dedicated processors, 1 to " +
                      std::to_string(kMaxCpus) + " and 0 to " + std::to_string(kMaxCpus));
      }
      cpusSeen = true;
    } else if (key == "i210") {
      if (w.size() != 2 || !isName(w[1], kMaxWireName, false)) return refuse("\"i210\" takes a wire name");
      // Tested before the insertion, so the fourth adapter is accepted and the fifth refused. The
      // same wire may be named again: several adapters can share it.
      if (d.i210Wires.size() == kMaxAdapters) return refuse("more than " + std::to_string(kMaxAdapters) + " adapters");
      d.i210Wires.emplace_back(w[1]);
    } else if (key == "camera") {
      MachineDescription::Camera camera;
      // The rate is parsed only when a third word is there; otherwise the camera keeps the
      // struct's default of 30.
      if (w.size() < 2 || w.size() > 3 || !isName(w[1], kMaxWireName, false) ||
          (w.size() == 3 && !parseRate(w[2], &camera.frameRate))) {
        return refuse("\"camera\" takes a wire name and frames per second (1 to 1000)");
      }
      if (d.cameras.size() == kMaxCameras) return refuse("more than " + std::to_string(kMaxCameras) + " cameras");
      camera.wire = std::string(w[1]);
      d.cameras.push_back(camera);
    } else if (key == "linecamera") {
      MachineDescription::Camera camera;
      camera.lineScan = true;
      if (w.size() < 4 || w.size() > 5 || !isName(w[1], kMaxWireName, false) ||
          !parseCount(w[2], 1, kMaxLineWidth, &camera.width) || !parseCount(w[3], 1, kMaxLines, &camera.lines) ||
          (w.size() == 5 && !parseCount(w[4], 0, kMillion, &camera.lossPerMillion))) {
        return refuse("\"linecamera\" takes a wire name, the width (1 to " + std::to_string(kMaxLineWidth) +
                      "), the lines per image (1 to " + std::to_string(kMaxLines) +
                      ") and lost packets per million (0 to " + std::to_string(kMillion) + ")");
      }
      if (d.cameras.size() == kMaxCameras) return refuse("more than " + std::to_string(kMaxCameras) + " cameras");
      camera.wire = std::string(w[1]);
      d.cameras.push_back(camera);
    } else if (key == "bridge") {
      if (w.size() != 3 || !isName(w[1], kMaxWireName, false) || !isName(w[2], kMaxInterfaceName, true)) {
        return refuse("\"bridge\" takes a wire name and a Linux interface name (up to " +
                      std::to_string(kMaxInterfaceName) + " characters)");
      }
      if (d.bridges.size() == kMaxAdapters) return refuse("more than " + std::to_string(kMaxAdapters) + " bridges");
      d.bridges.push_back({std::string(w[1]), std::string(w[2])});
    } else {
      // The echoed keyword is cut to 31 characters and anything outside the name characters
      // becomes '?', so control bytes from the file do not reach the message.
      std::string shown(key.substr(0, kMaxWireName));
      std::replace_if(shown.begin(), shown.end(), [](char c) { return !isNameCharacter(c, true); }, '?');
      return refuse("unknown statement \"" + shown + "\" (cpus, i210, camera, linecamera or bridge)");
    }
  }
  // A camera or bridge on a wire no adapter is on would never be reached.
  auto hasAdapter = [&](const std::string& wire) {
    return std::find(d.i210Wires.begin(), d.i210Wires.end(), wire) != d.i210Wires.end();
  };
  // Done after the loop so that a camera or bridge may stand above its adapter's line; the message
  // therefore carries no line number.
  for (const auto& camera : d.cameras) {
    if (!hasAdapter(camera.wire)) {
      *error = "camera on wire \"" + camera.wire + "\", which no adapter is on";
      return std::nullopt;
    }
  }
  for (const auto& bridge : d.bridges) {
    if (!hasAdapter(bridge.wire)) {
      *error = "bridge of wire \"" + bridge.wire + "\", which no adapter is on";
      return std::nullopt;
    }
  }
  return d;
}

MachineDescription defaultMachineDescription() {
  MachineDescription d;
  d.windowsCpus = 2;
  d.dedicatedCpus = 1;
  d.i210Wires = {"wire0"};
  d.cameras = {{"wire0", 30.0f}};
  return d;
}

std::optional<MachineDescription> processMachineDescription(std::string* error) {
  const char* path = std::getenv("ORVANE_MACHINE");
  if (path == nullptr || *path == '\0') return defaultMachineDescription();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = std::string("ORVANE_MACHINE: cannot read \"") + path + "\"";
    return std::nullopt;
  }
  std::string text;
  // One byte more than the limit: a file that is too long yields 65537 bytes and the parser
  // refuses it, where a buffer of exactly the limit would silently cut it and parse the rest.
  text.resize(kMaxDescriptionBytes + 1);
  file.read(text.data(), std::streamsize(text.size()));
  // A shorter file ends the read early, which is the normal case; gcount gives the bytes that
  // really arrived.
  text.resize(size_t(file.gcount()));
  std::optional<MachineDescription> d = parseMachineDescription(text, error);
  if (!d) *error = std::string("ORVANE_MACHINE \"") + path + "\": " + *error;
  return d;
}

}  // namespace host
