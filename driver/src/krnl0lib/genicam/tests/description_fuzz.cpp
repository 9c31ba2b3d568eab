// libFuzzer entry: a camera's description text built into a node map, then
// every operation of every node run over a register space in memory. The
// node map bounds the work of each operation (references followed, stack),
// so one input costs at most nodes x operations x that bound.
#include "described.h"
#include "node_exercise.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace QXC;
using namespace QXC::GeniCam;
using namespace QXC::GeniCam::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses whether the text is wrapped with a root and a
  // "Device" port, so that short inputs still reach the nodes.
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Described d(body, (data[0] & 1) != 0);
  if (d.map == nullptr) return 0;
  for (auto i = d.map->nodes.begin(); i != d.map->nodes.end(); ++i) {
    exerciseNode(i->value);
    if (d.map->_walk.depth != 0) abort();  // a walk left open
  }
  return 0;
}
