/*
 * Maps drive C paths to host paths by text alone; the root is read from the environment at each
 * call, and nothing is looked up on disk.
 */
#include "win32/sandbox.h"

#include <cstdlib>
#include <sstream>

namespace win32 {

std::string sandboxRoot() {
  const char* root = std::getenv("ORVANE_SANDBOX_ROOT");
  return root != nullptr && *root != '\0' ? std::string(root) : std::string("/tmp/orvane-sandbox");
}

std::string hostPathOf(const std::string& windowsPath) {
  if (windowsPath.size() < 3 || (windowsPath[0] != 'C' && windowsPath[0] != 'c') || windowsPath[1] != ':' ||
      (windowsPath[2] != '\\' && windowsPath[2] != '/')) {
    return {};
  }
  std::string host = sandboxRoot();
  std::string part;
  std::istringstream rest(windowsPath.substr(3));
  while (std::getline(rest, part, '\\')) {
    std::istringstream pieces(part);
    std::string piece;
    while (std::getline(pieces, piece, '/')) {
      // "C:\a\\.\b/" becomes "a/b" below the root.
      if (piece.empty() || piece == ".") continue;
      // Refuses the whole path instead of folding, even where ".." would stay below the root.
      if (piece == "..") return {};
      host += '/';
      host += piece;
    }
  }
  return host;
}

}  // namespace win32
