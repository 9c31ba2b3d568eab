// The adapter configuration file that the setup wizard writes: one line per
// interface, naming one adapter (a single link) or several separated by ";"
// (a dual link). A line is an interface when each of its names occurs, in
// any letter case, in the device name of one of the driver's adapters.
#pragma once

#include "ZvString.h"

#include <optional>
#include <vector>

constexpr const char* kZvAdapterConfigPath = "C:\\Users\\Public\\Documents\\Lumetra\\Drevo2\\velora_config.txt";

// The record of one configured interface.
struct ZvGevInterfaceInfo {
  ZvString interfaceID;  // the whole line
  ZvString displayName;
  ZvString tlType;
  ZvString macText;
  ZvString ipAddressText;
  ZvString subnetMaskText;
  ZvString gatewayText;
};

// Splits a line at ";" without its empty pieces; a line of none is one piece.
std::vector<ZvString> ZvSplitAdapterLine(const ZvString& line);
// Matches the line against the adapters' device names (in their order);
// every match of a piece appends the adapter's index to matched. Yields the
// interface when the number of matches equals the number of pieces.
std::optional<ZvGevInterfaceInfo> ZvMatchAdapters(const std::vector<ZvString>& adapterNames, const ZvString& line,
                                                  std::vector<size_t>* matched);
