// The elements that Integer and Float features read alike: the limits ("Min",
// "Max", "Inc" and their references) and the values chosen by an index node
// ("ValueIndexed", "ValueDefault" and their references). One body serves
// both value types so that the two features cannot drift apart.
#pragma once

#include "ktree.h"
#include "node.h"
#include "valuesource.h"

namespace QXC::GeniCam {

class GeniCamReader;

// Min/Max/Inc and pMin/pMax/pInc; false for any other element.
template <class Source>
bool _setLimitElement(GeniCamReader& reader, int32_t code, const GString& text, Source& minimum, Source& maximum,
                      Source& increment);

// ValueIndexed/pValueIndexed (keyed by the "Index" attribute) and
// ValueDefault/pValueDefault; false for any other element.
template <class Source>
bool _setIndexedElement(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute,
                        _Map<int64_t, Source>& indexedValues, Source& valueDefault);

// The source that reading uses now: value when nothing is indexed, else the
// entry of the index's current value, or the default without one.
template <class Source>
QXError _currentIndexedSource(const IntValueSource& index, Source& value, _Map<int64_t, Source>& indexedValues,
                              Source& valueDefault, Source*& source);

// A node's value read through its interface: from its current source, refused
// as the node's reads are.
template <class NumericNode, class Value>
QXError _readCurrentValue(const NumericNode* node, Value& value) {
  QXError result = node->_readCheck();
  if (result != 0) return result;
  decltype(NumericNode::valueDefault)* source = nullptr;
  if ((result = node->_currentSource(source)) != 0) return result;
  return source->getValue(value);
}

// A limit read through a node's interface: refused as the node's reads are.
template <class Source, class Value>
QXError _readLimit(const Node* node, const Source& limit, Value& value) {
  QXError result = node->_readCheck();
  return result != 0 ? result : limit.getValue(value);
}

}  // namespace QXC::GeniCam
