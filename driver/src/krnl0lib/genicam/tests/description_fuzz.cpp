// libFuzzer entry: a camera's description text built into a node map, then
// every operation of every node run over a register space in memory. The
// node map bounds the work of each operation (references followed, stack),
// so one input costs at most nodes x operations x that bound.
#include "described.h"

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
  uint8_t buffer[64];
  for (auto i = d.map->nodes.begin(); i != d.map->nodes.end(); ++i) {
    Node* node = i->value;
    int64_t v = 0;
    double x = 0;
    bool b = false;
    GString s;
    NodeVector nodes;
    Int64Vector values;
    node->getNode()->isImplemented();
    node->getNode()->isAvailable();
    if (IInteger* n = node->getInteger()) n->getValue(v), n->getMin(v), n->getMax(v), n->getInc(v), n->setValue(v);
    if (IFloat* n = node->getFloat()) n->getValue(x), n->getMin(x), n->getMax(x), n->getInc(x), n->setValue(x);
    if (IBoolean* n = node->getBoolean()) n->getValue(b), n->setValue(!b);
    if (ICommand* n = node->getCommand()) n->execute(), n->isDone(b);
    if (IString* n = node->getString()) n->getValue(s), n->setValue(GString("fuzz"));
    if (IEnumeration* n = node->getEnumeration()) {
      n->getEntryValues(values), n->getEntries(nodes), n->getSymbolic(s), n->getFloatValue(x), n->getIntValue(v);
      n->setSymbolic(GString("X")), n->setIntValue(2);
    }
    if (ICategory* n = node->getCategory()) n->getFeatures(nodes);
    if (IRegister* n = node->getRegister()) {
      n->getAddress(v), n->getLength(v), n->get(buffer, sizeof buffer), n->set(buffer, sizeof buffer);
    }
    if (d.map->_walk.depth != 0) abort();  // a walk left open
  }
  return 0;
}
