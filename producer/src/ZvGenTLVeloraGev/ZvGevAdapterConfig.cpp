/*
 * Splits a configured line into adapter names and decides by counting matches whether the present
 * adapters make up that interface.
 */
#include "ZvGevAdapterConfig.h"

std::vector<ZvString> ZvSplitAdapterLine(const ZvString& line) {
  std::vector<ZvString> pieces;
  const std::string& text = line.str();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // "a;;b" gives a and b, while ";" has no pieces and comes back whole.
  if (pieces.empty()) pieces.push_back(line);
  return pieces;
}

std::optional<ZvGevInterfaceInfo> ZvMatchAdapters(const std::vector<ZvString>& adapterNames, const ZvString& line,
                                                  std::vector<size_t>* matched) {
  std::vector<ZvString> pieces = ZvSplitAdapterLine(line);
  std::vector<size_t> found;
  for (size_t a = 0; a < adapterNames.size(); ++a) {
    std::string name = adapterNames[a].ToLower().str();
    for (const ZvString& piece : pieces) {
      if (name.find(piece.ToLower().str()) != std::string::npos) found.push_back(a);
    }
  }
  if (matched != nullptr) *matched = found;
  // Two adapters containing the single piece "x" give 2 matches for 1 piece, so the ambiguous line
  // yields nothing, though matched is already filled.
  if (found.empty() || found.size() != pieces.size()) return std::nullopt;
  ZvGevInterfaceInfo info;
  info.interfaceID = line;
  return info;
}
