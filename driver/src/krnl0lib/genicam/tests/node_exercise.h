// Every operation of every interface of one node of a map built from a
// description, reads first: what the reader's fuzzers do to each node.
#pragma once

#include "described.h"

namespace QXC::GeniCam::testing {

inline void exerciseNode(Node* node) {
  uint8_t buffer[64];
  int64_t v = 0;
  double x = 0;
  bool b = false;
  GString s;
  NodeVector nodes;
  Int64Vector values;
  node->getNode()->isImplemented();
  node->getNode()->isAvailable();
  if (IInteger* n = node->getInteger()) {
    n->getValue(v), n->getMin(v), n->getMax(v), n->getInc(v), n->setValue(v);
  }
  if (IFloat* n = node->getFloat()) {
    n->getValue(x), n->getMin(x), n->getMax(x), n->getInc(x), n->setValue(x);
  }
  if (IBoolean* n = node->getBoolean()) n->getValue(b), n->setValue(!b);
  if (ICommand* n = node->getCommand()) n->execute(), n->isDone(b);
  if (IString* n = node->getString()) n->getValue(s), n->setValue(GString("fuzz"));
  if (IEnumeration* n = node->getEnumeration()) {
    n->getEntryValues(values), n->getEntries(nodes), n->getSymbolic(s), n->getFloatValue(x), n->getIntValue(v);
    n->setSymbolic(GString("X")), n->setIntValue(2), n->setFloatValue(3.5), n->getEntryValue(GString("Y"), v);
  }
  if (ICategory* n = node->getCategory()) n->getFeatures(nodes);
  if (IRegister* n = node->getRegister()) {
    n->getAddress(v), n->getLength(v), n->get(buffer, sizeof buffer), n->set(buffer, sizeof buffer);
  }
}

}  // namespace QXC::GeniCam::testing
